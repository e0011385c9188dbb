// Read side of ZIP archives: the central directory (ZIP64 included), entry names decoded to
// UTF-8, and entries (stored, deflate, bzip2, zstd) read whole into memory or piece by piece
// as they are used, with their CRC-32 checked. Nothing the archive declares is trusted for an
// allocation without a bound.
//
// The archive file is mapped, and entry data is read from the mapping: the file must not
// shrink while it is open (this program only ever replaces archives by renaming a new file
// over the old name, which leaves an open one as it was).
#pragma once

#include <atomic>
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
class Mapping;
class Decoder;

// Reads one entry piece by piece, decoding as it goes: whatever the entry's size, it holds
// one piece (64 KiB) and the decoder's state; a stored entry's pieces are views of the
// archive's mapping and cost no copy. Its size and CRC-32 are checked as the last piece is
// produced, and that piece is handed out only once they hold: a damaged entry fails before
// its content reaches its full length, although earlier pieces were handed out.
// Shares the archive's mapping, so it may outlive its Archive and Entry.
// Thread-compatible: use from one thread at a time.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;
  ~EntryReader();

  // The entry's declared (uncompressed) size: what the pieces add up to.
  uint64_t size() const { return size_; }

  // The next piece of the content, valid until the next call or the reader's end; empty once
  // the whole entry was read. Fails when the data is damaged, truncated, or larger or smaller
  // than declared; after a failure every call fails the same way.
  Result<std::string_view, Error> next();

 private:
  friend class Entry;
  EntryReader(std::shared_ptr<const Mapping> map, const unsigned char* data, const EntryInfo& info,
              std::unique_ptr<Decoder> decoder);
  Result<std::string_view, Error> next_stored();
  Result<std::string_view, Error> next_decoded();
  // Checks that the decoder has nothing beyond the declared size, and the CRC-32.
  Result<void, Error> check_end();
  Error fail(Error e);

  std::shared_ptr<const Mapping> map_;
  const unsigned char* data_;  // the compressed bytes, in the mapping
  uint64_t size_;
  uint32_t expected_crc_;
  std::string name_;
  std::unique_ptr<Decoder> decoder_;  // null for a stored entry
  std::unique_ptr<char[]> buffer_;    // decoded pieces
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<Error> failure_;
};

// An entry whose local header was checked; read it whole with read_all or piece by piece
// with reader. Refers to its Archive, which must outlive it.
class Entry {
 public:
  const EntryInfo& info() const { return *info_; }

  // Reads and decompresses the whole entry and checks its size and CRC-32. Fails when the
  // data is damaged, truncated, lies outside the archive, is larger or smaller than
  // declared, or is declared larger than `max_size`. Memory grows with the data decoded,
  // never from the declared size alone, and ends as the entry's size (the compressed bytes
  // are read in place). A directory entry reads as empty, whatever it holds.
  Result<std::string, Error> read_all(uint64_t max_size = kDefaultMaxEntrySize) const;

  // A reader of the entry's content piece by piece; no size bound applies, since memory does
  // not grow with the entry. Fails when the data lies outside the archive, a stored entry's
  // sizes differ, or an entry declaring content has no compressed bytes. A directory entry
  // reads as empty, as with read_all.
  Result<EntryReader, Error> reader() const;

 private:
  friend class Archive;
  Entry(const Archive* archive, const EntryInfo* info, uint64_t data_offset)
      : archive_(archive), info_(info), data_offset_(data_offset) {}
  const Archive* archive_;
  const EntryInfo* info_;
  uint64_t data_offset_;
};

// An open archive: owns its file descriptor, the file's mapping and the index read from the
// central directory.
// Thread-safe for reading: the const members (finding, opening and reading entries) may be
// called from several threads at once; moving or destroying it needs exclusive use.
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
  // `length` bytes of the mapped file at `offset`, or null when they are not all inside it.
  const unsigned char* mapped(uint64_t offset, uint64_t length) const;

  int fd_ = -1;
  uint64_t file_size_ = 0;
  // The whole file, mapped read-only: the directory, the local headers and the entry data
  // are read from it. Shared with the readers of entries, which may outlive the archive.
  std::shared_ptr<const Mapping> map_;
  std::vector<EntryInfo> entries_;
  // Entry names (viewing entries_, which does not change once read) to their index.
  std::unordered_map<std::string_view, size_t> by_name_;
  // Names of raw_utf8_name (viewing the mapping) to their index, looked up after by_name_.
  std::unordered_map<std::string_view, size_t> by_raw_name_;
  // Where each entry's data starts once its local header was checked (0: not yet), so an
  // entry opened again costs no further reads. Atomic: readers on several threads may find
  // and store the same offset at once.
  mutable std::unique_ptr<std::atomic<uint64_t>[]> data_offsets_;
};

// Converts code page 437 bytes to UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

}  // namespace support::zip
