// The same scene as bare.cpp through GtkBackend: one window, three web views side by side.
// Usage: gtk_startup_backend <exec time, ns since the epoch> <url> <url> <url>
// Prints the milliseconds from the given exec time to the first page whose load event
// reached the host over the page bridge.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/gtk/gtk_backend.h"

namespace {

class Scene : public host::BackendDelegate {
 public:
  bool failed = false;

  Scene(host::gtk::GtkBackend& backend, long long start_ns, char** urls)
      : backend_(backend), start_ns_(start_ns), urls_(urls) {}

  void on_ready() override {
    host::WindowOptions window;
    window.label = "main";
    window.inner_size = host::LogicalSize{1200, 800};
    if (auto r = backend_.create_window(window); !r) return fail(r.error());
    for (int i = 0; i < 3; ++i) {
      host::WebviewOptions view;
      view.label = "view" + std::to_string(i);
      view.url = urls_[i];
      view.rect = {{400.0 * i, 0}, {400, 800}};
      view.init_scripts = {"addEventListener('load', () => __HOST_IPC__.invoke('loaded'));"};
      if (auto r = backend_.add_webview("main", view); !r) return fail(r.error());
    }
  }
  void on_page_call(host::PageCall call) override {
    if (call.command != "loaded" || loaded_) return call.reply(nlohmann::json(nullptr));
    loaded_ = true;
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::printf("first page loaded after %.1f ms\n", static_cast<double>(now - start_ns_) / 1e6);
    std::fflush(stdout);
    backend_.quit();
  }
  bool on_close_requested(const std::string&) override { return false; }
  void on_window_moved(const std::string&, host::PhysicalPosition) override {}
  void on_window_resized(const std::string&, host::PhysicalSize) override {}
  void on_window_destroyed(const std::string&) override {}
  void on_menu_item(const std::string&) override {}
  void on_reopen() override {}
  void on_loop_ending() override {}
  std::optional<host::AppResponse> on_app_request(const std::string&) override {
    return std::nullopt;
  }

 private:
  void fail(const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    failed = true;
    backend_.quit();
  }
  host::gtk::GtkBackend& backend_;
  bool loaded_ = false;  // the first page's load was reported
  long long start_ns_;
  char** urls_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <exec-ns> <url> <url> <url>\n", argv[0]);
    return 2;
  }
  host::gtk::GtkBackend backend;
  Scene scene(backend, std::stoll(argv[1]), argv + 2);
  auto result = backend.run(scene, host::BackendConfig{.identifier = "dev.vz.bench.GtkStartup"});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return scene.failed ? 1 : 0;
}
