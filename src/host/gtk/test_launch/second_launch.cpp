// Test helper: launches the application a second time under the identifier given as the
// only argument. Exits 0 when the launch found a running instance and ended without a loop
// of its own, 3 when it became the running instance itself, 1 when it could not start.
#include <cstdio>
#include <cstdlib>

#include "host/gtk/gtk_backend.h"

namespace {

class Launch : public host::BackendDelegate {
 public:
  explicit Launch(host::gtk::GtkBackend& backend) : backend_(backend) {}
  bool became_primary = false;

  void on_ready() override {
    became_primary = true;
    backend_.quit();
  }
  bool on_close_requested(const std::string&) override { return false; }
  void on_window_moved(const std::string&, host::PhysicalPosition) override {}
  void on_window_resized(const std::string&, host::PhysicalSize) override {}
  void on_window_destroyed(const std::string&) override {}
  void on_page_call(host::PageCall call) override { call.reply(nlohmann::json(nullptr)); }
  void on_menu_item(const std::string&) override {}
  void on_reopen() override {}
  void on_loop_ending() override {}
  std::optional<host::AppResponse> on_app_request(const std::string&) override {
    return std::nullopt;
  }

 private:
  host::gtk::GtkBackend& backend_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  host::gtk::GtkBackend backend;
  Launch launch(backend);
  auto result = backend.run(launch, host::BackendConfig{.identifier = argv[1]});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return launch.became_primary ? 3 : 0;
}
