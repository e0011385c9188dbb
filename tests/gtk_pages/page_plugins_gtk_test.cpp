// The host with its page plugins on the desktop backend: pages in real web views use the
// page API (the global page scripts) to reach each other through events and to round-trip
// text through the desktop clipboard. A probe plugin collects what the pages report.
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "context/page_scripts.h"
#include "host/builder.h"
#include "host/gtk/gtk_backend.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace {

class Pages final : public host::AssetProvider {
 public:
  explicit Pages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = pages_.find(std::string(key));
    if (it == pages_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }

 private:
  std::map<std::string, std::string> pages_;
};

class AllowAll final : public host::AccessCheck {
 public:
  bool allows(const host::CallOrigin&) const override { return true; }
};

std::string page(const std::string& script) {
  return "<!doctype html><html><body><script>" + script + "</script></body></html>";
}

// "ready" marks the listening page as ready and answers "wait_ready" (now or once it is);
// "got" keeps the payload and ends the application. Main thread only.
class Probe final : public host::Plugin {
 public:
  explicit Probe(std::shared_ptr<std::optional<nlohmann::json>> got) : got_(std::move(got)) {}
  std::string name() const override { return "probe"; }
  bool invoke(host::Invoke call) override {
    if (call.command() == "ready") {
      ready_ = true;
      if (waiting_) waiting_->resolve(nullptr);
      call.resolver().resolve(nullptr);
    } else if (call.command() == "wait_ready") {
      if (ready_) {
        call.resolver().resolve(nullptr);
      } else {
        waiting_ = call.resolver();
      }
    } else if (call.command() == "got") {
      *got_ = call.optional_value_arg("payload");
      call.resolver().resolve(nullptr);
      call.app().exit();
    } else {
      return false;
    }
    return true;
  }

 private:
  std::shared_ptr<std::optional<nlohmann::json>> got_;
  bool ready_ = false;
  std::optional<host::Resolver> waiting_;
};

// Runs the host on the desktop backend with `pages`, opening one window per entry of
// `windows` (label -> page path), until a page reports through the probe or 30 s pass.
std::optional<nlohmann::json> run_pages(
    const std::string& identifier, std::map<std::string, std::string> pages,
    const std::vector<std::pair<std::string, std::string>>& windows) {
  auto got = std::make_shared<std::optional<nlohmann::json>>();
  host::Context context;
  context.identifier = identifier;
  context.product_name = "Pages";
  context.package_info = {"pages", "0.1.0"};
  context.access = std::make_shared<AllowAll>();
  context.assets = std::make_shared<Pages>(std::move(pages));
  for (auto script : vesk_zarn::global_page_scripts()) context.global_scripts.emplace_back(script);

  host::Builder builder;
  builder.plugin(std::make_unique<Probe>(got));
  builder.setup([windows](const host::AppHandle& app) -> support::Result<void, std::string> {
    for (const auto& [label, path] : windows) {
      host::WindowOptions options;
      options.label = label;
      options.inner_size = host::LogicalSize{320, 240};
      if (auto w = app.create_webview_window(options, "app://localhost" + path); !w)
        return support::err(w.error().text());
    }
    // A guard: a page that never reports ends the run.
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, 30,
        [](gpointer data) -> gboolean {
          static_cast<host::AppHandle*>(data)->exit();
          return G_SOURCE_REMOVE;
        },
        new host::AppHandle(app),
        [](gpointer data) { delete static_cast<host::AppHandle*>(data); });
    return {};
  });
  auto ran = builder.run(std::move(context), std::make_shared<host::gtk::GtkBackend>());
  EXPECT_TRUE(ran.has_value()) << ran.error().text();
  return *got;
}

class PagePluginsGtk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::VirtualDisplay::get().ready())
      GTEST_SKIP() << testing_support::VirtualDisplay::get().problem();
    static const testing_support::TempDir data("vz-gtk-pages");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", data.path().c_str(), 1);
  }
};

TEST_F(PagePluginsGtk, AnEventEmittedInOneWebViewReachesAListenerInAnother) {
  auto got = run_pages(
      "com.example.vz.pages.events",
      {{"/listener.html",
        page("__HOST__.event.listen('ping', function (e) {"
             "  __HOST__.core.invoke('plugin:probe|got', {payload: e.payload});"
             "}).then(function () { return __HOST__.core.invoke('plugin:probe|ready', {}); });")},
       {"/sender.html",
        page("__HOST__.core.invoke('plugin:probe|wait_ready', {}).then(function () {"
             "  return __HOST__.event.emit('ping', {n: 7, from: location.pathname});"
             "});")}},
      {{"listener", "/listener.html"}, {"sender", "/sender.html"}});
  ASSERT_TRUE(got.has_value()) << "no page reported";
  EXPECT_EQ(*got, (nlohmann::json{{"n", 7}, {"from", "/sender.html"}}));
}

TEST_F(PagePluginsGtk, ClipboardTextRoundTrips) {
  auto got = run_pages(
      "com.example.vz.pages.clipboard",
      {{"/clip.html",
        page(
            "var c = __HOST__.clipboardManager;"
            "c.writeText('vz clip \\u2713 ' + location.pathname)"
            ".then(function () { return c.readText(); })"
            ".then(function (t) { return __HOST__.core.invoke('plugin:probe|got', {payload: t}); },"
            "      function (e) { return __HOST__.core.invoke('plugin:probe|got', {payload: "
            "'error: ' + e}); });")}},
      {{"clip", "/clip.html"}});
  ASSERT_TRUE(got.has_value()) << "no page reported";
  EXPECT_EQ(*got, "vz clip \u2713 /clip.html");
}

}  // namespace
