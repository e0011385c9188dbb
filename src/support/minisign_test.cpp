/*
 * Tests minisign key and signature parsing and verification on published sample files, on
 * signatures made on the spot with a key from the testing helpers, and on files damaged one line
 * at a time. Errors are compared by exact text, so rewording a message in the implementation means
 * changing it here too. with_line builds every damaged file, so each refused case differs from a
 * valid file in one line.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>

#include <string>
#include <vector>

#include "testing/minisign_cli.h"
#include "testing/temp_dir.h"

namespace support::minisign {
namespace {

using namespace std::string_literals;
using testing_support::base64;
using testing_support::MinisignKey;
using testing_support::read_whole_file;
using testing_support::TempDir;

const std::string kSamples = std::string(VZ_SHARED_DIR) + "/testdata/minisign/samples/";

// Views the bytes of `s` as the span verify takes, without a copy; a temporary argument such as
// bytes("Test") lasts to the end of the full expression, which covers the verify call around it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces the line `index` (0-based) of a file text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(Minisign, PublishedSamplesVerifyOnlyTheSignedBytesAndTrustedComment) {
  auto key = parse_public_key(read_whole_file(kSamples + "minisign.pub"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "E7620F1842B4E81F");
  const std::string message = read_whole_file(kSamples + "test.txt");
  ASSERT_EQ(message, "test");

  struct Case {
    std::string file;
    Algorithm algorithm;
  };
  // Both samples sign the same message with the same key, one per algorithm, so every assertion
  // below must hold for either.
  for (const Case& c : {Case{"test.txt.legacy.minisig", Algorithm::Legacy},
                        Case{"test.txt.hashed.minisig", Algorithm::Prehashed}}) {
    SCOPED_TRACE(c.file);
    const std::string text = read_whole_file(kSamples + c.file);
    auto sig = parse_signature(text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, c.algorithm);
    EXPECT_TRUE(verify(*key, *sig, bytes(message)));

    // One letter's case is enough for the file signature to fail.
    EXPECT_EQ(verify(*key, *sig, bytes("Test")).error().text(),
              "the signature does not match the data");

    // Appending "x" to the trusted comment keeps the file parseable and the file signature
    // untouched, so only the global signature fails.
    auto other_comment =
        parse_signature(with_line(text, 2, "trusted comment: " + sig->trusted_comment + "x"));
    ASSERT_TRUE(other_comment);
    EXPECT_EQ(verify(*key, *other_comment, bytes(message)).error().text(),
              "the signature of the trusted comment does not match");

    // The untrusted comment is covered by neither signature, so rewriting it must not change the
    // result.
    auto untrusted_changed = parse_signature(with_line(text, 0, "untrusted comment: anything"));
    ASSERT_TRUE(untrusted_changed);
    EXPECT_TRUE(verify(*key, *untrusted_changed, bytes(message)));

    // The base64 forms carried by settings and release feeds read the same.
    auto from_base64 = decode_signature(base64(text));
    ASSERT_TRUE(from_base64);
    EXPECT_TRUE(verify(*decode_public_key(base64(read_whole_file(kSamples + "minisign.pub"))),
                       *from_base64, bytes(message)));
  }
}

TEST(Minisign, SignaturesMadeByTheToolVerifyWithTheirKeyOnly) {
  TempDir dir;
  MinisignKey key(dir.path(), "signer");
  MinisignKey other(dir.path(), "other");
  ASSERT_TRUE(key.ok() && other.ok());
  // The s suffix keeps the embedded NUL and the bytes after it; a plain literal would end there,
  // so this checks that data is taken by size.
  const std::string payload = "package bytes\0with a NUL"s;
  TempDir files;
  // The temporary stream is destroyed at the end of this statement, flushing and closing the file
  // before the tool reads it to sign.
  std::ofstream(files / "pkg.tar.gz", std::ios::binary) << payload;
  auto public_key = decode_public_key(key.public_key_base64());
  auto other_key = decode_public_key(other.public_key_base64());
  ASSERT_TRUE(public_key && other_key);

  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    auto sig = decode_signature(base64(key.sign(files / "pkg.tar.gz", legacy, "release 1.2.3")));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::Legacy : Algorithm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "release 1.2.3");
    EXPECT_TRUE(verify(*public_key, *sig, bytes(payload)));
    EXPECT_FALSE(verify(*public_key, *sig, bytes(payload + "x")));
    // The other key is refused by the key id check, and the message names the signature's id
    // first, then the key's.
    EXPECT_EQ(verify(*other_key, *sig, bytes(payload)).error().text(),
              "the signature was made with key " + key_id_text(public_key->key_id) +
                  ", not with the public key " + key_id_text(other_key->key_id));
  }
}

TEST(Minisign, MalformedFilesAreRefused) {
  const std::string pub = read_whole_file(kSamples + "minisign.pub");
  const std::string sig = read_whole_file(kSamples + "test.txt.hashed.minisig");
  // The signature blob with its algorithm bytes changed to "Ex".
  auto blob =
      sig.substr(sig.find('\n') + 1, sig.find('\n', sig.find('\n') + 1) - sig.find('\n') - 1);
  // raw receives the decoded second line, the signature blob: 74 bytes, two algorithm bytes, the
  // eight-byte key id and the 64-byte signature, the sizes in Signature.
  std::string raw(74, '\0');
  {
    std::size_t len = 0;
    ASSERT_EQ(
        sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), blob.data(),
                          blob.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
  }
  // Only the second algorithm byte changes, so the blob keeps its length and re-encodes to valid
  // base64.
  raw[1] = 'x';
  const std::string unknown_algorithm = base64(raw);

  struct Case {
    std::string name;
    bool is_key;
    std::string text;
    std::string error;
  };
  // Each case edits one line of a valid file, so its expected text pins the single check that
  // refuses it.
  const std::vector<Case> cases = {
      {"key without comment", true, with_line(pub, 0, "comment: x"),
       "the untrusted comment line is missing"},
      {"key with one line", true, pub.substr(0, pub.find('\n') + 1),
       "a public key file has two lines"},
      {"key blob cut", true, with_line(pub, 1, "RWQf6LRCGA9i53ml"), "invalid public key"},
      {"key blob not base64", true, with_line(pub, 1, std::string(56, '*')), "invalid public key"},
      {"secret key algorithm", true,
       with_line(pub, 1, "RVQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"),
       "unsupported public key algorithm"},
      {"signature with three lines", false, sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1),
       "a signature file has four lines"},
      {"signature without untrusted prefix", false, with_line(sig, 0, "untrusted: x"),
       "the untrusted comment line is missing"},
      {"signature without trusted prefix", false, with_line(sig, 2, "trusted comment:x"),
       "the trusted comment line is missing"},
      {"control character in trusted comment", false,
       with_line(sig, 2,
                 "trusted comment: a\x01"
                 "b"),
       "the trusted comment holds unprintable characters"},
      {"carriage return inside a line", false, with_line(sig, 0, "untrusted comment: a\rb"),
       "a line holds a carriage return"},
      {"unknown algorithm", false, with_line(sig, 1, unknown_algorithm),
       "unsupported signature algorithm"},
      {"global signature cut", false, with_line(sig, 3, "AAAA"), "invalid global signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.is_key) {
      EXPECT_EQ(parse_public_key(c.text).error().text(), c.error);
    } else {
      EXPECT_EQ(parse_signature(c.text).error().text(), c.error);
    }
  }

  // CRLF line endings are accepted.
  std::string crlf;
  for (char ch : sig) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_TRUE(parse_signature(crlf));

  // The base64 forms: not base64 at all, missing padding, and text that is not UTF-8.
  EXPECT_EQ(decode_public_key("not base64!").error().text(), "the public key is not valid base64");
  std::string unpadded = base64(pub);
  while (unpadded.ends_with('=')) unpadded.pop_back();
  // Unpadded text that already has a length divisible by four would still be valid, so the refusal
  // is checked only when removing "=" left another length.
  if (unpadded.size() % 4 != 0) {
    EXPECT_EQ(decode_public_key(unpadded).error().text(), "the public key is not valid base64");
  }
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the base64 decodes but the text is refused.
  EXPECT_EQ(decode_signature(base64("\xff\xfe")).error().text(), "the signature is not UTF-8 text");
}

}  // namespace
}  // namespace support::minisign
