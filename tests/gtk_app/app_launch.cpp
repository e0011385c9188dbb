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
//               application's tasks once it is on screen, after opening 20 tabs (their pages
//               requested) and after closing them again, twice; then quits.
//   none        drives nothing.
// The exit code is the application's.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "context/context.h"
#include "host/gtk/gtk_backend.h"
#include "plugin/window_manager_plugin.h"
#include "plugin/window_manager/window_manager_test_support.h"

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

// Runs `fn` on the main thread and waits for its value.
template <typename F>
auto on_main(const host::AppHandle& app, F fn) -> decltype(fn()) {
  using T = decltype(fn());
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (!app.run_on_main_thread([promise, fn] { promise->set_value(fn()); })) std::_Exit(90);
  return future.get();
}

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
      if (webkit_web_view_is_loading(view) || webkit_web_view_get_estimated_load_progress(view) < 1.0) all = false;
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
  return {{"title", gtk_window_get_title(GTK_WINDOW(windows[0])) ? gtk_window_get_title(GTK_WINDOW(windows[0])) : ""},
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

void wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "app_launch: timed out\n");
      std::_Exit(91);
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::shared_ptr<WindowManager> registered(const host::AppHandle& app, std::size_t count) {
  std::shared_ptr<WindowManager> manager;
  wait_until([&] {
    manager = app.try_state<WindowManager>();
    return manager && TestAccess::window_count(*manager) >= count;
  });
  return manager;
}

void wait_on_screen(const host::AppHandle& app, std::size_t count) {
  wait_until([&] { return on_main(app, [count] { return windows_on_screen(count); }); });
  // Size changes seen while the windows were laid out reach the application from idle
  // callbacks queued before this round trip.
  on_main(app, [] { return true; });
}

void drive(host::AppHandle app, Scene* scene) {
  if (scene->name == "layout") {
    registered(app, scene->windows);
    wait_on_screen(app, scene->windows);
    scene->report["sizes"] = on_main(app, content_sizes);
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "tabs") {
    auto manager = registered(app, 1);
    wait_on_screen(app, 1);
    scene->report["restored"] = on_main(app, visible_views);
    wait_until([&] { return !on_main(app, loaded_views).is_null(); });
    scene->report["loaded"] = on_main(app, loaded_views);
    auto window = manager->get_window("w1");
    if (!window) std::_Exit(92);
    for (const char* id : {"t1", "t2", "t3"}) {
      if (!(*window)->switch_tab(id)) std::_Exit(93);
      on_main(app, [] { return true; });
      scene->report[std::string("after_") + id] = on_main(app, visible_views);
    }
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "looks") {
    registered(app, 1);
    wait_on_screen(app, 1);
    scene->report["window"] = on_main(app, window_looks);
    on_main(app, [] {
      g_action_group_activate_action(G_ACTION_GROUP(g_application_get_default()), "vz-about", nullptr);
      return true;
    });
    wait_until([&] { return !on_main(app, about_dialog).is_null(); });
    scene->report["about"] = on_main(app, about_dialog);
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "threads") {
    auto manager = registered(app, 1);
    wait_on_screen(app, 1);
    auto window = manager->get_window("w1");
    if (!window) std::_Exit(92);
    // The start-up task has ended once the splash screen is closed.
    wait_until([&] { return app.running_tasks() <= 4; });
    auto figures = [&] {
      on_main(app, [] { return true; });
      std::map<std::string, int> names;
      for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++names[name];
      }
      return nlohmann::json{{"threads", os_threads()}, {"tasks", app.running_tasks()}, {"names", names}};
    };
    scene->report["start"] = figures();
    // Two rounds: what the first leaves and the second does not add is a cache, not a leak.
    for (const char* round : {"", "_again"}) {
      std::vector<std::string> added;
      for (int i = 0; i < 20; ++i) {
        auto id = (*window)->add_tab(window_manager_plugin::window_manager::models::TabConfig::create(
            *support::url::Url::parse("http://localhost/vesk-lantor-site/")));
        if (!id) std::_Exit(93);
        added.push_back(*id);
      }
      wait_until([&] { return app.running_tasks() <= 4; });
      scene->report[std::string("opened") + round] = figures();
      for (const auto& id : added) {
        if (!(*window)->close_tab(id)) std::_Exit(94);
      }
      wait_until([&] { return app.running_tasks() <= 4; });
      scene->report[std::string("closed") + round] = figures();
    }
    scene->write();
    app.exit();
    return;
  }
  if (scene->name == "hold") {
    registered(app, 1);
    wait_on_screen(app, 1);
    on_main(app, [] {
      for (auto* w : shown_windows()) gtk_widget_hide(w);
      return true;
    });
    scene->report["ready"] = true;
    scene->write();
    wait_until([&] { return on_main(app, [] { return windows_on_screen(1); }); });
    scene->report["reopened"] = true;
    scene->write();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  auto* scene = new Scene{argv[1], argv[2]};  // lives as long as the process
  if (scene->name == "layout" && argc > 4) scene->windows = std::stoul(argv[4]);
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
  options.on_created = [scene](const host::AppHandle& app) {
    if (scene->name == "none") return;
    std::thread([app, scene] { drive(app, scene); }).detach();
  };
  const int code = vesk_zarn::run(std::move(options));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
