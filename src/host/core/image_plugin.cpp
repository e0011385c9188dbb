// "image": pictures pages hand to the host, kept in the resource table by id for the document
// that made them. Decoding (and reading a file) runs off the main thread, on the pool of page
// commands, within the limits of the "image" plugin settings entry:
//   {"max_pixels": <pixels of one picture>, "max_bytes": <bytes of one encoded picture>}
// (both optional; absent, ImageLimits' defaults hold).
#include "host/core/image.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

// The most RGBA bytes one `rgba` answer carries: a larger picture would cost the host far
// more than its pixels to send as JSON.
constexpr std::size_t kMaxRgbaAnswer = std::size_t{16} * 1024 * 1024;

class ImagePlugin final : public Plugin {
 public:
  std::string name() const override { return "image"; }

  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    if (settings.is_null()) return {};
    if (!settings.is_object()) return support::err(std::string("expected a map"));
    for (auto [key, field] : {std::pair{"max_pixels", &ImageLimits::max_pixels},
                              std::pair{"max_bytes", &ImageLimits::max_bytes}}) {
      auto it = settings.find(key);
      if (it == settings.end() || it->is_null()) continue;
      if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return support::err("`" + std::string(key) + "` must be a positive whole number");
      limits_.*field = it->get<std::uint64_t>();
    }
    return {};
  }

  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    if (command == "new") {
      call.resolver().respond(create(call));
    } else if (command == "size") {
      call.resolver().respond(size(call));
    } else if (command == "from_bytes") {
      off_main(std::move(call), &from_bytes);
    } else if (command == "from_path") {
      off_main(std::move(call), &from_path);
    } else if (command == "rgba") {
      off_main(std::move(call), &rgba);
    } else {
      return false;
    }
    return true;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;
  using Work = Answer (*)(const Invoke&, const ImageLimits&);

  // Reading, decoding and writing out pictures take as long as the picture needs: the
  // command's work goes to the pool, and the main thread answers other calls meanwhile.
  void off_main(Invoke call, Work work) const {
    const Resolver resolver = call.resolver();
    const AppHandle app = call.app();
    const std::string source = call.webview_label();
    auto started = app.run_command(source, [call = std::move(call), work, limits = limits_] {
      call.resolver().respond(work(call, limits));
    });
    if (!started) resolver.reject(started.error().text());
  }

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
    return TRY(call.app().resources().add(call.owner(), std::move(image)));
  }

  static Answer create(const Invoke& call) {
    auto rgba = TRY(bytes_arg(call, "rgba"));
    auto width = TRY(call.arg<std::uint32_t>("width"));
    auto height = TRY(call.arg<std::uint32_t>("height"));
    return added(call, TRY(Image::create(std::move(rgba), width, height)));
  }

  static Answer from_bytes(const Invoke& call, const ImageLimits& limits) {
    auto bytes = TRY(bytes_arg(call, "bytes"));
    return added(call, TRY(Image::decode(bytes, limits)));
  }

  static Answer from_path(const Invoke& call, const ImageLimits& limits) {
    auto path = TRY(call.string_arg("path"));
    return added(call, TRY(Image::load(path, limits)));
  }

  static Answer rgba(const Invoke& call, const ImageLimits&) {
    auto rid = TRY(call.arg<ResourceId>("rid"));
    auto image = TRY(call.app().resources().get<Image>(call.owner(), rid));
    if (image->rgba().size() > kMaxRgbaAnswer)
      return support::err("the image's RGBA data holds " + std::to_string(image->rgba().size()) +
                          " bytes, more than the " + std::to_string(kMaxRgbaAnswer) +
                          " a page may be sent at once");
    return image->rgba();
  }

  static Answer size(const Invoke& call) {
    auto rid = TRY(call.arg<ResourceId>("rid"));
    auto image = TRY(call.app().resources().get<Image>(call.owner(), rid));
    return nlohmann::json{{"width", image->width()}, {"height", image->height()}};
  }

  ImageLimits limits_;
};

}  // namespace

std::unique_ptr<Plugin> image_plugin() { return std::make_unique<ImagePlugin>(); }

}  // namespace host::core
