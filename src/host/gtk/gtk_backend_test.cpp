// GtkBackend against real windows and web views: a virtual X server started by the test
// process, pages from a loopback HTTP server, calls through the page bridge.
#include "host/gtk/gtk_backend.h"
#include "host/gtk/test_wait.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "host/gtk/page_api.h"
#include "support/log.h"
#include "testing/http_fixture.h"
#include "testing/processes.h"
#include "testing/x11_desktop.h"
#include "testing/xvfb.h"

// posix_spawn is handed this environment, so the session bus daemon and the second launch inherit
// what the tests set with setenv, such as DISPLAY and DBUS_SESSION_BUS_ADDRESS.
extern char** environ;

namespace host::gtk {
namespace {

using nlohmann::json;
using testing_support::find_program;
using testing_support::near;
using testing_support::Rgb;
using testing_support::Screenshot;
using testing_support::VirtualDisplay;

// Serves fixed pages on 127.0.0.1 at a port of its own; a held server answers only once it
// is destroyed, so a load stays pending for as long as a test needs.
class PageServer {
 public:
  // AtOnce serves each page as soon as it is asked for. Held makes every request wait, so a
  // navigation to such a page never completes while the server lives.
  enum class Answer { AtOnce, Held };
  // Every path in `pages` gets a route, all in the same answer mode. The server starts before the
  // constructor returns.
  explicit PageServer(const std::map<std::string, std::string>& pages,
                      Answer answer = Answer::AtOnce) {
    for (const auto& [path, html] : pages) {
      if (answer == Answer::AtOnce) {
        http_.page(path, html);
        continue;
      }
      // The handler captures `html` by value because `pages` is only a reference that is gone once
      // the constructor returns, while requests arrive later on the server's own threads.
      http_.server().Get(path, [this, html](const httplib::Request&, httplib::Response& res) {
        http_.hold("never released");
        res.set_content(html, "text/html");
      });
    }
    // The server starts only after every route is registered, so no request can arrive before its
    // page exists.
    http_.start();
  }
  // The URL carries the server's own port. Two PageServers therefore give two origins, which the
  // cross-origin iframe test relies on.
  std::string url(const std::string& path) const { return http_.url(path); }

 private:
  testing_support::HttpFixture http_;
};

// Margins are zeroed and html and body fill the viewport, so every pixel of a view shows `colour`.
// That lets screenshots locate each view by colour. The script is inline in body and runs while
// the page is parsed.
std::string page(const std::string& colour, const std::string& script) {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;background:" + colour +
         "}</style></head><body><script>" + script + "</script></body></html>";
}

// Reports the page's viewport over the bridge on load and on every resize.
std::string size_reporter(const std::string& name) {
  // innerWidth and innerHeight are CSS pixels, so reports compare against logical sizes such as
  // 800x40 whatever the scale factor is.
  return "function report(){__HOST__.core.invoke('size',{name:'" + name +
         "',w:innerWidth,h:innerHeight});}addEventListener('load',report);"
         "addEventListener('resize',report);";
}

// A plain copy of what on_page_call received. It is kept for later assertions after the PageCall
// itself has been answered or moved on.
struct Call {
  std::string webview;
  std::string url;
  std::string command;
  json args;
};

// Records every callback the backend makes. All fields are written and read on the loop thread:
// callbacks arrive there, and assertions run inside run_scene's body.
class Delegate : public BackendDelegate {
 public:
  // Called unconditionally from on_ready, so every run of the loop must set it first: run_scene
  // does, and so do the death tests.
  std::function<void()> ready;
  std::function<void(PageCall&)> on_call;  // must answer; calls without a hook get null
  std::function<void(const std::string&, PhysicalSize)> on_resized;
  // Returned as is from on_close_requested. While it is true a close request leaves the window in
  // place.
  bool prevent_close = false;
  int close_requests = 0;
  // In order of arrival, so calls_of("x").at(0) is the first call of that command.
  std::vector<Call> calls;
  std::vector<std::string> destroyed;
  std::vector<std::string> app_paths;
  std::vector<std::string> menu_items;
  // Kept in physical pixels, as the backend reports them.
  std::vector<PhysicalPosition> moves;
  int reopens = 0;
  // When unset, on_app_request still records the path and answers nullopt.
  std::function<std::optional<AppResponse>(const std::string&)> app;
  bool loop_ending = false;

  // Returns copies filtered by command, keeping the order of arrival.
  std::vector<Call> calls_of(const std::string& command) const {
    std::vector<Call> out;
    for (const auto& call : calls) {
      if (call.command == command) out.push_back(call);
    }
    return out;
  }

  void on_ready() override { ready(); }
  bool on_close_requested(const std::string&) override {
    ++close_requests;
    return prevent_close;
  }
  void on_window_moved(const std::string&, PhysicalPosition position) override {
    moves.push_back(position);
  }
  void on_window_resized(const std::string& label, PhysicalSize size) override {
    if (on_resized) on_resized(label, size);
  }
  void on_window_destroyed(const std::string& label) override { destroyed.push_back(label); }
  // Each call is answered exactly once, by the hook or with null, so the page's promise always
  // settles. The hook may keep a copy and answer later.
  void on_page_call(PageCall call) override {
    calls.push_back({call.webview_label, call.page_url, call.command, call.args});
    if (on_call) {
      on_call(call);
    } else {
      call.reply(json(nullptr));
    }
  }
  void on_menu_item(const std::string& id) override { menu_items.push_back(id); }
  void on_reopen() override { ++reopens; }
  void on_loop_ending() override { loop_ending = true; }
  // The path is recorded before the hook runs, whether or not the hook serves it.
  std::optional<AppResponse> on_app_request(const std::string& path) override {
    app_paths.push_back(path);
    return app ? app(path) : std::nullopt;
  }
};

using test::wait_until;

// The condition never holds, so wait_until runs the loop for the whole `seconds` and returns
// false. This lets pending events settle before a check that something did not happen.
void pump_for(double seconds) {
  wait_until([] { return false; }, seconds);
}

// Hands the window a key press as the X server would.
void press_key(GtkWidget* window, guint keyval, GdkModifierType modifiers) {
  // The hardware keycode comes from the first keymap entry for `keyval`. If the keymap has none,
  // it is 0.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval,
                                    &keys, &n);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // The event gets a reference of its own to the GDK window, because gdk_event_free drops the
  // event's window reference.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  // The event is marked as sent by a client rather than typed.
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = keyval;
  event->key.state = modifiers;
  event->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  // Gives the event the default seat's keyboard as its device, as key presses from the X server
  // carry one.
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  // Dispatches the event through GTK's normal handling, which routes it to the widget that owns
  // the GDK window.
  gtk_main_do_event(event);
  gdk_event_free(event);
}

class GtkBackendTest : public ::testing::Test {
 protected:
  // Runs once per suite. The static directory is made once per process, so every suite and test of
  // this binary shares it.
  static void SetUpTestSuite() {
    // mkdtemp rewrites the template in place. Its result is copied into the string before `dir`
    // goes out of scope.
    static const std::string data = [] {
      char dir[] = "/tmp/vz-gtk-test-XXXXXX";
      return std::string(mkdtemp(dir));
    }();
    // Web storage and caches of the test's web views stay out of the user's home.
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Both variables point at the same temporary directory.
    setenv("XDG_CACHE_HOME", data.c_str(), 1);
  }

  // A 300x200 window "w" with one web view `label` filling it, loading `url`.
  void open_page(const std::string& label, const std::string& url,
                 std::vector<std::string> init_scripts = {}) {
    // The window label is always "w", so open_page works only once per scene: a second call would
    // fail as a duplicate window. An ASSERT failure here returns from open_page only, so callers
    // go on.
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{300, 200};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = label;
    view.url = url;
    view.fill_window = true;
    view.init_scripts = std::move(init_scripts);
    ASSERT_TRUE(backend_.add_webview("w", view).has_value());
  }

  void SetUp() override {
    // Without a virtual X server nothing here can open a window, so each fixture test is skipped
    // rather than failed.
    if (!VirtualDisplay::get().ready()) GTEST_SKIP() << VirtualDisplay::get().problem();
    // One identifier per test: an earlier test's instance must not answer for this one.
    static int runs = 0;
    // The process id keeps parallel test processes apart, and the counter keeps tests in one
    // process apart, as in "dev.vz.GtkBackendTest.p4242r3". The result is a valid application id,
    // so registration uses it instead of falling back to none.
    config_.identifier =
        "dev.vz.GtkBackendTest.p" + std::to_string(getpid()) + "r" + std::to_string(++runs);
    // Every web view gets the page API script, and the test pages call the host through __HOST__.
    config_.global_scripts = {std::string(minimal_page_api_script())};
  }

  // Runs `body` inside the loop, then ends the loop.
  void run_scene(const std::function<void()>& body) {
    // `body` is captured by reference and outlives run(). If an ASSERT in body fails, only the
    // body lambda returns, so quit() still ends the loop.
    delegate_.ready = [&] {
      body();
      backend_.quit();
    };
    // Blocks until the loop ends, on this thread, which becomes the main thread.
    auto result = backend_.run(delegate_, config_);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The delegate hears on_loop_ending only when start-up ran, so this also checks that the
    // application really started.
    EXPECT_TRUE(delegate_.loop_ending);
  }

  // Pages report on load and on every resize. The last report for `name` is its current viewport.
  std::optional<json> last_size(const std::string& name) const {
    std::optional<json> found;
    for (const auto& call : delegate_.calls_of("size")) {
      if (call.args.value("name", "") == name) found = call.args;
    }
    return found;
  }

  // A page that has not reported yet counts as a mismatch, so wait_until keeps pumping.
  bool sizes_are(const std::map<std::string, std::pair<int, int>>& expected) const {
    for (const auto& [name, size] : expected) {
      auto got = last_size(name);
      if (!got || (*got)["w"] != size.first || (*got)["h"] != size.second) return false;
    }
    return true;
  }

  // Lists every size report in order, for failure messages.
  std::string describe_sizes() const {
    std::string out;
    for (const auto& call : delegate_.calls_of("size")) out += call.args.dump() + " ";
    return out;
  }

  GtkBackend backend_;
  Delegate delegate_;
  BackendConfig config_;
};

// These match the backgrounds of the /tabbar, /one and /two pages. near() leaves room for small
// differences in the captured pixels.
constexpr Rgb kTabBarColour{0, 192, 0};       // #00c000
constexpr Rgb kFirstTabColour{224, 48, 48};   // #e03030
constexpr Rgb kSecondTabColour{48, 80, 224};  // #3050e0

// One window holds a 40 px tab bar and two tab views on the same rectangle below it. The test
// checks the layout, screen pixels, a menu shortcut, moves and resizes.
TEST_F(GtkBackendTest, TabWindowLaysOutFollowsResizesAndShowsOnScreen) {
  PageServer server({
      {"/tabbar", page("#00c000", size_reporter("tabbar"))},
      {"/one", page("#e03030", size_reporter("one"))},
      {"/two", page("#3050e0", size_reporter("two"))},
  });
  // The window manager's layout: the tab bar on top, the tabs below it.
  delegate_.on_resized = [&](const std::string& label, PhysicalSize size) {
    // Sizes arrive in physical pixels and rects are logical, so each side is divided by the
    // window's scale. At scale 1, a 1000x675 content area gives the bar 1000x40 and each tab
    // 1000x635 at y 40.
    const double scale = backend_.scale_factor(label).value();
    const double w = size.width / scale;
    const double h = size.height / scale;
    // An ASSERT failure here returns only from this lambda. The next resize lays out again.
    ASSERT_TRUE(backend_.set_webview_rect("tabbar", {{0, 0}, {w, 40}}).has_value());
    ASSERT_TRUE(backend_.set_webview_rect("one", {{0, 40}, {w, h - 40}}).has_value());
    ASSERT_TRUE(backend_.set_webview_rect("two", {{0, 40}, {w, h - 40}}).has_value());
  };
  run_scene([&] {
    // The menu is set inside the loop, after start-up, so set_menu applies it at once.
    backend_.set_menu(Menu{{MenuItem::submenu(
        "File", {MenuItem::custom("hello", "Hello", "CmdOrCtrl+H"), MenuItem::separator(),
                 MenuItem::predefined(StandardItem::Quit)})}});
    WindowOptions window;
    window.label = "main";
    window.inner_size = LogicalSize{800, 600};
    window.position = LogicalPosition{0, 0};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    // A second window with the same label is refused with exactly this text, and the first window
    // stays.
    EXPECT_EQ(backend_.create_window(window).error(), "a window labelled main exists");
    // Both tabs get the same rectangle. Web views stack in the order they are added, so "two" ends
    // up on top.
    for (auto [label, path, rect] : {
             std::tuple{"tabbar", "/tabbar", LogicalRect{{0, 0}, {800, 40}}},
             std::tuple{"one", "/one", LogicalRect{{0, 40}, {800, 560}}},
             std::tuple{"two", "/two", LogicalRect{{0, 40}, {800, 560}}},
         }) {
      WebviewOptions view;
      view.label = label;
      view.url = server.url(path);
      view.rect = rect;
      ASSERT_TRUE(backend_.add_webview("main", view).has_value());
    }
    WebviewOptions duplicate;
    duplicate.label = "one";
    EXPECT_EQ(backend_.add_webview("main", duplicate).error(), "a webview labelled one exists");
    // The window lookup's error comes back even though the label "one" is also taken.
    EXPECT_EQ(backend_.add_webview("nowhere", duplicate).error(), "window not found: nowhere");

    // The content area below the menu bar has the size asked for.
    ASSERT_TRUE(wait_until([&] {
      // Each page's own viewport report must match its rectangle in CSS pixels.
      return sizes_are({{"tabbar", {800, 40}}, {"one", {800, 560}}, {"two", {800, 560}}});
    })) << describe_sizes();
    const double scale = backend_.scale_factor("main").value();
    // inner_size is physical: 800x600 logical times the scale, for example 1600x1200 at scale 2.
    EXPECT_EQ(backend_.inner_size("main").value(),
              (PhysicalSize{static_cast<std::uint32_t>(800 * scale),
                            static_cast<std::uint32_t>(600 * scale)}));
    // webview_url returns the URI of the loaded page, which is the server URL as given.
    EXPECT_EQ(backend_.webview_url("two").value(), server.url("/two"));

    // On screen (no window manager: the window's content starts at the screen's origin,
    // below the menu bar): a 40 px tab bar, then the tab created last, on top.
    // Pages paint a while after they load: look again until both colours are up.
    const std::string shot_path = ::testing::TempDir() + "vz-gtk-backend-screenshot.ppm";
    int top = -1;
    // The predicate scans column 400 in the first 100 rows for the bar's colour, taking the first
    // hit as `top`. It then waits for the top tab's colour 300 rows lower. Between attempts the
    // loop runs for 0.25 s so pages can paint.
    auto shot = Screenshot::wait_for(
        VirtualDisplay::get().name(), shot_path,
        [&](const Screenshot& s) {
          top = -1;
          for (int y = 0; y < 100 && top < 0; ++y) {
            if (near(s.at(400, y), kTabBarColour)) top = y;
          }
          return top >= 0 && near(s.at(400, top + 300), kSecondTabColour);
        },
        [] { pump_for(0.25); });
    ASSERT_TRUE(shot.has_value()) << "import failed";
    // Rows above the bar must be filled by something that is not the bar. At least 10 of them is
    // taken as room for the menu bar.
    ASSERT_GE(top, 10) << "no menu bar above the tab bar";
    EXPECT_LE(top, 45);
    // The bar is 40 rows tall: rows top to top+39 have its colour, and row top+40 is already the
    // tab's.
    EXPECT_TRUE(near(shot->at(400, top + 39), kTabBarColour));
    EXPECT_FALSE(near(shot->at(400, top + 40), kTabBarColour));
    EXPECT_TRUE(near(shot->at(400, top + 300), kSecondTabColour));
    // The tab area's last pixel: x 799 of an 800 px row, row top+559 of 560 rows below the bar.
    EXPECT_TRUE(near(shot->at(799, top + 559), kSecondTabColour));
    EXPECT_FALSE(near(shot->at(400, top + 300), kFirstTabColour));
    // Column 805 lies beyond the 800 px window, so the tab's colour must not be there.
    EXPECT_FALSE(near(shot->at(805, top + 300), kSecondTabColour));

    // The GtkApplicationWindow among the toplevels is the backend's window. This scene makes only
    // one, so the last match is it.
    GtkWidget* toplevel = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_APPLICATION_WINDOW(item->data)) toplevel = GTK_WIDGET(item->data);
    }
    g_list_free(toplevels);
    ASSERT_NE(toplevel, nullptr);

    // A custom item's shortcut reports the item.
    press_key(toplevel, GDK_KEY_h, GDK_CONTROL_MASK);
    ASSERT_TRUE(wait_until([&] { return !delegate_.menu_items.empty(); }));
    EXPECT_EQ(delegate_.menu_items, std::vector<std::string>{"hello"});

    // Moves are reported in physical pixels.
    gtk_window_move(GTK_WINDOW(toplevel), 30, 20);
    // The move is given in logical units and expected back scaled: (30, 20) at scale 1, (60, 40)
    // at scale 2.
    const PhysicalPosition moved{static_cast<int>(30 * scale), static_cast<int>(20 * scale)};
    ASSERT_TRUE(
        wait_until([&] { return !delegate_.moves.empty() && delegate_.moves.back() == moved; }));

    // A resize reaches the delegate in physical pixels; the new layout reaches the pages.
    gtk_window_resize(GTK_WINDOW(toplevel), 1000, 700);
    ASSERT_TRUE(
        wait_until([&] { return backend_.inner_size("main").value().width == 1000 * scale; }));
    const auto inner = backend_.inner_size("main").value();
    // Back to logical units, to compare with the pages' CSS pixel reports.
    const int h = static_cast<int>(inner.height / scale);
    EXPECT_EQ(h, 700 - top);
    ASSERT_TRUE(wait_until([&] {
      // With top at 25, for example, h is 675 and each tab should report 1000x635.
      return sizes_are({{"tabbar", {1000, 40}}, {"one", {1000, h - 40}}, {"two", {1000, h - 40}}});
    })) << describe_sizes();
  });
}

TEST_F(GtkBackendTest, AMenuSetAfterTheWindowWasBuiltAppearsInIt) {
  run_scene([&] {
    WindowOptions window;
    window.label = "late";
    window.inner_size = LogicalSize{800, 600};
    window.position = LogicalPosition{0, 0};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    // The window reports a zero height until it has been laid out, so the test waits for a real
    // height as the baseline.
    ASSERT_TRUE(wait_until([&] { return backend_.inner_size("late").value().height > 0; }));
    const std::uint32_t before = backend_.inner_size("late").value().height;
    // The application installs its menu when the loop starts, while start-up may already
    // have built windows: the bar takes its room from the content area of those too.
    backend_.set_menu(
        Menu{{MenuItem::submenu("File", {MenuItem::predefined(StandardItem::Quit)})}});
    // Adding the bar must take its height out of the content area of a window that already exists.
    EXPECT_TRUE(wait_until([&] { return backend_.inner_size("late").value().height < before; }))
        << "content height stayed " << before;
  });
}

TEST_F(GtkBackendTest, AFixedSizeWindowIsCentredWithItsBackground) {
  const std::string html = "<!doctype html><html><body></body></html>";
  delegate_.app = [&](const std::string&) -> std::optional<AppResponse> {
    AppResponse response;
    response.mime_type = "text/html";
    response.body.assign(html.begin(), html.end());
    return response;
  };
  run_scene([&] {
    WindowOptions window;
    window.label = "splash";
    window.title = "Splash";
    window.inner_size = LogicalSize{400, 400};
    // The window starts hidden and appears only with show_window below.
    window.visible = false;
    window.resizable = false;
    window.minimizable = false;
    window.always_on_top = true;
    window.centered = true;
    window.title_hidden = true;
    window.overlay_title_bar = true;
    window.background_color = "not a colour";
    // The colour string is parsed before any window is built, so a failed create leaves no
    // "splash" behind and the next create with the same label succeeds.
    EXPECT_EQ(backend_.create_window(window).error(), "invalid background colour \"not a colour\"");
    window.background_color = "#1A1A1A";
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = "splash-page";
    // Served through the app scheme registered at start-up, which asks the delegate's
    // on_app_request.
    view.url = "app://localhost/";
    view.fill_window = true;
    view.background_color = "#1A1A1A";
    ASSERT_TRUE(backend_.add_webview("splash", view).has_value());
    ASSERT_TRUE(wait_until([&] { return !delegate_.app_paths.empty(); }));
    EXPECT_EQ(delegate_.app_paths.at(0), "/");
    backend_.show_window("splash");
    // inner_size must equal the requested 400x400 times the scale, so the fixed-size window was
    // not enlarged.
    const double scale = backend_.scale_factor("splash").value();
    EXPECT_EQ(backend_.inner_size("splash").value(),
              (PhysicalSize{static_cast<std::uint32_t>(400 * scale),
                            static_cast<std::uint32_t>(400 * scale)}));
    // Centred on the 1280x1024 screen: 400 px wide and high around its middle.
    const Rgb dark{26, 26, 26};
    auto shot = Screenshot::wait_for(
        VirtualDisplay::get().name(), ::testing::TempDir() + "vz-gtk-splash-screenshot.ppm",
        [&](const Screenshot& s) { return near(s.at(640, 512), dark); }, [] { pump_for(0.25); });
    ASSERT_TRUE(shot.has_value()) << "import failed";
    int left = -1, right = -1, top = -1, bottom = -1;
    // The dark run along the screen's middle row, then along its middle column, gives the window's
    // extent on screen.
    for (int x = 0; x < shot->width; ++x) {
      if (!near(shot->at(x, 512), dark)) continue;
      if (left < 0) left = x;
      right = x;
    }
    for (int y = 0; y < shot->height; ++y) {
      if (!near(shot->at(640, y), dark)) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    // Centred on a 1280 px width: (1280 - 400) / 2 = 440, so the columns run 440 to 839.
    EXPECT_EQ(left, 440);
    EXPECT_EQ(right, 839);
    // Centred on a 1024 px height: (1024 - 400) / 2 = 312, so the rows run 312 to 711. No title
    // bar shows above them.
    EXPECT_EQ(top, 312);
    EXPECT_EQ(bottom, 711);
  });
}

// Covers a call answered later from a posted task, a call answered with an error, and posts made
// before and after the loop.
TEST_F(GtkBackendTest, InvokeResolvesAndRejectsAndPostsRunOnTheLoop) {
  PageServer server({{"/", page("#fff", R"JS(
    addEventListener('load', () => {
      Promise.allSettled([
        __HOST__.core.invoke('ok', {x: 1}),
        __HOST__.core.invoke('fail'),
      ]).then(settled => __HOST__.core.invoke('result', {settled}));
    });)JS")}});
  bool early_task_ran = false;
  // Posting works before run(). The queue holds the task until the loop is ready and then runs it.
  ASSERT_TRUE(backend_.post([&] { early_task_ran = true; }));
  std::thread::id reply_thread;
  delegate_.on_call = [&](PageCall& call) {
    if (call.command == "ok") {
      // Answered later, from a task another thread posted to the loop.
      std::thread poster([&, call] {
        EXPECT_FALSE(backend_.is_main_thread());
        EXPECT_TRUE(backend_.post([&, call] {
          reply_thread = std::this_thread::get_id();
          call.reply(json{{"echo", call.args}});
        }));
      });
      // The other thread only posts. Joining it here does not block the reply, which runs later on
      // the loop.
      poster.join();
      return;
    }
    if (call.command == "fail") {
      // An error answer rejects the page's promise with this message as its reason, as the
      // expected settled result shows.
      call.reply(support::err(std::string("Command fail not allowed by ACL")));
      return;
    }
    call.reply(json(nullptr));
  };
  run_scene([&] {
    EXPECT_TRUE(backend_.is_main_thread());
    open_page("page", server.url("/"));
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("result").empty(); }));
    EXPECT_TRUE(early_task_ran);
    // The task ran on the thread that runs the loop, not on the thread that posted it.
    EXPECT_EQ(reply_thread, std::this_thread::get_id());

    const auto ok = delegate_.calls_of("ok").at(0);
    EXPECT_EQ(ok.webview, "page");
    EXPECT_EQ(ok.url, server.url("/"));
    EXPECT_EQ(ok.args, (json{{"x", 1}}));
    // An invoke without arguments reaches the host as an empty object, not null.
    EXPECT_EQ(delegate_.calls_of("fail").at(0).args, json::object());
    const json settled = delegate_.calls_of("result").at(0).args["settled"];
    EXPECT_EQ(settled, json::parse(R"([
      {"status": "fulfilled", "value": {"echo": {"x": 1}}},
      {"status": "rejected", "reason": "Command fail not allowed by ACL"}])"));
  });
  bool late_task_ran = false;
  // Once run() has returned, the post queue has ended: posts are refused and their tasks never
  // run.
  EXPECT_FALSE(backend_.post([&] { late_task_ran = true; }));
  EXPECT_FALSE(late_task_ran);
}

// A web view that is hidden still runs its page, and channel messages reach it in the order
// delivered.
TEST_F(GtkBackendTest, ChannelMessagesReachAHiddenWebViewInOrder) {
  PageServer server({{"/", page("#fff", R"JS(
    const channel = new __HOST__.core.Channel();
    const got = [];
    channel.onmessage = m => {
      got.push(m);
      if (got.length === 5) __HOST__.core.invoke('got', {got, hidden: document.hidden});
    };
    __HOST__.event.listen('ping', e => __HOST__.core.invoke('event', e));
    __HOST__.core.invoke('subscribe', {channel});)JS")}});
  run_scene([&] {
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{300, 200};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = "background";
    view.url = server.url("/");
    view.rect = {{0, 0}, {300, 200}};
    ASSERT_TRUE(backend_.add_webview("w", view).has_value());
    // Hidden right after being added. The page loads and subscribes anyway.
    ASSERT_TRUE(backend_.hide_webview("background").has_value());
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("subscribe").empty(); }));
    // The page's Channel object reaches the host as a marker string ending in its id, 1, which the
    // channel deliveries below target.
    EXPECT_EQ(delegate_.calls_of("subscribe").at(0).args, (json{{"channel", "__CHANNEL__:1"}}));

    // Five channel messages for channel 1, carrying n = 0 to 4. The page reports once it has all
    // five.
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          backend_
              .deliver("background", "", {{"kind", "channel"}, {"id", 1}, {"message", {{"n", i}}}})
              .has_value());
    }
    ASSERT_TRUE(
        backend_
            .deliver("background", "", {{"kind", "event"}, {"event", "ping"}, {"payload", "pong"}})
            .has_value());
    // An unknown label and an unknown message kind are each refused with exactly these texts.
    EXPECT_EQ(backend_.deliver("missing", "", {{"kind", "event"}}).error(),
              "webview not found: missing");
    EXPECT_EQ(backend_.deliver("background", "", {{"kind", "other"}}).error(),
              "unknown bridge message kind: other");
    ASSERT_TRUE(wait_until([&] {
      return !delegate_.calls_of("got").empty() && !delegate_.calls_of("event").empty();
    }));
    EXPECT_EQ(delegate_.calls_of("got").at(0).args,
              json::parse(R"({"got": [{"n":0},{"n":1},{"n":2},{"n":3},{"n":4}], "hidden": true})"));
    EXPECT_EQ(delegate_.calls_of("event").at(0).args,
              json::parse(R"({"event": "ping", "payload": "pong"})"));
  });
}

TEST_F(GtkBackendTest, MessagesWaitingForABusyPageAreBoundedAndItCatchesUp) {
  // The page stops taking messages while its synchronous request is held.
  testing_support::HttpFixture http;
  // After its 'ready' call is answered, the page makes a synchronous request to /held. Its script
  // thread is blocked until the server answers.
  http.page("/", page("#fff", R"JS(
    const channel = new __HOST__.core.Channel();
    let got = 0;
    channel.onmessage = m => {
      got++;
      if (m.last) __HOST__.core.invoke('got', {got});
    };
    __HOST__.core.invoke('ready', {}).then(() => {
      const request = new XMLHttpRequest();
      request.open('GET', '/held', false);
      request.send();
    });)JS"));
  // The handler waits on "held" until the test releases it, so the page's synchronous request
  // stays pending.
  http.server().Get("/held", [&](const httplib::Request&, httplib::Response& res) {
    http.hold("held");
    res.set_content("ok", "text/plain");
  });
  http.start();
  run_scene([&] {
    open_page("busy", http.url("/"));
    // Once /held has been asked for, the page is blocked and cannot take any message.
    ASSERT_TRUE(wait_until([&] { return http.asked("held"); }));
    const json message = {{"kind", "channel"}, {"id", 1}, {"message", {{"last", false}}}};
    // Exactly kMaxMessagesWaiting (4096) deliveries are accepted while the page is blocked, and
    // the next one is refused.
    for (std::size_t i = 0; i < GtkBackend::kMaxMessagesWaiting; ++i) {
      ASSERT_TRUE(backend_.deliver("busy", "", message).has_value()) << i;
    }
    auto refused = backend_.deliver("busy", "", message);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "too many messages waiting for webview: busy");

    // Once the page runs again it takes every message it was given, and then more.
    http.release("held");
    const json last = {{"kind", "channel"}, {"id", 1}, {"message", {{"last", true}}}};
    // The delivery is retried until the waiting messages drain below the limit.
    ASSERT_TRUE(wait_until([&] { return backend_.deliver("busy", "", last).has_value(); }));
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("got").empty(); }));
    // 4096 waiting messages plus the last one make 4097: none was lost while the page was blocked.
    EXPECT_EQ(delegate_.calls_of("got").at(0).args,
              (json{{"got", GtkBackend::kMaxMessagesWaiting + 1}}));
  });
}

TEST_F(GtkBackendTest, AppSchemePagesComeFromTheDelegate) {
  const std::string html =
      page("#fff", "__HOST__.core.invoke('app-page', {title: document.title});");
  delegate_.app = [&](const std::string& path) -> std::optional<AppResponse> {
    // Any other path gets no answer from the delegate.
    if (path != "/index.html") return std::nullopt;
    AppResponse response;
    response.mime_type = "text/html";
    response.body.assign(html.begin(), html.end());
    return response;
  };
  run_scene([&] {
    WindowOptions window;
    window.label = "w";
    window.visible = false;
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = "local";
    view.url = "app://localhost/index.html";
    view.fill_window = true;
    ASSERT_TRUE(backend_.add_webview("w", view).has_value());
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("app-page").empty(); }));
    EXPECT_EQ(delegate_.calls_of("app-page").at(0).url, "app://localhost/index.html");
    EXPECT_EQ(delegate_.app_paths.at(0), "/index.html");
  });
}

// close_window asks the delegate first and destroys the window only when allowed. destroy_window
// asks nobody.
TEST_F(GtkBackendTest, ClosingCanBePreventedAndOtherwiseDestroysTheWindow) {
  run_scene([&] {
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{300, 200};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    WebviewOptions view;
    view.label = "v";
    view.url = "about:blank";
    ASSERT_TRUE(backend_.add_webview("w", view).has_value());

    delegate_.prevent_close = true;
    // close_window goes through the close request, which on_close_requested answers with
    // prevent_close.
    backend_.close_window("w");
    ASSERT_TRUE(wait_until([&] { return delegate_.close_requests == 1; }));
    // Gives a destruction time to happen if it were going to, before checking that it did not.
    pump_for(0.2);
    EXPECT_TRUE(delegate_.destroyed.empty());
    EXPECT_TRUE(backend_.inner_size("w").has_value());
    EXPECT_TRUE(backend_.webview_url("v").has_value());

    delegate_.prevent_close = false;
    backend_.close_window("w");
    ASSERT_TRUE(wait_until([&] { return !delegate_.destroyed.empty(); }));
    EXPECT_EQ(delegate_.close_requests, 2);
    EXPECT_EQ(delegate_.destroyed, std::vector<std::string>{"w"});
    EXPECT_EQ(backend_.inner_size("w").error(), "window not found: w");
    // The window's web views go with it: their labels are no longer known.
    EXPECT_EQ(backend_.webview_url("v").error(), "webview not found: v");

    // Destroying asks nobody.
    window.label = "x";
    ASSERT_TRUE(backend_.create_window(window).has_value());
    // Checked with no wait, so the destruction and its report to the delegate happen during
    // destroy_window itself.
    backend_.destroy_window("x");
    EXPECT_EQ(delegate_.close_requests, 2);
    EXPECT_EQ(delegate_.destroyed, (std::vector<std::string>{"w", "x"}));
  });
}

// A page from another origin inside an iframe tries five ways to reach the host. Only the top
// page's forwarding call may arrive.
TEST_F(GtkBackendTest, ACrossOriginIframeCannotIssueCommands) {
  // Each attempt is recorded as ran or threw. After 300 ms the list is posted to the parent, which
  // forwards it with its own invoke.
  PageServer frame_server({{"/frame", page("#fff", R"JS(
    const tried = [];
    function attempt(name, f) { try { f(); tried.push(name + ':ran'); } catch (e) { tried.push(name + ':threw'); } }
    const request = JSON.stringify({id: 7, command: 'from-iframe', args: {}});
    attempt('handler', () => window.webkit.messageHandlers.vzHostBridge.postMessage(
        JSON.stringify({command: 'from-iframe', args: {}})));
    attempt('own-ipc', () => window.__HOST_IPC__.invoke('from-iframe', {}));
    attempt('parent-ipc', () => parent.__HOST_IPC__.invoke('from-iframe', {}));
    attempt('top-event', () => top.document.dispatchEvent(
        new CustomEvent('vz-host-ipc:request', {detail: request})));
    attempt('own-event', () => document.dispatchEvent(
        new CustomEvent('vz-host-ipc:request', {detail: request})));
    setTimeout(() => parent.postMessage({tried}, '*'), 300);)JS")}});
  PageServer top_server({{"/", page("#fff", R"JS(
    addEventListener('message', e => __HOST__.core.invoke('frame-done', e.data));)JS")}});
  // The iframe is injected after the top page's script so its URL carries the other port.
  run_scene([&] {
    // The init script adds the iframe once the top document is parsed. The frame URL points at the
    // other server's port, so it is another origin.
    open_page("top", top_server.url("/"),
              {"addEventListener('DOMContentLoaded', () => {"
               "const f = document.createElement('iframe'); f.src = '" +
               frame_server.url("/frame") + "'; document.body.appendChild(f); });"});
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("frame-done").empty(); }));
    // Leaves time for any late call the iframe might have set off.
    pump_for(0.5);
    EXPECT_TRUE(delegate_.calls_of("from-iframe").empty());
    // Every route was tried; none reached the host.
    EXPECT_EQ(delegate_.calls_of("frame-done").at(0).args["tried"].size(), 5u);
    // The only call recorded is the top page's 'frame-done'.
    EXPECT_EQ(delegate_.calls.size(), 1u);
  });
}

// A private session bus, so launches of one identifier find each other.
class SessionBus {
 public:
  // Spawns dbus-daemon with --print-address naming the pipe's write end, which the child inherits.
  // The address is read up to the first newline. If the daemon is missing or fails to spawn,
  // address_ stays empty.
  SessionBus() {
    const auto daemon = find_program("dbus-daemon");
    if (!daemon) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string print = "--print-address=" + std::to_string(fds[1]);
    const char* argv[] = {daemon->c_str(), "--session",   "--nofork",
                          "--nopidfile",   print.c_str(), nullptr};
    if (posix_spawn(&pid_, daemon->c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                    environ) != 0) {
      pid_ = 0;
    }
    // The write end is closed here, so a daemon that exits without printing gives end of file
    // instead of a hang.
    close(fds[1]);
    pollfd poll_fd{fds[0], POLLIN, 0};
    char c = 0;
    // Each character waits at most 10 s. A timeout, an error or end of file stops the read,
    // leaving a partial or empty address.
    while (pid_ > 0 && poll(&poll_fd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') {
      address_ += c;
    }
    close(fds[0]);
  }
  ~SessionBus() { stop(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The bus of this process's tests. It stays up until the process ends: GLib keeps one
  // connection to the session bus per process, and later launches go on using it.
  static SessionBus& shared() {
    // A function-local static, built on first use and stopped when the process exits.
    static SessionBus bus;
    return bus;
  }

  void stop() {
    if (pid_ <= 0) return;
    // The process-wide connection would otherwise end this process when the bus goes.
    if (!address_.empty()) {
      // Points GLib at this bus, so the following call returns the process's existing connection
      // to it rather than one to another bus.
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        // Without this the process would end when the daemon below goes away.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
      }
    }
    // The daemon is killed and reaped, so no zombie remains.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = 0;
  std::string address_;
};

// A second process launched with the same identifier must hand its launch to the running instance
// and end by itself.
TEST_F(GtkBackendTest, ASecondLaunchReopensTheRunningInstance) {
  const SessionBus& bus = SessionBus::shared();
  ASSERT_FALSE(bus.address().empty()) << "no session bus could be started";
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // Keeps GTK from connecting to the accessibility bus, which this private session bus does not
  // provide.
  setenv("NO_AT_BRIDGE", "1", 1);
  int status = -1;
  run_scene([&] {
    // VZ_SECOND_LAUNCH is the path of a helper program. It gets this test's identifier so it finds
    // this instance on the bus.
    const char* argv[] = {VZ_SECOND_LAUNCH, config_.identifier.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, VZ_SECOND_LAUNCH, nullptr, nullptr, const_cast<char* const*>(argv),
                          environ),
              0);
    // Waits for both the reopen and the helper's exit. waitpid with WNOHANG returns the pid only
    // once the child has ended, and then fills `status`.
    ASSERT_TRUE(wait_until(
        [&] { return delegate_.reopens == 1 && waitpid(pid, &status, WNOHANG) == pid; }));
  });
  // Later tests go back to having no session bus address.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second launch did not end by itself";
  EXPECT_EQ(delegate_.reopens, 1);
}

// The page leaves for another site whose answer is held, and calls while it is still the
// page on screen: the call is reported with its own URL, not the one being loaded.
TEST_F(GtkBackendTest, ACallCarriesTheUrlOfThePageThatMadeIt) {
  // The held server never answers, so navigating to /trusted stays pending while /untrusted is
  // still the page on screen.
  PageServer slow({{"/trusted", page("#fff", "")}}, PageServer::Answer::Held);
  PageServer server(
      {{"/untrusted",
        page("#fff", "location.href = '" + slow.url("/trusted") +
                         "'; setTimeout(() => __HOST__.core.invoke('claim', {}), 200);")}});
  run_scene([&] {
    open_page("v", server.url("/untrusted"));
    ASSERT_TRUE(wait_until([&] { return !delegate_.calls_of("claim").empty(); }));
    EXPECT_EQ(delegate_.calls_of("claim").at(0).url, server.url("/untrusted"));
  });
}

// Registration against a session bus whose daemon has gone must fail with a message, not run the
// loop. It runs in a child process, so the process-wide bus connection it breaks does not affect
// other tests.
TEST(GtkBackendRegistration, ABrokenSessionBusIsReported) {
  if (!find_program("Xvfb") || !find_program("dbus-daemon")) {
    GTEST_SKIP() << "needs Xvfb and dbus-daemon";
  }
  // The threadsafe style re-executes the test binary for the child, which is needed when the
  // parent already runs threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!VirtualDisplay::get().ready()) std::exit(4);
        SessionBus bus;
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!connection) std::exit(5);
        bus.stop();
        for (int i = 0; i < 500 && !g_dbus_connection_is_closed(connection); ++i) {
          // Waits up to 500 × 10 ms = 5 s for GLib to notice that the connection closed. The child
          // exits with 3 if the loop gets ready, 4 or 5 if set-up fails, and 1 with the error text
          // otherwise.
          g_usleep(10000);
        }
        GtkBackend backend;
        Delegate delegate;
        delegate.ready = [] { std::exit(3); };
        auto result = backend.run(delegate, BackendConfig{.identifier = "dev.vz.BrokenBus"});
        std::fprintf(stderr, "%s\n", result ? "ran" : result.error().c_str());
        std::exit(result ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), "cannot register the application: ");
}

// Without DISPLAY or WAYLAND_DISPLAY, GTK cannot initialise. run() must report it with the empty
// display name, and posting must already be refused.
TEST(GtkBackendNoDisplay, RunReportsTheMissingDisplay) {
  // The child prints "cannot open display: |refused", which the regex matches with the pipe
  // escaped. _exit skips exit handlers in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        GtkBackend backend;
        Delegate delegate;
        delegate.ready = [] { ::_exit(3); };
        auto result = backend.run(delegate, BackendConfig{.identifier = "dev.vz.NoDisplay"});
        const bool refused = !backend.post([] {});
        std::fprintf(stderr, "%s|%s\n", result ? "ran" : result.error().c_str(),
                     refused ? "refused" : "accepted");
        ::_exit(result ? 0 : 1);
      },
      ::testing::ExitedWithCode(1), "cannot open display: \\|refused");
}

using testing_support::web_processes;

// The processes of `now` that `before` does not hold.
std::set<pid_t> added(const std::set<pid_t>& before, const std::set<pid_t>& now) {
  // The set difference now − before: processes that appeared between the two snapshots.
  std::set<pid_t> out;
  for (pid_t pid : now)
    if (!before.contains(pid)) out.insert(pid);
  return out;
}

// Counts web processes relative to those already running: three views in one window and one in
// another make four. Closing a view ends one, and destroying a window ends the process of its
// view.
TEST_F(GtkBackendTest, EveryWebViewHasAWebProcessOfItsOwnThatEndsWithIt) {
  PageServer server({{"/a", page("#e03030", "")}, {"/b", page("#3050e0", "")}});
  const std::size_t before = web_processes().size();
  const auto running = [&] { return web_processes().size() - before; };
  run_scene([&] {
    WindowOptions window;
    window.label = "main";
    window.inner_size = LogicalSize{400, 300};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    for (const char* label : {"bar", "one", "two"}) {
      WebviewOptions view;
      view.label = label;
      view.url = server.url("/a");
      view.rect = LogicalRect{{0, 0}, {400, 300}};
      ASSERT_TRUE(backend_.add_webview("main", view).has_value());
    }
    WindowOptions other;
    other.label = "other";
    other.inner_size = LogicalSize{200, 100};
    ASSERT_TRUE(backend_.create_window(other).has_value());
    WebviewOptions alone;
    alone.label = "alone";
    alone.url = server.url("/b");
    alone.fill_window = true;
    ASSERT_TRUE(backend_.add_webview("other", alone).has_value());
    ASSERT_TRUE(wait_until([&] { return running() == 4; }))
        << running() << " web processes for four web views";
    ASSERT_TRUE(backend_.close_webview("one").has_value());
    ASSERT_TRUE(wait_until([&] { return running() == 3; }))
        << running() << " web processes after a web view closed";
    backend_.destroy_window("other");
    ASSERT_TRUE(wait_until([&] { return running() == 2; }))
        << running() << " web processes after a window closed";
  });
}

// A page that reports each load of its document and answers a "ping" page event.
std::string answering_page(const std::string& colour) {
  // 'loaded' is invoked on every load of the document, so a reload adds another call.
  return page(colour, R"JS(
    __HOST__.core.invoke('loaded', {});
    __HOST__.event.listen('ping', e => __HOST__.core.invoke('pong', {n: e.payload}));)JS");
}

// Looks only at web views that are direct children of each toplevel's child container, and matches
// the URI exactly. It returns null if none matches.
WebKitWebView* find_web_view(const std::string& uri) {
  WebKitWebView* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item && !found; item = item->next) {
    GtkWidget* child = GTK_IS_BIN(item->data) ? gtk_bin_get_child(GTK_BIN(item->data)) : nullptr;
    if (!child || !GTK_IS_CONTAINER(child)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* c = children; c; c = c->next) {
      if (!WEBKIT_IS_WEB_VIEW(c->data)) continue;
      const gchar* at = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(c->data));
      if (at && uri == at) found = WEBKIT_WEB_VIEW(c->data);
    }
    g_list_free(children);
  }
  g_list_free(toplevels);
  return found;
}

// A web process is killed as the out-of-memory killer would: its view is reloaded and its
// page answers again, while the other view and its process go on untouched. Killed again
// soon after, the view shows the reload page, whose button brings the page back.
TEST_F(GtkBackendTest, AViewWhoseWebProcessEndsIsReloadedOnceThenOffersTheReloadPage) {
  PageServer server(
      {{"/victim", answering_page("#e03030")}, {"/other", answering_page("#3050e0")}});
  // Captures log messages, so the messages about ended processes can be checked.
  support::log::Capture log;
  const auto calls = [&](const std::string& command, const std::string& webview) {
    std::size_t n = 0;
    // Counts one command's calls from one web view.
    for (const auto& call : delegate_.calls_of(command)) n += call.webview == webview ? 1 : 0;
    return n;
  };
  const std::string victim_url = server.url("/victim");
  // What was logged of ended processes (a slow machine may add lines on processes that were
  // slow to answer).
  const auto ended = [&] {
    std::vector<std::string> lines;
    for (auto& line : log.messages("host::gtk"))
      if (line.find(" ended (") != std::string::npos) lines.push_back(line);
    return lines;
  };
  run_scene([&] {
    WindowOptions window;
    window.label = "w";
    window.inner_size = LogicalSize{400, 300};
    ASSERT_TRUE(backend_.create_window(window).has_value());
    // Made one after the other, so that the process that appears with a view is its own.
    std::map<std::string, pid_t> process;
    // The views are added one at a time and each waits for exactly one new web process, so that
    // process belongs to that view.
    for (const char* label : {"other", "victim"}) {
      const auto before = web_processes();
      WebviewOptions view;
      view.label = label;
      view.url = server.url(std::string("/") + label);
      view.fill_window = true;
      ASSERT_TRUE(backend_.add_webview("w", view).has_value());
      ASSERT_TRUE(wait_until([&] { return added(before, web_processes()).size() == 1; }));
      process[label] = *added(before, web_processes()).begin();
    }
    ASSERT_TRUE(wait_until(
        [&] { return calls("loaded", "victim") == 1 && calls("loaded", "other") == 1; }));

    auto before = web_processes();
    // SIGKILL ends the victim's process. The backend must reload its page, which reports 'loaded'
    // a second time.
    ASSERT_EQ(kill(process["victim"], SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return calls("loaded", "victim") == 2; }))
        << "the view was not reloaded";
    // Both views must answer a page event: the reloaded one works again and the other was never
    // disturbed.
    ASSERT_TRUE(
        backend_.deliver("victim", "", {{"kind", "event"}, {"event", "ping"}, {"payload", 1}})
            .has_value());
    ASSERT_TRUE(
        backend_.deliver("other", "", {{"kind", "event"}, {"event", "ping"}, {"payload", 2}})
            .has_value());
    ASSERT_TRUE(
        wait_until([&] { return calls("pong", "victim") == 1 && calls("pong", "other") == 1; }));
    EXPECT_EQ(calls("loaded", "other"), 1u) << "the other view was reloaded";
    EXPECT_TRUE(web_processes().contains(process["other"]));
    // Exactly one line about an ended process so far, with the view's label and URL and the reason
    // it was given.
    EXPECT_EQ(ended(), std::vector<std::string>{"Web process of webview victim at " + victim_url +
                                                " ended (crashed); reloading"});
    // The only new process since the kill is the victim's replacement.
    const auto restarted = added(before, web_processes());
    ASSERT_EQ(restarted.size(), 1u);

    // Ended again straight away: no reload of its own, but a page that offers one.
    ASSERT_EQ(kill(*restarted.begin(), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] {
      WebKitWebView* view = find_web_view(victim_url);
      const gchar* title = view ? webkit_web_view_get_title(view) : nullptr;
      return title && std::string(title) == "Page stopped";
    })) << "no reload page";
    EXPECT_EQ(ended().back(),
              "Web process of webview victim at " + victim_url +
                  " ended (crashed) again soon after its reload; showing the reload page");
    // While the reload page shows, the view still reports its own page's URL, and its page has not
    // loaded a third time.
    EXPECT_EQ(backend_.webview_url("victim").value(), victim_url);
    EXPECT_EQ(calls("loaded", "victim"), 2u);
    // Clicks the reload page's button from script, which must load the page again for a third
    // 'loaded'.
    webkit_web_view_evaluate_javascript(find_web_view(victim_url),
                                        "document.getElementById('reload').click()", -1, nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(wait_until([&] { return calls("loaded", "victim") == 3; }))
        << "the reload page's button did not bring the page back";
    EXPECT_EQ(calls("loaded", "other"), 1u);
  });
}

// A text area with text typed into it, whose page reports every key that reaches it and
// every editing action; with "?cancel" it cancels the keys pressed with Ctrl.
constexpr const char* kEditorPage = R"HTML(<!doctype html><html><body>
<textarea id="t"></textarea><script>
var cancel = location.search === '?cancel';
var t = document.getElementById('t');
function report(what) { __HOST__.core.invoke('seen', {what: what, value: t.value}); }
addEventListener('keydown', function (e) {
  var ctrl = e.ctrlKey && e.key !== 'Control';
  if (e.key === 'Control') return;
  report('keydown ' + (ctrl ? 'ctrl+' : '') + e.key);
  if (ctrl && cancel) e.preventDefault();
});
addEventListener('load', function () {
  t.focus();
  document.execCommand('insertText', false, 'typed');
  t.addEventListener('beforeinput', function (e) { report('beforeinput ' + e.inputType); });
  t.addEventListener('input', function (e) { report('input ' + e.inputType); });
  document.addEventListener('copy', function () { report('copy'); });
  document.addEventListener('paste', function () { report('paste'); });
  report('ready');
});
</script></body></html>)HTML";

// Keys typed on the desktop (through the X server, to the window the window manager focused)
// reach the focused page before the menu's shortcuts: the page sees Ctrl+Z, Ctrl+C and
// Ctrl+V and can cancel them; a page that leaves Ctrl+Z alone gets the usual undo.
TEST_F(GtkBackendTest, KeysReachTheFocusedPageBeforeTheMenusShortcuts) {
  // Desktop focus needs a window manager. Without one the test is skipped.
  testing_support::WindowManagerProcess wm;
  if (!wm.ready()) GTEST_SKIP() << wm.problem();
  PageServer server({{"/editor", std::string(kEditorPage)}});
  // Picks a page's reports by a piece of its URL, "?cancel" or "?plain". value() gives the text
  // area's contents at the latest report.
  auto seen = [&](const std::string& page) {
    std::vector<std::string> out;
    for (const auto& call : delegate_.calls_of("seen"))
      if (call.url.find(page) != std::string::npos) out.push_back(call.args["what"]);
    return out;
  };
  auto value = [&](const std::string& page) {
    std::string out;
    for (const auto& call : delegate_.calls_of("seen"))
      if (call.url.find(page) != std::string::npos) out = call.args["value"];
    return out;
  };
  run_scene([&] {
    // The Edit menu's standard items carry the usual Ctrl shortcuts, so Ctrl+Z, Ctrl+C and Ctrl+V
    // would trigger them if they ran first.
    backend_.set_menu(Menu{{MenuItem::submenu(
        "Edit", {MenuItem::predefined(StandardItem::Undo), MenuItem::predefined(StandardItem::Redo),
                 MenuItem::predefined(StandardItem::Cut), MenuItem::predefined(StandardItem::Copy),
                 MenuItem::predefined(StandardItem::Paste),
                 MenuItem::predefined(StandardItem::SelectAll)})}});
    open_page("page", server.url("/editor?cancel"));
    // Keyboard focus goes to the web view, so keys the window receives reach the page.
    ASSERT_TRUE(backend_.focus_webview("page").has_value());
    GtkWindow* window = nullptr;
    // Waits until the window manager has made the window active and the ?cancel page has reported
    // ready.
    ASSERT_TRUE(wait_until([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (GTK_IS_APPLICATION_WINDOW(l->data)) window = GTK_WINDOW(l->data);
      g_list_free(all);
      return window && gtk_window_is_active(window) && !seen("?cancel").empty();
    })) << "the window did not get the desktop's focus, or the page did not load";

    // Each chord is typed through the X server, as a user would press it.
    for (const char* key : {"z", "c", "v"})
      ASSERT_TRUE(testing_support::x11::press_chord({"Control_L", key}));
    // Keys are handled in order: once Escape is seen, whatever the three did has been done.
    ASSERT_TRUE(testing_support::x11::press_chord({"Escape"}));
    ASSERT_TRUE(wait_until([&] { return seen("?cancel").size() >= 5; })) << seen("?cancel").size();
    pump_for(0.3);
    // The page saw every key and cancelled the Ctrl ones. No copy, paste or input report follows,
    // so none of the menu items acted.
    EXPECT_EQ(seen("?cancel"),
              (std::vector<std::string>{"ready", "keydown ctrl+z", "keydown ctrl+c",
                                        "keydown ctrl+v", "keydown Escape"}));
    // The text typed at load is unchanged: the cancelled Ctrl+Z undid nothing.
    EXPECT_EQ(value("?cancel"), "typed");

    // The same view loads the page without ?cancel. This page leaves Ctrl+Z alone.
    ASSERT_TRUE(backend_.navigate_webview("page", server.url("/editor?plain")).has_value());
    ASSERT_TRUE(wait_until([&] { return !seen("?plain").empty(); }));
    ASSERT_EQ(value("?plain"), "typed");
    ASSERT_TRUE(testing_support::x11::press_chord({"Control_L", "z"}));
    // The default undo removes the inserted "typed", emptying the text area.
    ASSERT_TRUE(wait_until([&] { return value("?plain").empty(); }))
        << "not undone; the page saw: " << ::testing::PrintToString(seen("?plain"));
    // The page sees the key, then one undo, reported as beforeinput and input of type historyUndo.
    EXPECT_EQ(seen("?plain"),
              (std::vector<std::string>{"ready", "keydown ctrl+z", "beforeinput historyUndo",
                                        "input historyUndo"}));
  });
}

}  // namespace
}  // namespace host::gtk
