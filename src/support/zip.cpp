#include "support/zip.h"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "support/utf8.h"

namespace support::zip {
namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kMaxCommentSize = 0xffff;
// Compressed bytes handed to a decoder at once (its counters are 32 bits wide).
constexpr uint64_t kInputSlice = uint64_t{1} << 30;
// What an EntryReader hands out at a time: decoded pieces fill a buffer of this size; a
// stored entry's pieces are views of the mapping and may be larger, since they cost nothing.
constexpr size_t kDecodedPiece = 64 * 1024;
constexpr size_t kStoredPiece = 1024 * 1024;
// Deflate cannot expand data by more than this factor; a larger declared size is a lie.
constexpr uint64_t kDeflateMaxRatio = 1032;

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

Error error(std::string text) { return Error{std::move(text)}; }

constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Output of a decompressor: grows as data arrives, never past the declared size plus one
// guard byte (which, when written, proves the entry is larger than declared).
// Makes `s` `n` bytes long, holding exactly that much memory (the string's own growth policy
// may take twice what is asked for): keeps its first `keep` bytes, leaves the rest
// uninitialised for the caller to fill.
void resize_exactly(std::string& s, size_t n, size_t keep) {
  if (s.capacity() >= n) {
    s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
    return;
  }
  std::string fresh;
  fresh.resize_and_overwrite(n, [&](char* p, size_t) {
    std::memcpy(p, s.data(), keep);
    return n;
  });
  s.swap(fresh);
}

class Output {
 public:
  explicit Output(uint64_t declared) : limit_(declared + 1) {
    resize_exactly(buffer_, size_t(std::min<uint64_t>(limit_, 256 * 1024)), 0);
  }
  // Free space after the written bytes, growing the buffer when it is full; never past one
  // byte more than the declared size, which tells data that goes on from data that ends.
  std::pair<char*, size_t> space() {
    if (used_ == buffer_.size() && buffer_.size() < limit_) {
      resize_exactly(buffer_, size_t(std::min<uint64_t>(limit_, uint64_t(buffer_.size()) * 2)),
                     used_);
    }
    return {buffer_.data() + used_, buffer_.size() - used_};
  }
  void commit(size_t n) { used_ += n; }
  bool overflowed() const { return used_ >= limit_; }
  size_t used() const { return used_; }
  std::string take() && {
    buffer_.resize(used_);
    return std::move(buffer_);
  }

 private:
  uint64_t limit_;
  std::string buffer_;
  size_t used_ = 0;
};

const Error& too_large() {
  static const Error e{"entry data is larger than its declared size"};
  return e;
}
const Error& truncated() {
  static const Error e{"entry data is truncated"};
  return e;
}

}  // namespace

// The archive file, mapped read-only for as long as the archive or a reader of one of its
// entries needs it.
class Mapping {
 public:
  Mapping(const unsigned char* data, uint64_t size) : data_(data), size_(size) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() { ::munmap(const_cast<unsigned char*>(data_), size_t(size_)); }
  const unsigned char* data() const { return data_; }

 private:
  const unsigned char* data_;
  uint64_t size_;
};

std::string cp437_to_utf8(std::string_view bytes) {
  if (std::all_of(bytes.begin(), bytes.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(bytes);  // ASCII is the same in both
  }
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(char(c));
      continue;
    }
    char16_t u = kCp437High[c - 0x80];
    if (u < 0x800) {
      out.push_back(char(0xC0 | (u >> 6)));
      out.push_back(char(0x80 | (u & 0x3F)));
    } else {
      out.push_back(char(0xE0 | (u >> 12)));
      out.push_back(char(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(char(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

Result<Archive, Error> Archive::open(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    Error e = error(std::string("cannot read archive size: ") + std::strerror(errno));
    ::close(fd);
    return err(std::move(e));
  }
  Archive archive(fd, uint64_t(st.st_size));
  if (archive.file_size_ < kEndSize) return err(error("not a zip archive: file too short"));
  // The directory and the local headers are read through a mapping: only the pages the
  // parser reaches are read, whatever sizes the records claim.
  void* map = ::mmap(nullptr, size_t(archive.file_size_), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return err(error(std::string("cannot map the archive: ") + std::strerror(errno)));
  archive.map_ =
      std::make_shared<const Mapping>(static_cast<const unsigned char*>(map), archive.file_size_);
  TRY(archive.read_directory());
  return archive;
}

Archive::Archive(Archive&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      map_(std::move(other.map_)),
      entries_(std::move(other.entries_)),
      by_name_(std::move(other.by_name_)),
      by_raw_name_(std::move(other.by_raw_name_)),
      data_offsets_(std::move(other.data_offsets_)) {}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this != &other) {
    this->~Archive();
    new (this) Archive(std::move(other));
  }
  return *this;
}

Archive::~Archive() {
  if (fd_ >= 0) ::close(fd_);
}

const unsigned char* Archive::mapped(uint64_t offset, uint64_t length) const {
  if (offset > file_size_ || length > file_size_ - offset) return nullptr;
  return map_->data() + offset;
}

Result<void, Error> Archive::read_directory() {
  // The end record lies within the last 22 + 65535 bytes (its comment is at most 65535).
  size_t tail_size = size_t(std::min<uint64_t>(file_size_, kEndSize + kMaxCommentSize));
  const unsigned char* tail = mapped(file_size_ - tail_size, tail_size);
  // The last record in the file is the one read, as unzip, Python's zipfile and bsdtar read
  // it, even when its comment length runs past the end of the file: falling back to an
  // earlier record (that of an archive the file once was, say) would show other files.
  std::optional<size_t> end_at;
  for (size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return err(error("not a zip archive: end of central directory not found"));
  const unsigned char* end = &tail[*end_at];
  uint64_t end_offset = file_size_ - tail_size + *end_at;

  uint64_t disk = le16(end + 4);
  uint64_t cd_disk = le16(end + 6);
  uint64_t count = le16(end + 10);
  uint64_t cd_size = le32(end + 12);
  uint64_t cd_offset = le32(end + 16);
  uint64_t records_end = end_offset;  // the central directory ends here
  bool zip64 = false;

  // A field at its largest value says that the real value is in the ZIP64 end record.
  const bool saturated = disk == 0xffff || cd_disk == 0xffff || le16(end + 8) == 0xffff ||
                         count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff;

  // A ZIP64 locator just before the end record points at the ZIP64 end record. With data
  // prepended to the archive the pointer is off by its length: then the record is looked
  // for just before the locator, where writers put it.
  std::optional<uint64_t> z_offset;
  if (const unsigned char* loc = end_offset >= kZip64LocatorSize
                                     ? mapped(end_offset - kZip64LocatorSize, kZip64LocatorSize)
                                     : nullptr;
      loc && le32(loc) == kZip64LocatorSig) {
    uint64_t locator_offset = end_offset - kZip64LocatorSize;
    auto is_record = [&](uint64_t at) {
      const unsigned char* z = at <= locator_offset && locator_offset - at >= kZip64EndSize
                                   ? mapped(at, kZip64EndSize)
                                   : nullptr;
      return z && le32(z) == kZip64EndSig;
    };
    if (is_record(le64(loc + 8))) {
      z_offset = le64(loc + 8);
    } else if (locator_offset >= kZip64EndSize && is_record(locator_offset - kZip64EndSize)) {
      z_offset = locator_offset - kZip64EndSize;
    }
    // Without a ZIP64 record the bytes only look like a locator (the end of an entry's
    // comment, say). Python's zipfile and bsdtar then read the classic record, and so does
    // unzip unless the locator's disk count is 1: it is read when none of its fields is
    // saturated, which they would be if the archive needed ZIP64.
    if (!z_offset && saturated) return err(error("zip64 end of central directory not found"));
  }
  if (z_offset) {
    const unsigned char* z = mapped(*z_offset, kZip64EndSize);
    disk = le32(z + 16);
    cd_disk = le32(z + 20);
    count = le64(z + 32);
    cd_size = le64(z + 40);
    cd_offset = le64(z + 48);
    records_end = *z_offset;
    zip64 = true;
  }
  if (disk != 0 || cd_disk != 0)
    return err(error("archives split over several disks are not supported"));
  // The directory ends where the end records begin. When it does not start where the end
  // record says, data was put before the archive (or within it) without the offsets being
  // corrected: every offset is then shifted by that much, as common readers do.
  if (cd_size > records_end || cd_offset > records_end - cd_size) {
    return err(error("central directory lies outside the archive"));
  }
  const uint64_t shift = records_end - cd_size - cd_offset;
  const uint64_t cd_start = cd_offset + shift;

  const unsigned char* cd = mapped(cd_start, cd_size);
  entries_.reserve(size_t(std::min<uint64_t>(count, cd_size / kCentralHeaderSize)));
  uint64_t pos = 0;
  for (uint64_t i = 0; pos < cd_size; ++i) {
    if (cd_size - pos < kCentralHeaderSize || le32(&cd[pos]) != kCentralHeaderSig) {
      return err(error("invalid central directory header of entry " + std::to_string(i)));
    }
    const unsigned char* h = &cd[pos];
    size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd_size - pos - kCentralHeaderSize < name_len + extra_len + comment_len) {
      return err(error("central directory header of entry " + std::to_string(i) + " is truncated"));
    }
    EntryInfo e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    uint32_t entry_disk = le16(h + 34);
    e.local_header_offset = le32(h + 42);
    const unsigned char* name = h + kCentralHeaderSize;
    e.raw_name_offset = cd_start + pos + kCentralHeaderSize;
    e.raw_name_size = uint16_t(name_len);
    std::string_view raw_name(reinterpret_cast<const char*>(name), name_len);
    e.name = (e.flags & 0x0800) ? std::string(raw_name) : cp437_to_utf8(raw_name);

    // ZIP64 extended information: only the fields saturated in the header, in this order.
    const unsigned char* extra = name + name_len;
    for (size_t x = 0; x + 4 <= extra_len;) {
      uint16_t id = le16(extra + x), len = le16(extra + x + 2);
      if (x + 4 + len > extra_len) break;
      if (id == 0x0001) {
        const unsigned char* f = extra + x + 4;
        size_t left = len;
        auto take = [&](uint64_t& field) -> bool {
          if (left < 8) return false;
          field = le64(f);
          f += 8;
          left -= 8;
          return true;
        };
        bool ok = true;
        if (e.uncompressed_size == 0xffffffff) ok = ok && take(e.uncompressed_size);
        if (ok && e.compressed_size == 0xffffffff) ok = take(e.compressed_size);
        if (ok && e.local_header_offset == 0xffffffff) ok = take(e.local_header_offset);
        if (ok && entry_disk == 0xffff) {
          ok = left >= 4;
          if (ok) entry_disk = le32(f);
        }
        if (!ok) return err(error("invalid zip64 extra field of entry " + std::to_string(i)));
      }
      x += 4 + size_t(len);
    }
    if (entry_disk != 0) return err(error("archives split over several disks are not supported"));
    if (e.local_header_offset > cd_offset) {
      return err(error("local header of entry " + std::to_string(i) + " lies outside the archive"));
    }
    e.local_header_offset += shift;
    entries_.push_back(std::move(e));
    pos += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  // The end record's count must match the directory. Without ZIP64 records the count has
  // only 16 bits, and writers that never switch to ZIP64 store it cut to them: a directory
  // holding a multiple of 65536 more entries is accepted, as common readers do.
  uint64_t found = entries_.size();
  if (found != count && (zip64 || found % 0x10000 != count)) {
    return err(error("entry count " + std::to_string(count) +
                     " does not match the central directory, which holds " +
                     std::to_string(found)));
  }
  // The index refers to the names in place: entries_ no longer changes.
  by_name_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i)
    by_name_.emplace(entries_[i].name, i);  // the first of equal names wins
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (auto raw = raw_utf8_name(i)) by_raw_name_.emplace(*raw, i);
  }
  data_offsets_.reset(new std::atomic<uint64_t>[entries_.size()]());
  return {};
}

std::optional<std::string_view> Archive::raw_utf8_name(size_t index) const {
  const EntryInfo& e = entries_.at(index);
  if (e.flags & 0x0800) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(mapped(e.raw_name_offset, e.raw_name_size)),
                       e.raw_name_size);
  // ASCII reads the same either way.
  if (raw == e.name || !utf8::is_valid(raw)) return std::nullopt;
  return raw;
}

std::optional<size_t> Archive::find(std::string_view name) const {
  if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
  return find_raw_utf8(name);
}

std::optional<size_t> Archive::find_raw_utf8(std::string_view bytes) const {
  // Names stored as UTF-8 without the flag: code page 437 is what the format says (and what
  // Python's zipfile shows), but zip on Linux writes names so, and unzip and bsdtar there
  // show these bytes: a file named by them must be found.
  auto it = by_raw_name_.find(bytes);
  if (it == by_raw_name_.end()) return std::nullopt;
  return it->second;
}

Result<Entry, Error> Archive::open_entry(std::string_view name) const {
  auto index = find(name);
  if (!index) return err(error("no entry named \"" + std::string(name) + "\""));
  return open_entry(*index);
}

Result<Entry, Error> Archive::open_entry(size_t index) const {
  if (index >= entries_.size()) return err(error("no entry " + std::to_string(index)));
  const EntryInfo& e = entries_[index];
  auto which = [&e] { return "entry \"" + e.name + "\""; };
  if (e.is_encrypted() || (e.flags & 0x0040)) return err(error(which() + " is encrypted"));
  if (e.method != kMethodStored && e.method != kMethodDeflate && e.method != kMethodBzip2 &&
      e.method != kMethodZstd) {
    return err(error(which() + " uses unsupported compression method " + std::to_string(e.method)));
  }
  if (uint64_t known = data_offsets_[index].load(std::memory_order_relaxed); known != 0)
    return Entry(this, &e, known);
  const unsigned char* h = mapped(e.local_header_offset, kLocalHeaderSize);
  if (!h || le32(h) != kLocalHeaderSig) return err(error(which() + " has no valid local header"));
  size_t name_len = le16(h + 26), extra_len = le16(h + 28);
  const unsigned char* local_name = mapped(e.local_header_offset + kLocalHeaderSize, name_len);
  if (le16(h + 8) != e.method || name_len != e.raw_name_size || !local_name ||
      std::memcmp(local_name, mapped(e.raw_name_offset, name_len), name_len) != 0) {
    return err(error(which() + ": local header does not match the central directory"));
  }
  uint64_t data_offset = e.local_header_offset + kLocalHeaderSize + name_len + extra_len;
  if (data_offset > file_size_)
    return err(error(which() + ": local header runs past the end of the archive"));
  data_offsets_[index].store(data_offset, std::memory_order_relaxed);
  return Entry(this, &e, data_offset);
}

// Decodes one entry's compressed bytes, all of them in the mapping, piece by piece.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes up to `capacity` (> 0) decoded bytes to `out` and returns how many; 0 only once
  // the compressed stream has ended. Fails on damaged data and on data that stops before
  // its stream ends.
  virtual Result<size_t, Error> decode(char* out, size_t capacity) = 0;
};

namespace {

// The compressed bytes, handed to a decoder in slices its counters can hold.
class Input {
 public:
  Input(const unsigned char* data, uint64_t size) : data_(data), left_(size) {}
  // The next slice; empty once everything was handed out.
  std::pair<const unsigned char*, size_t> next() {
    size_t n = size_t(std::min(left_, kInputSlice));
    const unsigned char* p = data_;
    data_ += n;
    left_ -= n;
    return {p, n};
  }
  bool done() const { return left_ == 0; }

 private:
  const unsigned char* data_;
  uint64_t left_;
};

class Inflater final : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>, Error> create(Input in) {
    std::unique_ptr<Inflater> d(new Inflater(in));
    if (inflateInit2(&d->z_, -MAX_WBITS) != Z_OK) return err(error("cannot start deflate decoder"));
    d->started_ = true;
    return std::unique_ptr<Decoder>(std::move(d));
  }
  ~Inflater() override {
    if (started_) inflateEnd(&z_);
  }

  Result<size_t, Error> decode(char* out, size_t capacity) override {
    if (ended_) return 0;
    const uInt room = uInt(std::min<size_t>(capacity, kInputSlice));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = room;
    for (;;) {
      if (z_.avail_in == 0 && !in_.done()) {
        auto [p, n] = in_.next();
        z_.next_in = const_cast<Bytef*>(p);
        z_.avail_in = uInt(n);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t written = room - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return written;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return err(error(std::string("invalid deflate data: ") + (z_.msg ? z_.msg : zError(rc))));
      }
      if (written > 0) return written;
      if (z_.avail_in == 0 && in_.done()) return err(truncated());
    }
  }

 private:
  explicit Inflater(Input in) : in_(in) {}
  Input in_;
  z_stream z_{};
  bool started_ = false;
  bool ended_ = false;
};

class Bunzipper final : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>, Error> create(Input in) {
    std::unique_ptr<Bunzipper> d(new Bunzipper(in));
    if (BZ2_bzDecompressInit(&d->bz_, 0, 0) != BZ_OK)
      return err(error("cannot start bzip2 decoder"));
    d->started_ = true;
    return std::unique_ptr<Decoder>(std::move(d));
  }
  ~Bunzipper() override {
    if (started_) BZ2_bzDecompressEnd(&bz_);
  }

  Result<size_t, Error> decode(char* out, size_t capacity) override {
    if (ended_) return 0;
    const unsigned room = unsigned(std::min<size_t>(capacity, kInputSlice));
    bz_.next_out = out;
    bz_.avail_out = room;
    for (;;) {
      if (bz_.avail_in == 0 && !in_.done()) {
        auto [p, n] = in_.next();
        bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
        bz_.avail_in = unsigned(n);
      }
      int rc = BZ2_bzDecompress(&bz_);
      size_t written = room - bz_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return written;
      }
      if (rc != BZ_OK) return err(error("invalid bzip2 data (error " + std::to_string(rc) + ")"));
      if (written > 0) return written;
      if (bz_.avail_in == 0 && in_.done()) return err(truncated());
    }
  }

 private:
  explicit Bunzipper(Input in) : in_(in) {}
  Input in_;
  bz_stream bz_{};
  bool started_ = false;
  bool ended_ = false;
};

// Zstandard data may hold several frames one after the other; it ends when all of it was
// consumed and the last frame is complete and flushed.
class Unzstd final : public Decoder {
 public:
  static Result<std::unique_ptr<Decoder>, Error> create(Input in) {
    std::unique_ptr<Unzstd> d(new Unzstd(in));
    if (!d->ctx_ || ZSTD_isError(ZSTD_initDStream(d->ctx_.get())))
      return err(error("cannot start zstd decoder"));
    return std::unique_ptr<Decoder>(std::move(d));
  }

  Result<size_t, Error> decode(char* out, size_t capacity) override {
    if (ended_) return 0;
    for (;;) {
      if (input_.pos == input_.size && !in_.done()) {
        auto [p, n] = in_.next();
        input_ = {p, n, 0};
      }
      if (input_.pos == input_.size && in_.done() && frame_done_) {
        ended_ = true;
        return 0;
      }
      ZSTD_outBuffer output{out, capacity, 0};
      size_t rc = ZSTD_decompressStream(ctx_.get(), &output, &input_);
      if (ZSTD_isError(rc))
        return err(error(std::string("invalid zstd data: ") + ZSTD_getErrorName(rc)));
      // 0: the frame in hand is complete and all its output was handed out.
      frame_done_ = rc == 0;
      if (output.pos > 0) return output.pos;
      if (input_.pos == input_.size && in_.done()) {
        // Nothing more to give: the last frame must be complete and flushed (a result of 0).
        if (rc != 0) return err(truncated());
        ended_ = true;
        return 0;
      }
    }
  }

 private:
  explicit Unzstd(Input in) : in_(in) {}
  Input in_;
  ZSTD_inBuffer input_{nullptr, 0, 0};
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx_{ZSTD_createDCtx(), ZSTD_freeDCtx};
  bool frame_done_ = false;
  bool ended_ = false;
};

Result<std::unique_ptr<Decoder>, Error> make_decoder(uint16_t method, Input in) {
  if (method == kMethodDeflate) return Inflater::create(in);
  if (method == kMethodBzip2) return Bunzipper::create(in);
  return Unzstd::create(in);
}

// The one-shot deflate decoder of this thread, made on first use.
libdeflate_decompressor* thread_inflater() {
  thread_local std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>
      decompressor(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  return decompressor.get();
}

// Decodes a whole deflated entry in one call into `out`, which needs room for all of it.
// The room is not taken from the declared size: it starts from what the compressed size
// makes likely and grows only while the data proves it needs more, the declared size (and
// the most that deflate can expand) being only the ceiling.
Result<void, Error> inflate_whole(const unsigned char* packed, uint64_t compressed_size,
                                  uint64_t declared, std::string& out) {
  libdeflate_decompressor* d = thread_inflater();
  if (!d) return err(error("cannot start deflate decoder"));
  const uint64_t ceiling = std::min(declared, compressed_size * kDeflateMaxRatio + 64);
  uint64_t room = std::min<uint64_t>(ceiling, std::max<uint64_t>(compressed_size * 8, 64 * 1024));
  for (;;) {
    libdeflate_result rc = LIBDEFLATE_SUCCESS;
    resize_exactly(out, size_t(room), 0);
    out.resize_and_overwrite(size_t(room), [&](char* p, size_t) {
      size_t used = 0, written = 0;
      rc = libdeflate_deflate_decompress_ex(d, packed, size_t(compressed_size), p, size_t(room),
                                            &used, &written);
      return rc == LIBDEFLATE_SUCCESS ? written : 0;
    });
    if (rc == LIBDEFLATE_SUCCESS) break;
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE) return err(error("invalid deflate data"));
    if (room >= declared) return err(too_large());
    if (room >= ceiling) return err(error("invalid deflate data"));
    room = std::min(ceiling, room * 4);
  }
  if (out.size() != declared) return err(error("entry data is shorter than its declared size"));
  return {};
}

Error crc_mismatch(const std::string& name) {
  return error("CRC-32 mismatch in entry \"" + name + "\"");
}

}  // namespace

Result<std::string, Error> Entry::read_all(uint64_t max_size) const {
  const EntryInfo& e = *info_;
  const uint64_t declared = e.uncompressed_size;
  auto which = [&e] { return "entry \"" + e.name + "\""; };
  // A directory has no content, whatever data its entry carries: unzip and bsdtar create the
  // directory and write none of it, so it is never read as a file.
  if (e.is_directory()) return std::string();
  if (declared > max_size) {
    return err(error(which() + " is too large to read (" + std::to_string(declared) + " bytes)"));
  }
  const unsigned char* packed = archive_->mapped(data_offset_, e.compressed_size);
  if (!packed) return err(error(which() + ": data lies outside the archive"));
  if (e.method == kMethodStored && e.compressed_size != e.uncompressed_size) {
    return err(error(which() + ": stored sizes differ"));
  }
  try {
    std::string data;
    if (e.method == kMethodStored) {
      // The size is that of bytes present in the file.
      data.assign(reinterpret_cast<const char*>(packed), size_t(e.compressed_size));
    } else if (e.compressed_size == 0) {
      // No compressed bytes at all: an empty entry, as bsdtar reads it, although the
      // decoders would call the missing stream truncated. An entry declaring content has
      // lost it.
      if (declared != 0) return err(truncated());
    } else if (e.method == kMethodDeflate) {
      TRY(inflate_whole(packed, e.compressed_size, declared, data));
    } else {
      auto decoder = TRY(make_decoder(e.method, Input(packed, e.compressed_size)));
      Output out(declared);
      for (;;) {
        auto [p, n] = out.space();
        size_t written = TRY(decoder->decode(p, n));
        if (written == 0) break;
        out.commit(written);
        if (out.overflowed()) return err(too_large());
      }
      if (out.used() != declared) return err(error("entry data is shorter than its declared size"));
      data = std::move(out).take();
    }
    if (libdeflate_crc32(0, data.data(), data.size()) != e.crc32) return err(crc_mismatch(e.name));
    return data;
  } catch (const std::bad_alloc&) {
    return err(error("out of memory reading entry \"" + e.name + "\""));
  }
}

Result<EntryReader, Error> Entry::reader() const {
  const EntryInfo& e = *info_;
  // A directory has no content, as in read_all, whatever data its entry carries.
  if (e.is_directory()) {
    EntryReader empty(archive_->map_, archive_->mapped(data_offset_, 0), e, nullptr);
    empty.size_ = 0;
    empty.expected_crc_ = 0;
    return empty;
  }
  const unsigned char* packed = archive_->mapped(data_offset_, e.compressed_size);
  if (!packed) return err(error("entry \"" + e.name + "\": data lies outside the archive"));
  if (e.method == kMethodStored && e.compressed_size != e.uncompressed_size) {
    return err(error("entry \"" + e.name + "\": stored sizes differ"));
  }
  std::unique_ptr<Decoder> decoder;
  if (e.method != kMethodStored && e.compressed_size == 0) {
    // No compressed bytes at all is an empty entry, as in read_all: nothing to decode.
    if (e.uncompressed_size != 0) return err(truncated());
  } else if (e.method != kMethodStored) {
    decoder = TRY(make_decoder(e.method, Input(packed, e.compressed_size)));
  }
  return EntryReader(archive_->map_, packed, e, std::move(decoder));
}

EntryReader::EntryReader(std::shared_ptr<const Mapping> map, const unsigned char* data,
                         const EntryInfo& info, std::unique_ptr<Decoder> decoder)
    : map_(std::move(map)),
      data_(data),
      size_(info.uncompressed_size),
      expected_crc_(info.crc32),
      name_(info.name),
      decoder_(std::move(decoder)) {}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Error EntryReader::fail(Error e) {
  failure_ = e;
  return e;
}

Result<std::string_view, Error> EntryReader::next() {
  if (failure_) return err(*failure_);
  if (done_) return std::string_view();
  return decoder_ ? next_decoded() : next_stored();
}

Result<std::string_view, Error> EntryReader::next_stored() {
  const size_t n = size_t(std::min<uint64_t>(size_ - produced_, kStoredPiece));
  const char* piece = reinterpret_cast<const char*>(data_) + produced_;
  crc_ = libdeflate_crc32(crc_, piece, n);
  produced_ += n;
  if (produced_ == size_) {
    if (crc_ != expected_crc_) return err(fail(crc_mismatch(name_)));
    done_ = true;
  }
  return std::string_view(piece, n);
}

Result<std::string_view, Error> EntryReader::next_decoded() {
  if (produced_ == size_) {  // an empty entry: only its end is left to check
    if (auto ended = check_end(); !ended) return err(fail(ended.error()));
    done_ = true;
    return std::string_view();
  }
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kDecodedPiece);
  const size_t room = size_t(std::min<uint64_t>(size_ - produced_, kDecodedPiece));
  auto written = decoder_->decode(buffer_.get(), room);
  if (!written) return err(fail(written.error()));
  if (*written == 0) return err(fail(error("entry data is shorter than its declared size")));
  crc_ = libdeflate_crc32(crc_, buffer_.get(), *written);
  produced_ += *written;
  if (produced_ == size_) {
    if (auto ended = check_end(); !ended) return err(fail(ended.error()));
    done_ = true;
  }
  return std::string_view(buffer_.get(), *written);
}

Result<void, Error> EntryReader::check_end() {
  char beyond = 0;
  if (TRY(decoder_->decode(&beyond, 1)) > 0) return err(too_large());
  if (crc_ != expected_crc_) return err(crc_mismatch(name_));
  return {};
}

}  // namespace support::zip
