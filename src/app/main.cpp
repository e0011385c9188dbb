// The program's entry: the application on the desktop backend. It takes no arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/run.h"
#include "host/gtk/gtk_backend.h"

int main() {
  vesk_zarn::RunOptions options;
  options.backend = std::make_shared<host::gtk::GtkBackend>();
  options.restart = vesk_zarn::restart_process;
  const int code = vesk_zarn::run(std::move(options));
  // Background tasks (the periodic check, the layout saver, the splash delay) end with the
  // process: end it here, without running static destructors under their feet (the log
  // they write to among them). The log file is written line by line; flush the rest.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
