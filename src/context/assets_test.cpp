/*
 * Checks the embedded record against the page files in the source tree's dist folder. get must
 * return each file byte for byte and must match keys only exactly, while iter must give the
 * compressed streams in slot order. csp_hashes must give one script hash for any key, and the
 * empty page-hash map must answer without hashing. A hand-built one-entry table shows that damaged
 * stored bytes give nothing.
 */
#include "context/assets.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <iterator>
#include <string>

namespace vesk_zarn {
namespace {

const std::string kDist = VZ_SOURCE_DIR "/src/context/dist";

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // EXPECT rather than ASSERT lets the helper still return; an unreadable file yields an empty
  // vector, which then fails the caller's comparison.
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The order must match the table's slot order, because the iter test compares entries by index.
const struct PageFile {
  std::string_view key;
  std::string path;
} kPageFiles[] = {
    // in slot order
    {"/index.html", kDist + "/index.html"},
    {"/assets/index-C6IdxcC9.js", kDist + "/assets/index-C6IdxcC9.js"},
    {"/assets/index-CE8Qspvm.css", kDist + "/assets/index-CE8Qspvm.css"},
};

TEST(EmbeddedAssets, GetGivesEachPageFileExactly) {
  for (const auto& f : kPageFiles) {
    SCOPED_TRACE(std::string(f.key));
    const auto content = embedded_assets().get(f.key);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(*content, read_file(f.path));
  }
}

TEST(EmbeddedAssets, GetMatchesKeysExactly) {
  for (std::string_view key :
       {"/", "", "index.html", "/INDEX.html", "/Index.html", "/index.htm", "/index.html/",
        "//index.html", "/assets/index-c6idxcc9.js", "/index-C6IdxcC9.js"}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_FALSE(embedded_assets().get(key).has_value());
  }
}

TEST(EmbeddedAssets, IterGivesStoredStreamsInSlotOrder) {
  const auto entries = embedded_assets().iter();
  ASSERT_EQ(entries.size(), std::size(kPageFiles));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, stored] = entries[i];
    SCOPED_TRACE(std::string(key));
    EXPECT_EQ(key, kPageFiles[i].key);
    // The stored bytes are the compressed stream itself, not the content.
    const auto expected = read_file(kPageFiles[i].path);
    // The buffer holds exactly the expected length, so content that decodes longer makes
    // BrotliDecoderDecompress fail instead of overflowing.
    std::vector<std::uint8_t> decoded(expected.size());
    std::size_t decoded_size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(stored.size(), stored.data(), &decoded_size, decoded.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    EXPECT_EQ(decoded_size, expected.size());
    EXPECT_EQ(decoded, expected);
  }
}

TEST(EmbeddedAssets, CspHashesAreTheScriptHashForAnyPage) {
  ASSERT_GE(sodium_init(), 0);
  const auto script = read_file(kDist + "/assets/index-C6IdxcC9.js");
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, script.data(), script.size());
  char b64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::string expected = "'sha256-" + std::string(b64) + "'";
  // 53 characters: two quotes, the 7 of "sha256-" and the 44 base64 characters of a 32-byte
  // digest.
  ASSERT_EQ(expected.size(), 53u);

  // A non-HTML key, a missing key and the empty key all get the same single hash, so no page adds
  // hashes of its own.
  for (std::string_view key : {"/index.html", "/assets/index-CE8Qspvm.css", "/missing.html", ""}) {
    SCOPED_TRACE(std::string(key));
    const auto hashes = embedded_assets().csp_hashes(key);
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].kind, CspHashKind::Script);
    EXPECT_EQ(hashes[0].text, expected);
  }
}

TEST(EmbeddedAssets, EmptyPageHashMapAnswersWithoutHashing) {
  int hashed = 0;
  // Wrapping phf_hash lets the test count how many times a lookup hashes its key.
  auto counting = [&](std::string_view key, std::uint64_t hash_key) {
    ++hashed;
    return phf_hash(key, hash_key);
  };
  const auto& assets = embedded_assets();
  for (const auto& f : kPageFiles) EXPECT_EQ(assets.html_hashes.get(f.key, counting), nullptr);
  // Zero calls shows that the empty page-hash map returns null without hashing the key.
  EXPECT_EQ(hashed, 0);
  // The same counter sees the asset table's one hash per lookup.
  EXPECT_NE(assets.assets.get("/index.html", counting), nullptr);
  EXPECT_EQ(hashed, 1);
}

// A one-entry table whose stored bytes are damaged in various ways gives nothing for its key.
TEST(EmbeddedAssets, DamagedStoredBytesGiveNothing) {
  const auto* css = embedded_assets().assets.get("/assets/index-CE8Qspvm.css");
  ASSERT_NE(css, nullptr);
  const std::vector<std::uint8_t> intact(css->begin(), css->end());
  // Dropping the last 5 bytes leaves a stream that ends before its end marker.
  std::vector<std::uint8_t> cut(intact.begin(), intact.end() - 5);
  std::vector<std::uint8_t> trailing = intact;
  // One extra byte after a complete stream must also be rejected.
  trailing.push_back(0x00);
  const std::vector<std::uint8_t> not_brotli{'h', 't', 'm', 'l', ' ', '{', '}'};
  const std::vector<std::uint8_t> empty;

  const struct {
    const char* name;
    const std::vector<std::uint8_t>& stored;
    bool found;
  } cases[] = {
      {"intact", intact, true},
      {"cut short", cut, false},
      {"bytes after the stream", trailing, false},
      {"not a brotli stream", not_brotli, false},
      {"empty", empty, false},
  };
  constexpr Displacement kOnePair[] = {{0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::pair<std::string_view, std::span<const std::uint8_t>> entries[] = {
        {"/x.css", c.stored}};
    // Only the asset table is filled; the global hash list and the page-hash map are left empty.
    const EmbeddedAssets assets{{kOnePair, entries, 1}, {}, {{}, {}, 1}};
    const auto content = assets.get("/x.css");
    ASSERT_EQ(content.has_value(), c.found);
    if (c.found) {
      // The intact stored bytes must decode to the CSS file on disk.
      EXPECT_EQ(*content, read_file(kDist + "/assets/index-CE8Qspvm.css"));
    }
  }
}

}  // namespace
}  // namespace vesk_zarn
