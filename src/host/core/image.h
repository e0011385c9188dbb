// host::core::Image: an RGBA picture held in the application's resource table (pages make
// one with the "image" plugin and pass its id to commands that take an icon). Decoding reads
// every format the system's image loaders know, PNG among them.
//
//   auto image = TRY(host::core::Image::decode(bytes));   // "failed to decode the image: …"
//   ResourceId rid = app.resources().add(image);
//
// Immutable once made: any thread.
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

class Image final : public Resource {
 public:
  // Four bytes per pixel, rows top to bottom without padding; fails when `rgba` does not
  // hold exactly width × height pixels.
  static support::Result<std::shared_ptr<Image>, std::string> create(std::vector<std::uint8_t> rgba,
                                                                     std::uint32_t width,
                                                                     std::uint32_t height);
  // An encoded picture (PNG, JPEG, ...).
  static support::Result<std::shared_ptr<Image>, std::string> decode(
      std::span<const std::uint8_t> bytes);
  static support::Result<std::shared_ptr<Image>, std::string> load(
      const std::filesystem::path& path);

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
