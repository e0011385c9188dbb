/*
 * Reads minisign public key and signature files and checks a signature over data with libsodium.
 * Files are split into lines, the comment lines are checked by prefix and length, and the base64
 * lines are decoded into fixed-size blobs: two bytes name the algorithm, the next eight are the
 * key id, and the rest is the key or signature. verify then requires matching key ids, a valid
 * signature over the data (or over its 64-byte generic hash for the prehashed kind), and a valid
 * global signature over the signature bytes followed by the trusted comment.
 */
#include "support/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/utf8.h"

namespace support::minisign {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxCommentLine = 1024;
constexpr std::size_t kMaxTrustedCommentLine = 8192;
// A two-byte algorithm tag, an eight-byte key id, then the 32-byte Ed25519 public key; signatures
// carry 64 bytes in place of the key.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

Error error(std::string message) { return Error{std::move(message)}; }

// libsodium must be initialised once before use; sodium_init is itself safe to call from
// several threads, and a function-local static runs it on first use only.
Result<void, Error> ensure_sodium() {
  static const int status = sodium_init();
  // The status is cached, so a failed initialisation is reported on every call without being
  // retried.
  if (status < 0) return err(error("the cryptography library could not be initialised"));
  return {};
}

Result<std::vector<std::uint8_t>, Error> base64_decode(std::string_view text) {
  TRY(ensure_sodium());
  // An upper bound on the decoded size: every 4 characters yield at most 3 bytes, and 3 more cover
  // a partial group. For example, 56 characters get 45 bytes of room, trimmed to the decoded
  // length below.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  // No characters are ignored, so spaces or line breaks inside the text make decoding fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return err(error("invalid base64 encoding"));
  }
  out.resize(len);
  return out;
}

// Decodes base64 into exactly `size` bytes; anything else is `what` being invalid.
Result<std::vector<std::uint8_t>, Error> decode_blob(std::string_view text, std::size_t size,
                                                     std::string_view what) {
  auto bytes = base64_decode(text);
  // A decoding failure and a wrong length give the same message.
  if (!bytes || bytes->size() != size) return err(error("invalid " + std::string(what)));
  return bytes;
}

Result<std::string, Error> decode_text(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return err(error("the " + std::string(what) + " is not valid base64"));
  std::string text(bytes->begin(), bytes->end());
  if (!utf8::is_valid(text)) return err(error("the " + std::string(what) + " is not UTF-8 text"));
  return text;
}

// The lines of a file: split at "\n" (a final "\n" ends the last line), one trailing "\r"
// removed from each. A "\r" anywhere else is refused.
Result<std::vector<std::string_view>, Error> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A final "\n" leaves nothing behind, but "a\n\n" gives two lines, "a" and an empty one, which
    // fails the exact line counts callers check; empty text gives no lines.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find('\r') != std::string_view::npos)
      return err(error("a line holds a carriage return"));
    lines.push_back(line);
  }
  return lines;
}

Result<std::string_view, Error> untrusted_comment(std::string_view line) {
  if (!line.starts_with(kUntrustedPrefix))
    return err(error("the untrusted comment line is missing"));
  // The limit counts the prefix too: the whole line must be under 1024 bytes.
  if (line.size() >= kMaxCommentLine) return err(error("the untrusted comment is too long"));
  return line.substr(kUntrustedPrefix.size());
}

// Printable text only: TAB, the visible ASCII characters and space, and non-ASCII UTF-8.
bool is_printable(std::string_view s) {
  if (!utf8::is_valid(s)) return false;
  for (unsigned char c : s) {
    // Non-ASCII bytes pass here because the whole string was already checked as UTF-8.
    if (c == '\t' || c >= 0x80) continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Bytes are printed from last to first, two upper-case hex digits each; ids {0x01, ..., 0x08}
  // give "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

Result<PublicKey, Error> parse_public_key(std::string_view file_text) {
  auto lines = TRY(split_lines(file_text));
  // Exactly a comment line and a key line; the comment text is checked but not kept.
  if (lines.size() != 2) return err(error("a public key file has two lines"));
  TRY(untrusted_comment(lines[0]));
  auto blob = TRY(decode_blob(lines[1], kPublicKeyBytes, "public key"));
  if (blob[0] != 'E' || blob[1] != 'd') return err(error("unsupported public key algorithm"));
  PublicKey key;
  copy_into(key.key_id, blob.data() + 2);
  copy_into(key.key, blob.data() + 10);
  return key;
}

Result<PublicKey, Error> decode_public_key(std::string_view base64_of_file) {
  return parse_public_key(TRY(decode_text(base64_of_file, "public key")));
}

Result<Signature, Error> parse_signature(std::string_view file_text) {
  auto lines = TRY(split_lines(file_text));
  if (lines.size() != 4) return err(error("a signature file has four lines"));
  Signature sig;
  sig.untrusted_comment = TRY(untrusted_comment(lines[0]));

  auto blob = TRY(decode_blob(lines[1], kSignatureBytes, "signature"));
  // The two tags differ only in the case of the second letter: Legacy is verified against the data
  // itself, Prehashed against its hash.
  if (blob[0] == 'E' && blob[1] == 'd') {
    sig.algorithm = Algorithm::Legacy;
  } else if (blob[0] == 'E' && blob[1] == 'D') {
    sig.algorithm = Algorithm::Prehashed;
  } else {
    return err(error("unsupported signature algorithm"));
  }
  copy_into(sig.key_id, blob.data() + 2);
  copy_into(sig.signature, blob.data() + 10);

  std::string_view trusted = lines[2];
  if (!trusted.starts_with(kTrustedPrefix))
    return err(error("the trusted comment line is missing"));
  // Measured before the prefix is removed, as for the untrusted comment.
  if (trusted.size() >= kMaxTrustedCommentLine)
    return err(error("the trusted comment is too long"));
  trusted.remove_prefix(kTrustedPrefix.size());
  if (!is_printable(trusted)) return err(error("the trusted comment holds unprintable characters"));
  sig.trusted_comment = trusted;

  auto global = TRY(decode_blob(lines[3], kGlobalSignatureBytes, "global signature"));
  copy_into(sig.global_signature, global.data());
  return sig;
}

Result<Signature, Error> decode_signature(std::string_view base64_of_file) {
  return parse_signature(TRY(decode_text(base64_of_file, "signature")));
}

Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data) {
  TRY(ensure_sodium());
  // Checked first, so a signature made with another key gets a message naming both ids rather than
  // a bare mismatch.
  if (signature.key_id != key.key_id) {
    return err(error("the signature was made with key " + key_id_text(signature.key_id) +
                     ", not with the public key " + key_id_text(key.key_id)));
  }

  int verified = -1;
  if (signature.algorithm == Algorithm::Prehashed) {
    // An unkeyed BLAKE2b hash with the 64-byte maximum output; the prehashed signature covers this
    // digest, not the data.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                           key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                           key.key.data());
  }
  if (verified != 0) return err(error("the signature does not match the data"));

  // The global signature covers the 64 signature bytes followed by the trusted comment text, so
  // changing the comment, or pairing it with other signature bytes, makes this check fail.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return err(error("the signature of the trusted comment does not match"));
  }
  return {};
}

}  // namespace support::minisign
