/*
 * Computes SipHash-1-3 with 128-bit output: the key is mixed into four 64-bit state words, each
 * whole 8-byte little-endian block is absorbed with one round, the tail bytes with the length's
 * low byte form one final block, and two finalisation passes of three rounds each produce the two
 * output words. State holds the words and the add-rotate-xor round; the string_view overload only
 * reinterprets its bytes.
 */
#include "support/siphash.h"

#include <bit>
#include <cstring>

namespace support::siphash {
namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }

  std::uint64_t finish_word(int rounds) {
    for (int i = 0; i < rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Byte 0 ends up least significant whatever the host's byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

constexpr int kCompressionRounds = 1;
constexpr int kFinalisationRounds = 3;

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit variant's domain separation

  const std::size_t len = data.size();
  // whole is len rounded down to a multiple of 8: for 13 bytes one block is absorbed here and 5
  // bytes go to the last block.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8)
    s.compress(load_le64(data.data() + i), kCompressionRounds);

  // Last block: the remaining bytes, with the message length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  // Tail byte i lands at bits 8i; only the length's low byte sits on top, so a 300-byte message
  // carries 44.
  for (std::size_t i = 0; i < len % 8; ++i)
    last |= static_cast<std::uint64_t>(data[whole + i]) << (8 * i);
  s.compress(last, kCompressionRounds);

  s.v2 ^= 0xee;
  const std::uint64_t h1 = s.finish_word(kFinalisationRounds);
  s.v1 ^= 0xdd;
  const std::uint64_t h2 = s.finish_word(kFinalisationRounds);
  return {h1, h2};
}

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash13_128(k0, k1,
                       std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

}  // namespace support::siphash
