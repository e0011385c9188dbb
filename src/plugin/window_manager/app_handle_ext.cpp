/*
 * Fetches the shared WindowManager from the application's managed state, for callers that hold
 * only an application handle, and checks that one is registered.
 */
#include "plugin/window_manager/app_handle_ext.h"

#include "support/check.h"

namespace window_manager_plugin {

std::shared_ptr<window_manager::WindowManager> AppHandleExt::window_manager(
    const host::AppHandle& app) {
  auto manager = app.try_state<window_manager::WindowManager>();
  VZ_CHECK(manager, "the window manager is not registered as managed state");
  return manager;
}

}  // namespace window_manager_plugin
