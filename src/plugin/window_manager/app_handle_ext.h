// AppHandleExt: the one way to reach the shared WindowManager from an application handle,
// for the plugin's hooks and for the page commands. Any thread.
#pragma once

#include <memory>

#include "host/app.h"
#include "plugin/window_manager/window_manager.h"

namespace window_manager_plugin {

// The shared WindowManager of a running application. It is registered before the event
// loop runs, so a lookup that finds none is a programming error and aborts.
struct AppHandleExt {
  static std::shared_ptr<window_manager::WindowManager> window_manager(const host::AppHandle& app);
};

}  // namespace window_manager_plugin
