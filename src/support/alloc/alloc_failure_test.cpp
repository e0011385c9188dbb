// Runs in an executable that links the replacement allocation functions.
#include "support/alloc/alloc_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <new>
#include <string>

namespace support::alloc {
namespace {

// A size of 2^60 bytes, which the allocation is expected to refuse. kHugeFailure spells out its
// decimal digits.
constexpr std::size_t kHuge = std::size_t{1} << 60;  // 1152921504606846976
const std::string kHugeFailure = "memory allocation of 1152921504606846976 bytes failed\n";

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// `volatile` keeps the compiler from folding the calls away.
volatile std::size_t huge = kHuge;
void* volatile sink = nullptr;

TEST(AllocationFailure, EveryThrowingFormReportsTheSizeAndAborts) {
  if (under_address_sanitizer()) {
    GTEST_SKIP() << "the address sanitizer's allocator refuses this size with its own report "
                    "before our allocation functions see the failure";
  }
  // The threadsafe style re-runs the test binary for each death check, so the child starts from a
  // clean process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::align_val_t wide{64};
  // Each death check needs a SIGABRT and exactly kHugeFailure on standard error.
  const auto aborted = testing::KilledBySignal(SIGABRT);
  EXPECT_EXIT(sink = ::operator new(huge), aborted, testing::Eq(kHugeFailure));
  EXPECT_EXIT(sink = ::operator new[](huge), aborted, testing::Eq(kHugeFailure));
  EXPECT_EXIT(sink = ::operator new(huge, wide), aborted, testing::Eq(kHugeFailure));
  EXPECT_EXIT(sink = ::operator new[](huge, wide), aborted, testing::Eq(kHugeFailure));
}

TEST(AllocationFailure, NothrowFormsGiveNull) {
  if (under_address_sanitizer()) {
    GTEST_SKIP() << "the address sanitizer's allocator aborts on this size by default";
  }
  const std::align_val_t wide{64};
  // The nothrow forms take the same failing path without aborting, so each one must return null.
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new(huge, wide, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge, wide, std::nothrow), nullptr);
}

TEST(AllocationFailure, OrdinaryAllocationsKeepTheirAlignment) {
  const struct {
    std::size_t size;
    std::size_t alignment;
  } cases[] = {{0, 16}, {1, 16}, {100, 64}, {4096, 4096}};
  for (const auto& c : cases) {
    void* p = ::operator new (c.size, std::align_val_t{c.alignment});
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % c.alignment, 0u) << c.alignment;
    ::operator delete (p, std::align_val_t{c.alignment});
  }
}

}  // namespace
}  // namespace support::alloc
