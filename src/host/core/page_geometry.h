// The JSON forms of sizes, positions and displays that the page API's `dpi` types and its
// Monitor read, and the pure look-ups of which display holds a point.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/backend.h"
#include "host/invoke.h"

namespace host::core {

inline nlohmann::json to_json(PhysicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}
inline nlohmann::json to_json(PhysicalPosition position) {
  return {{"x", position.x}, {"y", position.y}};
}
inline nlohmann::json to_json(LogicalSize size) {
  return {{"width", size.width}, {"height", size.height}};
}
inline nlohmann::json to_json(LogicalPosition position) {
  return {{"x", position.x}, {"y", position.y}};
}

// A required number argument ("expected f64" in its invalid-args text).
support::Result<double, std::string> number_arg(const Invoke& call, std::string_view key);

// The largest size, and the largest distance from the origin, in logical units that a page may
// give a window or a web view: at any scale factor up to 2 it stays within the 32767 pixels a
// window may measure on the desktop.
inline constexpr double kMaxLogicalExtent = 16384;

// A required size argument: a finite number from 0 to kMaxLogicalExtent ("invalid args
// `width` for command `create_webview`: invalid value: -100, expected a size from 0 to
// 16384").
support::Result<double, std::string> size_arg(const Invoke& call, std::string_view key);
// A required position argument: a finite number from -kMaxLogicalExtent to kMaxLogicalExtent.
support::Result<double, std::string> position_arg(const Invoke& call, std::string_view key);

// A required URL argument for a page to open in a window or a web view: it must parse, and its
// scheme must be one a page may open (http, https, or the application's own "app" pages).
support::Result<std::string, std::string> page_url_arg(const Invoke& call, std::string_view key);

// {"name", "position", "size", "work_area": {"position", "size"}, "scale_factor"}.
nlohmann::json to_json(const MonitorInfo& monitor);

// The display whose area holds the physical point, if any.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y);

// The display that holds most of the rectangle (a window's outer frame); none when the
// rectangle is off every display.
std::optional<MonitorInfo> monitor_of(const std::vector<MonitorInfo>& monitors,
                                      PhysicalPosition position, PhysicalSize size);

}  // namespace host::core
