// The default window icon: the application's icon as 32×32 RGBA pixels (rows top to bottom,
// four bytes per pixel: red, green, blue, alpha), drawn at compile time into constant data.
// Given by the host to every window that names no icon of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk_zarn {

inline constexpr std::uint32_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = std::size_t{kIconSide} * kIconSide * 4;

// Constant pixel data that lives for the whole run. Any thread.
std::span<const std::uint8_t, kIconBytes> default_window_icon_rgba();

}  // namespace vesk_zarn
