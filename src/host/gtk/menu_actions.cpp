// The menu bar: the application's actions, the standard items and the custom items that go
// to the delegate.

#include <map>

#include "host/gtk/detail/backend_impl.h"
#include "host/gtk/detail/gobject_ref.h"
#include "host/gtk/menu_model.h"

namespace host::gtk {

using support::err;

// Shared activate handler for every action that install_actions registers; the action's name picks
// the path.
void GtkBackend::Impl::on_menu_action(GSimpleAction* action, GVariant* parameter, gpointer data) {
  // The handler data yields the Impl. A null result, or a teardown already under way, drops the
  // activation.
  Impl* impl = static_cast<Target*>(data)->get();
  if (!impl || impl->tearing_down) return;
  const std::string name = g_action_get_name(G_ACTION(action));
  if (name == kCustomAction) {
    // The string target is the custom item's id, as MenuModel sets it; an activation without a
    // parameter is ignored.
    if (parameter) impl->delegate->on_menu_item(g_variant_get_string(parameter, nullptr));
    return;
  }
  impl->run_standard(name);
}

void GtkBackend::Impl::run_standard(const std::string& action) {
  GtkWindow* active = active_window();
  // About and Quit act on the application, so they run even with no active window; the dialog then
  // has no parent.
  if (action == "vz-about") {
    gtk_show_about_dialog(active, "program-name", config.product_name.c_str(), "version",
                          config.version.c_str(), "logo", icon, nullptr);
    return;
  }
  if (action == "vz-quit") {
    g_application_quit(G_APPLICATION(app));
    return;
  }
  // Every action below needs an active window and does nothing without one.
  if (!active) return;
  if (action == "vz-close-window") {
    gtk_window_close(active);
    return;
  }
  if (action == "vz-minimize") {
    gtk_window_iconify(active);
    return;
  }
  if (action == "vz-fullscreen") {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(active));
    // A window that is not realized has no GdkWindow and counts as not full screen, so the toggle
    // enters full screen.
    const bool on = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    if (on) {
      gtk_window_unfullscreen(active);
    } else {
      gtk_window_fullscreen(active);
    }
    return;
  }
  // Built once, on first use. Undo and Redo are named by plain strings; the others use WebKit's
  // command constants.
  static const std::map<std::string, const char*> editing = {
      {"vz-undo", "Undo"},
      {"vz-redo", "Redo"},
      {"vz-cut", WEBKIT_EDITING_COMMAND_CUT},
      {"vz-copy", WEBKIT_EDITING_COMMAND_COPY},
      {"vz-paste", WEBKIT_EDITING_COMMAND_PASTE},
      {"vz-select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL},
  };
  auto command = editing.find(action);
  GtkWidget* focus = gtk_window_get_focus(active);
  // Editing commands reach only a focused web view. An unknown action, no focus, or a focused
  // widget of another kind does nothing.
  if (command == editing.end() || !focus || !WEBKIT_IS_WEB_VIEW(focus)) return;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(focus), command->second);
}

// Registers every action on the application, all sharing on_menu_action, so the menu items that
// name them can resolve.
void GtkBackend::Impl::install_actions() {
  auto add = [this](const char* name, const GVariantType* parameter, bool enabled) {
    // adopt takes over the new reference. The action map holds its own, so the local one may go at
    // the end of the lambda.
    auto action = GObjectRef<GSimpleAction>::adopt(g_simple_action_new(name, parameter));
    g_simple_action_set_enabled(action.get(), enabled);
    connect(action.get(), "activate", on_menu_action);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action.get()));
  };
  add(kCustomAction, G_VARIANT_TYPE_STRING, true);
  // Registered but disabled: items that point at these actions are shown insensitive and never
  // activate.
  add(kDisabledCustomAction, G_VARIANT_TYPE_STRING, false);
  add(kDisabledAction, nullptr, false);
  for (const auto& name : standard_actions()) add(name.c_str(), nullptr, true);
}

void GtkBackend::Impl::apply_menu() {
  // Clears the shortcuts of the previous menu by giving each an empty list, so a new menu never
  // keeps old keys.
  for (const auto& detailed : accel_actions) {
    const gchar* none[] = {nullptr};
    gtk_application_set_accels_for_action(app, detailed.c_str(), none);
  }
  accel_actions.clear();
  // Built from the current menu and destroyed on return; the application keeps its own reference
  // to the model.
  const MenuModel bar(*menu);
  for (const auto& [detailed, accel] : bar.accelerators()) {
    const gchar* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
    accel_actions.push_back(detailed);
  }
  gtk_application_set_menubar(app, bar.model());
  // A window takes the application's bar when it is realized and only looks again when
  // the "shell shows the menu bar" setting changes: flip it there and back so that windows
  // built before this menu show it too.
  if (!windows.empty()) {
    GtkSettings* toolkit_settings = gtk_settings_get_default();
    gboolean shown_by_shell = FALSE;
    // Reads the value, writes its opposite, then restores it. The setting ends as it started, but
    // windows see two changes.
    g_object_get(toolkit_settings, "gtk-shell-shows-menubar", &shown_by_shell, nullptr);
    g_object_set(toolkit_settings, "gtk-shell-shows-menubar", !shown_by_shell, nullptr);
    g_object_set(toolkit_settings, "gtk-shell-shows-menubar", shown_by_shell, nullptr);
  }
}

}  // namespace host::gtk
