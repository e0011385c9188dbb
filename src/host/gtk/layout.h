// Where a web view sits inside its window's content area: the pure geometry behind the
// overlay's child placement, kept free of toolkit types so it can be tested on its own.
#pragma once

#include "host/types.h"

namespace host::gtk {

// A rectangle in whole logical pixels, as the toolkit allocates it.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The allocation of a web view in a content area of `container` logical pixels.
// With `fill_window` the view covers the whole area and `rect` is ignored. Otherwise the
// edges of `rect` are rounded to whole pixels one by one (so views that share an edge never
// overlap or leave a gap between them); a negative size counts as empty.
PixelRect place_child(const LogicalRect& rect, bool fill_window, LogicalSize container);

}  // namespace host::gtk
