#include "context/perfect_hash.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "context/tools/phf_search.h"

namespace vesk_zarn {
namespace {

// The asset table's layout: under the hash key 0xB33780D1DB3DCB27 and the one pair (0, 0)
// the three page keys take slots 0, 1 and 2. This pins the hash function, the key halves
// and the slot arithmetic at once.
TEST(PerfectHash, PageKeysTakeTheirKnownSlots) {
  constexpr std::array<Displacement, 1> disps{{{0, 0}}};
  const struct {
    std::string_view key;
    std::uint32_t slot;
  } cases[] = {
      {"/index.html", 0},
      {"/assets/index-C6IdxcC9.js", 1},
      {"/assets/index-CE8Qspvm.css", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(phf_slot(phf_hash(c.key, 0xB33780D1DB3DCB27ULL), disps, 3), c.slot);
  }
}

TEST(PerfectHash, SlotArithmeticWrapsAt32Bits) {
  const std::array<Displacement, 2> disps{{{0, 0}, {0xFFFFFFFFu, 7}}};
  // g = 1 picks the second pair: 7 + 3 * 0xFFFFFFFF + 5 wraps to 9; 9 mod 5 = 4.
  EXPECT_EQ(phf_slot({1, 3, 5}, disps, 5), 4u);
}

// A key set too large for a single pair: the search must find a layout in which every key
// is found at its own slot and nothing else is found.
TEST(PerfectHashSearch, LaysOutLargeKeySetsWithoutCollisions) {
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("/assets/file-" + std::to_string(i) + ".js");
  std::vector<std::string_view> keys(names.begin(), names.end());

  const auto layout = phf_search::search(keys, 0xB33780D1DB3DCB27ULL);
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->key_of_slot.size(), keys.size());
  EXPECT_GT(layout->disps.size(), 1u);

  std::vector<std::pair<std::string_view, int>> entries;
  for (auto index : layout->key_of_slot) entries.emplace_back(keys[index], static_cast<int>(index));
  const PerfectHashMap<int> map{layout->disps, entries, layout->hash_key};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int* found = map.get(keys[i]);
    ASSERT_NE(found, nullptr) << keys[i];
    EXPECT_EQ(*found, static_cast<int>(i));
  }
  EXPECT_EQ(map.get("/assets/file-300.js"), nullptr);
}

}  // namespace
}  // namespace vesk_zarn
