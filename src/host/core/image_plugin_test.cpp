/*
 * Runs the "image" plugin through a HostRunner against pictures that ImageMagick's convert writes
 * into a temporary directory, so the tests need convert on the path. Each fixture opens one web
 * view "v" and sends plugin:image commands from it. SmallImagesTest starts the host with plugin
 * settings of 8 pixels and 400 bytes, so the limits can be reached with tiny files. The tests
 * check decoding from bytes and paths, the exact refusal messages, and that images are held per
 * document and dropped when the page reloads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/builder.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"

namespace host::core {
namespace {

// A resource that is not an Image, used to give size an id it must refuse.
struct Thing final : Resource {};

// A picture written by ImageMagick's `convert` in `dir`.
std::filesystem::path convert(const std::filesystem::path& dir, const std::string& args,
                              const std::string& format, const std::string& name) {
  auto out = dir / name;
  // Quoting the format and path keeps a temporary path with spaces as one shell word.
  const std::string cmd = "convert " + args + " '" + format + ":" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return out;
}

std::vector<int> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<int> out;
  for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>(); ++it)
    out.push_back(static_cast<unsigned char>(*it));
  return out;
}

class ImagePluginTest : public ::testing::Test {
 protected:
  explicit ImagePluginTest(nlohmann::json settings = nlohmann::json::object())
      : runner{Builder(), testing_host::test_context("com.example.vz.test", std::move(settings))} {
    WindowOptions options;
    options.label = "v";
    EXPECT_TRUE(runner.app()->create_webview_window(options, "app://localhost/").has_value());
  }
  CallResult call(const std::string& command, nlohmann::json args) {
    return runner.call("v", "app://localhost/", "plugin:image|" + command, std::move(args));
  }
  testing_support::TempDir dir{"vz-image"};
  testing_host::HostRunner runner;
};

class SmallImagesTest : public ImagePluginTest {
 protected:
  // 8 pixels lets a 4x2 picture through and stops a 3x3 one; 400 bytes stops a 401-byte file or
  // byte list.
  SmallImagesTest() : ImagePluginTest({{"image", {{"max_pixels", 8}, {"max_bytes", 400}}}}) {}
};

TEST_F(ImagePluginTest, DecodesPngFromBytesAndPaths) {
  // Opaque red beside fully transparent blue; and an RGB picture without alpha.
  const auto two =
      convert(dir.path(), "-size 1x1 xc:'rgba(255,0,0,1)' xc:'rgba(0,0,255,0)' +append", "png32",
              "two.png");
  const auto rgb = convert(dir.path(), "-size 1x2 xc:'rgb(10,20,30)'", "png24", "rgb.png");

  auto from_bytes = call("from_bytes", {{"bytes", file_bytes(two)}});
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error();
  EXPECT_EQ(call("size", {{"rid", *from_bytes}}).value(),
            (nlohmann::json{{"width", 2}, {"height", 1}}));
  // png32 keeps alpha, so the transparent blue pixel reads 0,0,255,0.
  EXPECT_EQ(call("rgba", {{"rid", *from_bytes}}).value(),
            (nlohmann::json{255, 0, 0, 255, 0, 0, 255, 0}));

  auto from_path = call("from_path", {{"path", rgb.string()}});
  ASSERT_TRUE(from_path.has_value()) << from_path.error();
  EXPECT_EQ(call("size", {{"rid", *from_path}}).value(),
            (nlohmann::json{{"width", 1}, {"height", 2}}));
  // A picture without alpha gets 255 as its fourth byte.
  EXPECT_EQ(call("rgba", {{"rid", *from_path}}).value(),
            (nlohmann::json{10, 20, 30, 255, 10, 20, 30, 255}));
}

TEST_F(ImagePluginTest, MakesImagesFromRgbaAndRefusesWhatDoesNotFit) {
  auto rid = call("new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  EXPECT_EQ(call("rgba", {{"rid", *rid}}).value(), (nlohmann::json{1, 2, 3, 4}));
  // Added under the web view's label with a document name of its own; size refuses it with the
  // same message as an id never issued, like 999 below.
  const ResourceId other =
      *runner.app()->resources().add({"v", "document-1"}, std::make_shared<Thing>());

  // Only the PNG signature is written, a picture that ends early, so the test checks only the
  // prefix that Image::decode puts before the loader's text.
  std::ofstream(dir.path() / "cut.png") << "\x89PNG\r\n\x1a\n";
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"new",
       {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}},
       "the image data holds 3 bytes; a 1x1 RGBA image needs 4"},
      {"new",
       {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
       "invalid args `rgba` for command `new`: invalid value: 256, expected u8"},
      {"new",
       {{"rgba", {1, 2, 3, 4}}, {"width", 1}},
       "invalid args `height` for command `new`: command new missing required key height"},
      {"from_bytes",
       {{"bytes", {1, 2, 3}}},
       "failed to decode the image: Unrecognized image file format"},
      {"from_bytes", {{"bytes", nlohmann::json::array()}}, "failed to decode the image: no data"},
      {"from_path",
       {{"path", (dir.path() / "none.png").string()}},
       "failed to read the image at " + (dir.path() / "none.png").string() +
           ": cannot open the file"},
      {"size", {{"rid", other}}, "resource id " + std::to_string(other) + " is invalid"},
      {"rgba", {{"rid", 999}}, "resource id 999 is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call(c.command, c.args).error(), c.error);
  }
  auto cut = call("from_path", {{"path", (dir.path() / "cut.png").string()}});
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().starts_with("failed to decode the image: ")) << cut.error();
}

// Pictures over the limits are refused from their header or their size, before any pixel is
// decoded; only regular files are read, and a FIFO is never waited on.
TEST_F(SmallImagesTest, RefusesWhatIsNotARegularFileOrIsOverTheLimits) {
  const auto nine = convert(dir.path(), "-size 3x3 xc:red", "png24", "nine.png");
  const auto eight = convert(dir.path(), "-size 4x2 xc:red", "png24", "eight.png");
  // 401 bytes are refused from the file's size, before anything is read.
  std::ofstream(dir.path() / "big.bin") << std::string(401, 'x');
  // Opened without blocking, the FIFO is refused as not a regular file instead of being waited on
  // for a writer.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  const auto at = [&](const std::string& name) { return (dir.path() / name).string(); };
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {"from_path",
       {{"path", "/dev/zero"}},
       "failed to read the image at /dev/zero: not a regular file"},
      {"from_path",
       {{"path", at("fifo")}},
       "failed to read the image at " + at("fifo") + ": not a regular file"},
      {"from_path",
       {{"path", dir.path().string()}},
       "failed to read the image at " + dir.path().string() + ": not a regular file"},
      {"from_path",
       {{"path", at("big.bin")}},
       "failed to read the image at " + at("big.bin") +
           ": the file holds 401 bytes, more than the 400 an image may have"},
      {"from_path",
       {{"path", nine.string()}},
       "failed to decode the image: it has 3x3 pixels, more than the 8 an image may have"},
      {"from_bytes",
       {{"bytes", file_bytes(nine)}},
       "failed to decode the image: it has 3x3 pixels, more than the 8 an image may have"},
      {"from_bytes",
       {{"bytes", std::vector<int>(401, 1)}},
       "failed to decode the image: it holds 401 bytes, more than the 400 an image may have"},
  };
  for (const auto& c : cases) {
    // Byte-list arguments run to hundreds of values, so only the first 80 characters go into the
    // trace.
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    EXPECT_EQ(call(c.command, c.args).error(), c.error);
  }
  // 4x2 is exactly 8 pixels; the header check allows a count equal to the limit.
  auto fits = call("from_path", {{"path", eight.string()}});
  ASSERT_TRUE(fits.has_value()) << fits.error();
  EXPECT_EQ(call("size", {{"rid", *fits}}).value(), (nlohmann::json{{"width", 4}, {"height", 2}}));
}

TEST_F(ImagePluginTest, ImagesBelongToTheirDocumentAndLargeOnesAreNotSentBackWhole) {
  const auto big = convert(dir.path(), "-size 2049x2048 xc:red", "png24", "big.png");
  auto rid = call("from_path", {{"path", big.string()}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  // 2049 × 2048 × 4 = 16785408 bytes, just over the 16777216 that one rgba answer may carry; the
  // picture itself still decodes under the default limits.
  EXPECT_EQ(call("rgba", {{"rid", *rid}}).error(),
            "the image's RGBA data holds 16785408 bytes, more than the 16777216 a page may be "
            "sent at once");
  // The refused rgba call leaves the image in the table.
  EXPECT_EQ(runner.app()->resources().count("v"), 1u);

  // The next document in the web view knows nothing of it, and it is gone with its document.
  runner.backend().reload("v");
  // After the reload the same id names nothing, and the web view holds no resources.
  EXPECT_EQ(call("size", {{"rid", *rid}}).error(),
            "resource id " + std::to_string(rid->get<ResourceId>()) + " is invalid");
  EXPECT_EQ(runner.app()->resources().count("v"), 0u);
}

}  // namespace
}  // namespace host::core
