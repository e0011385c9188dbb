// The page files the application carries inside itself (the splash page), stored brotli-
// compressed in perfect-hash tables laid out at build time by tools/asset_packer. The record
// knows nothing of the host: the host's asset provider adapts it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "context/perfect_hash.h"

namespace vesk_zarn {

enum class CspHashKind { Script, Style };

// A Content Security Policy hash source, quotes included: "'sha256-<base64>'".
struct CspHash {
  CspHashKind kind;
  std::string_view text;
  friend bool operator==(const CspHash&, const CspHash&) = default;
};

// Constant record of embedded page files. Every member points at constant data that lives
// for the whole run. Any thread: lookups share nothing but the constants.
struct EmbeddedAssets {
  // path key ("/index.html") -> brotli stream of the file
  PerfectHashMap<std::span<const std::uint8_t>> assets;
  // hashes added to the policy of every HTML asset
  std::span<const CspHash> global_hashes;
  // HTML asset key -> hashes of that page alone
  PerfectHashMap<std::span<const CspHash>> html_hashes;

  // The content of the file stored under `key`, decompressed anew into a buffer of the
  // caller's. Nothing for an unknown key (the match is exact, byte for byte) and for stored
  // bytes that are not one complete brotli stream.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;

  // Every entry in slot order with its stored (compressed) bytes.
  std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> iter() const;

  // The global hashes, then the hashes of the page `html_key` (if it has any).
  std::vector<CspHash> csp_hashes(std::string_view html_key) const;
};

// The record generated from src/context/dist when the program is built.
const EmbeddedAssets& embedded_assets();

}  // namespace vesk_zarn
