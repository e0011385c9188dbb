// The ZIP reader and the local server's store of archives. Every input is used twice:
// - As an archive file. It is opened or refused without fault; an open archive lists its
//   entries, each found by its name (and by its stored UTF-8 bytes when those differ), opened
//   and read whole (or refused) without fault, a read entry having exactly its declared size,
//   and read piece by piece with the same outcome.
//   The store mounts the file exactly when the reader opens every entry (with the reader's
//   error text otherwise), and answers every name it lists with what the reader reads by that
//   name, or with the reader's failure.
// - As a recipe for an archive made by the tests' ZIP writer (see Recipe): entries with any
//   names, contents and methods, ZIP64 records, data descriptors, data before the archive and
//   comments. What was written is read back byte for byte, by name, through the reader and
//   through the store.
// Entries are read with the reader's own bound, as the local server reads them.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "plugin/app_cache/protocol_handler.h"
#include "support/utf8.h"
#include "support/zip.h"
#include "testing/zip_writer.h"

namespace zip = support::zip;
namespace app_cache = window_manager_plugin::app_cache;

namespace {

// An in-memory file with a path, so that the store can open it by name as it opens archives.
class MemoryFile {
 public:
  explicit MemoryFile(std::string_view bytes) : fd_(::memfd_create("zip-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) fuzz::fail("memfd_create");
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) fuzz::fail("write to memfd");
      done += size_t(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  // A descriptor of its own, for the reader to own.
  int open() const {
    int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fuzz::fail("reopen memfd");
    return fd;
  }

 private:
  int fd_;
};

std::string_view without_leading_slashes(std::string_view s) {
  size_t i = s.find_first_not_of('/');
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

// What the reader made of an entry: the CRC-32 and size of its content (kept instead of the
// content: entries reach 1 GiB), or its error's text.
struct Read {
  bool ok = false;
  uint32_t crc = 0;
  size_t size = 0;
  std::string error;
};

Read summary(std::string_view bytes) {
  return {
      .ok = true,
      .crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size()))),
      .size = bytes.size()};
}

Read read_whole(const zip::Entry& entry) {
  auto bytes = entry.read_all();
  if (!bytes) return {.error = bytes.error().text};
  return summary(*bytes);
}

// What the store gives for a name, summed up like a Read with the store's whole error text.
// A large entry comes as a reader, read here to its end; a failure there reads as the store
// reports a failed whole read.
Read store_read(const app_cache::protocol_handler::ProtocolHandler& store, std::string_view name) {
  auto got = store.get_file("app", name);
  if (!got) return {.error = got.error().text()};
  if (auto* bytes = std::get_if<std::string>(&*got)) return summary(*bytes);
  auto& reader = std::get<zip::EntryReader>(*got);
  Read read{.ok = true};
  for (;;) {
    auto piece = reader.next();
    if (!piece)
      return {.error = "Protocol handler error: Failed to read file: " + piece.error().text};
    if (piece->empty()) return read;
    read.crc = uint32_t(
        crc32(read.crc, reinterpret_cast<const Bytef*>(piece->data()), uInt(piece->size())));
    read.size += piece->size();
  }
}

bool same_content(const Read& got, std::string_view expected) {
  const Read want = summary(expected);
  return got.ok && got.size == want.size && got.crc == want.crc;
}

Read read_in_pieces(const zip::Entry& entry) {
  auto reader = entry.reader();
  if (!reader) return {.error = reader.error().text};
  Read read{.ok = true};
  for (;;) {
    auto piece = reader->next();
    if (!piece) return {.error = piece.error().text};
    if (piece->empty()) return read;
    read.crc = uint32_t(
        crc32(read.crc, reinterpret_cast<const Bytef*>(piece->data()), uInt(piece->size())));
    read.size += piece->size();
  }
}

// Mounts `file` in `store` as the version manager mounts an archive.
auto mount(app_cache::protocol_handler::ProtocolHandler& store, const MemoryFile& file) {
  return store.mount_cache({.app = "app", .version = "1", .path = file.path()});
}

void check_archive(std::string_view bytes) {
  MemoryFile file(bytes);
  auto archive = zip::Archive::open(file.open());
  app_cache::protocol_handler::ProtocolHandler store;
  auto mounted = mount(store, file);
  if (!archive) {
    fuzz::require(!archive.error().text.empty(), "a refusal says why");
    const std::string text = "Failed to mount cache: Failed to read zip archive: ";
    fuzz::require(!mounted && mounted.error().text() == text + archive.error().text,
                  "the store refuses what the reader refuses, with its text");
    return;
  }
  std::optional<std::string> open_failure;
  // Per entry, what the store must give for it: the whole read, or for an entry too large to
  // be answered whole, the read piece by piece (which no size bound stops).
  std::vector<Read> reads;
  for (size_t i = 0; i < archive->size(); ++i) {
    const zip::EntryInfo& info = archive->info(i);
    auto found = archive->find(info.name);
    fuzz::require(found.has_value() && *found <= i, "every listed name is found", info.name);
    if (auto raw = archive->raw_utf8_name(i)) {
      auto by_raw = archive->find(*raw);
      fuzz::require(by_raw.has_value() && (archive->info(*by_raw).name == *raw ||
                                           archive->raw_utf8_name(*by_raw) == *raw),
                    "a name stored as UTF-8 without the flag is found by its bytes", *raw);
    }
    auto entry = archive->open_entry(i);
    if (!entry) {
      if (!open_failure) open_failure = entry.error().text;
      reads.push_back({.error = entry.error().text});
      continue;
    }
    const Read whole = read_whole(*entry);
    if (whole.ok) {
      fuzz::require(whole.size == (info.is_directory() ? 0 : info.uncompressed_size),
                    "an entry read has its declared size (a directory none)", info.name);
    }
    // Read piece by piece it gives the same, and fails only where the whole read does (which
    // alone is bounded).
    const Read pieces = read_in_pieces(*entry);
    const std::string over_bound = "entry \"" + info.name + "\" is too large to read (" +
                                   std::to_string(info.uncompressed_size) + " bytes)";
    fuzz::require(whole.ok ? pieces.ok && pieces.size == whole.size && pieces.crc == whole.crc
                           : !pieces.ok || whole.error == over_bound,
                  "an entry read piece by piece reads as it does whole", info.name);
    reads.push_back(info.uncompressed_size > app_cache::protocol_handler::kMaxWholeEntry ? pieces
                                                                                         : whole);
  }
  if (open_failure) {
    fuzz::require(
        !mounted && mounted.error().text() ==
                        "Failed to mount cache: Failed to read archive index: " + *open_failure,
        "the store refuses an archive with an entry the reader cannot open");
    return;
  }
  fuzz::require(mounted.has_value(), "the store mounts what the reader opens");
  const auto& files = store.apps().at("app").files;
  for (const std::string& name : files) {
    const Read got = store_read(store, name);
    auto index = archive->find(name);
    if (!index) {
      fuzz::require(
          !got.ok && got.error == "Protocol handler error: File not found in archive: " + name,
          "a listed name the archive's index lacks is not found", name);
      continue;
    }
    const Read& expected = reads[*index];
    if (!expected.ok) {
      fuzz::require(
          !got.ok && got.error == "Protocol handler error: Failed to read file: " + expected.error,
          "the store fails to read what the reader fails to read, with its text", name);
      continue;
    }
    fuzz::require(got.ok && got.size == expected.size && got.crc == expected.crc,
                  "the store answers a name with what the reader reads", name);
  }
}

// Takes bytes from the front of the input; past its end, everything is zero or empty.
class Bytes {
 public:
  explicit Bytes(std::string_view input) : rest_(input) {}
  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = uint8_t(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }
  std::string take(size_t n) {
    n = std::min(n, rest_.size());
    std::string s(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return s;
  }

 private:
  std::string_view rest_;
};

// Signatures that make bytes of the archive's own content read as its records when they stand
// where readers look for them (an end record in the archive's comment, a locator at the end
// of an entry's comment, a ZIP64 record where the locator of a moved archive points). Every
// reader is fooled by them; honest archives are made without them.
void defuse(std::string& s) {
  for (std::string_view sig : {"PK\x05\x06", "PK\x06\x06", "PK\x06\x07"}) {
    for (size_t at = s.find(sig); at != std::string::npos; at = s.find(sig, at + 1)) s[at] = 'p';
  }
}

// An archive described by the input, byte by byte:
//   options: bit 0 ZIP64 records, bit 1 data before the archive (its length follows), bit 2
//            the archive's comment (its length and bytes follow);
//   count:   the number of entries (modulo 9), then for each:
//     header:  bits 0-1 the method (stored, deflate, bzip2, zstd), bit 2 a data descriptor,
//              bit 3 the UTF-8 flag, bit 4 a comment, bits 5-7 k: the content is repeated 2^k
//              times, or 4096 times when k is 7 (entries large enough for the decoders to
//              grow their output);
//     the name's length and bytes, the content's length and bytes, the comment's length and
//     bytes (when bit 4 is set).
// Contents are bounded to 1 MiB in all.
struct Recipe {
  std::vector<testing_support::ZipEntry> entries;
  testing_support::ZipOptions options;
};

Recipe read_recipe(std::string_view input) {
  static constexpr uint16_t kMethods[] = {zip::kMethodStored, zip::kMethodDeflate,
                                          zip::kMethodBzip2, zip::kMethodZstd};
  Bytes in(input);
  Recipe r;
  uint8_t options = in.byte();
  r.options.zip64 = (options & 1) != 0;
  if (options & 2) {
    // Like the start of a self-extracting archive.
    r.options.prefix = "#!/bin/sh\nexit 0\n";
    r.options.prefix.resize(in.byte() * 16 + 1, '#');
  }
  if (options & 4) {
    r.options.comment = in.take(in.byte());
    defuse(r.options.comment);
  }
  size_t count = in.byte() % 9;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    uint8_t header = in.byte();
    testing_support::ZipEntry e;
    e.method = kMethods[header & 3];
    e.data_descriptor = (header & 4) != 0;
    e.flags = (header & 8) ? 0x0800 : 0;
    e.name = in.take(in.byte());
    std::string unit = in.take(in.byte());
    const unsigned k = header >> 5;
    for (size_t n = k == 7 ? 4096 : size_t(1) << k; n > 0 && total + unit.size() <= (1u << 20);
         --n) {
      e.data += unit;
      total += unit.size();
    }
    if (header & 16) e.comment = in.take(in.byte());
    defuse(e.name);
    defuse(e.comment);
    if (e.method == zip::kMethodStored) defuse(e.data);
    r.entries.push_back(std::move(e));
  }
  return r;
}

void check_round_trip(std::string_view input) {
  const Recipe recipe = read_recipe(input);
  MemoryFile file(testing_support::make_zip(recipe.entries, recipe.options));
  auto archive = zip::Archive::open(file.open());
  fuzz::require(archive.has_value(), "a written archive opens",
                archive ? "" : archive.error().text);
  fuzz::require(archive->size() == recipe.entries.size(), "every written entry is listed");

  // Each entry as the reader names it, and the first entry of each name, decoded or stored.
  std::map<std::string, size_t> first_named, first_raw;
  std::vector<std::string> names;
  for (size_t i = 0; i < recipe.entries.size(); ++i) {
    const auto& e = recipe.entries[i];
    const bool utf8 = (e.flags & 0x0800) != 0;
    names.push_back(utf8 ? e.name : zip::cp437_to_utf8(e.name));
    first_named.emplace(names.back(), i);
    if (!utf8 && e.name != names.back() && support::utf8::is_valid(e.name))
      first_raw.emplace(e.name, i);
  }
  auto content = [&](size_t i) -> std::string_view {
    const std::string& name = names[i];
    if (!name.empty() && name.back() == '/') return {};
    return recipe.entries[i].data;
  };
  for (size_t i = 0; i < recipe.entries.size(); ++i) {
    fuzz::require(archive->info(i).name == names[i], "a name reads as written", names[i]);
    auto entry = archive->open_entry(i);
    fuzz::require(entry.has_value(), "a written entry opens", entry ? "" : entry.error().text);
    auto bytes = entry->read_all();
    fuzz::require(bytes.has_value(), "a written entry reads", bytes ? "" : bytes.error().text);
    fuzz::require(*bytes == content(i), "an entry reads back as written", names[i]);
    const Read pieces = read_in_pieces(*entry), written = summary(content(i));
    fuzz::require(pieces.ok && pieces.size == written.size && pieces.crc == written.crc,
                  "an entry read piece by piece reads back as written", names[i]);
    fuzz::require(archive->find(names[i]) == first_named.at(names[i]),
                  "a name finds the first entry of that name", names[i]);
  }
  for (const auto& [raw, index] : first_raw) {
    auto expected = first_named.contains(raw) ? first_named.at(raw) : index;
    fuzz::require(archive->find(raw) == expected, "stored UTF-8 bytes find their entry", raw);
  }

  // The store serves the same by name (names the store lists without their leading "/",
  // which it cannot open, aside) and the stored UTF-8 bytes by their percent-encoded form.
  app_cache::protocol_handler::ProtocolHandler store;
  auto mounted = mount(store, file);
  fuzz::require(mounted.has_value(), "the store mounts a written archive",
                mounted ? "" : mounted.error().text());
  for (const auto& [name, index] : first_named) {
    if (without_leading_slashes(name) != name) continue;
    fuzz::require(same_content(store_read(store, name), content(index)),
                  "the store serves a file as written", name);
  }
  const auto& files = store.apps().at("app").files;
  for (const auto& [raw, index] : first_raw) {
    std::string encoded;
    for (unsigned char c : raw) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += hex;
    }
    if (files.contains(encoded)) continue;  // an entry is named so itself
    fuzz::require(same_content(store_read(store, encoded), content(index)),
                  "the store serves a name stored as UTF-8 by its encoded form", raw);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  check_archive(input);
  check_round_trip(input);
  return 0;
}
