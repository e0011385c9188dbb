// Perfect-hash maps over constant data: the lookup shared by the embedded-asset tables and
// the build-time packer that lays them out. A map answers a key with one hash and one
// comparison, whatever its size. Constant; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "support/siphash.h"

namespace vesk_zarn {

// The three 32-bit numbers a key's hash is cut into: `g` picks the displacement pair,
// `f1` and `f2` place the key within the entries.
struct PhfHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

// SipHash-1-3-128 of the key's bytes alone, keyed with (0, hash_key).
inline PhfHashes phf_hash(std::string_view key, std::uint64_t hash_key) {
  const auto h = support::siphash::siphash13_128(0, hash_key, key);
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

using Displacement = std::pair<std::uint32_t, std::uint32_t>;

// The slot of a key with hashes `h` under `disps` among `entry_count` entries (both
// non-zero). The arithmetic wraps at 32 bits.
inline std::uint32_t phf_slot(const PhfHashes& h, std::span<const Displacement> disps,
                              std::uint32_t entry_count) {
  const auto& [d1, d2] = disps[h.g % disps.size()];
  return (d2 + h.f1 * d1 + h.f2) % entry_count;
}

template <typename V>
struct PerfectHashMap {
  std::span<const Displacement> disps;
  std::span<const std::pair<std::string_view, V>> entries;  // in slot order
  std::uint64_t key;

  // The value stored under `k`, or null. A map without displacement pairs holds nothing
  // and answers without hashing. `hash` is the hash function (phf_hash outside tests).
  template <typename Hasher = PhfHashes (*)(std::string_view, std::uint64_t)>
  const V* get(std::string_view k, Hasher hash = &phf_hash) const {
    if (disps.empty() || entries.empty()) return nullptr;
    const auto slot = phf_slot(hash(k, key), disps, static_cast<std::uint32_t>(entries.size()));
    const auto& entry = entries[slot];
    if (entry.first != k) return nullptr;
    return &entry.second;
  }
};

}  // namespace vesk_zarn
