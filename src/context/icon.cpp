#include "context/icon.h"

#include <algorithm>
#include <array>

namespace vesk_zarn {
namespace {

struct Rgba {
  std::uint8_t r, g, b, a;
};

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kBackground{0x1a, 0x1a, 0x1a, 0xff};  // the splash page's background
constexpr Rgba kMark{0x4f, 0xc3, 0xf7, 0xff};

constexpr int kCornerRadius = 6;
constexpr long kStroke2 = 7;  // squared half-width of the mark's strokes, in half-pixel units

// Squared distance from the centre of pixel (x, y) to the segment
// (ax, ay)-(bx, by) given in pixel corners, both in half-pixel units; integer arithmetic keeps
// it constexpr.
constexpr long distance2_to_segment(int x, int y, int ax, int ay, int bx, int by) {
  const long px = 2L * x + 1, py = 2L * y + 1;
  const long x0 = 2L * ax, y0 = 2L * ay, x1 = 2L * bx, y1 = 2L * by;
  const long dx = x1 - x0, dy = y1 - y0;
  const long len2 = dx * dx + dy * dy;
  long t = (px - x0) * dx + (py - y0) * dy;  // projection, scaled by len2
  t = std::clamp(t, 0L, len2);
  // closest point = p0 + d * t / len2; compare squared distances scaled by len2^2.
  const long cx = x0 * len2 + dx * t, cy = y0 * len2 + dy * t;
  const long ex = px * len2 - cx, ey = py * len2 - cy;
  return (ex * ex + ey * ey) / (len2 * len2);
}

constexpr bool inside_rounded_square(int x, int y) {
  const int n = static_cast<int>(kIconSide);
  const int cx = std::clamp(x, kCornerRadius, n - 1 - kCornerRadius);
  const int cy = std::clamp(y, kCornerRadius, n - 1 - kCornerRadius);
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

// A dark rounded square carrying a light "V".
constexpr Rgba pixel(int x, int y) {
  if (!inside_rounded_square(x, y)) return kClear;
  const bool on_mark = distance2_to_segment(x, y, 8, 8, 16, 24) <= kStroke2 ||
                       distance2_to_segment(x, y, 24, 8, 16, 24) <= kStroke2;
  return on_mark ? kMark : kBackground;
}

constexpr std::array<std::uint8_t, kIconBytes> draw() {
  std::array<std::uint8_t, kIconBytes> out{};
  for (int y = 0; y < static_cast<int>(kIconSide); ++y) {
    for (int x = 0; x < static_cast<int>(kIconSide); ++x) {
      const Rgba p = pixel(x, y);
      const std::size_t at = (static_cast<std::size_t>(y) * kIconSide + x) * 4;
      out[at] = p.r;
      out[at + 1] = p.g;
      out[at + 2] = p.b;
      out[at + 3] = p.a;
    }
  }
  return out;
}

constexpr std::array<std::uint8_t, kIconBytes> kPixels = draw();

}  // namespace

std::span<const std::uint8_t, kIconBytes> default_window_icon_rgba() { return kPixels; }

}  // namespace vesk_zarn
