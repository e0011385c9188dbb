// Test helper: one launch of the assembled application on the desktop backend, driven from a
// thread of its own according to a scene, with what it saw written as JSON to a report file.
//   app_launch <scene> <report file> <init configuration URL>
// Scenes:
//   layout <n>  waits until <n> windows are on screen, reports the size of each one's content
//               area and quits through the application's exit path.
//   tabs        with one restored window "w1" holding tabs "t1", "t2", "t3": reports the
//               visible web views, then after switching to "t1", "t2" and "t3" in turn, then
//               quits.
//   hold        waits for one window, hides it, reports "ready", and reports "reopened" once
//               the window is back on screen; it then keeps running until it is told to end.
//               With a window manager it also reports where the window's frame was before it
//               was hidden ("before") and where it came back ("after").
//   idle        waits for one window on screen, reports "ready" and keeps running until it is
//               told to end.
//   looks       with one window on screen: reports its title, icon name, X window id and
//               whether it carries an icon, then opens the About dialog and reports what it
//               shows; then chooses "Open Logs" and waits until a failure of the folder's
//               opener is logged, or the opener's process ends without one; then quits.
//   splash      once one window is on screen and start-up has finished: reports whether the
//               host still lists the splash window, then destroys the web views of the
//               windows on screen and reports how many web processes are left once they have
//               ended (or 20 s have passed); then quits.
//   move <x> <y>  with one window framed by a window manager: has the window manager move
//               its frame to (x, y) (logical units), reports whether the application took
//               that position in ("taken") and where the frame is ("frame"), and quits.
//   where       with one window framed by a window manager: reports where its frame is
//               ("frame", logical units) and quits.
//   keys        with one restored window "w1" holding tabs "t1" and "t2", "t2" active: clicks
//               the first tab of the tab bar, presses "k" and reports the URLs the tabs
//               recorded (their pages record the keys they get), then quits.
//   threads     with one restored window "w1": reports the process's OS threads and the
//               application's tasks (besides the scene) once it is on screen, after opening
//               20 tabs (their pages requested) and after closing them again, twice; then
//               quits.
//   soak <n>    with the soak page (fixtures/soak, gated) in the default window's only tab:
//               lets it play <n> rounds one at a time; after each one waits until the
//               windows, web views, tab-event subscriptions, resources and web processes are
//               back to what they were before the first, and every 5 rounds samples the
//               process's memory. Reports "rounds" (each round's figures from the page),
//               "samples", "start" and, when a round left something behind, "left" (then
//               ends with 95).
//   messages <n> with a page in the default window's only tab that subscribes to the window's
//               tab events once and records how many messages it got as its URL's fragment
//               ("#got=<count>" every 1000): adds a second tab and records <n> URLs for it, a
//               thousand at a time, each time waiting for the page to have got them all.
//               Reports the heap after the first tenth ("heap_warm") and at the end
//               ("heap_end"), and "got".
//   hang        with one restored window "w1" whose tab "t1" is on show and "t2" hidden (pages
//               that answer the "ping" and "spin" page events, see gtk_app_test.cpp): sets
//               t1 spinning, presses a key in it until WebKit finds its process unresponsive,
//               then pings t2, whose answer makes the tab bar switch to it; reports what it
//               saw, quits.
//               Once hidden, t1 counts as responsive again for WebKit, which stops watching
//               a page it hides (the loop goes on all the same): the scene waits for that.
//   crash       with one restored window "w1" holding "t1" and "t2": adds a tab, kills its
//               web process (SIGKILL) and pings every tab until each has answered after the
//               kill; reports what it saw, quits.
//   processes   with one restored window "w1" holding "t1" and "t2": reports the running web
//               processes of this process as tabs are added and closed and as a second
//               window opens and closes; quits.
//   none        drives nothing.
// The exit code is the application's; a scene that cannot go on ends the application with
// 90 (the scene could not start), 91 (timed out), 92 (no window "w1"), 93 (a tab could not be
// opened or switched to), 94 (a tab could not be closed) or 95 (a soak round left something
// behind). The scene runs as a task of the application, so it is stopped and joined when the
// loop ends.
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "context/context.h"
#include "host/app_inner.h"
#include "host/gtk/gtk_backend.h"
#include "plugin/splash_screen.h"
#include "plugin/window_manager_plugin.h"
#include "testing/heap.h"
#include "testing/processes.h"
#include "testing/window_manager/test_support.h"
#include "testing/x11_desktop.h"

// Last: Xlib defines names (None, Bool, Status, ...) that other headers use.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace {

using namespace std::chrono_literals;
using window_manager_plugin::WindowManager;
using window_manager_plugin::window_manager::TestAccess;

struct Scene {
  std::string name;
  std::string report_path;
  std::size_t windows = 1;
  int rounds = 0;
  int x = 0;  // move: where to
  int y = 0;
  nlohmann::json report = nlohmann::json::object();

  void write() const {
    std::ofstream out(report_path + ".tmp");
    out << report.dump(2);
    out.close();
    std::rename((report_path + ".tmp").c_str(), report_path.c_str());
  }
};

// Thrown to leave a scene: the application is to end with `code`, or (0) is ending already.
struct SceneEnds {
  int code = 0;
};

std::vector<GtkWidget*> shown_windows() {
  std::vector<GtkWidget*> out;
  auto* app = GTK_APPLICATION(g_application_get_default());
  for (GList* l = gtk_application_get_windows(app); l; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (gtk_widget_get_visible(widget)) out.push_back(widget);
  }
  return out;
}

// Every shown window mapped, and `count` of them: their sizes have been given out.
bool windows_on_screen(std::size_t count) {
  auto windows = shown_windows();
  if (windows.size() != count) return false;
  for (auto* w : windows)
    if (!gtk_widget_get_mapped(w)) return false;
  return true;
}

nlohmann::json content_sizes() {
  auto sizes = nlohmann::json::array();
  for (auto* w : shown_windows()) {
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(w));
    sizes.push_back({{"width", gtk_widget_get_allocated_width(content)},
                     {"height", gtk_widget_get_allocated_height(content)}});
  }
  return sizes;
}

// The URLs of the visible web views of the shown windows.
nlohmann::json visible_views() {
  auto urls = nlohmann::json::array();
  for (auto* w : shown_windows()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
    for (GList* l = children; l; l = l->next) {
      if (!WEBKIT_IS_WEB_VIEW(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
      const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(l->data));
      urls.push_back(uri ? uri : "");
    }
    g_list_free(children);
  }
  return urls;
}

// The addresses of the web views of the shown windows, hidden ones included, once every one
// of them has finished loading; null while any is still loading.
nlohmann::json loaded_views() {
  auto urls = nlohmann::json::array();
  for (auto* w : shown_windows()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
    bool all = true;
    for (GList* l = children; l; l = l->next) {
      if (!WEBKIT_IS_WEB_VIEW(l->data)) continue;
      auto* view = WEBKIT_WEB_VIEW(l->data);
      if (webkit_web_view_is_loading(view) ||
          webkit_web_view_get_estimated_load_progress(view) < 1.0)
        all = false;
      const gchar* uri = webkit_web_view_get_uri(view);
      urls.push_back(uri ? uri : "");
    }
    g_list_free(children);
    if (!all) return nullptr;
  }
  return urls;
}

// A text property of a window's X window, "" when unset.
std::string text_property(GtkWidget* window, const char* name) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guchar* data = nullptr;
  gint length = 0;
  std::string value;
  if (gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(name, FALSE),
                       gdk_atom_intern("UTF8_STRING", FALSE), 0, 1024, FALSE, nullptr, nullptr,
                       &length, &data)) {
    value.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  g_free(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return value;
}

bool has_property(GtkWidget* window, const char* name) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guchar* data = nullptr;
  gint length = 0;
  const bool found = gdk_property_get(gtk_widget_get_window(window), gdk_atom_intern(name, FALSE),
                                      GDK_NONE, 0, 4, FALSE, nullptr, nullptr, &length, &data) &&
                     length > 0;
  g_free(data);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return found;
}

testing_support::x11::WindowId x_window(GtkWidget* window) {
  return GDK_WINDOW_XID(gtk_widget_get_window(window));
}

// What `xprop` shows as the window's _NET_WM_NAME.
std::string xprop_name(testing_support::x11::WindowId window) {
  const std::string command = "xprop -id " + std::to_string(window) + " _NET_WM_NAME";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

nlohmann::json window_looks() {
  auto windows = shown_windows();
  if (windows.empty()) return nullptr;
  return {{"title", gtk_window_get_title(GTK_WINDOW(windows[0]))
                        ? gtk_window_get_title(GTK_WINDOW(windows[0]))
                        : ""},
          {"icon_name", text_property(windows[0], "_NET_WM_ICON_NAME")},
          {"has_icon", has_property(windows[0], "_NET_WM_ICON")},
          {"xprop", xprop_name(x_window(windows[0]))}};
}

// The X window and scale factor of the one window on screen.
std::pair<testing_support::x11::WindowId, int> shown_x_window() {
  auto windows = shown_windows();
  if (windows.size() != 1) return {0, 1};
  return {x_window(windows[0]), gtk_widget_get_scale_factor(windows[0])};
}

// Where the frame of the window on screen is, in logical units; null until a window manager
// has framed it.
nlohmann::json frame_of_shown_window() {
  auto [xid, scale] = shown_x_window();
  if (xid == 0) return nullptr;
  auto frame = testing_support::x11::frame_position(xid);
  if (!frame) return nullptr;
  return {frame->first / scale, frame->second / scale};
}

// Destroys the web views of the windows on screen; returns how many went.
int destroy_shown_views() {
  int destroyed = 0;
  for (auto* w : shown_windows()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
    for (GList* l = children; l; l = l->next) {
      if (!WEBKIT_IS_WEB_VIEW(l->data)) continue;
      gtk_widget_destroy(GTK_WIDGET(l->data));
      ++destroyed;
    }
    g_list_free(children);
  }
  return destroyed;
}

// The root-window position (device pixels) of a point of the tab bar of the window on screen.
std::pair<int, int> tab_bar_point(int x, int y) {
  auto windows = shown_windows();
  if (windows.size() != 1) return {-1, -1};
  GtkWidget* window = windows[0];
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(window), &origin_x, &origin_y);
  int dx = 0;
  int dy = 0;
  gtk_widget_translate_coordinates(gtk_bin_get_child(GTK_BIN(window)), window, 0, 0, &dx, &dy);
  const int scale = gtk_widget_get_scale_factor(window);
  return {(origin_x + dx + x) * scale, (origin_y + dy + y) * scale};
}

nlohmann::json about_dialog() {
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
    auto* about = GTK_ABOUT_DIALOG(l->data);
    const gchar* name = gtk_about_dialog_get_program_name(about);
    const gchar* version = gtk_about_dialog_get_version(about);
    return {{"name", name ? name : ""},
            {"version", version ? version : ""},
            {"logo", gtk_about_dialog_get_logo(about) != nullptr}};
  }
  return nullptr;
}

int os_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Web views in the application's windows, hidden ones and hidden windows included.
int webview_widgets() {
  int count = 0;
  auto* app = GTK_APPLICATION(g_application_get_default());
  for (GList* l = gtk_application_get_windows(app); l; l = l->next) {
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(l->data));
    if (!content || !GTK_IS_CONTAINER(content)) continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(content));
    for (GList* c = children; c; c = c->next) count += WEBKIT_IS_WEB_VIEW(c->data) ? 1 : 0;
    g_list_free(children);
  }
  return count;
}

int app_windows() {
  return static_cast<int>(
      g_list_length(gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()))));
}

int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Rss and Pss of this process, KiB.
std::pair<long, long> rss_pss() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  long rss = -1, pss = -1;
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Rss:", 0) == 0) rss = std::stol(line.substr(4));
    if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
  }
  return {rss, pss};
}

using testing_support::web_processes;

// The web view showing a URL that holds `part`, among the shown windows' views.
WebKitWebView* view_showing(const std::string& part) {
  WebKitWebView* found = nullptr;
  for (auto* w : shown_windows()) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
    for (GList* l = children; l; l = l->next) {
      if (!WEBKIT_IS_WEB_VIEW(l->data)) continue;
      const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(l->data));
      if (uri && std::string(uri).find(part) != std::string::npos) found = WEBKIT_WEB_VIEW(l->data);
    }
    g_list_free(children);
  }
  return found;
}

// Hands the widget a key press of "a", as the X server would.
void press_key(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                    GDK_KEY_a, &keys, &n);
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(window));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_a;
  event->key.hardware_keycode = n > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
  g_free(keys);
  gdk_event_set_device(
      event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

// What a scene uses to reach the application; every wait ends (SceneEnds) when the task is
// asked to stop.
struct Driver {
  host::AppHandle app;
  std::stop_token stop;

  // Runs `fn` on the main thread and waits for its value.
  template <typename F>
  auto on_main(F fn) const -> decltype(fn()) {
    using T = decltype(fn());
    struct Slot {
      std::promise<T> promise;
      std::atomic_flag settled;
      void end() {
        if (!settled.test_and_set()) promise.set_exception(std::make_exception_ptr(SceneEnds{}));
      }
    };
    auto slot = std::make_shared<Slot>();
    auto future = slot->promise.get_future();
    // The loop may end with the work still queued: dropped unrun, it ends the wait.
    std::shared_ptr<void> on_drop(nullptr, [slot](void*) { slot->end(); });
    if (!app.run_on_main_thread([slot, fn, on_drop] {
          if (!slot->settled.test_and_set()) slot->promise.set_value(fn());
        }))
      throw SceneEnds{};
    std::stop_callback on_stop(stop, [slot] { slot->end(); });
    return future.get();
  }

  void wait_until(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (stop.stop_requested()) throw SceneEnds{};
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "app_launch: timed out\n");
        throw SceneEnds{91};
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // wait_until() for a condition the scene reports on either way: false after `limit`.
  bool holds_within(const std::function<bool()>& done, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (stop.stop_requested()) throw SceneEnds{};
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::shared_ptr<WindowManager> registered(std::size_t count) const {
    std::shared_ptr<WindowManager> manager;
    wait_until([&] {
      manager = app.try_state<WindowManager>();
      return manager && TestAccess::window_count(*manager) >= count;
    });
    return manager;
  }

  // The URL the window records for the tab (what its page last gave update_url).
  std::string tab_url(
      const std::shared_ptr<window_manager_plugin::window_manager::window::ManagedWindow>& window,
      const std::string& tab) const {
    auto state = window->get_state();
    if (!state) return "";
    for (const auto& t : state->tabs)
      if (t.id == tab) return t.url.href();
    return "";
  }

  // Sends the page event to the tab until the URL the window records for it holds `expect`:
  // an event that reaches a page still loading, or one whose page is gone, is lost.
  void until_recorded(
      const std::shared_ptr<window_manager_plugin::window_manager::window::ManagedWindow>& window,
      const std::string& tab, const std::string& event, const nlohmann::json& payload,
      const std::string& expect) const {
    auto next = std::chrono::steady_clock::now();
    wait_until([&] {
      if (tab_url(window, tab).find(expect) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= next) {
        ignore_error(app.emit_to(tab, event, payload), "sent again until answered");
        next = std::chrono::steady_clock::now() + 500ms;
      }
      return false;
    });
  }

  // Destroys the splash window if start-up has left it, so that the web processes counted
  // are those of the application windows.
  void without_splash() const {
    if (auto splash = app.get_window(window_manager_plugin::SplashScreen::kLabel))
      splash->destroy();
  }

  void wait_on_screen(std::size_t count) const {
    wait_until([&] { return on_main([count] { return windows_on_screen(count); }); });
    // Size changes seen while the windows were laid out reach the application from idle
    // callbacks queued before this round trip.
    on_main([] { return true; });
  }
};

void play(const Driver& d, Scene* scene) {
  const host::AppHandle& app = d.app;
  if (scene->name == "layout") {
    d.registered(scene->windows);
    d.wait_on_screen(scene->windows);
    scene->report["sizes"] = d.on_main(content_sizes);
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "tabs") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    scene->report["restored"] = d.on_main(visible_views);
    d.wait_until([&] { return !d.on_main(loaded_views).is_null(); });
    scene->report["loaded"] = d.on_main(loaded_views);
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    for (const char* id : {"t1", "t2", "t3"}) {
      if (!(*window)->switch_tab(id)) throw SceneEnds{93};
      d.on_main([] { return true; });
      scene->report[std::string("after_") + id] = d.on_main(visible_views);
    }
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "looks") {
    d.registered(1);
    d.wait_on_screen(1);
    scene->report["window"] = d.on_main(window_looks);
    d.on_main([] {
      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "vz-about",
                                     nullptr);
      return true;
    });
    d.wait_until([&] { return !d.on_main(about_dialog).is_null(); });
    scene->report["about"] = d.on_main(about_dialog);
    // The Help item, as the menu bar activates it; the test's opener fails.
    d.on_main([] {
      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "vz-menu",
                                     g_variant_new_string("open_logs"));
      return true;
    });
    const auto log_dir = app.app_log_dir();
    scene->report["opener_failure_logged"] = d.holds_within(
        [&] {
          if (!log_dir) return false;
          std::ifstream log(*log_dir / "app.log");
          std::stringstream text;
          text << log.rdbuf();
          return text.str().find("Failed to open logs folder: ") != std::string::npos;
        },
        20s);
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "splash") {
    d.registered(1);
    d.wait_on_screen(1);
    // The start-up task has ended once it has signalled the splash screen.
    scene->report["splash_gone"] = d.holds_within(
        [&] { return !app.get_window(window_manager_plugin::SplashScreen::kLabel); }, 20s);
    scene->report["views_destroyed"] = d.on_main(destroy_shown_views);
    d.holds_within([] { return web_processes().empty(); }, 20s);
    scene->report["web_processes_left"] = web_processes().size();
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "move" || scene->name == "where") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    d.wait_until([&] { return !d.on_main(frame_of_shown_window).is_null(); });
    if (scene->name == "move") {
      auto window = manager->get_window("w1");
      if (!window) throw SceneEnds{92};
      auto [xid, scale] = d.on_main(shown_x_window);
      testing_support::x11::move_frame(xid, scene->x * scale, scene->y * scale);
      d.wait_until([&] {
        return d.on_main(frame_of_shown_window) == nlohmann::json{scene->x, scene->y};
      });
      // Taken in as the frame's position, or (reported) not.
      scene->report["taken"] = d.holds_within(
          [&] {
            auto state = (*window)->get_state();
            return state && state->layout.x == scene->x && state->layout.y == scene->y;
          },
          20s);
    }
    scene->report["frame"] = d.on_main(frame_of_shown_window);
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "keys") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    d.wait_until([&] { return !d.on_main(loaded_views).is_null(); });
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    auto active = [&] {
      auto state = (*window)->get_state();
      return state ? state->layout.active_tab_id : std::string();
    };
    // The tab bar shows its tabs once its page has heard of them: click until one is taken.
    scene->report["switched"] = d.holds_within(
        [&] {
          auto [x, y] = d.on_main([] { return tab_bar_point(30, 24); });
          testing_support::x11::click(x, y);
          return d.holds_within([&] { return active() == "t1"; }, 2s);
        },
        30s);
    testing_support::x11::press_chord({"k"});
    auto url = [&](const char* id) {
      auto recorded = (*window)->with_tab(id, [](const auto& tab) { return tab.get_url(); });
      return recorded && *recorded ? (*recorded)->href() : std::string();
    };
    d.holds_within([&] { return url("t1").ends_with("#key-k") || url("t2").ends_with("#key-k"); },
                   20s);
    scene->report["t1"] = url("t1");
    scene->report["t2"] = url("t2");
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "idle") {
    d.registered(1);
    d.wait_on_screen(1);
    scene->report["ready"] = true;
    scene->write();
    d.wait_until([] { return false; });
  }
  if (scene->name == "threads") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    // The application's tasks besides this scene.
    auto tasks = [&] { return app.running_tasks() - 1; };
    // The start-up task has ended once the splash screen is closed.
    d.wait_until([&] { return tasks() <= 4; });
    auto figures = [&] {
      d.on_main([] { return true; });
      std::map<std::string, int> names;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
      }
      return nlohmann::json{{"threads", os_threads()}, {"tasks", tasks()}, {"names", names}};
    };
    scene->report["start"] = figures();
    // Two rounds: what the first leaves and the second does not add is a cache, not a leak.
    for (const char* round : {"", "_again"}) {
      std::vector<std::string> added;
      for (int i = 0; i < 20; ++i) {
        auto id =
            (*window)->add_tab(window_manager_plugin::window_manager::models::TabConfig::create(
                *support::url::Url::parse("http://localhost/vesk-lantor-site/")));
        if (!id) throw SceneEnds{93};
        added.push_back(*id);
      }
      d.wait_until([&] { return tasks() <= 4; });
      scene->report[std::string("opened") + round] = figures();
      for (const auto& id : added) {
        if (!(*window)->close_tab(id)) throw SceneEnds{94};
      }
      d.wait_until([&] { return tasks() <= 4; });
      scene->report[std::string("closed") + round] = figures();
    }
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "soak") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    namespace wm = window_manager_plugin::window_manager;
    auto window = wm::TestAccess::windows(*manager).at(0);
    const std::string page_tab = wm::window::TestAccess::tab_ids(*window).at(0);
    // The page records its progress as its URL's fragment.
    auto fragment = [&] {
      auto url = window->with_tab(page_tab, [](auto& tab) { return tab.get_url(); });
      if (!url || !*url) return std::string();
      const std::string href = (*url)->href();
      const auto hash = href.find('#');
      return hash == std::string::npos ? std::string() : href.substr(hash + 1);
    };
    d.wait_until([&] { return fragment() == "ready"; });
    auto counts = [&] {
      nlohmann::json c = d.on_main([] {
        return nlohmann::json{{"app_windows", app_windows()},
                              {"webview_widgets", webview_widgets()}};
      });
      if (auto registry = app.inner()->registry.lock()) {
        c["host_windows"] = (*registry)->windows.size();
        c["host_webviews"] = (*registry)->webview_window.size();
        c["host_documents"] = (*registry)->webview_document.size();
      }
      std::size_t tabs = 0, subscriptions = 0;
      auto windows = wm::TestAccess::windows(*manager);
      for (const auto& w : windows) {
        tabs += wm::window::TestAccess::tab_ids(*w).size();
        subscriptions += wm::window::TestAccess::live_tab_event_listeners(*w);
      }
      c["windows"] = windows.size();
      c["tabs"] = tabs;
      c["subscriptions"] = subscriptions;
      c["resources"] = app.resources().size();
      c["web_processes"] = web_processes().size();
      return c;
    };
    auto memory = [&](int round) {
      auto [rss, pss] = rss_pss();
      return nlohmann::json{{"round", round},
                            {"rss_kib", rss},
                            {"pss_kib", pss},
                            {"heap", testing_support::heap_in_use()},
                            {"descriptors", open_descriptors()},
                            {"threads", os_threads()}};
    };
    // The start: once the tab bar and the page have settled.
    nlohmann::json start;
    d.wait_until([&] {
      auto now = counts();
      const bool settled = now == start;
      start = now;
      return settled;
    });
    scene->report["start"] = start;
    scene->report["rounds"] = nlohmann::json::array();
    scene->report["samples"] = nlohmann::json::array({memory(0)});
    for (int round = 1; round <= scene->rounds; ++round) {
      if (!app.emit_to(page_tab, "soak-next", {{"round", round}})) throw SceneEnds{91};
      const std::string prefix = "round=" + std::to_string(round) + "&";
      std::string seen;
      d.wait_until([&] {
        seen = fragment();
        return seen.rfind(prefix, 0) == 0;
      });
      scene->report["rounds"].push_back(seen);
      // What a round made has gone once its closes have taken effect.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      nlohmann::json now = counts();
      while (now != start && std::chrono::steady_clock::now() < deadline) {
        if (d.stop.stop_requested()) throw SceneEnds{};
        std::this_thread::sleep_for(10ms);
        now = counts();
      }
      if (now != start) {
        scene->report["left"] = {{"round", round}, {"counts", now}};
        scene->write();
        throw SceneEnds{95};
      }
      if (round % 5 == 0) scene->report["samples"].push_back(memory(round));
    }
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "messages") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    namespace wm = window_manager_plugin::window_manager;
    auto window = wm::TestAccess::windows(*manager).at(0);
    const std::string page_tab = wm::window::TestAccess::tab_ids(*window).at(0);
    auto got = [&] {
      auto url = window->with_tab(page_tab, [](auto& tab) { return tab.get_url(); });
      if (!url || !*url) return -1L;
      const std::string href = (*url)->href();
      const auto at = href.find("#got=");
      return at == std::string::npos ? -1L : std::stol(href.substr(at + 5));
    };
    d.wait_until([&] { return got() >= 0; });
    auto url = [](const std::string& text) { return *support::url::Url::parse(text); };
    auto other = window->add_tab(wm::models::TabConfig::create(url("http://localhost/other/")));
    if (!other) throw SceneEnds{93};
    constexpr long kBatch = 1000;
    long sent = 0;
    while (sent < scene->rounds) {
      for (long i = 0; i < kBatch; ++i, ++sent) {
        const auto next = url("http://localhost/other/#" + std::to_string(sent));
        if (!window->with_tab(*other, [&](auto& tab) { return tab.update_url(next); }))
          throw SceneEnds{93};
      }
      d.wait_until([&] { return got() >= sent; });
      if (sent == scene->rounds / 10) scene->report["heap_warm"] = testing_support::heap_in_use();
    }
    scene->report["heap_end"] = testing_support::heap_in_use();
    scene->report["got"] = got();
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "hang") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    d.wait_until([&] { return !d.on_main(loaded_views).is_null(); });
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    // The page records "?spinning" and starts its endless loop once that call is answered.
    d.until_recorded(*window, "t1", "spin", nullptr, "?spinning");
    // A key press makes WebKit watch the process for an answer. Pressed again each second:
    // one that reaches the page before its loop starts is answered.
    const auto responsive = [&] {
      return d.on_main([] {
        WebKitWebView* view = view_showing("/spin-app/");
        return view && webkit_web_view_get_is_web_process_responsive(view);
      });
    };
    auto next_press = std::chrono::steady_clock::now();
    d.wait_until([&] {
      if (!responsive()) return true;
      if (std::chrono::steady_clock::now() >= next_press) {
        d.on_main([] {
          if (WebKitWebView* view = view_showing("/spin-app/")) press_key(GTK_WIDGET(view));
          return true;
        });
        next_press = std::chrono::steady_clock::now() + 1s;
      }
      return false;
    });
    scene->report["hung_url"] = d.on_main([] {
      WebKitWebView* view = view_showing("/spin-app/");
      return std::string(view ? webkit_web_view_get_uri(view) : "");
    });
    // The other app's page answers, and the tab bar switches to it on that answer.
    d.until_recorded(*window, "t2", "ping", 1, "answer=1");
    d.wait_until([&] {
      auto state = (*window)->get_state();
      return state && state->layout.active_tab_id == "t2";
    });
    // Hidden now, the looping page is no longer watched by WebKit.
    d.wait_until([&] { return responsive(); });
    scene->report["visible"] = d.on_main(visible_views);
    scene->report["t2"] = d.tab_url(*window, "t2");
    scene->report["t1"] = d.tab_url(*window, "t1");
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "crash") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    d.wait_until([&] { return !d.on_main(loaded_views).is_null(); });
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    // The tab bar and two tabs.
    d.without_splash();
    d.wait_until([] { return web_processes().size() == 3; });
    // The process that appears with the new tab is that tab's.
    const auto before = web_processes();
    auto added =
        (*window)->add_tab(window_manager_plugin::window_manager::models::TabConfig::create(
            *support::url::Url::parse("http://localhost/victim-app/?victim")));
    if (!added) throw SceneEnds{93};
    const std::string victim = *added;
    std::set<pid_t> fresh;
    d.wait_until([&] {
      fresh.clear();
      for (pid_t pid : web_processes())
        if (!before.contains(pid)) fresh.insert(pid);
      return fresh.size() == 1;
    });
    const pid_t victim_pid = *fresh.begin();
    for (const std::string& tab : {std::string("t1"), std::string("t2"), victim})
      d.until_recorded(*window, tab, "ping", 1, "answer=1");
    scene->report["victim"] = victim;
    scene->report["victim_url"] = d.on_main([] {
      WebKitWebView* view = view_showing("/victim-app/?victim");
      return std::string(view ? webkit_web_view_get_uri(view) : "");
    });
    const auto others = before;
    if (kill(victim_pid, SIGKILL) != 0) throw SceneEnds{91};
    // The killed tab's page is back and answers; the others answer too, and the tab bar
    // switches to the last one that did.
    for (const std::string& tab : {victim, std::string("t1"), std::string("t2")})
      d.until_recorded(*window, tab, "ping", 2, "answer=2");
    d.wait_until([&] {
      auto state = (*window)->get_state();
      return state && state->layout.active_tab_id == "t2";
    });
    const auto after = web_processes();
    bool survived = true;
    for (pid_t pid : others) survived = survived && after.contains(pid);
    scene->report["others_survived"] = survived;
    scene->report["victim_restarted"] =
        !after.contains(victim_pid) && after.size() == others.size() + 1;
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "processes") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    auto counts = nlohmann::json::array();
    // Every count is the one the views call for: it is waited for, then recorded.
    auto settle = [&](std::size_t expected) {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (web_processes().size() != expected && std::chrono::steady_clock::now() < deadline) {
        if (d.stop.stop_requested()) throw SceneEnds{};
        std::this_thread::sleep_for(10ms);
      }
      counts.push_back(web_processes().size());
    };
    d.without_splash();
    settle(3);  // the tab bar and two tabs
    std::vector<std::string> added;
    for (int i = 0; i < 2; ++i) {
      auto id = (*window)->add_tab(window_manager_plugin::window_manager::models::TabConfig::create(
          *support::url::Url::parse("http://localhost/calm-app/")));
      if (!id) throw SceneEnds{93};
      added.push_back(*id);
    }
    settle(5);
    for (const auto& id : added)
      if (!(*window)->close_tab(id)) throw SceneEnds{94};
    settle(3);
    auto second = window_manager_plugin::window_manager::models::WindowConfig::create(
        *support::url::Url::parse("http://localhost/calm-app/"));
    const std::string second_label = second.id;
    manager->create_window(std::move(second));
    settle(5);
    auto native = app.get_window(second_label);
    if (!native) throw SceneEnds{92};
    native->close();  // not the last window: it is removed
    settle(3);
    if (!(*window)->close_tab("t1")) throw SceneEnds{94};
    settle(2);
    scene->report["counts"] = counts;
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "hold") {
    auto manager = d.registered(1);
    d.wait_on_screen(1);
    scene->report["before"] = d.on_main(frame_of_shown_window);
    // Hidden as the application hides its last window when the user closes it.
    auto window = manager->get_window("w1");
    if (!window) throw SceneEnds{92};
    (*window)->native_window().hide();
    d.wait_until([&] { return d.on_main([] { return shown_windows().empty(); }); });
    scene->report["ready"] = true;
    scene->write();
    d.wait_until([&] { return d.on_main([] { return windows_on_screen(1); }); });
    if (!scene->report["before"].is_null())
      d.wait_until([&] { return !d.on_main(frame_of_shown_window).is_null(); });
    scene->report["after"] = d.on_main(frame_of_shown_window);
    scene->report["reopened"] = true;
    scene->write();
  }
}

// Plays the scene, then ends the application when the scene could not go on.
void drive(const Driver& d, Scene* scene) {
  try {
    play(d, scene);
  } catch (const SceneEnds& ends) {
    if (ends.code != 0) d.app.exit(ends.code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  // Outlives the application, whose tasks are joined when its loop ends.
  Scene scene{argv[1], argv[2]};
  if (scene.name == "layout" && argc > 4) scene.windows = std::stoul(argv[4]);
  if ((scene.name == "soak" || scene.name == "messages") && argc > 4)
    scene.rounds = std::stoi(argv[4]);
  if (scene.name == "move" && argc > 5) {
    scene.x = std::stoi(argv[4]);
    scene.y = std::stoi(argv[5]);
  }
  const std::string init_url = argv[3];

  vesk_zarn::RunOptions options;
  options.backend = std::make_shared<host::gtk::GtkBackend>();
  options.make_context = [init_url] {
    auto context = vesk_zarn::generate_context().to_host();
    context.plugin_settings["window-manager"]["init_config_urls"] = {init_url};
    context.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:1/releases/latest.json"};
    return context;
  };
  options.plugin.splash_delay = std::chrono::hours(1);
  // The hold scene's test compares the config directory before and after a second launch:
  // no debounced save of this instance's own may fall in between, however slowly the test
  // runs. The save at exit still writes the layout.
  if (scene.name == "hold") options.plugin.save_quiet_period = std::chrono::hours(1);
  options.on_created = [&scene](const host::AppHandle& app) {
    if (scene.name == "none") return;
    auto started = app.spawn("scene", [app, &scene](std::stop_token stop) {
      drive(Driver{app, stop}, &scene);
    });
    if (!started) {
      std::fprintf(stderr, "app_launch: the scene could not start\n");
      app.exit(90);
    }
  };
  return vesk_zarn::run(std::move(options));
}
