// The program's entry: the application on the desktop backend. It takes no arguments.
#include <memory>

#include "app/run.h"
#include "host/gtk/gtk_backend.h"

int main() {
  vesk_zarn::RunOptions options;
  options.backend = std::make_shared<host::gtk::GtkBackend>();
  options.restart = vesk_zarn::restart_process;
  // run() returns once the application's tasks have ended: the process ends normally.
  return vesk_zarn::run(std::move(options));
}
