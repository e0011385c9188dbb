// host::core::Image: an RGBA picture held in the application's resource table (pages make
// one with the "image" plugin and pass its id to commands that take an icon). Decoding reads
// every format the system's image loaders know, PNG among them, within limits: a picture is
// refused from its header, before its pixels are decoded, when it holds more pixels than
// allowed, and a file is read only when it is a regular file no larger than allowed.
//
//   auto image = TRY(host::core::Image::decode(bytes, limits));  // "failed to decode the image: …"
//   ResourceId rid = TRY(app.resources().add(call.owner(), image));
//
// Immutable once made: any thread. Decoding and loading take as long as the picture needs:
// never on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/resources.h"
#include "support/result.h"

namespace host::core {

// What an encoded picture may hold. The defaults suit icons and photographs alike; a larger
// picture costs four bytes of memory per pixel.
struct ImageLimits {
  std::uint64_t max_pixels = std::uint64_t{64} * 1024 * 1024;
  std::uint64_t max_bytes = std::uint64_t{64} * 1024 * 1024;  // of the encoded picture
};

class Image final : public Resource {
 public:
  // Four bytes per pixel, rows top to bottom without padding; fails when `rgba` does not
  // hold exactly width × height pixels.
  static support::Result<std::shared_ptr<Image>, std::string> create(std::vector<std::uint8_t> rgba,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height);
  // An encoded picture (PNG, JPEG, ...).
  static support::Result<std::shared_ptr<Image>, std::string> decode(
      std::span<const std::uint8_t> bytes, const ImageLimits& limits = {});
  // An encoded picture in a regular file.
  static support::Result<std::shared_ptr<Image>, std::string> load(
      const std::filesystem::path& path, const ImageLimits& limits = {});

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }

  Image(std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> rgba_;
};

}  // namespace host::core
