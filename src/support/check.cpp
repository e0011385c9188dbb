/*
 * Prints the fatal line for VZ_CHECK and VZ_FATAL on standard error, then aborts; an empty
 * condition, which VZ_FATAL passes, selects the shorter form.
 */
#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace support {

void check_failed(std::string_view condition, std::string_view message,
                  std::source_location where) {
  if (condition.empty()) {
    // Each string_view goes through %.*s with its size, since it need not end in a NUL.
    std::fprintf(stderr, "fatal: %.*s (%s:%u)\n", static_cast<int>(message.size()), message.data(),
                 where.file_name(), static_cast<unsigned>(where.line()));
  } else {
    std::fprintf(stderr, "fatal: check failed: %.*s: %.*s (%s:%u)\n",
                 static_cast<int>(condition.size()), condition.data(),
                 static_cast<int>(message.size()), message.data(), where.file_name(),
                 static_cast<unsigned>(where.line()));
  }
  // abort does not flush streams, so the line is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace support
