// Entry of the test programs whose code leaves background tasks running (the periodic
// version check, the layout saver, the splash delay, the self-update loop): like the
// application, they end the process without running static destructors, which those tasks
// may still be using (the log, record declarations). Link it instead of gtest_main.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check normally runs at exit, which _Exit skips.
  if (__lsan_do_recoverable_leak_check() != 0) std::_Exit(1);
#endif
  std::_Exit(code);
}
