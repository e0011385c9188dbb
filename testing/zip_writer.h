// Builds ZIP archives byte by byte for tests, including ones no ordinary tool writes: ZIP64
// records, zstd entries, encrypted flags, wrong CRC-32 values or sizes, cut-off files, data
// put before the archive, comments and data descriptors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ZipEntry {
  std::string name{};               // stored as given (bytes)
  std::string data{};               // uncompressed content
  uint16_t method = 0;              // 0 stored, 8 deflate, 12 bzip2, 93 zstd, or any other number
  uint16_t flags = 0;               // general-purpose flags (bit 0 encrypted, bit 11 UTF-8)
  std::optional<uint32_t> crc32{};  // overrides the computed CRC-32
  std::optional<uint64_t> uncompressed_size{};  // overrides the declared size
  std::optional<std::string> compressed{};      // overrides the compressed bytes
  std::string comment{};                        // the entry's comment in the directory
  // Sizes and CRC-32 written after the data (flag bit 3) instead of in the local header.
  bool data_descriptor = false;
};

struct ZipOptions {
  bool zip64 = false;     // ZIP64 extra fields, ZIP64 end record and locator
  std::string prefix{};   // put before the archive, its offsets left uncorrected
  std::string comment{};  // the archive's comment, after the end record
};

// The bytes of an archive holding `entries` in order.
std::string make_zip(const std::vector<ZipEntry>& entries, ZipOptions options = {});

// Compresses `data` with the given method (8, 12 or 93) as a ZIP entry stores it.
std::string compress(uint16_t method, const std::string& data);

void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testing_support
