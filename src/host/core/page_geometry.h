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

// {"name", "position", "size", "work_area": {"position", "size"}, "scale_factor"}.
nlohmann::json to_json(const MonitorInfo& monitor);

// The display whose area holds the physical point, if any.
std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x, double y);

// The display that holds most of the rectangle (a window's outer frame); none when the
// rectangle is off every display.
std::optional<MonitorInfo> monitor_of(const std::vector<MonitorInfo>& monitors,
                                      PhysicalPosition position, PhysicalSize size);

}  // namespace host::core
