// Test helper: the assembled application on the desktop backend, as main() runs it, with the
// test's own addresses in its settings. Everything comes from the environment, so that a
// restart (which starts the same executable again with the same environment) comes back the
// same:
//   VZ_HOSTILE_PAGES   the base URL of the test's pages ("http://localhost:<port>"): the tab
//                      bar and the menu load from it
// The local server's port is not put into the tabs' URLs (ignore_local_server), so tabs load
// the test's pages where the layout names them; the init configuration and the release feed
// point at a port nothing listens on.
#include <cstdlib>
#include <memory>
#include <string>

#include "app/run.h"
#include "context/context.h"
#include "host/gtk/gtk_backend.h"

int main() {
  const char* pages = std::getenv("VZ_HOSTILE_PAGES");
  if (!pages) return 2;
  const std::string base = pages;
  vesk_zarn::RunOptions options;
  options.backend = std::make_shared<host::gtk::GtkBackend>();
  options.restart = vesk_zarn::restart_process;
  options.make_context = [base] {
    auto context = vesk_zarn::generate_context().to_host();
    auto& manager = context.plugin_settings["window-manager"];
    manager["bezel_url"] = base + "/bar.html";
    manager["menu_url"] = base + "/menu/";
    manager["default_url"] = base + "/default.html";
    manager["ignore_local_server"] = true;
    manager["init_config_urls"] = {"http://127.0.0.1:1/init.json"};
    context.plugin_settings["updater"]["endpoints"] = {"https://127.0.0.1:1/releases/latest.json"};
    return context;
  };
  options.plugin.splash_delay = std::chrono::hours(1);
  return vesk_zarn::run(std::move(options));
}
