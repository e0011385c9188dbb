/*
 * Builds the core plugins in a fixed order, each made by its own factory, and hands ownership of
 * all of them to the caller.
 */
#include "host/core/plugins.h"

namespace host::core {

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(resources_plugin());
  plugins.push_back(app_plugin());
  plugins.push_back(event_plugin());
  plugins.push_back(image_plugin());
  plugins.push_back(path_plugin());
  plugins.push_back(os_plugin());
  plugins.push_back(process_plugin());
  plugins.push_back(clipboard_plugin());
  plugins.push_back(opener_plugin());
  return plugins;
}

}  // namespace host::core
