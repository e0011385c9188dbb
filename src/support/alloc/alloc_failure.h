// Running out of memory is fatal: linking the `vz_alloc_failure` object into an executable
// replaces the global allocation functions so that a failed allocation writes
// "memory allocation of N bytes failed" on standard error and aborts at once. Only the
// application links it; tests keep the standard behaviour.
#pragma once

#include <cstddef>

namespace support::alloc {

// Writes "memory allocation of <bytes> bytes failed" and a newline on standard error, then
// aborts the process without clean-up. Allocates nothing; safe to call from any thread.
[[noreturn]] void allocation_failed(std::size_t bytes) noexcept;

}  // namespace support::alloc
