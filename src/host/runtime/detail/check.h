// Invariant checks of the runtime: a broken precondition (a channel of capacity 0, a
// moved-from handle used) is a programming error, reported on standard error before the
// process aborts, in every build type.
#pragma once

namespace host::runtime::detail {

[[noreturn]] void invariant_failed(const char* what);

inline void require(bool condition, const char* what) {
  if (!condition) invariant_failed(what);
}

// A fair coin, one generator per thread: the random pick between two ready outcomes.
bool coin_flip();

}  // namespace host::runtime::detail
