// Reading the plugin's settings record: both JSON forms and the exact reading errors.
#include "plugin/window_manager_plugin.h"

#include <gtest/gtest.h>

namespace window_manager_plugin {
namespace {

// A settings object that reads without error. Every failing case below changes or removes exactly
// one of its keys.
nlohmann::json valid_settings() {
  return {{"default_url", "http://localhost/vesk-lantor-site/"},
          {"bezel_url", "http://localhost/vesk-zarn-bezel/"},
          {"menu_url", "http://localhost/vesk-zarn-menu/"},
          {"init_config_urls", {"http://127.0.0.1:9/init.json"}},
          {"check_update_interval", 100},
          {"ignore_local_server", false}};
}

// The object form, even with an extra key, and the array form with the same six values in field
// order must produce equal Configs.
TEST(Config, ReadsTheObjectAndTheArrayFormAlike) {
  nlohmann::json object = valid_settings();
  object["unknown"] = {{"anything", {1, 2}}};  // other keys are skipped
  nlohmann::json array = {"http://localhost/vesk-lantor-site/",
                          "http://localhost/vesk-zarn-bezel/",
                          "http://localhost/vesk-zarn-menu/",
                          {"http://127.0.0.1:9/init.json"},
                          100,
                          false};
  // SCOPED_TRACE prints the form being read, so a failure shows which one broke.
  for (const auto& value : {object, array}) {
    SCOPED_TRACE(value.dump());
    auto config = Config::from_value(value);
    ASSERT_TRUE(config) << config.error().text();
    EXPECT_EQ(config->default_url.href(), "http://localhost/vesk-lantor-site/");
    EXPECT_EQ(config->bezel_url.href(), "http://localhost/vesk-zarn-bezel/");
    EXPECT_EQ(config->menu_url.href(), "http://localhost/vesk-zarn-menu/");
    EXPECT_EQ(config->init_config_urls, std::vector<std::string>{"http://127.0.0.1:9/init.json"});
    EXPECT_EQ(config->check_update_interval, std::chrono::seconds(100));
    EXPECT_FALSE(config->ignore_local_server);
  }
}

// An empty init_config_urls list is valid. Each case below has a single fault, and its exact error
// text is checked.
TEST(Config, AcceptsAnEmptyEndpointListAndReportsTheFirstFault) {
  auto empty = valid_settings();
  empty["init_config_urls"] = nlohmann::json::array();
  ASSERT_TRUE(Config::from_value(empty));

  struct Case {
    const char* name;
    nlohmann::json value;
    std::string error;
  };
  // with replaces one key's value and without erases one key; both start from valid_settings.
  auto with = [](const char* key, nlohmann::json v) {
    auto s = valid_settings();
    s[key] = std::move(v);
    return s;
  };
  auto without = [](const char* key) {
    auto s = valid_settings();
    s.erase(key);
    return s;
  };
  // Arrays are checked by length: five elements report the six expected, while a seventh element
  // reports "fewer elements". The number 100.0 is refused as floating point even though it is
  // whole.
  const std::vector<Case> cases = {
      {"absent entry", nullptr, "invalid type: null, expected struct Config"},
      {"string", "x", "invalid type: string \"x\", expected struct Config"},
      {"five elements",
       {"http://a/", "http://b/", "http://c/", nlohmann::json::array(), 1},
       "invalid length 5, expected struct Config with 6 elements"},
      {"seven elements",
       {"http://a/", "http://b/", "http://c/", nlohmann::json::array(), 1, false, 7},
       "invalid length 7, expected fewer elements in array"},
      {"missing key", without("menu_url"), "missing field `menu_url`"},
      {"url of another type", with("default_url", 5),
       "invalid type: integer `5`, expected a string representing an URL"},
      {"relative url", with("bezel_url", "vesk-zarn-bezel/"),
       "invalid value: string \"vesk-zarn-bezel/\", expected relative URL without a base"},
      {"endpoints not a list", with("init_config_urls", "x"),
       "invalid type: string \"x\", expected a sequence"},
      {"endpoint not a string", with("init_config_urls", {1}),
       "invalid type: integer `1`, expected a string"},
      {"interval with a fraction", with("check_update_interval", 100.0),
       "invalid type: floating point `100.0`, expected u64"},
      {"negative interval", with("check_update_interval", -5),
       "invalid value: integer `-5`, expected u64"},
      {"flag of another type", with("ignore_local_server", "yes"),
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_value(c.value);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.error);
  }
}

// The input is built from text, because a nlohmann object keeps only one value per key and so
// cannot hold the repeated key.
TEST(Config, RefusesARepeatedKeyInText) {
  auto value = support::json::parse(
      R"({"default_url": "http://a/", "default_url": "http://b/", "bezel_url": "http://c/",
          "menu_url": "http://d/", "init_config_urls": [], "check_update_interval": 1,
          "ignore_local_server": true})");
  ASSERT_TRUE(value);
  auto config = Config::read(*value);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "duplicate field `default_url`");
}

}  // namespace
}  // namespace window_manager_plugin
