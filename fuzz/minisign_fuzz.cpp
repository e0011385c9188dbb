// Minisign keys and signatures: any key text and signature text (plain or base64) is read or
// refused without fault, and verification of any data answers without fault. A signature
// that verifies stops verifying when one byte of the data changes.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/minisign.h"

namespace minisign = support::minisign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parts: public key file, signature file, signed data.
  const auto parts = fuzz::split(fuzz::as_text(data, size), 3);
  support::ignore_error(minisign::decode_public_key(parts[0]), "only the reading is exercised");
  support::ignore_error(minisign::decode_signature(parts[1]), "only the reading is exercised");
  auto key = minisign::parse_public_key(parts[0]);
  auto signature = minisign::parse_signature(parts[1]);
  if (!key || !signature) return 0;

  std::vector<uint8_t> bytes(parts[2].begin(), parts[2].end());
  if (!minisign::verify(*key, *signature, bytes)) return 0;
  if (bytes.empty()) {
    bytes.push_back(0);
  } else {
    bytes[bytes.size() / 2] ^= 0x01;
  }
  fuzz::require(!minisign::verify(*key, *signature, bytes), "changed data does not verify");
  return 0;
}
