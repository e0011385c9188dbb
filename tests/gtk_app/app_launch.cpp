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
//   looks       with one window on screen: reports its icon name and whether it carries an
//               icon, then opens the About dialog and reports what it shows; then quits.
//   threads     with one restored window "w1": reports the process's OS threads and the
//               application's tasks (besides the scene) once it is on screen, after opening
//               20 tabs (their pages requested) and after closing them again, twice; then
//               quits.
//   none        drives nothing.
// The exit code is the application's; a scene that cannot go on ends the application with
// 90 (the scene could not start), 91 (timed out), 92 (no window "w1"), 93 (a tab could not be
// opened or switched to) or 94 (a tab could not be closed). The scene runs as a task of the
// application, so it is stopped and joined when the loop ends.
#include <gtk/gtk.h>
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
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "context/context.h"
#include "host/gtk/gtk_backend.h"
#include "plugin/window_manager_plugin.h"
#include "testing/window_manager/test_support.h"

namespace {

using namespace std::chrono_literals;
using window_manager_plugin::WindowManager;
using window_manager_plugin::window_manager::TestAccess;

struct Scene {
  std::string name;
  std::string report_path;
  std::size_t windows = 1;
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

nlohmann::json window_looks() {
  auto windows = shown_windows();
  if (windows.empty()) return nullptr;
  return {{"title", gtk_window_get_title(GTK_WINDOW(windows[0]))
                        ? gtk_window_get_title(GTK_WINDOW(windows[0]))
                        : ""},
          {"icon_name", text_property(windows[0], "_NET_WM_ICON_NAME")},
          {"has_icon", has_property(windows[0], "_NET_WM_ICON")}};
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

  std::shared_ptr<WindowManager> registered(std::size_t count) const {
    std::shared_ptr<WindowManager> manager;
    wait_until([&] {
      manager = app.try_state<WindowManager>();
      return manager && TestAccess::window_count(*manager) >= count;
    });
    return manager;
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
    scene->write();
    app.exit();
    return;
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
  if (scene->name == "hold") {
    d.registered(1);
    d.wait_on_screen(1);
    d.on_main([] {
      for (auto* w : shown_windows()) gtk_widget_hide(w);
      return true;
    });
    scene->report["ready"] = true;
    scene->write();
    d.wait_until([&] { return d.on_main([] { return windows_on_screen(1); }); });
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
