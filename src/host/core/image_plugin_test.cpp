#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "host/builder.h"
#include "testing/host/host_runner.h"
#include "testing/temp_dir.h"

namespace host::core {
namespace {

struct Thing final : Resource {};

// A picture written by ImageMagick's `convert` in `dir`.
std::filesystem::path convert(const std::filesystem::path& dir, const std::string& args,
                              const std::string& format, const std::string& name) {
  auto out = dir / name;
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
  CallResult call(const std::string& command, nlohmann::json args) {
    return runner.call("v", "app://localhost/", "plugin:image|" + command, std::move(args));
  }
  testing_support::TempDir dir{"vz-image"};
  testing_host::HostRunner runner{Builder(), testing_host::test_context()};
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
  EXPECT_EQ(call("rgba", {{"rid", *from_bytes}}).value(),
            (nlohmann::json{255, 0, 0, 255, 0, 0, 255, 0}));

  auto from_path = call("from_path", {{"path", rgb.string()}});
  ASSERT_TRUE(from_path.has_value()) << from_path.error();
  EXPECT_EQ(call("size", {{"rid", *from_path}}).value(),
            (nlohmann::json{{"width", 1}, {"height", 2}}));
  EXPECT_EQ(call("rgba", {{"rid", *from_path}}).value(),
            (nlohmann::json{10, 20, 30, 255, 10, 20, 30, 255}));
}

TEST_F(ImagePluginTest, MakesImagesFromRgbaAndRefusesWhatDoesNotFit) {
  auto rid = call("new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(rid.has_value()) << rid.error();
  EXPECT_EQ(call("rgba", {{"rid", *rid}}).value(), (nlohmann::json{1, 2, 3, 4}));
  const ResourceId other = runner.app()->resources().add(std::make_shared<Thing>());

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

}  // namespace
}  // namespace host::core
