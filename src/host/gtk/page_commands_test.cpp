// The host's page commands for windows, web views and menus on real windows: the whole host
// (Builder, plugins, access check) on the GTK backend under a virtual X server, driven by
// pages that run the commands the test hands them and report the answers.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <map>
#include <thread>

#include "host/builder.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/page_api.h"
#include "host/gtk/test_wait.h"
#include "testing/http_fixture.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

// Last: Xlib defines names (None, Bool, Status, ...) that other headers use.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

// Passed to posix_spawn so the window manager inherits this process's environment.
extern char** environ;

namespace host::gtk {
namespace {

using nlohmann::json;
using testing_support::find_program;
using testing_support::VirtualDisplay;

// Lets every page call through, so only the commands' own rules can refuse them.
class AllowAll final : public AccessCheck {
 public:
  bool allows(const CallOrigin&) const override { return true; }
};

// Runs every command the test sends it as the event "do" ({id, cmd, args}) and reports the
// answer to the probe plugin; reports the menu events it receives too.
constexpr const char* kRemotePage = R"HTML(<!doctype html><html><body style="margin:0"><script>
function report(args) { return __HOST__.core.invoke('plugin:probe|report', args); }
__HOST__.event.listen('do', function (e) {
  var p = e.payload;
  __HOST__.core.invoke(p.cmd, p.args).then(
    function (v) { report({id: p.id, ok: true, value: v === undefined ? null : v}); },
    function (err) { report({id: p.id, ok: false, value: String(err)}); });
});
__HOST__.event.listen('menu-event', function (e) { report({id: 'menu-event', ok: true, value: e.payload}); });
report({id: 'loaded', ok: true, value: location.pathname});
</script></body></html>)HTML";

// Serves the remote-control page at every path.
class PageServer {
 public:
  // The pattern matches every path, so "/main", "/bar" and "/child" all get the same page, and
  // each "loaded" report carries its own path.
  PageServer() {
    http_.page(R"(/.*)", kRemotePage);
    http_.start();
  }
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  testing_support::HttpFixture http_;
};

// What the pages reported. Main thread only.
struct Reports {
  struct Report {
    std::string webview;
    json args;
  };
  std::vector<Report> items;
  // Returns a copy of the first report from that web view with that id. The copy stays valid when
  // later reports grow the vector; a report without an id matches only "".
  std::optional<Report> find(const std::string& webview, const std::string& id) const {
    for (const auto& r : items) {
      if (r.webview == webview && r.args.value("id", "") == id) return r;
    }
    return std::nullopt;
  }
};

class ProbePlugin final : public Plugin {
 public:
  explicit ProbePlugin(std::shared_ptr<Reports> reports) : reports_(std::move(reports)) {}
  std::string name() const override { return "probe"; }
  // Only "report" is handled here; other commands return false and are not claimed.
  bool invoke(Invoke call) override {
    if (call.command() != "report") return false;
    // Stores the label of the reporting web view with the raw arguments, then resolves with null
    // so the page's promise settles.
    reports_->items.push_back({call.webview_label(), call.args()});
    call.resolver().resolve(nullptr);
    return true;
  }

 private:
  std::shared_ptr<Reports> reports_;
};

using test::wait_until;

// A window manager on the virtual display for as long as the object lives: maximise and full
// screen are requests that only a window manager carries out.
class WindowManagerProcess {
 public:
  // If openbox is not found or cannot be spawned, pid_ stays 0 and started() reports false.
  WindowManagerProcess() {
    auto openbox = find_program("openbox");
    if (!openbox) return;
    const char* argv[] = {openbox->c_str(), "--sm-disable", nullptr};
    if (posix_spawn(&pid_, openbox->c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                    environ) != 0)
      pid_ = 0;
  }
  ~WindowManagerProcess() {
    if (pid_ <= 0) return;
    // Stops and reaps the window manager, so no zombie is left and the next test starts without
    // one.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Returns the last application window with this exact title; other toplevels, popups among them,
// are skipped.
GtkWidget* toplevel_titled(const std::string& title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    // Untitled windows give a null title, which is checked before comparing.
    const gchar* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (GTK_IS_APPLICATION_WINDOW(l->data) && t && title == t) found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// The window's content area (below its menu bar) in physical pixels, as GTK allocated it.
json native_inner_size(GtkWidget* window) {
  // GTK allocates in logical pixels; multiplying by the scale factor gives the physical size the
  // page commands report.
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  const int scale = gtk_widget_get_scale_factor(window);
  return {{"width", gtk_widget_get_allocated_width(content) * scale},
          {"height", gtk_widget_get_allocated_height(content) * scale}};
}

// Counts only direct children of the content area that are WebKit web views.
int web_views_in(GtkWidget* window) {
  GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
  GList* children = gtk_container_get_children(GTK_CONTAINER(content));
  int n = 0;
  for (GList* l = children; l; l = l->next) n += WEBKIT_IS_WEB_VIEW(l->data) ? 1 : 0;
  g_list_free(children);
  return n;
}

// The context menu on screen, if one is open.
GtkMenu* open_context_menu() {
  // A shown context menu is a mapped popup toplevel whose child is a GtkMenu; the last one found
  // wins.
  GtkMenu* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_POPUP && child &&
        GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) {
      found = GTK_MENU(child);
    }
  }
  g_list_free(all);
  return found;
}

// Compares item labels exactly; entries that are not menu items, or have no label, never match.
GtkWidget* item_labelled(GtkMenu* menu, const std::string& label) {
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    const gchar* text =
        GTK_IS_MENU_ITEM(l->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)) : nullptr;
    if (text && label == text) found = GTK_WIDGET(l->data);
  }
  g_list_free(items);
  return found;
}

class PageCommandsTest : public ::testing::Test {
 protected:
  // Runs once per suite. The directory is static, so it outlives every test, and data and cache
  // written during the tests go there.
  static void SetUpTestSuite() {
    static const testing_support::TempDir data("vz-page-commands");
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    setenv("XDG_CACHE_HOME", data.path().c_str(), 1);
  }

  void SetUp() override {
    // Every test here needs the virtual display, so each one is skipped when it is not ready.
    if (!VirtualDisplay::get().ready()) GTEST_SKIP() << VirtualDisplay::get().problem();
  }

  // Runs the application on the GTK backend with a window "main" (400x300, titled "main
  // title") showing the remote-control page; `scene` runs inside the loop once it loaded.
  void run_app(const std::function<void(const AppHandle&)>& scene) {
    // The process id plus a run counter give each run its own application identifier, within one
    // process and across parallel processes.
    static int runs = 0;
    Context context;
    context.identifier =
        "dev.vz.PageCommandsTest.p" + std::to_string(getpid()) + "r" + std::to_string(++runs);
    context.product_name = "Page Commands";
    context.package_info = {"page-commands", "0.1.0"};
    context.access = std::make_shared<AllowAll>();
    context.global_scripts = {std::string(minimal_page_api_script())};
    Builder builder;
    builder.plugin(std::make_unique<ProbePlugin>(reports_));
    // Creates "main", waits for its page to load, runs the scene, then exits.
    builder.setup([&](const AppHandle& app) -> support::Result<void, std::string> {
      WindowOptions options;
      options.label = "main";
      options.title = "main title";
      options.inner_size = LogicalSize{400, 300};
      auto window = app.create_webview_window(options, server_.url("/main"));
      EXPECT_TRUE(window.has_value());
      if (window) {
        EXPECT_TRUE(wait_until([&] { return reports_->find("main", "loaded").has_value(); }));
        scene(app);
      }
      // Exits even when the window failed, so run returns and the test can finish.
      app.exit();
      return {};
    });
    // Blocks until the setup's exit; a failed run reports the builder's error message.
    auto result = builder.run(std::move(context), std::make_shared<GtkBackend>());
    ASSERT_TRUE(result.has_value()) << result.error().message;
  }

  // Has the page in `webview` run `command` and returns its report: {ok, value}.
  json page_call(const AppHandle& app, const std::string& webview, const std::string& command,
                 json args = json::object()) {
    // A fresh id per call. find returns the first match, so an id must never repeat or an older
    // answer would be taken.
    const std::string id = "call-" + std::to_string(++calls_);
    // The event goes only to that web view, whose page runs the command and reports back under the
    // same id.
    EXPECT_TRUE(
        app.emit_to(webview, "do", {{"id", id}, {"cmd", command}, {"args", args}}).has_value());
    std::optional<Reports::Report> got;
    EXPECT_TRUE(wait_until([&] { return (got = reports_->find(webview, id)).has_value(); }))
        << command;
    // Gives an empty json when no answer arrived, so the caller's checks fail instead of
    // dereferencing nothing.
    return got ? got->args : json();
  }
  // Runs on "main", expects success and returns only the value (null if the report has none).
  json page_ok(const AppHandle& app, const std::string& command, json args = json::object()) {
    json r = page_call(app, "main", command, std::move(args));
    EXPECT_EQ(r.value("ok", false), true) << command << ": " << r.dump();
    return r.value("value", json());
  }

  // Shared with the probe plugin, which the builder owns, so both can reach the same reports.
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
  PageServer server_;
  int calls_ = 0;
};

TEST_F(PageCommandsTest, PageReadsItsWindowAsTheNativeWindowIs) {
  run_app([&](const AppHandle& app) {
    GtkWidget* native = toplevel_titled("main title");
    ASSERT_NE(native, nullptr);
    // Each getter is compared with what GTK itself says about the native window.
    EXPECT_EQ(page_ok(app, "plugin:window|scale_factor"),
              static_cast<double>(gtk_widget_get_scale_factor(native)));
    EXPECT_EQ(page_ok(app, "plugin:window|inner_size"), native_inner_size(native));
    EXPECT_EQ(page_ok(app, "plugin:window|title"), "main title");
    EXPECT_EQ(page_ok(app, "plugin:window|is_visible"), true);
    const json monitors = page_ok(app, "plugin:window|available_monitors");
    ASSERT_EQ(monitors.size(), 1u);
    // The virtual display has a single monitor of 1280 by 1024, as expected here.
    EXPECT_EQ(monitors[0]["size"], (json{{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(page_ok(app, "plugin:window|primary_monitor"), monitors[0]);
    EXPECT_EQ(page_ok(app, "plugin:window|current_monitor"), monitors[0]);
    // No button is held: there is nothing to drag with.
    json drag = page_call(app, "main", "plugin:window|start_dragging");
    // The whole report is compared; its id is copied from the reply, since it is generated.
    EXPECT_EQ(drag,
              (json{{"id", drag["id"]}, {"ok", false}, {"value", "no pointer button is held"}}));
  });
}

TEST_F(PageCommandsTest, MaximizeAndFullScreenChangeTheGettersAndResizeTheWindow) {
  WindowManagerProcess wm;
  // Maximise and full screen need a window manager, so the test is skipped without one.
  if (!wm.started()) GTEST_SKIP() << "openbox is not installed";
  run_app([&](const AppHandle& app) {
    GtkWidget* native = toplevel_titled("main title");
    ASSERT_NE(native, nullptr);
    // The window manager advertising full-screen support shows it has taken over the screen.
    ASSERT_TRUE(wait_until([] {
      return gdk_x11_screen_supports_net_wm_hint(
          gdk_screen_get_default(), gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN"));
    })) << "the window manager did not start";
    auto resized = std::make_shared<std::vector<PhysicalSize>>();
    // Records the size from every Resized event, for settled to compare with the native size.
    app.get_window("main")->on_window_event([resized](const WindowEvent& e) {
      if (auto* r = std::get_if<Resized>(&e)) resized->push_back(r->size);
    });
    const json before = page_ok(app, "plugin:window|inner_size");
    EXPECT_EQ(page_ok(app, "plugin:window|is_maximized"), false);

    // The last Resized event reports the size the native window has now.
    auto settled = [&] {
      return !resized->empty() &&
             json{{"width", resized->back().width}, {"height", resized->back().height}} ==
                 native_inner_size(native);
    };
    // Waits for the getter, a changed native size and a settled event stream all at once.
    page_ok(app, "plugin:window|maximize");
    ASSERT_TRUE(wait_until([&] {
      return page_ok(app, "plugin:window|is_maximized") == true &&
             native_inner_size(native) != before && settled();
    }));
    json maximized = page_ok(app, "plugin:window|inner_size");
    EXPECT_EQ(maximized, native_inner_size(native));
    // Above 1000 shows the window now spans most of the 1280-pixel-wide screen.
    EXPECT_GT(maximized["width"].get<int>(), 1000);

    page_ok(app, "plugin:window|set_fullscreen", {{"value", true}});
    ASSERT_TRUE(wait_until([&] { return page_ok(app, "plugin:window|is_fullscreen") == true; }));
    // A separate wait, since the full-screen state can flip before the resize arrives.
    ASSERT_TRUE(wait_until([&] { return native_inner_size(native) != maximized && settled(); }));
    // In full screen the window covers the whole screen, so width and outer size match the
    // monitor.
    EXPECT_EQ(resized->back().width, 1280u);
    EXPECT_EQ(page_ok(app, "plugin:window|outer_size"), (json{{"width", 1280}, {"height", 1024}}));
    EXPECT_EQ(page_ok(app, "plugin:window|inner_size"), native_inner_size(native));

    // Leaving full screen goes back to the maximised size; the toggle then reads that state.
    page_ok(app, "plugin:window|set_fullscreen", {{"value", false}});
    // Leaving full screen should restore the maximised size, not the original one.
    ASSERT_TRUE(wait_until([&] {
      return page_ok(app, "plugin:window|is_fullscreen") == false &&
             native_inner_size(native) == maximized;
    })) << native_inner_size(native).dump();
    EXPECT_EQ(page_ok(app, "plugin:window|is_maximized"), true);
    // The toggle reads the maximised state and unmaximises back to the starting size.
    page_ok(app, "plugin:window|toggle_maximize");
    ASSERT_TRUE(wait_until([&] {
      return page_ok(app, "plugin:window|is_maximized") == false &&
             native_inner_size(native) == before;
    })) << native_inner_size(native).dump();
    EXPECT_EQ(page_ok(app, "plugin:window|inner_size"), before);
  });
}

TEST_F(PageCommandsTest, PageOpensAChildWebviewAndClosesItButNotTheTabBar) {
  run_app([&](const AppHandle& app) {
    GtkWidget* native = toplevel_titled("main title");
    ASSERT_NE(native, nullptr);
    // The application's own bar over the page, as the window manager puts its tab bar.
    WebviewOptions bar;
    bar.label = "bar";
    bar.url = server_.url("/bar");
    // A 40-pixel strip across the top of the 400-pixel-wide window.
    bar.rect = {{0, 0}, {400, 40}};
    // Added by the application, not by a page, so pages may not close or replace it.
    ASSERT_TRUE(app.get_window("main")->add_child(bar).has_value());
    ASSERT_TRUE(wait_until([&] { return reports_->find("bar", "loaded").has_value(); }));

    // The page creates a child at 20,50 sized 200 by 100, which pages are allowed to do.
    page_ok(app, "plugin:webview|create_webview",
            {{"label", "child"},
             {"url", server_.url("/child")},
             {"x", 20},
             {"y", 50},
             {"width", 200},
             {"height", 100}});
    ASSERT_TRUE(wait_until([&] { return reports_->find("child", "loaded").has_value(); }));
    EXPECT_EQ(reports_->find("child", "loaded")->args["value"], "/child");
    // Three web views now: main, bar and child.
    EXPECT_EQ(web_views_in(native), 3);
    const int scale = gtk_widget_get_scale_factor(native);
    // The size comes back in physical pixels, so it is scaled like the native allocation.
    EXPECT_EQ(page_ok(app, "plugin:webview|webview_size", {{"label", "child"}}),
              (json{{"width", 200 * scale}, {"height", 100 * scale}}));

    // Closing "bar" and closing with no label both fail; without a label the caller's own "main"
    // is meant, which the message names.
    for (const json& args : {json{{"label", "bar"}}, json::object()}) {
      json refused = page_call(app, "main", "plugin:webview|webview_close", args);
      EXPECT_EQ(refused["ok"], false);
      EXPECT_EQ(refused["value"], "webview `" + args.value("label", std::string("main")) +
                                      "` belongs to the application; a page cannot change it");
    }
    // Creating a web view with a label already in use is refused, even one that belongs to the
    // application.
    json replaced = page_call(app, "main", "plugin:webview|create_webview",
                              {{"label", "bar"},
                               {"url", server_.url("/x")},
                               {"x", 0},
                               {"y", 0},
                               {"width", 9},
                               {"height", 9}});
    EXPECT_EQ(replaced["value"], "label `bar` is already in use");

    // The page's own child may be closed; the window goes back to two web views.
    page_ok(app, "plugin:webview|webview_close", {{"label", "child"}});
    ASSERT_TRUE(wait_until([&] { return web_views_in(native) == 2; }));
    EXPECT_EQ(page_ok(app, "plugin:webview|get_all_webviews"),
              (json{{{"label", "bar"}, {"window_label", "main"}},
                    {{"label", "main"}, {"window_label", "main"}}}));
    // The bar answers as before.
    EXPECT_EQ(page_call(app, "bar", "plugin:window|title")["value"], "main title");
  });
}

TEST_F(PageCommandsTest, PageBuildsAMenuPopsItUpAndReceivesTheChosenItem) {
  run_app([&](const AppHandle& app) {
    auto item = [&](const std::string& kind, json options) {
      // menu|new answers with a list whose first element is the new item's resource id.
      return page_ok(app, "plugin:menu|new", {{"kind", kind}, {"options", options}})[0];
    };
    json items = {
        item("MenuItem", {{"id", "first"}, {"text", "First"}}),
        item("Predefined", {{"item", "Separator"}}),
        item("MenuItem", {{"id", "second"}, {"text", "Second"}, {"accelerator", "CmdOrCtrl+S"}}),
        item("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}})};
    const json menu =
        page_ok(app, "plugin:menu|new", {{"kind", "Menu"}, {"options", {{"items", items}}}})[0];
    // Pops the menu up at 40,60 in the window.
    page_ok(app, "plugin:menu|popup", {{"rid", menu}, {"x", 40}, {"y", 60}});

    GtkMenu* shown = nullptr;
    // Waits until the popup is mapped, then keeps it for the checks.
    ASSERT_TRUE(wait_until([&] { return (shown = open_context_menu()) != nullptr; }));
    GtkWidget* wrap = item_labelled(shown, "Wrap");
    ASSERT_NE(wrap, nullptr);
    ASSERT_TRUE(GTK_IS_CHECK_MENU_ITEM(wrap));
    // The check item starts active, as "checked" asked.
    EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(wrap)));
    GtkWidget* second = item_labelled(shown, "Second");
    ASSERT_NE(second, nullptr);
    // Activated as a click would: the menu closes and the item reaches the page.
    gtk_menu_shell_activate_item(GTK_MENU_SHELL(shown), second, TRUE);
    ASSERT_TRUE(wait_until([&] { return reports_->find("main", "menu-event").has_value(); }));
    // The menu event's payload is the chosen item's id.
    EXPECT_EQ(reports_->find("main", "menu-event")->args["value"], "second");
    // After activation the popup is no longer mapped.
    EXPECT_TRUE(wait_until([&] { return open_context_menu() == nullptr; }));
  });
}

}  // namespace
}  // namespace host::gtk
