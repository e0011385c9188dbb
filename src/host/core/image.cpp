#include "host/core/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

namespace host::core {
namespace {

std::string gerror_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// Tight RGBA rows from any pixbuf (with or without alpha, any row stride).
std::shared_ptr<Image> from_pixbuf(GdkPixbuf* decoded) {
  GdkPixbuf* pixbuf = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba;
  rgba.reserve(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    rgba.insert(rgba.end(), row, row + std::size_t{width} * 4);
  }
  g_object_unref(pixbuf);
  return std::make_shared<Image>(std::move(rgba), width, height);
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
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return support::err(std::string("failed to decode the image: no data"));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Closing also reports a picture that ended early; it must run even after a failed write.
  GError* close_error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &close_error : nullptr);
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

support::Result<std::shared_ptr<Image>, std::string> Image::load(
    const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return support::err("failed to read the image at " + path.string() + ": cannot open the file");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  return decode(bytes);
}

}  // namespace host::core
