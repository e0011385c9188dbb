/*
 * Checks place_child against a table of placements covering fill, reaching past the area, negative
 * sizes and fractional edges. It also checks that three views cut at fractional points cover 100
 * pixels exactly.
 */
#include "host/gtk/layout.h"

#include <gtest/gtest.h>

namespace host::gtk {
namespace {

TEST(PlaceChild, RectsAndFill) {
  struct Case {
    const char* name;
    LogicalRect rect;
    bool fill;
    LogicalSize area;
    PixelRect expected;
  };
  const Case cases[] = {
      {"tab bar", {{0, 0}, {800, 40}}, false, {800, 600}, {0, 0, 800, 40}},
      {"tab below the bar", {{0, 40}, {800, 560}}, false, {800, 600}, {0, 40, 800, 560}},
      {"fill ignores the rect", {{10, 10}, {5, 5}}, true, {1024, 700}, {0, 0, 1024, 700}},
      {"reaching past the area is kept",
       {{700, 500}, {300, 300}},
       false,
       {800, 600},
       {700, 500, 300, 300}},
      {"negative size is empty", {{5, 5}, {-20, -1}}, false, {800, 600}, {5, 5, 0, 0}},
      {"fractional edges round one by one",
       {{0.4, 10.6}, {99.2, 20.0}},
       false,
       {800, 600},
       {0, 11, 100, 20}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure inside this iteration.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_child(c.rect, c.fill, c.area), c.expected);
  }
}

TEST(PlaceChild, NeighboursShareTheirEdgeWithoutGapOrOverlap) {
  // Three views splitting 100 px at fractional boundaries.
  const double cuts[] = {0, 33.3, 66.6, 100};
  int next = 0;
  for (int i = 0; i < 3; ++i) {
    const LogicalRect rect{{cuts[i], 0}, {cuts[i + 1] - cuts[i], 10}};
    const PixelRect placed = place_child(rect, false, {100, 10});
    EXPECT_EQ(placed.x, next) << "view " << i;
    // Each view must start where the previous one ended. With cuts at 33.3 and 66.6 the edges
    // round to 33 and 67, so the widths are 33, 34 and 33.
    next = placed.x + placed.width;
  }
  EXPECT_EQ(next, 100);
}

}  // namespace
}  // namespace host::gtk
