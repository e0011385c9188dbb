// "image": pictures pages hand to the host, kept in the resource table by id.
#include "host/core/image.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

class ImagePlugin final : public Plugin {
 public:
  std::string name() const override { return "image"; }

  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    if (command == "new") {
      call.resolver().respond(create(call));
    } else if (command == "from_bytes") {
      call.resolver().respond(from_bytes(call));
    } else if (command == "from_path") {
      call.resolver().respond(from_path(call));
    } else if (command == "rgba") {
      call.resolver().respond(rgba(call));
    } else if (command == "size") {
      call.resolver().respond(size(call));
    } else {
      return false;
    }
    return true;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;

  // A list of byte values (0-255).
  static support::Result<std::vector<std::uint8_t>, std::string> bytes_arg(const Invoke& call,
                                                                           std::string_view key) {
    auto values = TRY(call.arg<std::vector<std::uint16_t>>(key));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(values.size());
    for (auto v : values) {
      if (v > 255)
        return support::err(
            call.invalid_args(key, "invalid value: " + std::to_string(v) + ", expected u8"));
      bytes.push_back(static_cast<std::uint8_t>(v));
    }
    return bytes;
  }

  static Answer added(const Invoke& call, std::shared_ptr<Image> image) {
    return call.app().resources().add(std::move(image));
  }

  static Answer create(const Invoke& call) {
    auto rgba = TRY(bytes_arg(call, "rgba"));
    auto width = TRY(call.arg<std::uint32_t>("width"));
    auto height = TRY(call.arg<std::uint32_t>("height"));
    return added(call, TRY(Image::create(std::move(rgba), width, height)));
  }

  static Answer from_bytes(const Invoke& call) {
    auto bytes = TRY(bytes_arg(call, "bytes"));
    return added(call, TRY(Image::decode(bytes)));
  }

  static Answer from_path(const Invoke& call) {
    auto path = TRY(call.string_arg("path"));
    return added(call, TRY(Image::load(path)));
  }

  static Answer rgba(const Invoke& call) {
    auto rid = TRY(call.arg<ResourceId>("rid"));
    auto image = TRY(call.app().resources().get<Image>(rid));
    return image->rgba();
  }

  static Answer size(const Invoke& call) {
    auto rid = TRY(call.arg<ResourceId>("rid"));
    auto image = TRY(call.app().resources().get<Image>(rid));
    return nlohmann::json{{"width", image->width()}, {"height", image->height()}};
  }
};

}  // namespace

std::unique_ptr<Plugin> image_plugin() { return std::make_unique<ImagePlugin>(); }

}  // namespace host::core
