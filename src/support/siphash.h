// SipHash-1-3 with 128-bit output: the keyed hash that places keys in the embedded-asset
// tables. Pure functions over a byte span; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace support::siphash {

// The two 64-bit words of a 128-bit tag: `h1` is the word produced first, `h2` the word
// produced after the second finalisation. Serialised little-endian, h1 then h2, they give
// the 16 output bytes of the reference definition.
struct Hash128 {
  std::uint64_t h1;
  std::uint64_t h2;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

// SipHash-1-3-128 of `data` under the key (k0, k1), k0 being the little-endian reading of
// key bytes 0..7 and k1 of bytes 8..15.
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data);
Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace support::siphash
