/*
 * Turns a web view's logical rectangle into the whole-pixel allocation it is given: either the
 * whole container, or the rectangle with each edge rounded on its own.
 */
#include "host/gtk/layout.h"

#include <algorithm>
#include <cmath>

namespace host::gtk {

PixelRect place_child(const LogicalRect& rect, bool fill_window, LogicalSize container) {
  if (fill_window) {
    return {0, 0, static_cast<int>(std::lround(std::max(container.width, 0.0))),
            static_cast<int>(std::lround(std::max(container.height, 0.0)))};
  }
  const long left = std::lround(rect.position.x);
  const long top = std::lround(rect.position.y);
  // Example: x 0.4, width 99.2 gives left 0 and right lround(99.6) = 100, so the width is 100.
  const long right = std::lround(rect.position.x + std::max(rect.size.width, 0.0));
  const long bottom = std::lround(rect.position.y + std::max(rect.size.height, 0.0));
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

}  // namespace host::gtk
