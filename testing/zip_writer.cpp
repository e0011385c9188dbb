/*
 * Builds ZIP archives as strings. compress turns an entry's data into the bytes it stores.
 * make_zip writes each entry in order as a local header, its bytes and an optional data
 * descriptor, and gathers the matching central headers, which go after all entries together with
 * the end records. An overridden ZipEntry field replaces the computed value in every place it
 * appears, so the headers, the descriptor and the directory agree with each other even when they
 * disagree with the data. write_file puts the result on disk.
 */
#include "testing/zip_writer.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <fstream>
#include <stdexcept>

namespace testing_support {
namespace {

// Little-endian writers, the byte order of every ZIP field; put32 and put64 are built from put16,
// low half first.
void put16(std::string& s, uint64_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char((v >> 8) & 0xff));
}
void put32(std::string& s, uint64_t v) {
  put16(s, v & 0xffff);
  put16(s, (v >> 16) & 0xffff);
}
void put64(std::string& s, uint64_t v) {
  put32(s, v & 0xffffffff);
  put32(s, v >> 32);
}

}  // namespace

// Method 8 is raw deflate: negative window bits mean no zlib header or checksum. Any method other
// than 8, 12 or 93 returns the data unchanged, which is how stored entries (0) and unknown methods
// get their bytes.
std::string compress(uint16_t method, const std::string& data) {
  if (method == 8) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
    // deflateBound sizes the buffer for the worst case, so one Z_FINISH call must end the stream.
    std::string out(deflateBound(&z, uLong(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }
  if (method == 12) {
    // Worst-case bzip2 output bound: input plus 1% plus 600 bytes. The call uses block size 9, no
    // verbosity and the default work factor, and writes the real length back into len.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    unsigned len = unsigned(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                 unsigned(data.size()), 9, 0, 0) != BZ_OK) {
      throw std::runtime_error("bzip2");
    }
    out.resize(len);
    return out;
  }
  if (method == 93) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    // Level 3 is zstd's default level.
    size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd");
    out.resize(n);
    return out;
  }
  return data;
}

// Offsets count from the first local header, because prefix is only prepended at the end. Example
// without ZIP64: a stored "a.txt" holding "hi" takes 30 header bytes, 5 name bytes and 2 data
// bytes, so the next entry's offset is 37. Its central header is 46 + 5 bytes.
std::string make_zip(const std::vector<ZipEntry>& entries, ZipOptions options) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    std::string packed = e.compressed ? *e.compressed : compress(e.method, e.data);
    // The CRC-32 is computed over the uncompressed data, even when the compressed bytes are
    // overridden.
    uint32_t crc = e.crc32 ? *e.crc32
                           : uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()),
                                            uInt(e.data.size())));
    uint64_t size = e.uncompressed_size ? *e.uncompressed_size : e.data.size();
    uint64_t offset = out.size();
    std::string extra;
    // ZIP64 extra field: tag 1, then 24 bytes holding the uncompressed size, the compressed size
    // and the header offset. The same field goes into both the local and the central header.
    if (options.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, packed.size());
      put64(extra, offset);
    }
    const uint16_t flags = e.data_descriptor ? uint16_t(e.flags | 0x0008) : e.flags;
    auto header = [&](bool central_header) {
      // With a data descriptor the local header leaves CRC-32 and sizes zero.
      const bool known = central_header || !e.data_descriptor;
      std::string h;
      // Builds the local header (30 fixed bytes) or the central header (46), which adds version
      // made by, comment length, disk, attributes and offset.
      put32(h, central_header ? 0x02014b50 : 0x04034b50);
      if (central_header) put16(h, options.zip64 ? 45 : 20);  // made by
      put16(h, options.zip64 ? 45 : 20);                      // needed
      put16(h, flags);
      put16(h, e.method);
      put16(h, 0);     // time
      put16(h, 0x21);  // date
      put32(h, known ? crc : 0);
      // In ZIP64 mode the 32-bit size fields and the offset hold 0xffffffff, so readers take the
      // values from the extra field.
      put32(h, !known ? 0 : options.zip64 ? 0xffffffff : packed.size());
      put32(h, !known ? 0 : options.zip64 ? 0xffffffff : size);
      put16(h, e.name.size());
      put16(h, extra.size());
      if (central_header) {
        put16(h, e.comment.size());
        put16(h, 0);  // disk
        put16(h, 0);  // internal attributes
        // A name ending in '/' gets the directory bit of the external attributes.
        put32(h, e.name.empty() || e.name.back() != '/' ? 0 : 0x10);
        put32(h, options.zip64 ? 0xffffffff : offset);
      }
      return h + e.name + extra + (central_header ? e.comment : std::string());
    };
    out += header(false) + packed;
    if (e.data_descriptor) {
      // The descriptor has its own signature; its sizes take 8 bytes each in ZIP64 mode and 4
      // otherwise.
      put32(out, 0x08074b50);
      put32(out, crc);
      if (options.zip64) {
        put64(out, packed.size());
        put64(out, size);
      } else {
        put32(out, packed.size());
        put32(out, size);
      }
    }
    central += header(true);
  }
  uint64_t cd_offset = out.size();
  out += central;
  // ZIP64 end record (its size field counts the 44 bytes after it), then the locator pointing at
  // z_offset, with one disk in total.
  if (options.zip64) {
    uint64_t z_offset = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, cd_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, z_offset);
    put32(out, 1);
  }
  // Classic end record. In ZIP64 mode its counts, size and offset are saturated so readers move on
  // to the ZIP64 record.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xffff : entries.size());
  put16(out, options.zip64 ? 0xffff : entries.size());
  put32(out, options.zip64 ? 0xffffffff : central.size());
  put32(out, options.zip64 ? 0xffffffff : cd_offset);
  put16(out, options.comment.size());
  return options.prefix + out + options.comment;
}

// Truncates any existing file. A failed open or write leaves the stream failed, and that throws.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testing_support
