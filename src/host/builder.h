// host::Builder assembles the application: the host's own plugins (core/), the
// application's plugins in registration order and its setup hook, then runs it on a backend. The
// thread that calls run() becomes the main thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "host/app.h"
#include "host/app_context.h"
#include "host/backend.h"
#include "host/plugin.h"

namespace host {

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Runs on the main thread at the loop's first event (ready), after the plugins' ready
  // hooks. A failure ends the application with that error.
  Builder& setup(std::function<support::Result<void, std::string>(const AppHandle&)> hook);
  // Called with the AppHandle as soon as it exists, before any plugin loads (tests use it to
  // reach the running application).
  Builder& on_created(std::function<void(const AppHandle&)> hook);

  // Loads the plugins, runs the event loop until it ends, and returns. Errors: an unreadable
  // settings entry, a failed setup hook, or a backend that cannot start.
  HostResult<void> run(Context context, std::shared_ptr<Backend> backend);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  std::function<support::Result<void, std::string>(const AppHandle&)> setup_;
  std::function<void(const AppHandle&)> on_created_;
};

}  // namespace host
