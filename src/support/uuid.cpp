// Version 4 UUIDs from getrandom(2).
#include "support/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/check.h"

namespace support::uuid {

std::string new_v4() {
  std::uint8_t b[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than requested, so the loop asks again for the rest until all
  // 16 are filled.
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      // A signal interrupted the call; nothing is wrong, so it is simply retried.
      if (errno == EINTR) continue;
      VZ_FATAL(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // Keeps the low nibble and sets the high one to 4, e.g. 0xA7 becomes 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  // With the top bits 10, byte 8's first hex digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // variant 10xx (RFC 4122)
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits: 32 digits plus 4
    // hyphens fill the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace support::uuid
