/*
 * Builds a GIO menu model from the host's menu description and collects the keyboard shortcuts to
 * register with it. A fixed table maps each standard item to an action name, a label and an
 * accelerator; an empty action marks an item that is not shown. The constructor appends each
 * top-level item to the root menu. Submenus recurse through build, which turns runs of items
 * between separators into sections and drops empty ones. append records a shortcut only for
 * enabled items, keyed by the detailed action name, so a custom item's shortcut carries its id as
 * target.
 */
#include "host/gtk/menu_model.h"

#include "host/gtk/accelerator.h"

namespace host::gtk {
namespace {

struct StandardEntry {
  StandardItem item;
  const char* action;  // "": not shown on this platform
  const char* label;
  const char* accel;
};

// Lookups scan this table linearly. Its order also sets the order in which standard_actions lists
// the actions, and so the order they are registered.
constexpr StandardEntry kStandardItems[] = {
    {StandardItem::About, "vz-about", "About", nullptr},
    {StandardItem::Services, "", "", nullptr},
    {StandardItem::Hide, "", "", nullptr},
    {StandardItem::HideOthers, "", "", nullptr},
    {StandardItem::ShowAll, "", "", nullptr},
    {StandardItem::Quit, "vz-quit", "Quit", "<Primary>q"},
    {StandardItem::CloseWindow, "vz-close-window", "Close Window", "<Primary>w"},
    {StandardItem::Undo, "vz-undo", "Undo", "<Primary>z"},
    {StandardItem::Redo, "vz-redo", "Redo", "<Primary><Shift>z"},
    {StandardItem::Cut, "vz-cut", "Cut", "<Primary>x"},
    {StandardItem::Copy, "vz-copy", "Copy", "<Primary>c"},
    {StandardItem::Paste, "vz-paste", "Paste", "<Primary>v"},
    {StandardItem::SelectAll, "vz-select-all", "Select All", "<Primary>a"},
    {StandardItem::Fullscreen, "vz-fullscreen", "Toggle Full Screen", "F11"},
    {StandardItem::Minimize, "vz-minimize", "Minimize", "<Primary>m"},
};

const StandardEntry* standard_entry(StandardItem item) {
  for (const auto& entry : kStandardItems) {
    if (entry.item == item) return &entry;
  }
  return nullptr;
}

// GTK menus treat "_" as a mnemonic marker; labels from the host are plain text.
std::string app_action(const char* name) { return std::string("app.") + name; }

}  // namespace

// Example: "New_Tab" becomes "New__Tab", so the menu shows the underscore instead of treating it
// as a mnemonic.
std::string escape_mnemonics(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

const char* standard_action(StandardItem item) {
  const StandardEntry* entry = standard_entry(item);
  // An item missing from the table and an item with an empty action both give "".
  return entry ? entry->action : "";
}

const char* standard_label(StandardItem item) {
  const StandardEntry* entry = standard_entry(item);
  return entry ? entry->label : "";
}

std::vector<std::string> standard_actions() {
  std::vector<std::string> out;
  for (const auto& entry : kStandardItems) {
    // Skips entries with an empty action, so only items shown on this platform get an action
    // registered.
    if (*entry.action) out.emplace_back(entry.action);
  }
  return out;
}

MenuModel::MenuModel(const Menu& menu) : menu_(g_menu_new()) {
  // Top-level items go straight into the root menu, with no sections; a separator here adds
  // nothing, because append ignores it.
  for (const auto& item : menu.items) append(menu_, item);
}

MenuModel::~MenuModel() {
  // Null only after this object was moved from.
  if (menu_) g_object_unref(menu_);
}

MenuModel::MenuModel(MenuModel&& other) noexcept
    : menu_(std::exchange(other.menu_, nullptr)), accelerators_(std::move(other.accelerators_)) {}

GMenu* MenuModel::build(const std::vector<MenuItem>& items) {
  GMenu* menu = g_menu_new();
  GMenu* section = g_menu_new();
  // Appends the current section only if it has items, then drops this reference and starts afresh.
  // Leading, trailing or repeated separators therefore leave no empty section.
  auto close_section = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) {
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    }
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::Separator) {
      close_section();
      continue;
    }
    append(section, item);
  }
  close_section();
  // The final close_section leaves a fresh, empty section, which is released here.
  g_object_unref(section);
  return menu;
}

void MenuModel::append(GMenu* section, const MenuItem& item) {
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return;
    case MenuItem::Kind::Submenu: {
      GMenu* sub = build(item.children);
      g_menu_append_submenu(section, escape_mnemonics(item.text).c_str(), G_MENU_MODEL(sub));
      // The parent menu holds the submenu now, so this reference is dropped.
      g_object_unref(sub);
      return;
    }
    case MenuItem::Kind::Custom: {
      GMenuItem* entry = g_menu_item_new(escape_mnemonics(item.text).c_str(), nullptr);
      // A disabled custom item keeps its id as target but points at an action that is never
      // enabled.
      const std::string action = app_action(item.enabled ? kCustomAction : kDisabledCustomAction);
      g_menu_item_set_action_and_target_value(entry, action.c_str(),
                                              g_variant_new_string(item.id.c_str()));
      // An accelerator that cannot be read gives nullopt, and the item gets no shortcut.
      const auto accel = item.accelerator ? to_gtk_accelerator(*item.accelerator) : std::nullopt;
      if (accel && item.enabled) {
        // Only read by the call, so its floating reference is ours to drop.
        GVariant* target = g_variant_ref_sink(g_variant_new_string(item.id.c_str()));
        // In the tests this yields names such as "app.vz-menu::new-tab".
        gchar* detailed = g_action_print_detailed_name(action.c_str(), target);
        g_variant_unref(target);
        accelerators_.emplace_back(detailed, *accel);
        g_free(detailed);
      }
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      return;
    }
    case MenuItem::Kind::Standard: {
      const StandardEntry* standard = standard_entry(item.standard);
      // Items absent from the table, or not shown on this platform (Services, Hide and the like),
      // are left out entirely.
      if (!standard || !*standard->action) return;
      // Host text replaces the table label and is escaped; the table's own labels are used as they
      // are.
      const std::string text = item.text.empty() ? standard->label : escape_mnemonics(item.text);
      const std::string action = app_action(item.enabled ? standard->action : kDisabledAction);
      GMenuItem* entry = g_menu_item_new(text.c_str(), action.c_str());
      // Standard actions take no target, so the plain action name is the shortcut's key.
      if (standard->accel && item.enabled) accelerators_.emplace_back(action, standard->accel);
      g_menu_append_item(section, entry);
      g_object_unref(entry);
      return;
    }
  }
}

}  // namespace host::gtk
