// Build-time search for a perfect-hash layout: a hash key and displacement pairs under which
// every key of a fixed set falls into a slot of its own by phf_slot. Used by asset_packer;
// header-only so the packer needs no library that its own output is compiled into.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/perfect_hash.h"

namespace vesk_zarn::phf_search {

struct Layout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> disps;
  std::vector<std::size_t> key_of_slot;  // key_of_slot[slot] = index into the searched keys
};

namespace detail {

// Places every key under `hash_key` with `bucket_count` displacement pairs, buckets with the
// most keys first; nothing when some bucket finds no pair within the bounded tries.
inline std::optional<Layout> try_key(std::span<const std::string_view> keys, std::uint64_t hash_key,
                                     std::size_t bucket_count) {
  const auto n = static_cast<std::uint32_t>(keys.size());
  std::vector<PhfHashes> hashes;
  for (auto k : keys) hashes.push_back(phf_hash(k, hash_key));

  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < keys.size(); ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<std::size_t> bucket_order(bucket_count);
  std::iota(bucket_order.begin(), bucket_order.end(), 0);
  std::stable_sort(bucket_order.begin(), bucket_order.end(),
                   [&](auto a, auto b) { return buckets[a].size() > buckets[b].size(); });

  Layout layout{hash_key, std::vector<Displacement>(bucket_count, {0, 0}),
                std::vector<std::size_t>(n, SIZE_MAX)};
  std::vector<std::uint32_t> slots;
  for (auto b : bucket_order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        const Displacement pair{d1, d2};
        slots.clear();
        for (auto i : buckets[b]) {
          const auto s = phf_slot(hashes[i], std::span(&pair, 1), n);
          if (layout.key_of_slot[s] != SIZE_MAX || std::ranges::count(slots, s) != 0) break;
          slots.push_back(s);
        }
        if (slots.size() != buckets[b].size()) continue;
        for (std::size_t j = 0; j < slots.size(); ++j) layout.key_of_slot[slots[j]] = buckets[b][j];
        layout.disps[b] = pair;
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

inline std::uint64_t next_key(std::uint64_t& state) {  // splitmix64
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace detail

// The layout for `keys` (distinct): `first_key` with the single pair (0, 0) when that
// already separates them, otherwise the first hash key derived from `first_key` for which
// pairs are found (one pair per five keys). Nothing if `max_keys` hash keys all fail.
inline std::optional<Layout> search(std::span<const std::string_view> keys, std::uint64_t first_key,
                                    int max_keys = 1000) {
  if (keys.empty()) return Layout{first_key, {}, {}};
  if (auto single = detail::try_key(keys, first_key, 1)) return single;
  const std::size_t bucket_count = (keys.size() + 4) / 5;
  std::uint64_t state = first_key;
  for (int attempt = 0; attempt < max_keys; ++attempt) {
    if (auto layout = detail::try_key(keys, detail::next_key(state), bucket_count)) return layout;
  }
  return std::nullopt;
}

}  // namespace vesk_zarn::phf_search
