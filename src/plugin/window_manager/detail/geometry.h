// Conversions from physical pixels to the logical units windows and web views are laid out
// in, shared by tabs, the tab bar and the window-event handler. Saturating as a cast to the
// target type should be: out-of-range values clamp, a result that is not a number gives 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "host/types.h"

namespace window_manager_plugin::window_manager::detail {

// Height of the tab bar at the top of every window, in logical units.
inline constexpr double kTabBarHeight = 40;

template <typename T>
T saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<T>::min()))
    return std::numeric_limits<T>::min();
  if (value >= static_cast<double>(std::numeric_limits<T>::max()))
    return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

// physical / scale, rounded to the nearest whole number (halves away from zero).
inline std::uint32_t rounded_logical(double physical, double scale) {
  return saturate<std::uint32_t>(std::round(physical / scale));
}

// physical / scale with the fraction cut off towards zero.
inline std::uint32_t truncated_logical_u32(double physical, double scale) {
  return saturate<std::uint32_t>(std::trunc(physical / scale));
}
inline std::int32_t truncated_logical_i32(double physical, double scale) {
  return saturate<std::int32_t>(std::trunc(physical / scale));
}

// Where a tab's web view goes in a window of `width` x `height` logical units: below the
// tab bar, filling the rest (height 0 when the window is lower than the bar).
inline host::LogicalRect tab_rect(std::uint32_t width, std::uint32_t height) {
  const double below_bar = height < kTabBarHeight ? 0 : height - kTabBarHeight;
  return {{0, kTabBarHeight}, {static_cast<double>(width), below_bar}};
}

inline host::LogicalRect tab_bar_rect(std::uint32_t width) {
  return {{0, 0}, {static_cast<double>(width), kTabBarHeight}};
}

}  // namespace window_manager_plugin::window_manager::detail
