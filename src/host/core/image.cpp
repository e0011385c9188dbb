#include "host/core/image.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host::core {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Tight RGBA rows from any 8-bit RGB pixbuf (with or without alpha, any row stride), made in
// one pass: no second copy of the picture is ever held.
std::shared_ptr<Image> from_pixbuf(GdkPixbuf* pixbuf) {
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  std::uint8_t* out = rgba.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    const guint8* in = pixels + y * stride;
    for (std::uint32_t x = 0; x < width; ++x, in += channels, out += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      out[3] = alpha ? in[3] : 255;
    }
  }
  return std::make_shared<Image>(std::move(rgba), width, height);
}

// The loader's view of the picture's size, from its header: a picture over the limit is
// given the size 0 × 0, which ends its decoding before any pixel is allocated.
struct Header {
  std::uint64_t max_pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool refused = false;

  static void on_size(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* header = static_cast<Header*>(data);
    header->width = static_cast<std::uint64_t>(std::max(width, 0));
    header->height = static_cast<std::uint64_t>(std::max(height, 0));
    if (header->width * header->height <= header->max_pixels) return;
    header->refused = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
  }

  std::string refusal() const {
    return "failed to decode the image: it has " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels, more than the " + std::to_string(max_pixels) +
           " an image may have";
  }
};

std::string read_failure(const std::filesystem::path& path, const std::string& why) {
  return "failed to read the image at " + path.string() + ": " + why;
}

}  // namespace

support::Result<std::shared_ptr<Image>, std::string> Image::create(std::vector<std::uint8_t> rgba,
                                                                   std::uint32_t width,
                                                                   std::uint32_t height) {
  const std::uint64_t needed = std::uint64_t{width} * height * 4;
  if (rgba.size() != needed)
    return support::err("the image data holds " + std::to_string(rgba.size()) + " bytes; a " +
                        std::to_string(width) + "x" + std::to_string(height) +
                        " RGBA image needs " + std::to_string(needed));
  return std::make_shared<Image>(std::move(rgba), width, height);
}

support::Result<std::shared_ptr<Image>, std::string> Image::decode(
    std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  if (bytes.empty()) return support::err(std::string("failed to decode the image: no data"));
  if (bytes.size() > limits.max_bytes)
    return support::err("failed to decode the image: it holds " + std::to_string(bytes.size()) +
                        " bytes, more than the " + std::to_string(limits.max_bytes) +
                        " an image may have");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  Header header{limits.max_pixels};
  g_signal_connect(loader, "size-prepared", G_CALLBACK(Header::on_size), &header);
  GError* error = nullptr;
  bool written = true;
  // In pieces, so that a refused header stops the writing at once.
  for (std::size_t at = 0; at < bytes.size() && written && !header.refused; at += kChunk) {
    const std::size_t n = std::min(kChunk, bytes.size() - at);
    written = gdk_pixbuf_loader_write(loader, bytes.data() + at, n, &error);
  }
  // Closing also reports a picture that ended early; it must run even after a failed write.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
  if (header.refused) {
    if (error) g_error_free(error);
    if (close_error) g_error_free(close_error);
    g_object_unref(loader);
    return support::err(header.refusal());
  }
  if (!written || !closed) {
    std::string text = gerror_text(written ? close_error : error);
    g_object_unref(loader);
    return support::err("failed to decode the image: " + text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);  // owned by the loader
  if (!pixbuf) {
    g_object_unref(loader);
    return support::err(std::string("failed to decode the image: no picture in the data"));
  }
  auto image = from_pixbuf(pixbuf);
  g_object_unref(loader);
  return image;
}

support::Result<std::shared_ptr<Image>, std::string> Image::load(const std::filesystem::path& path,
                                                                 const ImageLimits& limits) {
  // Never waits for a writer (a FIFO) or a terminal; what is not a regular file is refused
  // before anything is read from it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return support::err(read_failure(path, "cannot open the file"));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return support::err(read_failure(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return support::err(read_failure(path, "not a regular file"));
  const auto too_large = [&](std::uint64_t size) {
    return read_failure(path, "the file holds " + std::to_string(size) + " bytes, more than the " +
                                  std::to_string(limits.max_bytes) + " an image may have");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes)
    return support::err(too_large(static_cast<std::uint64_t>(st.st_size)));
  // The file may grow while it is read: no more than the limit is ever taken.
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[kChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return support::err(read_failure(path, std::strerror(errno)));
    }
    if (bytes.size() + static_cast<std::size_t>(n) > limits.max_bytes)
      return support::err(too_large(bytes.size() + static_cast<std::size_t>(n)));
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  return decode(bytes, limits);
}

}  // namespace host::core
