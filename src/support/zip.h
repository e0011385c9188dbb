// Read side of ZIP archives: the central directory (ZIP64 included), entry names decoded to
// UTF-8, and entries read whole into memory (stored, deflate, bzip2, zstd) with their CRC-32
// checked. Nothing the archive declares is trusted for an allocation without a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/result.h"

namespace support::zip {

// A failure of the reader; `text` is its display text.
struct Error {
  std::string text;
};

// Compression methods the reader can decode.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodZstd = 93;

// Entries larger than this are refused by Entry::read_all unless the caller passes its own
// bound: an entry is read whole into memory.
inline constexpr uint64_t kDefaultMaxEntrySize = uint64_t{1} << 30;

// One entry as the central directory describes it.
struct EntryInfo {
  std::string name;              // UTF-8 (code page 437 converted unless flag bit 11 is set)
  uint64_t raw_name_offset = 0;  // where the name's bytes as stored lie in the file
  uint16_t raw_name_size = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;

  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  bool is_directory() const { return !name.empty() && name.back() == '/'; }
};

class Archive;

// An entry whose local header was checked; read it with read_all. Refers to its Archive,
// which must outlive it.
class Entry {
 public:
  const EntryInfo& info() const { return *info_; }

  // Reads and decompresses the whole entry and checks its size and CRC-32. Fails when the
  // data is damaged, truncated, lies outside the archive, is larger or smaller than
  // declared, or is declared larger than `max_size`. Memory grows with the data decoded,
  // never from the declared size alone. A directory entry reads as empty, whatever it holds.
  Result<std::string, Error> read_all(uint64_t max_size = kDefaultMaxEntrySize) const;

 private:
  friend class Archive;
  Entry(const Archive* archive, const EntryInfo* info, uint64_t data_offset)
      : archive_(archive), info_(info), data_offset_(data_offset) {}
  const Archive* archive_;
  const EntryInfo* info_;
  uint64_t data_offset_;
};

// An open archive: owns its file descriptor and the index read from the central directory.
// Thread-compatible: use from one thread at a time.
class Archive {
 public:
  // Reads the directory of the archive in `fd`, taking ownership of the descriptor (closed
  // on failure too). The entry count is checked against the directory (a count cut to 16
  // bits is accepted); data put before the archive is allowed for, as common readers do.
  static Result<Archive, Error> open(int fd);

  Archive(Archive&& other) noexcept;
  Archive& operator=(Archive&& other) noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  ~Archive();

  size_t size() const { return entries_.size(); }
  const EntryInfo& info(size_t index) const { return entries_.at(index); }

  // Index of the first entry named exactly `name` (UTF-8, case-sensitive), else that of
  // find_raw_utf8: a decoded name is found before stored bytes that spell it.
  std::optional<size_t> find(std::string_view name) const;

  // The name of entry `index` as stored, when the UTF-8 flag is not set, the bytes are valid
  // UTF-8 and they differ from the name decoded as code page 437: what tools that write
  // UTF-8 without setting the flag meant (zip on Linux does). A view of the mapped file.
  std::optional<std::string_view> raw_utf8_name(size_t index) const;
  // Index of the first entry whose raw_utf8_name is `bytes`.
  std::optional<size_t> find_raw_utf8(std::string_view bytes) const;

  // Checks the entry's local header and that it can be decoded (not encrypted, a known
  // method). Sizes are checked when the entry is read.
  Result<Entry, Error> open_entry(size_t index) const;
  Result<Entry, Error> open_entry(std::string_view name) const;

 private:
  friend class Entry;
  Archive(int fd, uint64_t file_size) : fd_(fd), file_size_(file_size) {}
  Result<void, Error> read_directory();
  Result<void, Error> read_at(uint64_t offset, void* buffer, size_t length) const;
  // `length` bytes of the mapped file at `offset`, or null when they are not all inside it.
  const unsigned char* mapped(uint64_t offset, uint64_t length) const;
  Result<void, Error> inflate_whole(uint64_t offset, uint64_t compressed_size, uint64_t declared,
                                    std::string& out) const;

  int fd_ = -1;
  uint64_t file_size_ = 0;
  // The whole file mapped for reading the directory and the local headers; entry data is
  // read with pread, so a file cut short later fails a read instead of faulting.
  const unsigned char* map_ = nullptr;
  std::vector<EntryInfo> entries_;
  // Entry names (viewing entries_, which does not change once read) to their index.
  std::unordered_map<std::string_view, size_t> by_name_;
  // Names of raw_utf8_name (viewing the mapping) to their index, looked up after by_name_.
  std::unordered_map<std::string_view, size_t> by_raw_name_;
  // Where each entry's data starts once its local header was checked (0: not yet), so an
  // entry opened again costs no further reads.
  mutable std::vector<uint64_t> data_offsets_;
  // The one-shot deflate decoder, made on first use and kept.
  mutable std::shared_ptr<void> inflater_;
};

// Converts code page 437 bytes to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace support::zip
