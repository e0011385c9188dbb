// minisign public keys and signatures: reading the text files (or the base64 of their text,
// as settings and release feeds carry them) and verifying a signature over bytes with a
// public key, the file signature and the signature of the trusted comment alike.
// Thread-compatible plain values; the functions share no state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "support/result.h"

namespace support::minisign {

// Why a key or signature was refused. text() is the message for logs.
struct Error {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.message; }
};

using KeyId = std::array<std::uint8_t, 8>;

// "E7620F1842B4E81F": the key id read as a little-endian 64-bit number, in upper-case hex.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm {
  Legacy,     // "Ed": the signature covers the bytes themselves
  Prehashed,  // "ED": the signature covers the BLAKE2b-512 digest of the bytes
};

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;  // without its "untrusted comment: " prefix
  std::string trusted_comment;    // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file: an "untrusted comment: " line, then the base64 key line.
Result<PublicKey, Error> parse_public_key(std::string_view file_text);
// Standard base64 (with its "=" padding) of the text of a public key file.
Result<PublicKey, Error> decode_public_key(std::string_view base64_of_file);

// The text of a signature file: four lines (untrusted comment, signature, trusted comment,
// global signature). Lines end in "\n" or "\r\n".
Result<Signature, Error> parse_signature(std::string_view file_text);
// Standard base64 (with its "=" padding) of the text of a signature file.
Result<Signature, Error> decode_signature(std::string_view base64_of_file);

// Checks that `signature` was made over `data` by the secret key of `key`: the key ids
// match, the file signature verifies, and the global signature verifies over the file
// signature and the trusted comment.
Result<void, Error> verify(const PublicKey& key, const Signature& signature,
                           std::span<const std::uint8_t> data);

}  // namespace support::minisign
