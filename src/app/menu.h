// The application menu: the application, File, Edit, View, Window and Help submenus, and the
// handler of the Help items "Open Logs", "Open Cache Folder" and "Clear Cache".
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "host/app.h"
#include "host/types.h"
#include "support/result.h"

namespace vesk_zarn {

// The menu bar; `product_name` titles the application submenu.
host::Menu build_menu(const std::string& product_name);

// Installs the menu bar as the application's menu and on_menu_event as its handler.
// Main thread.
support::Result<void, host::Error> setup_menu(const host::AppHandle& app);

// Carries out a chosen menu item (main thread). Unknown ids do nothing.
void on_menu_event(const host::AppHandle& app, const std::string& id);

// Opens `path` with the desktop's default handler (xdg-open), without waiting for it. One of
// the application's tasks watches the handler's process until it ends (or the application
// stops) and hands `on_failure` the reason when it ended with a failure ("xdg-open exited
// with status 3"). Fails at once when the handler cannot be started. Any thread.
support::Result<void, std::string> open_path(
    const host::AppHandle& app, const std::filesystem::path& path,
    std::function<void(const std::string& reason)> on_failure);

}  // namespace vesk_zarn
