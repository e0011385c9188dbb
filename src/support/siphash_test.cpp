/*
 * Checks siphash13_128 against the reference vectors in a JSON file, running every length from 0
 * to 63 and comparing the hex of each result with the stored string.
 */
#include "support/siphash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace support::siphash {
namespace {

// Prints h1 then h2, each least-significant byte first, two lowercase hex digits per byte, giving
// the 32-character form of the out_hex entries.
std::string to_hex_le(const Hash128& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint64_t word : {h.h1, h.h2}) {
    for (int i = 0; i < 8; ++i) {
      const auto byte = static_cast<unsigned>((word >> (8 * i)) & 0xff);
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xf];
    }
  }
  return out;
}

// The published vectors: key 00..0f, message i = the bytes 00..(i-1), for i = 0..63. They
// cover the empty message, every tail length and several whole blocks.
TEST(SipHash13_128, MatchesReferenceVectors) {
  std::ifstream in(VZ_SHARED_DIR "/testdata/siphash/vectors.json");
  ASSERT_TRUE(in) << "vector file missing";
  const auto doc = nlohmann::json::parse(in);
  const auto& variant = doc.at("variants").at("siphash-1-3-128");
  ASSERT_EQ(variant.at("vectors").size(), 64u);

  // The little-endian readings of key bytes 00..07 and 08..0f, as the header defines k0 and k1.
  constexpr std::uint64_t k0 = 0x0706050403020100ULL;
  constexpr std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::vector<std::uint8_t> message;
  for (const auto& v : variant.at("vectors")) {
    const auto len = v.at("len").get<std::size_t>();
    message.clear();
    for (std::size_t i = 0; i < len; ++i) message.push_back(static_cast<std::uint8_t>(i));
    SCOPED_TRACE("message length " + std::to_string(len));
    EXPECT_EQ(to_hex_le(siphash13_128(k0, k1, message)), v.at("out_hex").get<std::string>());
  }
}

}  // namespace
}  // namespace support::siphash
