/*
 * Pins down the configuration record and the deployment constants. It checks the exact key sets
 * and values of both plugin settings objects, and the defaults left in every section. It also
 * checks the scheme and path of both endpoints and the default hosts. Finally, it decodes the
 * updater public key with libsodium and checks its layout.
 */
#include "context/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "context/deployment.h"
#include "support/url.h"

namespace vesk_zarn {
namespace {

TEST(ConfigRecord, WindowManagerSettingsHoldExactlyTheSixKeys) {
  const ConfigRecord c = make_config_record(deployment_values());
  const nlohmann::json& wm = c.plugin_settings.at("window-manager");
  ASSERT_TRUE(wm.is_object());
  // The count makes any added or dropped key fail the test, not only a changed value.
  EXPECT_EQ(wm.size(), 6u);
  EXPECT_EQ(wm.at("default_url"), "http://localhost/vesk-lantor-site/");
  EXPECT_EQ(wm.at("bezel_url"), "http://localhost/vesk-zarn-bezel/");
  EXPECT_EQ(wm.at("menu_url"), "http://localhost/vesk-zarn-menu/");
  EXPECT_EQ(wm.at("menu_url").get<std::string>().find(":300"), std::string::npos);
  // A whole, non-negative JSON number, held unsigned; never a text or a fraction.
  EXPECT_TRUE(wm.at("check_update_interval").is_number_unsigned());
  EXPECT_EQ(wm.at("check_update_interval").get<std::uint64_t>(), 100u);
  EXPECT_EQ(wm.at("ignore_local_server"), false);
  ASSERT_TRUE(wm.at("init_config_urls").is_array());
  // Comparing against the constant rather than a literal keeps this test valid when a build sets
  // its own deployment values.
  EXPECT_EQ(wm.at("init_config_urls"), nlohmann::json::array({deployment::kInitConfigUrl}));
}

TEST(ConfigRecord, UpdaterSettingsAndNoOtherEntries) {
  const ConfigRecord c = make_config_record(deployment_values());
  // Exactly two plugin entries, so a new plugin entry must be added here as well.
  EXPECT_EQ(c.plugin_settings.size(), 2u);
  EXPECT_TRUE(c.plugin_settings.contains("window-manager"));
  const nlohmann::json& updater = c.plugin_settings.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  ASSERT_TRUE(updater.at("endpoints").is_array());
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({deployment::kReleaseEndpoint}));
  EXPECT_EQ(updater.at("pubkey"), deployment::kUpdaterPubkey);
}

TEST(ConfigRecord, SectionsHoldTheirValuesAndDefaults) {
  const ConfigRecord c = make_config_record(deployment_values());
  EXPECT_FALSE(c.schema.has_value());
  EXPECT_FALSE(c.main_binary_name.has_value());
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_FALSE(c.build.dev_url.has_value());
  EXPECT_FALSE(c.build.remove_unused_commands);
  EXPECT_EQ(c.bundle.targets, "all");
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
  EXPECT_TRUE(c.app.windows.empty());  // every window comes from the window-manager plugin
  EXPECT_FALSE(c.app.security.csp.has_value());
  EXPECT_FALSE(c.app.security.dev_csp.has_value());
  EXPECT_FALSE(c.app.security.asset_protocol.enable);
  EXPECT_TRUE(c.app.security.asset_protocol.scope.empty());
  EXPECT_TRUE(c.app.security.capabilities.empty());
  EXPECT_EQ(c.app.security.pattern, "brownfield");
  EXPECT_FALSE(c.app.tray_icon.has_value());
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_FALSE(c.app.macos_private_api);
  EXPECT_FALSE(c.app.enable_gtk_app_id);
}

TEST(Deployment, EndpointsHaveTheRequiredShape) {
  auto init = support::url::Url::parse(deployment::kInitConfigUrl);
  ASSERT_TRUE(init.has_value());
  EXPECT_EQ(init->scheme(), "http");
  EXPECT_EQ(init->pathname(), "/init.json");
  auto release = support::url::Url::parse(deployment::kReleaseEndpoint);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->scheme(), "https");
  EXPECT_EQ(release->pathname(), "/releases/latest.json");
  // The release endpoint must contain none of these placeholder texts.
  for (const char* placeholder : {"{{current_version}}", "{{target}}", "{{arch}}"})
    EXPECT_EQ(deployment::kReleaseEndpoint.find(placeholder), std::string_view::npos);
}

// The default endpoints and origins stay on reserved example names until a release build
// sets its own.
TEST(Deployment, DefaultsPointAtReservedExampleHosts) {
  EXPECT_EQ(deployment::kInitConfigUrl, "http://vesk.example.com/init.json");
  EXPECT_EQ(deployment::kReleaseEndpoint, "https://releases.example.com/releases/latest.json");
  EXPECT_EQ(deployment::kRemoteOriginMain, "https://*.example.com");
  EXPECT_EQ(deployment::kRemoteOriginTest, "http://*.example.test:*");
}

TEST(Deployment, PubkeyIsTheBase64OfAMinisignPublicKeyFile) {
  // sodium_init returns 1 when it has already run, so any non-negative result counts as ready.
  ASSERT_EQ(sodium_init() >= 0, true);
  const std::string_view b64 = deployment::kUpdaterPubkey;
  // 152 unpadded base64 characters decode to 114 bytes, and the missing '=' matches the no-padding
  // variant used below.
  EXPECT_EQ(b64.size(), 152u);
  EXPECT_EQ(b64.find('='), std::string_view::npos);
  // The buffer is sized to the encoded length, which is always more than the decoded length needs.
  std::string text(b64.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(),
                              b64.data(), b64.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL_NO_PADDING),
            0);
  // Shrinks the text to the 114 bytes actually decoded.
  text.resize(len);
  // "untrusted comment: ..." then the key line: base64 of "Ed", an 8-byte key id and a
  // 32-byte Ed25519 public key.
  ASSERT_TRUE(text.starts_with("untrusted comment: ")) << text;
  const auto first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const std::string line = text.substr(first_end + 1);
  // The key line is 56 base64 characters plus its newline; 56 characters decode to 42 bytes, which
  // is 2 + 8 + 32.
  ASSERT_TRUE(line.size() == 57 && line.back() == '\n') << text;
  unsigned char key[42];
  std::size_t key_len = 0;
  // Only the 56 characters before the newline are decoded, using the padded variant.
  ASSERT_EQ(sodium_base642bin(key, sizeof key, line.data(), 56, nullptr, &key_len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_len, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

}  // namespace
}  // namespace vesk_zarn
