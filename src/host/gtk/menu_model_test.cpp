/*
 * Tests the menu translation by rendering a built GIO model back into a compact string and
 * comparing that string, and the collected accelerators, with expected values. A second test
 * builds the same menu thousands of times and checks that heap use does not grow. describe walks
 * sections and submenus recursively and releases every label, link, target and action it reads.
 */
#include "host/gtk/menu_model.h"

#include <gtest/gtest.h>

#include "testing/heap.h"

namespace host::gtk {
namespace {

// "label=action('target')/accel" per item, sections in [], submenus in {}.
std::string describe(GMenuModel* model) {
  std::string out;
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    if (!out.empty()) out += ", ";
    // A section link marks an entry that is only a group: it recurses and skips the label and
    // action handling.
    if (GMenuModel* section = g_menu_model_get_item_link(model, i, G_MENU_LINK_SECTION)) {
      out += "[" + describe(section) + "]";
      g_object_unref(section);
      continue;
    }
    gchar* label = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label)) {
      out += label;
      g_free(label);
    }
    // A submenu entry has a label but no action, so it stops after the nested description.
    if (GMenuModel* sub = g_menu_model_get_item_link(model, i, G_MENU_LINK_SUBMENU)) {
      out += "{" + describe(sub) + "}";
      g_object_unref(sub);
      continue;
    }
    gchar* action = nullptr;
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &action)) {
      // Null for items without a target; the detailed name is then just the action name.
      GVariant* target =
          g_menu_model_get_item_attribute_value(model, i, G_MENU_ATTRIBUTE_TARGET, nullptr);
      gchar* detailed = g_action_print_detailed_name(action, target);
      out += std::string("=") + detailed;
      g_free(detailed);
      if (target) g_variant_unref(target);
      g_free(action);
    }
    gchar* accel = nullptr;
    // MenuModel sets no "accel" attribute, so the expected strings below contain no "/..." part.
    if (g_menu_model_get_item_attribute(model, i, "accel", "s", &accel)) {
      out += std::string("/") + accel;
      g_free(accel);
    }
  }
  return out;
}

TEST(MenuModel, MapsItemsSectionsAndShortcuts) {
  // A disabled custom item, to check that it keeps its id but routes to the disabled action.
  MenuItem disabled = MenuItem::custom("later", "Later");
  disabled.enabled = false;
  const Menu menu{{
      MenuItem::submenu("App", {MenuItem::predefined(StandardItem::About), MenuItem::separator(),
                                MenuItem::predefined(StandardItem::Services), MenuItem::separator(),
                                MenuItem::predefined(StandardItem::Hide),
                                MenuItem::predefined(StandardItem::HideOthers),
                                MenuItem::predefined(StandardItem::ShowAll), MenuItem::separator(),
                                MenuItem::predefined(StandardItem::Quit, "Quit VESK")}),
      MenuItem::submenu("File", {MenuItem::custom("new-tab", "New_Tab", "CmdOrCtrl+T"),
                                 MenuItem::custom("odd", "Odd", "Hyper+K"), disabled,
                                 MenuItem::predefined(StandardItem::CloseWindow)}),
      MenuItem::submenu("Edit", {MenuItem::predefined(StandardItem::Undo),
                                 MenuItem::predefined(StandardItem::Copy)}),
  }};
  const MenuModel model(menu);
  // Services, Hide, Hide Others and Show All yield nothing, so their sections vanish. "Quit VESK"
  // replaces the table label, and "New_Tab" appears escaped.
  EXPECT_EQ(describe(model.model()),
            "App{[About=app.vz-about], [Quit VESK=app.vz-quit]}, "
            "File{[New__Tab=app.vz-menu::new-tab, Odd=app.vz-menu::odd, "
            "Later=app.vz-menu-disabled::later, Close Window=app.vz-close-window]}, "
            "Edit{[Undo=app.vz-undo, Copy=app.vz-copy]}");
  // An accelerator that cannot be read is dropped.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"app.vz-quit", "<Primary>q"},         {"app.vz-menu::new-tab", "<Primary>t"},
      {"app.vz-close-window", "<Primary>w"}, {"app.vz-undo", "<Primary>z"},
      {"app.vz-copy", "<Primary>c"},
  };
  // The disabled "Later" item and the unreadable Hyper+K shortcut are absent. Standard entries
  // have no target in their key.
  EXPECT_EQ(model.accelerators(), expected);
}

// A page may set its menu bar as often as it likes: a built menu takes nothing with it.
TEST(MenuModel, BuildingAMenuWithShortcutsLeavesNothingBehind) {
  const Menu menu{{MenuItem::submenu("File", {MenuItem::custom("new-tab", "New Tab", "CmdOrCtrl+T"),
                                              MenuItem::custom("close", "Close", "CmdOrCtrl+W")})}};
  // Warm-up builds let one-time allocations happen before the baseline is read.
  for (int i = 0; i < 100; ++i) MenuModel warm_up(menu);
  const std::size_t before = testing_support::heap_in_use();
  constexpr int kBuilds = 5000;
  // Each model is destroyed at the end of its loop iteration, so any growth is what a build leaves
  // behind.
  for (int i = 0; i < kBuilds; ++i) MenuModel built(menu);
  // Far below one byte per build; a value kept per shortcut costs over a hundred.
  EXPECT_LT(testing_support::heap_in_use(), before + 4096);
}

}  // namespace
}  // namespace host::gtk
