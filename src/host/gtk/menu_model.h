// Translates the host's menu description into a GIO menu model and the actions it names.
// Custom items all activate one action whose string target is the item's id; standard items
// have an action each; items this platform lacks are left out. Separators become sections.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "host/types.h"

namespace host::gtk {

// Action names, registered on the application ("app." prefix in the model).
inline constexpr const char* kCustomAction = "vz-menu";                   // string target: id
inline constexpr const char* kDisabledCustomAction = "vz-menu-disabled";  // never enabled
inline constexpr const char* kDisabledAction = "vz-disabled";             // never enabled

// The action of a standard item, or "" when this platform has no such item.
const char* standard_action(StandardItem item);
// The label of a standard item ("" when this platform has no such item).
const char* standard_label(StandardItem item);
// Every standard action name this backend registers.
std::vector<std::string> standard_actions();

// A built menu bar. Owns its model; move-only.
class MenuModel {
 public:
  explicit MenuModel(const Menu& menu);
  ~MenuModel();
  MenuModel(MenuModel&& other) noexcept;
  MenuModel(const MenuModel&) = delete;
  MenuModel& operator=(const MenuModel&) = delete;
  MenuModel& operator=(MenuModel&&) = delete;

  GMenuModel* model() const { return G_MENU_MODEL(menu_); }
  // Keyboard shortcuts to register: detailed action name ("app.vz-menu('id')") and the
  // toolkit accelerator. A window offers every key to its focused page before these, so a
  // page keeps the keys it handles (the editing ones among them).
  const std::vector<std::pair<std::string, std::string>>& accelerators() const {
    return accelerators_;
  }

 private:
  GMenu* build(const std::vector<MenuItem>& items);
  void append(GMenu* section, const MenuItem& item);

  GMenu* menu_;
  std::vector<std::pair<std::string, std::string>> accelerators_;
};

// `text` shown as written in a menu item whose label reads mnemonics ("_File"): every '_'
// doubled.
std::string escape_mnemonics(const std::string& text);

}  // namespace host::gtk
