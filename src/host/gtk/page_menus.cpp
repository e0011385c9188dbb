// Context menus that pages open over their window. Built as widgets (not from a menu model)
// so that a chosen custom item goes to the page that opened the menu, never to the menu
// bar's handler; standard items run the same actions as in the menu bar.

#include <cmath>
#include <memory>

#include "host/gtk/accelerator.h"
#include "host/gtk/detail/backend_impl.h"
#include "host/gtk/menu_model.h"
#include "host/main_thread.h"

namespace host::gtk {

using support::err;

namespace {

// What one open context menu needs: the page's callback for custom items and the runner of
// standard actions (which does nothing once the backend is gone).
struct Popup {
  std::function<void(const std::string&)> on_chosen;
  std::function<void(const std::string&)> run_standard;
};

constexpr const char* kPopupKey = "vz-popup";
constexpr const char* kItemIdKey = "vz-item-id";
constexpr const char* kActionKey = "vz-action";

Popup* popup_of(GtkWidget* item) {
  // An item's menu may be a submenu: walk up to the menu that was popped up.
  GtkWidget* menu = gtk_widget_get_parent(item);
  while (menu && GTK_IS_MENU(menu)) {
    if (auto* popup = static_cast<Popup*>(g_object_get_data(G_OBJECT(menu), kPopupKey)))
      return popup;
    GtkWidget* owner = gtk_menu_get_attach_widget(GTK_MENU(menu));
    menu = owner ? gtk_widget_get_parent(owner) : nullptr;
  }
  return nullptr;
}

void on_item_activate(GtkMenuItem* item, gpointer) {
  Popup* popup = popup_of(GTK_WIDGET(item));
  if (!popup) return;
  if (auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey))) {
    popup->on_chosen(id);
    return;
  }
  if (auto* action = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kActionKey)))
    popup->run_standard(action);
}

gboolean destroy_later(gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(data));
  g_object_unref(data);
  return G_SOURCE_REMOVE;
}

// The item's activation follows the menu's deactivation, so the menu goes on the next idle.
void on_deactivate(GtkMenuShell* menu, gpointer) { g_idle_add(destroy_later, g_object_ref(menu)); }

void show_accelerator(GtkWidget* item, const std::optional<std::string>& accelerator) {
  if (!accelerator) return;
  const auto gtk_accel = to_gtk_accelerator(*accelerator);
  if (!gtk_accel) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accel->c_str(), &key, &mods);
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
  if (key && GTK_IS_ACCEL_LABEL(label))
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
}

GtkWidget* build_menu(const std::vector<MenuItem>& items);

GtkWidget* build_item(const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(escape_mnemonics(item.text).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item.children));
      gtk_widget_set_sensitive(widget, item.enabled);
      return widget;
    }
    case MenuItem::Kind::Standard: {
      const char* action = standard_action(item.standard);
      if (!*action) return nullptr;  // not on this platform
      const std::string text = item.text.empty() ? standard_label(item.standard) : item.text;
      GtkWidget* widget = gtk_menu_item_new_with_mnemonic(escape_mnemonics(text).c_str());
      g_object_set_data_full(G_OBJECT(widget), kActionKey, g_strdup(action), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), nullptr);
      return widget;
    }
    case MenuItem::Kind::Custom: {
      const std::string text = escape_mnemonics(item.text);
      GtkWidget* widget = item.checked ? gtk_check_menu_item_new_with_mnemonic(text.c_str())
                                       : gtk_menu_item_new_with_mnemonic(text.c_str());
      if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
      gtk_widget_set_sensitive(widget, item.enabled);
      show_accelerator(widget, item.accelerator);
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      // Connected after the check item's own toggle, which a chosen item keeps: the page
      // owns the state and sets it again if it wants to.
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), nullptr);
      return widget;
    }
  }
  return nullptr;
}

GtkWidget* build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = build_item(item);
    if (!widget) continue;
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  return menu;
}

}  // namespace

support::Result<void, std::string> GtkBackend::popup_menu(
    const std::string& window_label, const Menu& menu, std::optional<LogicalPosition> position,
    std::function<void(const std::string& id)> on_chosen) {
  VZ_MAIN_THREAD_ONLY(is_main_thread());
  auto* window = impl_->find_window(window_label);
  if (!window) return err("window not found: " + window_label);
  GdkWindow* area = gtk_widget_get_window(window->overlay);
  if (!area || !gtk_widget_get_visible(window->window)) {
    return err("window " + window_label + " is not shown");
  }
  GdkRectangle at{0, 0, 1, 1};
  if (position) {
    // The content area draws on its window's GDK window: place relative to that.
    GtkAllocation allocation;
    gtk_widget_get_allocation(window->overlay, &allocation);
    at.x = allocation.x + static_cast<int>(std::lround(position->x));
    at.y = allocation.y + static_cast<int>(std::lround(position->y));
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(area));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) gdk_window_get_device_position(area, pointer, &at.x, &at.y, nullptr);
  }

  GtkWidget* widget = build_menu(menu.items);
  g_object_set_data_full(G_OBJECT(widget), kPopupKey,
                         new Popup{std::move(on_chosen),
                                   [self = impl_->self](const std::string& action) {
                                     if (Impl* impl = *self) impl->run_standard(action);
                                   }},
                         [](gpointer data) { delete static_cast<Popup*>(data); });
  gtk_menu_attach_to_widget(GTK_MENU(widget), window->window, nullptr);
  g_signal_connect(widget, "deactivate", G_CALLBACK(on_deactivate), nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(widget), area, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

}  // namespace host::gtk
