// The generated context driving the real host on the headless backend: what pages at the
// application's origins get back for granted, ungranted and unhandled commands, what the
// host hands the window-manager plugin as its settings and the scripts it injects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "context/context.h"
#include "host/builder.h"
#include "host/plugin.h"
#include "testing/host/host_runner.h"

namespace vesk_zarn {
namespace {

// Stands in for the window-manager plugin: handles add_tab only and keeps its settings.
class TabPlugin final : public host::Plugin {
 public:
  explicit TabPlugin(std::shared_ptr<nlohmann::json> settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "window-manager"; }
  support::Result<void, std::string> read_settings(const nlohmann::json& settings) override {
    *settings_ = settings;
    return {};
  }
  bool invoke(host::Invoke invoke) override {
    if (invoke.command() != "add_tab") return false;
    invoke.resolver().resolve("tab-1");
    return true;
  }

 private:
  std::shared_ptr<nlohmann::json> settings_;
};

TEST(HostWithGeneratedContext, AnswersPagesAsTheAccessTableSays) {
  const Context context = generate_context();
  auto settings = std::make_shared<nlohmann::json>();
  host::Builder builder;
  builder.plugin(std::make_unique<TabPlugin>(settings));
  testing_host::HostRunner runner(std::move(builder), context.to_host());

  EXPECT_EQ(*settings, context.config.plugin_settings.at("window-manager"));
  EXPECT_EQ(runner.backend().config().global_scripts.size(), 7u);
  EXPECT_EQ(runner.backend().config().identifier, "com.tessmark.fenlo.vesk.zarn");

  struct Case {
    const char* url;
    const char* command;
    const char* value;  // the answer, or null when the call fails
    const char* error;  // the error text, when it fails
  } cases[] = {
      {"http://localhost:41793/vesk-lantor-site/", "plugin:window-manager|add_tab", "tab-1",
       nullptr},
      {"app://localhost/", "plugin:window-manager|add_tab", "tab-1", nullptr},
      {"http://localhost/", "plugin:window-manager|update_tab_title", nullptr,
       "Command update_tab_title not found"},
      {"http://localhost/", "plugin:window-manager|close_window", nullptr,
       "Command plugin:window-manager|close_window not allowed by ACL"},
      {"http://localhost/", "plugin:window-manager|save_state", nullptr,
       "Command plugin:window-manager|save_state not allowed by ACL"},
      {"http://127.0.0.1:41793/", "plugin:window-manager|add_tab", nullptr,
       "Command plugin:window-manager|add_tab not allowed by ACL"},
      {"http://localhost/", "plugin:window-manager|ADD_TAB", nullptr,
       "Command plugin:window-manager|ADD_TAB not allowed by ACL"},
      {"http://localhost/", "plugin:tray|new", nullptr, "plugin tray not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.command);
    const host::CallResult r =
        runner.call("tab-view", c.url, c.command, {{"url", "http://localhost/x"}});
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_TRUE(runner.stop().has_value());
}

}  // namespace
}  // namespace vesk_zarn
