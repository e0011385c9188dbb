// The host's own plugins: the core modules of the page API ("app", "event", "path",
// "resources", "image", ...) and the desktop services pages may use ("os", "process",
// "clipboard-manager", "opener"). The Builder registers them ahead of the application's
// plugins, so every application has them; the application registers only its own and the
// optional host plugins (src/host/plugins/).
#pragma once

#include <memory>
#include <vector>

#include "host/plugin.h"

namespace host::core {

// The core plugins in the order the host loads them.
std::vector<std::unique_ptr<Plugin>> core_plugins();

std::unique_ptr<Plugin> resources_plugin();
std::unique_ptr<Plugin> app_plugin();
std::unique_ptr<Plugin> event_plugin();
std::unique_ptr<Plugin> image_plugin();
std::unique_ptr<Plugin> path_plugin();
std::unique_ptr<Plugin> os_plugin();
std::unique_ptr<Plugin> process_plugin();
std::unique_ptr<Plugin> clipboard_plugin();
std::unique_ptr<Plugin> opener_plugin();

}  // namespace host::core
