#include "support/uuid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace support::uuid {
namespace {

TEST(Uuid, VersionFourLowercaseHyphenatedAndDistinct) {
  // Version nibble 4; variant bits 10 make the first digit of the fourth group 8, 9, a or b.
  const auto form =
      testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  std::set<char> variant_digits;
  for (int i = 0; i < 256; ++i) {
    std::string id = new_v4();
    ASSERT_THAT(id, form);
    variant_digits.insert(id[19]);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
  // The random bits beside the fixed ones vary (all four variant digits show up).
  EXPECT_EQ(variant_digits.size(), 4u);
}

}  // namespace
}  // namespace support::uuid
