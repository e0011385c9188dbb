// Invariant checks that stay on in every build. A broken invariant (a threading rule stated
// in a header, a state the code never reaches) ends the process at once with the condition,
// the place and a message on standard error; errors the outside world can cause are results,
// never checks.
//
//   VZ_CHECK(!app_.is_main_thread(), "create_window waits for the main thread");
//   VZ_FATAL("the window manager is not registered as managed state");
#pragma once

#include <source_location>
#include <string_view>

namespace support {

[[noreturn]] void check_failed(std::string_view condition, std::string_view message,
                               std::source_location where = std::source_location::current());

}  // namespace support

#define VZ_CHECK(condition, message)                  \
  do {                                                \
    if (!(condition)) [[unlikely]] {                  \
      ::support::check_failed(#condition, (message)); \
    }                                                 \
  } while (false)

#define VZ_FATAL(message) ::support::check_failed("", (message))
