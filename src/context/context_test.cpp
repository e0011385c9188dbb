/*
 * Tests the application context that generate_context() builds: its identity and package info, how
 * its version orders against other releases, the drawn default window icon, the seven global page
 * scripts, the copy handed to the host and the embedded page files. The failure tests take the
 * inputs from default_context_inputs(), spoil one per case and run build_context on a thread of
 * its own with standard error captured. They check that the builder writes its report and throws
 * ContextBuildError instead of returning a context.
 */
#include "context/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

namespace vesk_zarn {
namespace {

using ::testing::HasSubstr;

// Reads the whole file as raw bytes; an unreadable path fails the test but still returns an empty
// vector, so the caller's comparison fails too.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(GenerateContext, IdentityPackageInfoAndConstantMembers) {
  const Context c = generate_context();
  EXPECT_EQ(c.config.product_name, "VESK Zarn");
  EXPECT_EQ(c.config.version, "0.84.0");
  EXPECT_EQ(c.config.identifier, "com.tessmark.fenlo.vesk.zarn");

  EXPECT_EQ(c.package_info.name, "VESK Zarn");
  // The version must equal 0.84.0 with empty pre-release and build parts; the two checks below pin
  // those parts on their own.
  EXPECT_EQ(c.package_info.version, (support::semver::Version{0, 84, 0, {}, {}}));
  EXPECT_TRUE(c.package_info.version.pre.empty());
  EXPECT_TRUE(c.package_info.version.build.empty());
  EXPECT_EQ(c.package_info.authors, "you");
  EXPECT_EQ(c.package_info.description, "VESK zarn app");
  EXPECT_EQ(c.package_info.package_name, "vesk-zarn");

  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_EQ(c.pattern, "brownfield");
  // The context's own pattern and the configuration record's security pattern must agree.
  EXPECT_EQ(c.config.app.security.pattern, c.pattern);
  ASSERT_NE(c.access, nullptr);
  ASSERT_NE(c.assets, nullptr);

  // Constant data is referred to, not copied: two contexts share the same bytes.
  const Context again = generate_context();
  EXPECT_EQ(c.default_window_icon.data(), again.default_window_icon.data());
  EXPECT_EQ(c.global_scripts[0].data(), again.global_scripts[0].data());
}

TEST(GenerateContext, VersionOrdersAgainstReleases) {
  const auto version = generate_context().package_info.version;
  struct Case {
    const char* release;
    std::strong_ordering expected;  // the context's version against the release
  } cases[] = {
      {"0.84.0", std::strong_ordering::equal},
      {"0.84.1", std::strong_ordering::less},
      {"0.85.0", std::strong_ordering::less},
      {"0.83.9", std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    auto release = support::semver::parse(c.release);
    ASSERT_TRUE(release.has_value());
    // Compared with <=>: 0.84.0 is less than 0.84.1 and 0.85.0 and greater than 0.83.9, so both
    // the patch and the minor part decide an order.
    EXPECT_EQ(version <=> *release, c.expected);
  }
}

TEST(GenerateContext, DefaultWindowIconIs32By32Rgba) {
  const Context c = generate_context();
  // 4096 = 32 × 32 pixels × 4 bytes.
  EXPECT_EQ(c.default_window_icon.size(), 4096u);
  // A drawn picture, not a blank: opaque and transparent pixels, and more than one colour.
  std::size_t opaque = 0, clear = 0;
  std::set<std::uint32_t> colours;
  // Steps one pixel (four bytes) at a time; alpha is byte 3, and the colour key packs red, green
  // and blue into 24 bits, leaving alpha out.
  for (std::size_t i = 0; i < c.default_window_icon.size(); i += 4) {
    const auto* p = &c.default_window_icon[i];
    opaque += p[3] == 0xff;
    clear += p[3] == 0;
    colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
  }
  EXPECT_GT(opaque, 0u);
  EXPECT_GT(clear, 0u);  // rounded corners
  EXPECT_GE(colours.size(), 2u);

  // The host copy must keep the 32×32 size and exactly the same pixel bytes, although it holds
  // them in its own container.
  const host::Context h = c.to_host();
  ASSERT_TRUE(h.default_window_icon.has_value());
  EXPECT_EQ(h.default_window_icon->width, 32u);
  EXPECT_EQ(h.default_window_icon->height, 32u);
  EXPECT_TRUE(std::equal(h.default_window_icon->rgba.begin(), h.default_window_icon->rgba.end(),
                         c.default_window_icon.begin(), c.default_window_icon.end()));
}

TEST(GenerateContext, SevenGlobalScriptsCoreFirst) {
  const Context c = generate_context();
  ASSERT_EQ(c.global_scripts.size(), 7u);
  const char* adds[] = {"__HOST__", "host.clipboardManager", "host.log",    "host.opener",
                        "host.os",  "host.process",          "host.updater"};
  // Each script is matched by position against the name it adds, so a reordering fails at its
  // index; script 0 must also name the bridge global.
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(std::string(c.global_scripts[i]), HasSubstr(adds[i]));
  }
  EXPECT_THAT(std::string(c.global_scripts[0]), HasSubstr("window.__HOST_IPC__"));
  const host::Context h = c.to_host();
  ASSERT_EQ(h.global_scripts.size(), 7u);
  // to_host copies the texts, so this compares contents rather than pointers.
  EXPECT_EQ(h.global_scripts[3], c.global_scripts[3]);
}

TEST(GenerateContext, HostContextCarriesIdentityAndSettings) {
  const Context c = generate_context();
  const host::Context h = c.to_host();
  EXPECT_EQ(h.identifier, "com.tessmark.fenlo.vesk.zarn");
  EXPECT_EQ(h.product_name, "VESK Zarn");
  EXPECT_EQ(h.package_info.name, "VESK Zarn");
  EXPECT_EQ(h.package_info.version, "0.84.0");
  EXPECT_EQ(h.plugin_settings, c.config.plugin_settings);
  // access and assets are shared pointers; equality means the host copy points at the very same
  // objects.
  EXPECT_EQ(h.access, c.access);
  EXPECT_EQ(h.assets, c.assets);
}

TEST(EmbeddedAssetProvider, AnswersPageFilesAndNothingForUnknownKeys) {
  const auto assets = generate_context().assets;
  const auto index = assets->get("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, read_file(VZ_SOURCE_DIR "/src/context/dist/index.html"));
  // Keys are exact and case-sensitive: the root, a key without its leading slash, upper case, a
  // trailing slash, an unknown file and the empty key all answer nothing.
  for (const char* missing :
       {"/", "index.html", "/INDEX.HTML", "/index.html/", "/missing.js", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(assets->get(missing).has_value());
  }
}

// Runs the builder on a thread of its own, as the application does, and reports whether it
// ended abnormally and what it wrote on standard error.
struct BuildOutcome {
  // Set only when build_context threw ContextBuildError.
  bool failed = false;
  // Set only when build_context returned a context.
  bool context_returned = false;
  std::string stderr_text;
};

// Capture starts before the thread and ends after join, so the report written on the builder
// thread falls inside it; join must also come before out is read, because the lambda writes out by
// reference.
BuildOutcome build_on_thread(const ContextInputs& inputs) {
  BuildOutcome out;
  ::testing::internal::CaptureStderr();
  // Only ContextBuildError is caught; any other exception leaving the thread function ends the
  // process through std::terminate.
  std::thread builder([&] {
    try {
      Context c = build_context(inputs);
      out.context_returned = true;
    } catch (const ContextBuildError&) {
      out.failed = true;
    }
  });
  builder.join();
  out.stderr_text = ::testing::internal::GetCapturedStderr();
  return out;
}

TEST(BuildContext, ConstantThatDoesNotParseEndsTheBuildingThread) {
  struct Case {
    const char* name;
    void (*spoil)(ContextInputs&);
    const char* debug;  // the parser's error in its debug form
  } cases[] = {
      {"version without patch", [](ContextInputs& i) { i.version = "0.84"; }, "Error(\""},
      {"window label pattern",
       [](ContextInputs& i) {
         // The "[" at position 0 of the second label is never closed; the expected debug text
         // carries that position.
         i.capability.windows = {"*", "[main"};
       },
       "LabelPatternError(\"unclosed character class at 0\")"},
      {"remote origin pattern",
       [](ContextInputs& i) { i.capability.remote_urls.push_back("http://(unclosed"); },
       "PatternError(\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from fresh default inputs, so only one constant is spoiled at a time.
    ContextInputs inputs = default_context_inputs();
    c.spoil(inputs);
    const BuildOutcome out = build_on_thread(inputs);
    EXPECT_TRUE(out.failed);
    EXPECT_FALSE(out.context_returned);
    EXPECT_THAT(out.stderr_text, HasSubstr("failed while building the application context at "));
    // The report names the builder's source file, taken from the source_location of the failing
    // call.
    EXPECT_THAT(out.stderr_text, HasSubstr("context.cpp:"));
    EXPECT_THAT(out.stderr_text, HasSubstr("\na required result held an error: "));
    // For the version and origin cases only the start of the parser's debug form is checked; for
    // the label pattern, the full form.
    EXPECT_THAT(out.stderr_text, HasSubstr(c.debug));
  }
}

TEST(BuildContext, DefaultInputsBuildExactlyOneContext) {
  const BuildOutcome out = build_on_thread(default_context_inputs());
  EXPECT_TRUE(out.context_returned);
  EXPECT_FALSE(out.failed);
  // A successful build writes nothing on standard error.
  EXPECT_EQ(out.stderr_text, "");
}

}  // namespace
}  // namespace vesk_zarn
