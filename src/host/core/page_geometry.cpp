/*
 * Checks the number and URL arguments that window and web-view commands take, and finds which
 * display holds a point or most of a rectangle. The argument readers build on one another.
 * number_arg checks presence and type, bounded adds a finite range check, and size_arg and
 * position_arg choose the lower bound. Each failure becomes the call's invalid-args text, with the
 * given value as the JSON layer describes it. The monitor look-ups are pure functions over the
 * display list the caller passes.
 */
#include "host/core/page_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "support/url.h"

namespace host::core {

support::Result<double, std::string> number_arg(const Invoke& call, std::string_view key) {
  auto it = call.args().find(key);
  // An absent key gives the call's missing-argument text. A present key that is not a number gives
  // the "invalid type" text below.
  if (it == call.args().end()) return support::err(call.missing_arg(key));
  if (!it->is_number()) {
    return support::err(call.invalid_args(
        key,
        "invalid type: " + support::json::Value::from_nlohmann(*it).describe() + ", expected f64"));
  }
  // JSON integers are numbers too and are widened to double here.
  return it->get<double>();
}

namespace {

support::Result<double, std::string> bounded(const Invoke& call, std::string_view key, double low,
                                             const char* what) {
  const double value = TRY(number_arg(call, key));
  // Both bounds are inclusive. For a size, 0 and 16384 pass, while -100 and 16384.5 fail.
  if (std::isfinite(value) && value >= low && value <= kMaxLogicalExtent) return value;
  // The key is present because number_arg succeeded, so find does not return end here.
  const std::string given = support::json::Value::from_nlohmann(*call.args().find(key)).describe();
  // The bounds print as whole numbers: a position error reads "expected a position from -16384 to
  // 16384".
  return support::err(
      call.invalid_args(key, "invalid value: " + given + ", expected " + what + " from " +
                                 std::to_string(static_cast<long>(low)) + " to " +
                                 std::to_string(static_cast<long>(kMaxLogicalExtent))));
}

}  // namespace

support::Result<double, std::string> size_arg(const Invoke& call, std::string_view key) {
  return bounded(call, key, 0, "a size");
}

support::Result<double, std::string> position_arg(const Invoke& call, std::string_view key) {
  return bounded(call, key, -kMaxLogicalExtent, "a position");
}

support::Result<std::string, std::string> page_url_arg(const Invoke& call, std::string_view key) {
  const std::string text = TRY(call.string_arg(key));
  auto url = support::url::Url::parse(text);
  if (!url)
    return support::err(call.invalid_args(
        key,
        "invalid value: " + support::json::Value::from_nlohmann(nlohmann::json(text)).describe() +
            ", expected a URL"));
  const std::string_view scheme = url->scheme();
  // Only the scheme is checked; host, port and path are kept as parsed.
  if (scheme != "http" && scheme != "https" && scheme != "app")
    return support::err(call.invalid_args(
        key, "a page may open http, https and app URLs, not " + url->protocol() + " ones"));
  // The parsed URL's href is returned rather than the page's text, so the caller gets the parser's
  // form.
  return url->href();
}

nlohmann::json to_json(const MonitorInfo& monitor) {
  return {{"name", monitor.name},
          {"position", to_json(monitor.position)},
          {"size", to_json(monitor.size)},
          {"work_area",
           {{"position", to_json(monitor.work_position)}, {"size", to_json(monitor.work_size)}}},
          {"scale_factor", monitor.scale_factor}};
}

std::optional<MonitorInfo> monitor_at(const std::vector<MonitorInfo>& monitors, double x,
                                      double y) {
  // The first display in list order whose half-open rectangle holds the point wins. A point
  // exactly on a right or bottom edge belongs to the next display.
  for (const auto& m : monitors) {
    const double left = m.position.x;
    const double top = m.position.y;
    if (x >= left && y >= top && x < left + m.size.width && y < top + m.size.height) return m;
  }
  return std::nullopt;
}

std::optional<MonitorInfo> monitor_of(const std::vector<MonitorInfo>& monitors,
                                      PhysicalPosition position, PhysicalSize size) {
  std::optional<MonitorInfo> best;
  std::int64_t best_area = 0;
  for (const auto& m : monitors) {
    // Edges are widened to 64 bits before the sums, so position plus extent cannot overflow.
    // Example: two 1920x1080 displays at x 0 and x 1920. A 400x300 window at (1800, 100) overlaps
    // the first by 120x300 = 36000 and the second by 280x300 = 84000, so the second is chosen.
    const std::int64_t left = std::max<std::int64_t>(position.x, m.position.x);
    const std::int64_t top = std::max<std::int64_t>(position.y, m.position.y);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{position.x} + size.width,
                                                      std::int64_t{m.position.x} + m.size.width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{position.y} + size.height,
                                                       std::int64_t{m.position.y} + m.size.height);
    const std::int64_t area =
        std::max<std::int64_t>(right - left, 0) * std::max<std::int64_t>(bottom - top, 0);
    // Strictly greater, so on equal overlap the earlier display in the list is kept.
    if (area > best_area) {
      best_area = area;
      best = m;
    }
  }
  // A window with no size still belongs to the display under its corner.
  if (!best) return monitor_at(monitors, position.x, position.y);
  return best;
}

}  // namespace host::core
