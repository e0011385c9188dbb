// Random (version 4) UUIDs as 36-character lowercase hyphenated text, for the ids of
// windows and tabs. Thread-safe.
#pragma once

#include <string>

namespace support::uuid {

// A new version 4 UUID from the kernel's random source (getrandom(2)), e.g.
// "6f1c2b3a-9d4e-4f60-8a1b-2c3d4e5f6a7b". Aborts if the random source fails, which on a
// running system it does not.
std::string new_v4();

}  // namespace support::uuid
