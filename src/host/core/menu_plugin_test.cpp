/*
 * Drives the menu plugin through a headless host: the MenuApp fixture opens one webview window,
 * "main", sends "plugin:menu|…" commands as the page at kPage, and reads back what the headless
 * backend received (popups, the menu bar, events). The tests cover building and editing menus by
 * resource id and the exact error text for bad input. They also cover refusing cycles and bounding
 * depth and size, a chosen context menu item reaching the page as an event, and a page's menu bar
 * keeping the application's Help submenu and handler.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "host/builder.h"
#include "testing/host/host_runner.h"

namespace host::core {
namespace {

using headless::Received;
using nlohmann::json;
using testing_host::HostRunner;

constexpr const char* kPage = "app://localhost/";

// The fixture is built fresh by each test, so resources and the backend's recorded state never
// leak between tests.
struct MenuApp {
  MenuApp() {
    WindowOptions options;
    options.label = "main";
    EXPECT_TRUE(app().create_webview_window(options, kPage).has_value());
  }
  const AppHandle& app() { return *runner.app(); }
  // Every call comes from the same page and window, so resource ids answered by one call are owned
  // by the caller of the next and can be passed back.
  CallResult call(const std::string& command, json args = json::object()) {
    return runner.call("main", kPage, "plugin:menu|" + command, std::move(args));
  }
  // On failure the expectation is recorded and null is answered, so the test goes on and reports
  // later mismatches too.
  json ok(const std::string& command, json args = json::object()) {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command << ": " << r.error();
    return r ? *r : json();
  }
  // Makes an item and answers its resource id.
  ResourceId make(const std::string& kind, json options = json::object()) {
    // "new" answers [rid, id]; only the rid is kept.
    return ok("new", {{"kind", kind}, {"options", std::move(options)}})[0].get<ResourceId>();
  }
  // Only events are kept from what window "main" received, so other traffic does not disturb the
  // counts.
  std::vector<Received> events() {
    std::vector<Received> out;
    for (auto& r : backend->received("main"))
      if (r.kind == Received::Kind::Event) out.push_back(r);
    return out;
  }

  // Declared before runner so it is constructed first: the runner is handed this backend in its
  // initializer.
  std::shared_ptr<headless::HeadlessBackend> backend =
      std::make_shared<headless::HeadlessBackend>();
  HostRunner runner{Builder(), testing_host::test_context(), backend};
};

TEST(MenuPlugin, PagesBuildAndEditMenusHeldById) {
  MenuApp t;
  auto created = t.ok(
      "new", {{"kind", "MenuItem"},
              {"options", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}}}});
  // The answered id is the one given in options; without one, add would assign a generated
  // "menu-item-N".
  const ResourceId open = created[0];
  EXPECT_EQ(created[1], "open");
  const ResourceId wrap = t.make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  // "Separator" maps to a Predefined node with no standard item, which converts to a native
  // separator.
  const ResourceId line = t.make("Predefined", {{"item", "Separator"}});
  const ResourceId deep = t.make("MenuItem", {{"id", "deep"}, {"text", "Deep"}});
  // A submenu can be filled at creation through the "items" option, as well as by append.
  const ResourceId more = t.make("Submenu", {{"text", "More"}, {"items", {deep}}});
  const ResourceId menu = t.make("Menu");

  // Order after the next three calls: append gives [wrap, more], prepend gives [open, wrap, more],
  // and insert at 2 gives [open, wrap, line, more].
  t.ok("append", {{"rid", menu}, {"items", {wrap, more}}});
  t.ok("prepend", {{"rid", menu}, {"items", {open}}});
  t.ok("insert", {{"rid", menu}, {"items", {line}}, {"position", 2}});
  EXPECT_EQ(t.ok("items", {{"rid", menu}}),
            (json{{open, "MenuItem"}, {wrap, "Check"}, {line, "Predefined"}, {more, "Submenu"}}));
  // "deep" sits inside "more", so the lookup finds it only because find_id walks into submenus.
  EXPECT_EQ(t.ok("get", {{"rid", menu}, {"id", "deep"}}), (json{deep, "MenuItem"}));
  EXPECT_EQ(t.ok("get", {{"rid", menu}, {"id", "none"}}), nullptr);

  EXPECT_EQ(t.ok("text", {{"rid", open}}), "Open");
  t.ok("set_text", {{"rid", open}, {"text", "Open…"}});
  EXPECT_EQ(t.ok("text", {{"rid", open}}), "Open…");
  EXPECT_EQ(t.ok("is_enabled", {{"rid", open}}), true);
  t.ok("set_enabled", {{"rid", open}, {"enabled", false}});
  EXPECT_EQ(t.ok("is_enabled", {{"rid", open}}), false);
  EXPECT_EQ(t.ok("is_checked", {{"rid", wrap}}), true);
  t.ok("set_checked", {{"rid", wrap}, {"checked", false}});
  EXPECT_EQ(t.ok("is_checked", {{"rid", wrap}}), false);
  // A null accelerator clears it, since the argument is read as an optional string.
  t.ok("set_accelerator", {{"rid", open}, {"accelerator", nullptr}});

  // Removing at 2 takes "line"; position 9 is past the three items left, which answers null rather
  // than an error.
  EXPECT_EQ(t.ok("remove_at", {{"rid", menu}, {"position", 2}}), (json{line, "Predefined"}));
  EXPECT_EQ(t.ok("remove_at", {{"rid", menu}, {"position", 9}}), nullptr);
  t.ok("remove", {{"rid", menu}, {"item", wrap}});
  EXPECT_EQ(t.ok("items", {{"rid", menu}}), (json{{open, "MenuItem"}, {more, "Submenu"}}));

  // The page dropping an item's id leaves the menu that holds it whole.
  ASSERT_TRUE(t.runner.call("main", kPage, "plugin:resources|close", {{"rid", deep}}).has_value());
  // The menu holds its items by shared pointer, so the node outlives its closed id and is still
  // reported with that id; calling "text" on the id now fails, as a case below checks.
  EXPECT_EQ(t.ok("items", {{"rid", more}}), (json{{deep, "MenuItem"}}));

  auto picture = t.runner.call("main", kPage, "plugin:image|new",
                               {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(picture.has_value()) << picture.error();
  const ResourceId icon_item = t.make("Icon", {{"text", "Pic"}, {"icon", *picture}});
  // A null icon clears the image from an Icon item.
  t.ok("set_icon", {{"rid", icon_item}, {"icon", nullptr}});

  // Each case must fail with exactly this text. Several rely on the state above: "wrap" was
  // already removed, "deep" was closed, and "open" is not an Image, so the store reports it as
  // invalid when read as an icon.
  struct Case {
    const char* command;
    json args;
    std::string error;
  } cases[] = {
      {"new",
       {{"kind", "Tray"}},
       "invalid args `kind` for command `new`: unknown menu kind `Tray`"},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Print"}}}},
       "invalid args `options` for command `new`: unknown predefined item `Print`"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"items", {open}}}}},
       "invalid args `options` for command `new`: only a menu or a submenu holds items"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", 5}}}},
       "invalid args `options` for command `new`: text: invalid type: integer `5`, expected a "
       "string"},
      {"append",
       {{"rid", open}, {"items", {wrap}}},
       "resource id " + std::to_string(open) + " is not a menu"},
      {"append",
       {{"rid", more}, {"items", {menu}}},
       "resource id " + std::to_string(menu) + " is a menu, not an item"},
      {"append",
       {{"rid", more}, {"items", {more}}},
       "a menu cannot hold itself, directly or through its submenus"},
      {"set_icon",
       {{"rid", icon_item}, {"icon", open}},
       "resource id " + std::to_string(open) + " is invalid"},
      {"append", {{"rid", menu}, {"items", {9999}}}, "resource id 9999 is invalid"},
      {"remove",
       {{"rid", menu}, {"item", wrap}},
       "resource id " + std::to_string(wrap) + " is not in this menu"},
      {"is_checked",
       {{"rid", open}},
       "resource id " + std::to_string(open) + " is not a check item"},
      {"set_icon",
       {{"rid", open}, {"icon", nullptr}},
       "resource id " + std::to_string(open) + " is not an icon item"},
      {"text", {{"rid", deep}}, "resource id " + std::to_string(deep) + " is invalid"},
      {"set_as_help_menu_for_nsapp",
       {{"rid", menu}},
       "`set_as_help_menu_for_nsapp` is not supported on this platform"},
      {"set_as_windows_menu_for_nsapp",
       {{"rid", menu}},
       "`set_as_windows_menu_for_nsapp` is not supported on this platform"},
      {"popup", {{"rid", menu}, {"window", "nope"}}, "window not found: nope"},
  };
  // SCOPED_TRACE tags any failure with the command and its arguments.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto r = t.call(c.command, c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Submenus put into each other, directly or round a longer loop, are refused; menus that nest
// too deep or grow too large when shown are refused when they are shown, and looking an id up
// visits each item once however often it is shared.
TEST(MenuPlugin, CyclesAreRefusedAndEveryWalkIsBounded) {
  MenuApp t;
  // a holds b and b holds c, so each call below would close a loop: a→b→a, a→b→c→a, or b→c→b.
  const ResourceId a = t.make("Submenu", {{"text", "A"}});
  const ResourceId b = t.make("Submenu", {{"text", "B"}});
  const ResourceId c = t.make("Submenu", {{"text", "C"}});
  t.ok("append", {{"rid", a}, {"items", {b}}});
  t.ok("append", {{"rid", b}, {"items", {c}}});
  const std::string cycle = "a menu cannot hold itself, directly or through its submenus";
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"append", {{"rid", b}, {"items", {a}}}},
           {"prepend", {{"rid", c}, {"items", {a}}}},
           {"insert", {{"rid", c}, {"items", {b}}, {"position", 0}}},
       }) {
    SCOPED_TRACE(command + " " + args.dump());
    EXPECT_EQ(t.call(command, args).error(), cycle);
  }
  // Refused calls change nothing: items_arg fails before insert_at touches the menu.
  EXPECT_EQ(t.ok("items", {{"rid", c}}), json::array());
  EXPECT_EQ(t.ok("get", {{"rid", a}, {"id", "no-such-id"}}), nullptr);
  const ResourceId menu = t.make("Menu");
  t.ok("append", {{"rid", menu}, {"items", {a}}});
  // Showing a menu that holds the shared chain a, b, c succeeds, as no loop was ever stored.
  ASSERT_TRUE(t.call("popup", {{"rid", menu}}).has_value());

  // A chain of 17 submenus nests one level too deep.
  ResourceId deepest = t.make("MenuItem", {{"id", "bottom"}});
  for (int i = 0; i < 17; ++i) deepest = t.make("Submenu", {{"items", {deepest}}});
  const ResourceId tall = t.make("Menu", {{"items", {deepest}}});
  // The lookup still finds the bottom item: walk_items has no depth bound and visits each node
  // once, while only conversion for display is bounded.
  EXPECT_EQ(t.ok("get", {{"rid", tall}, {"id", "bottom"}}).at(1), "MenuItem");
  EXPECT_EQ(t.call("popup", {{"rid", tall}}).error(), "the menu nests deeper than 16 levels");
  // The menu bar goes through the same Converter, so it is refused with the same error.
  EXPECT_EQ(t.call("set_as_app_menu", {{"rid", tall}}).error(),
            "the menu nests deeper than 16 levels");

  // Twelve levels, each holding the one below twice: 2^12 leaves when shown, 12 items to look
  // through.
  ResourceId wide = t.make("MenuItem", {{"id", "leaf"}});
  for (int i = 0; i < 12; ++i) wide = t.make("Submenu", {{"items", {wide, wide}}});
  const ResourceId broad = t.make("Menu", {{"items", {wide}}});
  EXPECT_EQ(t.ok("get", {{"rid", broad}, {"id", "nothing"}}), nullptr);
  // Conversion counts every appearance: the levels contribute 1, 2, 4, … 4096 items, 8191 in all,
  // so left_ reaches zero well before the last leaf.
  EXPECT_EQ(t.call("popup", {{"rid", broad}}).error(), "the menu holds more than 4096 items");
}

TEST(MenuPlugin, ChosenContextMenuItemReachesThePageAsAnEvent) {
  MenuApp t;
  const ResourceId copy = t.make("MenuItem", {{"id", "copy-link"}, {"text", "Copy Link"}});
  const ResourceId off = t.make("MenuItem", {{"id", "off"}, {"text", "Off"}, {"enabled", false}});
  const ResourceId wrap = t.make("Check", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}});
  const ResourceId menu = t.make("Menu", {{"items", {copy, off, wrap}}});

  // Giving x and y passes a position; without them the backend receives none.
  t.ok("popup", {{"rid", menu}, {"x", 30}, {"y", 40}});
  auto popup = t.backend->popup();
  ASSERT_TRUE(popup.has_value());
  EXPECT_EQ(popup->window_label, "main");
  EXPECT_EQ(popup->position, (LogicalPosition{30, 40}));
  ASSERT_EQ(popup->menu.items.size(), 3u);
  EXPECT_EQ(popup->menu.items[0].id, "copy-link");
  EXPECT_EQ(popup->menu.items[0].text, "Copy Link");
  EXPECT_FALSE(popup->menu.items[1].enabled);
  EXPECT_EQ(popup->menu.items[2].checked, true);

  // The backend refuses to choose a disabled item, so no event follows from it.
  EXPECT_FALSE(t.backend->choose_popup_item("off"));  // disabled
  ASSERT_TRUE(t.backend->choose_popup_item("copy-link"));
  ASSERT_TRUE(t.backend->sync());
  ASSERT_TRUE(t.backend->sync());  // the event is posted by the chosen item's handler
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "menu-event");
  EXPECT_EQ(events[0].value, "copy-link");
  // After a choice the backend no longer reports an open popup.
  EXPECT_FALSE(t.backend->popup().has_value());
}

TEST(MenuPlugin, PageMenuBarKeepsTheApplicationsHelpAndItsItems) {
  MenuApp t;
  // The list and mutex are shared by pointer between the test and the application's handler, which
  // records every id routed to the application.
  auto app_items = std::make_shared<std::vector<std::string>>();
  auto lock = std::make_shared<std::mutex>();
  // This bar and handler are what set_as_menu_bar captures on its first call, before the page's
  // menu replaces them.
  t.app().set_menu(Menu{{MenuItem::submenu("File", {MenuItem::predefined(StandardItem::Quit)}),
                         MenuItem::submenu("Help", {MenuItem::custom("open_logs", "Open Logs")})}},
                   [app_items, lock](const AppHandle&, const std::string& id) {
                     std::lock_guard g(*lock);
                     app_items->push_back(id);
                   });
  // The page item reuses the application's id "open_logs" to show that the prefix keeps the two
  // apart.
  const ResourceId logs = t.make("MenuItem", {{"id", "open_logs"}, {"text", "Page Logs"}});
  const ResourceId tools = t.make("Submenu", {{"text", "Tools"}, {"items", {logs}}});
  const ResourceId menu = t.make("Menu", {{"items", {tools}}});

  t.ok("set_as_app_menu", {{"rid", menu}});
  ASSERT_TRUE(t.backend->sync());
  auto bar = t.backend->menu();
  ASSERT_TRUE(bar.has_value());
  // Two entries: the page's Tools, then the application's Help, appended because the page menu has
  // no Help.
  ASSERT_EQ(bar->items.size(), 2u);
  EXPECT_EQ(bar->items[0].text, "Tools");
  // Page ids carry the "page-menu:" prefix in the bar, while the application's Help items keep
  // their bare ids.
  EXPECT_EQ(bar->items[0].children[0].id, "page-menu:open_logs");
  EXPECT_EQ(bar->items[1].text, "Help");
  EXPECT_EQ(bar->items[1].children[0].id, "open_logs");

  // The prefixed id goes to the page with the prefix stripped; the bare id falls through to the
  // captured application handler.
  t.backend->inject_menu_item("page-menu:open_logs");
  t.backend->inject_menu_item("open_logs");
  ASSERT_TRUE(t.backend->sync());
  ASSERT_TRUE(t.backend->sync());
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value, "open_logs");
  {
    std::lock_guard g(*lock);
    EXPECT_EQ(*app_items, std::vector<std::string>{"open_logs"});
  }

  // A page menu with a Help of its own replaces the application's; the window's menu is the
  // same bar here.
  const ResourceId help = t.make("Submenu", {{"text", "Help"}});
  // Now the page menu has its own Help, so has_help is true and the application's Help is not
  // appended.
  t.ok("append", {{"rid", menu}, {"items", {help}}});
  // No window argument is given, which is allowed; the captured original is reused, not read again
  // from the page's bar.
  t.ok("set_as_window_menu", {{"rid", menu}});
  ASSERT_TRUE(t.backend->sync());
  bar = t.backend->menu();
  ASSERT_EQ(bar->items.size(), 2u);
  // The second entry is the page's own empty Help, not the application's.
  EXPECT_TRUE(bar->items[1].children.empty());
}

}  // namespace
}  // namespace host::core
