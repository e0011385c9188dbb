// The baseline for the whole application's start-up: plain GTK + WebKitGTK showing the
// shell's windows the way the shell shows them, and nothing else. Per window: the window is
// shown, the active tab's view is made first and shown, the other tabs' views are made
// hidden, then the 40 px bar view across the top; every view loads its page at once and has
// a web process of its own (the shell's process model). The pages come from the shell's own
// local server, started in this process on the same archives, and every tab gets the menu
// script the shell injects. It runs until it is killed, so that the memory of its process
// tree can be read after the pages have loaded.
//
// Usage: startup_bare_tabs [--share-app] [--size <w>x<h>] --archives <dir> --bar <path>
//            --menu <path> --window <active tab index> <tab path>... [--window ...]
//   --archives  a publisher's directory: <app>/<version>.zip for each app
//   <path>      a path on the local server, such as /vesk-lantor-site/?tab1
//   --share-app views of the same app (the first segment of their path) share one web
//               process, as an alternative process model to measure
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "plugin/app_cache/http_server.h"
#include "plugin/app_cache/protocol_handler.h"
#include "plugin/window_manager/tab.h"
#include "support/url.h"

namespace {

namespace app_cache = window_manager_plugin::app_cache;

struct WindowSpec {
  std::size_t active = 0;
  std::vector<std::string> tabs;
};

struct Options {
  bool share_app = false;
  int width = 1200;
  int height = 800;
  std::string archives;
  std::string bar;
  std::string menu;
  std::vector<WindowSpec> windows;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--share-app") {
      options.share_app = true;
    } else if (arg == "--size" && has_value) {
      if (std::sscanf(argv[++i], "%dx%d", &options.width, &options.height) != 2) return {};
    } else if (arg == "--archives" && has_value) {
      options.archives = argv[++i];
    } else if (arg == "--bar" && has_value) {
      options.bar = argv[++i];
    } else if (arg == "--menu" && has_value) {
      options.menu = argv[++i];
    } else if (arg == "--window" && has_value) {
      WindowSpec window;
      window.active = std::stoul(argv[++i]);
      while (i + 1 < argc && argv[i + 1][0] == '/') window.tabs.push_back(argv[++i]);
      if (window.tabs.empty() || window.active >= window.tabs.size()) return {};
      options.windows.push_back(std::move(window));
    } else {
      return {};
    }
  }
  if (options.archives.empty() || options.bar.empty() || options.menu.empty() ||
      options.windows.empty())
    return {};
  return options;
}

// Mounts every <app>/<version>.zip of the directory, as the shell mounts its cache.
bool mount_all(const std::string& dir, const app_cache::protocol_handler::SharedHandler& store) {
  auto handler = store->lock();
  if (!handler) return false;
  for (const auto& app : std::filesystem::directory_iterator(dir)) {
    if (!app.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(app.path())) {
      if (file.path().extension() != ".zip") continue;
      auto mounted = (*handler)->mount_cache(app_cache::models::AppCache{
          app.path().filename().string(), file.path().stem().string(), file.path()});
      if (!mounted) {
        std::fprintf(stderr, "cannot mount %s: %s\n", file.path().c_str(),
                     mounted.error().text().c_str());
        return false;
      }
    }
  }
  return true;
}

// The first segment of a path: the app it names.
std::string app_of(const std::string& path) {
  const auto end = path.find_first_of("/?#", 1);
  return path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

class Scene {
 public:
  Scene(Options options, std::uint16_t port) : options_(std::move(options)), port_(port) {
    auto menu = support::url::Url::parse("http://localhost" + options_.menu);
    if (menu)
      menu_script_ = window_manager_plugin::window_manager::tab::get_init_script(*menu, port);
  }

  void build() {
    for (const auto& spec : options_.windows) build_window(spec);
  }

 private:
  WebKitWebView* make_view(const std::string& path, bool tab) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (tab && !menu_script_.empty()) {
      WebKitUserScript* script =
          webkit_user_script_new(menu_script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    WebKitWebView* related = nullptr;
    if (options_.share_app) {
      auto found = first_of_app_.find(app_of(path));
      if (found != first_of_app_.end()) related = found->second;
    }
    auto* view = WEBKIT_WEB_VIEW(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                               "user-content-manager", content, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!related) first_of_app_.emplace(app_of(path), view);
    return view;
  }

  void load(WebKitWebView* view, const std::string& path) {
    const std::string url = "http://localhost:" + std::to_string(port_) + path;
    webkit_web_view_load_uri(view, url.c_str());
  }

  void build_window(const WindowSpec& spec) {
    constexpr int kBar = 40;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), options_.width, options_.height);
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    gtk_widget_show(fixed);
    gtk_widget_show(window);
    std::vector<std::size_t> order{spec.active};
    for (std::size_t i = 0; i < spec.tabs.size(); ++i)
      if (i != spec.active) order.push_back(i);
    for (std::size_t i : order) {
      WebKitWebView* view = make_view(spec.tabs[i], true);
      gtk_widget_set_size_request(GTK_WIDGET(view), options_.width, options_.height - kBar);
      gtk_fixed_put(GTK_FIXED(fixed), GTK_WIDGET(view), 0, kBar);
      if (i == spec.active) gtk_widget_show(GTK_WIDGET(view));
      load(view, spec.tabs[i]);
    }
    WebKitWebView* bar = make_view(options_.bar, false);
    gtk_widget_set_size_request(GTK_WIDGET(bar), options_.width, kBar);
    gtk_fixed_put(GTK_FIXED(fixed), GTK_WIDGET(bar), 0, 0);
    gtk_widget_show(GTK_WIDGET(bar));
    load(bar, options_.bar);
  }

  Options options_;
  std::uint16_t port_;
  std::string menu_script_;
  std::map<std::string, WebKitWebView*> first_of_app_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--share-app] [--size WxH] --archives DIR --bar PATH --menu PATH "
                 "--window ACTIVE PATH... [--window ...]\n",
                 argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "cannot open display\n");
    return 1;
  }
  auto store =
      std::make_shared<support::sync::SharedMutex<app_cache::protocol_handler::ProtocolHandler>>();
  if (!mount_all(options->archives, store)) return 1;
  auto server = app_cache::http_server::HttpServer::create(store, std::nullopt);
  if (!server) {
    std::fprintf(stderr, "cannot start the local server: %s\n", server.error().text().c_str());
    return 1;
  }
  Scene scene(std::move(*options), server->port());
  scene.build();
  gtk_main();
  return 0;
}
