// "menu": menus that pages build item by item and hold by resource id, then open as a
// context menu or put in the menu bar. A chosen custom item reaches the page as the event
// "menu-event" whose payload is the item's id.
//
// The menu bar is shared with the application: when a page's menu has no "Help" submenu the
// application's own Help submenu is kept at its end, so its actions (logs, cache) stay
// reachable, and the application's items keep going to the application. Page item ids travel
// through the bar with a prefix, so a page cannot trigger an application item by naming it.
//
// Menus hold their items by reference, so one item may sit in several menus; a menu never
// holds itself, directly or through its submenus, and every walk over a menu is bounded in
// depth and in the items it meets, whatever a page built.
//
// Menus and items are main-thread-only: every command runs there.
#include <algorithm>
#include <atomic>
#include <map>
#include <string_view>
#include <unordered_set>

#include "host/app_inner.h"
#include "host/core/image.h"
#include "host/core/page_geometry.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

using support::err;

constexpr const char* kMenuEvent = "menu-event";
constexpr std::string_view kBarPrefix = "page-menu:";

enum class Kind { Menu, Submenu, Item, Check, Predefined, Icon };

constexpr std::pair<Kind, std::string_view> kKindNames[] = {
    {Kind::Menu, "Menu"},   {Kind::Submenu, "Submenu"},       {Kind::Item, "MenuItem"},
    {Kind::Check, "Check"}, {Kind::Predefined, "Predefined"}, {Kind::Icon, "Icon"},
};

std::string_view kind_name(Kind kind) {
  for (auto [k, name] : kKindNames)
    if (k == kind) return name;
  return "";
}

// The predefined items; "Separator" is a separator, the others standard items.
const std::map<std::string_view, std::optional<StandardItem>>& predefined_items() {
  static const std::map<std::string_view, std::optional<StandardItem>> items = {
      {"Separator", std::nullopt},
      {"About", StandardItem::About},
      {"Services", StandardItem::Services},
      {"Hide", StandardItem::Hide},
      {"HideOthers", StandardItem::HideOthers},
      {"ShowAll", StandardItem::ShowAll},
      {"Quit", StandardItem::Quit},
      {"CloseWindow", StandardItem::CloseWindow},
      {"Undo", StandardItem::Undo},
      {"Redo", StandardItem::Redo},
      {"Cut", StandardItem::Cut},
      {"Copy", StandardItem::Copy},
      {"Paste", StandardItem::Paste},
      {"SelectAll", StandardItem::SelectAll},
      {"Fullscreen", StandardItem::Fullscreen},
      {"Minimize", StandardItem::Minimize},
  };
  return items;
}

// How deep a menu may nest, and how many items one menu may show with its submenus (an item
// that sits in two submenus counts twice): a menu beyond either is refused when it is shown.
constexpr std::size_t kMaxMenuDepth = 16;
constexpr std::size_t kMaxMenuItems = 4096;

struct MenuNode final : Resource {
  MenuNode() = default;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;
  // Items are let go of one by one, not by recursion: a chain of submenus as long as a page
  // cares to build ends without running out of stack.
  ~MenuNode() override {
    std::vector<std::shared_ptr<MenuNode>> pending = std::move(items);
    while (!pending.empty()) {
      std::shared_ptr<MenuNode> last = std::move(pending.back());
      pending.pop_back();
      if (last.use_count() == 1) {
        for (auto& child : last->items) pending.push_back(std::move(child));
        last->items.clear();
      }
    }
  }

  Kind kind = Kind::Item;
  ResourceId rid = 0;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<StandardItem> standard;  // Predefined: none for a separator
  std::shared_ptr<Image> icon;           // Icon: the image shown beside the text
  std::vector<std::shared_ptr<MenuNode>> items;

  bool holds_items() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

nlohmann::json reference(const MenuNode& node) { return {node.rid, kind_name(node.kind)}; }

std::string too_deep() {
  return "the menu nests deeper than " + std::to_string(kMaxMenuDepth) + " levels";
}

// The native form of a menu, walked within the bounds above.
class Converter {
 public:
  explicit Converter(bool prefix_ids) : prefix_ids_(prefix_ids) {}

  support::Result<Menu, std::string> menu(const MenuNode& node) {
    Menu menu;
    menu.items = TRY(children(node, 1));
    return menu;
  }

 private:
  support::Result<std::vector<MenuItem>, std::string> children(const MenuNode& node,
                                                               std::size_t depth) {
    if (depth > kMaxMenuDepth) return support::err(too_deep());
    std::vector<MenuItem> out;
    for (const auto& child : node.items) out.push_back(TRY(item(*child, depth)));
    return out;
  }

  support::Result<MenuItem, std::string> item(const MenuNode& node, std::size_t depth) {
    if (left_ == 0)
      return support::err("the menu holds more than " + std::to_string(kMaxMenuItems) + " items");
    --left_;
    switch (node.kind) {
      case Kind::Menu:
      case Kind::Submenu: {
        MenuItem item = MenuItem::submenu(node.text, TRY(children(node, depth + 1)));
        item.enabled = node.enabled;
        return item;
      }
      case Kind::Predefined:
        if (!node.standard) return MenuItem::separator();
        return MenuItem::predefined(*node.standard, node.text);
      case Kind::Item:
      case Kind::Check:
      case Kind::Icon: {
        const std::string id = prefix_ids_ ? std::string(kBarPrefix) + node.id : node.id;
        MenuItem item = MenuItem::custom(id, node.text, node.accelerator);
        item.enabled = node.enabled;
        if (node.kind == Kind::Check) item.checked = node.checked;
        return item;
      }
    }
    return MenuItem::separator();
  }

  bool prefix_ids_;
  std::size_t left_ = kMaxMenuItems;
};

support::Result<Menu, std::string> to_menu(const MenuNode& node, bool prefix_ids) {
  return Converter(prefix_ids).menu(node);
}

// Visits `root`'s items and theirs, each node once, without recursion; `visit` returns true to
// stop. Whether it stopped.
template <typename F>
bool walk_items(const MenuNode& root, F visit) {
  std::unordered_set<const MenuNode*> seen;
  std::vector<const MenuNode*> pending{&root};
  while (!pending.empty()) {
    const MenuNode* node = pending.back();
    pending.pop_back();
    for (const auto& item : node->items) {
      if (!seen.insert(item.get()).second) continue;
      if (visit(*item)) return true;
      if (item->holds_items()) pending.push_back(item.get());
    }
  }
  return false;
}

// Reads an optional field of the `options` argument.
template <typename T>
support::Result<std::optional<T>, std::string> option(const Invoke& call, std::string_view key) {
  const nlohmann::json options = call.optional_value_arg("options");
  if (options.is_null()) return std::optional<T>{};
  if (!options.is_object())
    return err(call.invalid_args(
        "options", "invalid type: " + support::json::Value::from_nlohmann(options).describe() +
                       ", expected a map"));
  auto it = options.find(key);
  if (it == options.end()) return std::optional<T>{};
  auto read = support::json::from_value<std::optional<T>>(*it);
  if (!read)
    return err(call.invalid_args("options", std::string(key) + ": " + read.error().message()));
  return std::move(*read);
}

support::Result<std::shared_ptr<MenuNode>, std::string> node_arg(const Invoke& call,
                                                                 std::string_view key) {
  const ResourceId rid = TRY(call.arg<ResourceId>(key));
  return call.app().resources().get<MenuNode>(call.owner(), rid);
}

support::Result<std::shared_ptr<MenuNode>, std::string> menu_arg(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  if (!node->holds_items())
    return err("resource id " + std::to_string(node->rid) + " is not a menu");
  return node;
}

// The `items` argument: items (and submenus) to put in a menu. A menu bar is never an item,
// and no menu may end up inside itself, directly or through its submenus.
support::Result<std::vector<std::shared_ptr<MenuNode>>, std::string> items_arg(
    const Invoke& call, const MenuNode& parent) {
  const auto rids = TRY(call.arg<std::vector<ResourceId>>("items"));
  std::vector<std::shared_ptr<MenuNode>> out;
  for (ResourceId rid : rids) {
    auto node = TRY(call.app().resources().get<MenuNode>(call.owner(), rid));
    if (node->kind == Kind::Menu)
      return err("resource id " + std::to_string(rid) + " is a menu, not an item");
    const bool cycle = node.get() == &parent ||
                       walk_items(*node, [&](const MenuNode& inner) { return &inner == &parent; });
    if (cycle) return err("a menu cannot hold itself, directly or through its submenus");
    out.push_back(std::move(node));
  }
  return out;
}

std::string next_id() {
  static std::atomic<std::uint64_t> counter{0};
  return "menu-item-" + std::to_string(++counter);
}

support::Result<ResourceId, std::string> add(const Invoke& call,
                                             const std::shared_ptr<MenuNode>& node) {
  node->rid = TRY(call.app().resources().add(call.owner(), node));
  if (node->id.empty()) node->id = next_id();
  return node->rid;
}

std::shared_ptr<MenuNode> make(Kind kind, std::string text = {}) {
  auto node = std::make_shared<MenuNode>();
  node->kind = kind;
  node->text = std::move(text);
  return node;
}

CallResult create(const Invoke& call) {
  const std::string kind_text = TRY(call.string_arg("kind"));
  std::optional<Kind> kind;
  for (auto [k, name] : kKindNames)
    if (name == kind_text) kind = k;
  if (!kind) return err(call.invalid_args("kind", "unknown menu kind `" + kind_text + "`"));
  auto node = make(*kind);
  node->id = TRY(option<std::string>(call, "id")).value_or("");
  node->text = TRY(option<std::string>(call, "text")).value_or("");
  node->enabled = TRY(option<bool>(call, "enabled")).value_or(true);
  node->checked = TRY(option<bool>(call, "checked")).value_or(false);
  node->accelerator = TRY(option<std::string>(call, "accelerator"));
  if (*kind == Kind::Predefined) {
    const std::string item = TRY(option<std::string>(call, "item")).value_or("");
    auto it = predefined_items().find(item);
    if (it == predefined_items().end())
      return err(call.invalid_args("options", "unknown predefined item `" + item + "`"));
    node->standard = it->second;
  }
  if (auto icon = TRY(option<ResourceId>(call, "icon")))
    node->icon = TRY(call.app().resources().get<Image>(call.owner(), *icon));
  if (auto rids = TRY(option<std::vector<ResourceId>>(call, "items"))) {
    if (!node->holds_items())
      return err(call.invalid_args("options", "only a menu or a submenu holds items"));
    for (ResourceId rid : *rids) {
      auto child = TRY(call.app().resources().get<MenuNode>(call.owner(), rid));
      if (child->kind == Kind::Menu)
        return err("resource id " + std::to_string(rid) + " is a menu, not an item");
      node->items.push_back(std::move(child));
    }
  }
  TRY(add(call, node));
  return nlohmann::json{node->rid, node->id};
}

// A menu bar with the items every desktop application has.
CallResult create_default(const Invoke& call) {
  auto predefined = [&](std::optional<StandardItem> item) {
    auto node = make(Kind::Predefined);
    node->standard = item;
    ignore_error(add(call, node), "a document that has gone is reported by the menu's own add");
    return node;
  };
  auto submenu = [&](std::string text, const std::vector<std::optional<StandardItem>>& items) {
    auto node = make(Kind::Submenu, std::move(text));
    for (auto item : items) node->items.push_back(predefined(item));
    ignore_error(add(call, node), "a document that has gone is reported by the menu's own add");
    return node;
  };
  auto menu = make(Kind::Menu);
  menu->items = {
      submenu(call.app().context().product_name,
              {StandardItem::About, std::nullopt, StandardItem::Quit}),
      submenu("Edit", {StandardItem::Undo, StandardItem::Redo, std::nullopt, StandardItem::Cut,
                       StandardItem::Copy, StandardItem::Paste, StandardItem::SelectAll}),
      submenu("View", {StandardItem::Fullscreen}),
      submenu("Window", {StandardItem::Minimize, StandardItem::CloseWindow}),
  };
  TRY(add(call, menu));
  return nlohmann::json{menu->rid, menu->id};
}

CallResult insert_at(const Invoke& call, std::optional<std::size_t> position) {
  auto menu = TRY(menu_arg(call));
  auto items = TRY(items_arg(call, *menu));
  const std::size_t at = std::min(position.value_or(menu->items.size()), menu->items.size());
  menu->items.insert(menu->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(),
                     items.end());
  return nlohmann::json(nullptr);
}

CallResult append(const Invoke& call) { return insert_at(call, std::nullopt); }
CallResult prepend(const Invoke& call) { return insert_at(call, 0); }
CallResult insert(const Invoke& call) {
  const std::uint32_t position = TRY(call.arg<std::uint32_t>("position"));
  return insert_at(call, position);
}

CallResult remove(const Invoke& call) {
  auto menu = TRY(menu_arg(call));
  auto item = TRY(node_arg(call, "item"));
  auto it = std::find(menu->items.begin(), menu->items.end(), item);
  if (it == menu->items.end())
    return err("resource id " + std::to_string(item->rid) + " is not in this menu");
  menu->items.erase(it);
  return nlohmann::json(nullptr);
}

// Answers the removed item, or null when the menu has no item at `position`.
CallResult remove_at(const Invoke& call) {
  auto menu = TRY(menu_arg(call));
  const std::uint32_t position = TRY(call.arg<std::uint32_t>("position"));
  if (position >= menu->items.size()) return nlohmann::json(nullptr);
  auto removed = menu->items[position];
  menu->items.erase(menu->items.begin() + position);
  return reference(*removed);
}

CallResult items(const Invoke& call) {
  auto menu = TRY(menu_arg(call));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : menu->items) out.push_back(reference(*item));
  return out;
}

const MenuNode* find_id(const MenuNode& menu, const std::string& id) {
  const MenuNode* found = nullptr;
  walk_items(menu, [&](const MenuNode& item) {
    if (item.id == id) found = &item;
    return found != nullptr;
  });
  return found;
}

CallResult get(const Invoke& call) {
  auto menu = TRY(menu_arg(call));
  const std::string id = TRY(call.string_arg("id"));
  const MenuNode* found = find_id(*menu, id);
  return found ? reference(*found) : nlohmann::json(nullptr);
}

CallResult text(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  return nlohmann::json(node->text);
}

CallResult set_text(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  node->text = TRY(call.string_arg("text"));
  return nlohmann::json(nullptr);
}

CallResult is_enabled(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  return nlohmann::json(node->enabled);
}

CallResult set_enabled(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  node->enabled = TRY(call.arg<bool>("enabled"));
  return nlohmann::json(nullptr);
}

support::Result<std::shared_ptr<MenuNode>, std::string> check_arg(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  if (node->kind != Kind::Check)
    return err("resource id " + std::to_string(node->rid) + " is not a check item");
  return node;
}

CallResult is_checked(const Invoke& call) {
  auto node = TRY(check_arg(call));
  return nlohmann::json(node->checked);
}

CallResult set_checked(const Invoke& call) {
  auto node = TRY(check_arg(call));
  node->checked = TRY(call.arg<bool>("checked"));
  return nlohmann::json(nullptr);
}

CallResult set_accelerator(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  node->accelerator = TRY(call.arg<std::optional<std::string>>("accelerator"));
  return nlohmann::json(nullptr);
}

CallResult set_icon(const Invoke& call) {
  auto node = TRY(node_arg(call, "rid"));
  if (node->kind != Kind::Icon)
    return err("resource id " + std::to_string(node->rid) + " is not an icon item");
  auto icon = TRY(call.arg<std::optional<ResourceId>>("icon"));
  node->icon = icon ? TRY(call.app().resources().get<Image>(call.owner(), *icon)) : nullptr;
  return nlohmann::json(nullptr);
}

// Chosen items go to the page that opened the menu.
CallResult popup(const Invoke& call) {
  auto menu = TRY(menu_arg(call));
  auto window_arg = TRY(call.arg<std::optional<std::string>>("window"));
  const std::string window = window_arg ? *window_arg : call.window_label();
  if (!call.app().get_window(window)) return err("window not found: " + window);
  std::optional<LogicalPosition> at;
  if (call.args().contains("x") || call.args().contains("y"))
    at = LogicalPosition{TRY(position_arg(call, "x")), TRY(position_arg(call, "y"))};
  // The backend keeps the callback until the next popup: holding the application weakly keeps
  // the two from owning each other.
  auto on_chosen = [weak = WeakAppHandle(call.app()), webview = call.webview_label(),
                    document = call.document()](const std::string& id) {
    auto app = weak.lock();
    if (!app) return;
    ignore_error(app->emit_to(webview, kMenuEvent, id, document),
                 "the page that opened the menu is gone");
  };
  Menu shown = TRY(to_menu(*menu, false));
  return [&]() -> CallResult {
    auto r = call.app().inner()->backend->popup_menu(window, shown, at, on_chosen);
    if (!r) return err(std::move(r).error());
    return nlohmann::json(nullptr);
  }();
}

CallResult not_supported(const Invoke& call) {
  return err("`" + call.command() + "` is not supported on this platform");
}

// The application's own menu bar and handler, as they were before a page first replaced
// them. Main thread only.
struct AppMenu {
  std::optional<Menu> menu;
  std::function<void(const AppHandle&, const std::string&)> handler;
};

class MenuPlugin final : public Plugin {
 public:
  std::string name() const override { return "menu"; }

  bool invoke(Invoke call) override {
    using Command = CallResult (*)(const Invoke&);
    static const std::map<std::string_view, Command> table = {
        {"new", create},
        {"create_default", create_default},
        {"append", append},
        {"prepend", prepend},
        {"insert", insert},
        {"remove", remove},
        {"remove_at", remove_at},
        {"items", items},
        {"get", get},
        {"text", text},
        {"set_text", set_text},
        {"is_enabled", is_enabled},
        {"set_enabled", set_enabled},
        {"is_checked", is_checked},
        {"set_checked", set_checked},
        {"set_accelerator", set_accelerator},
        {"set_icon", set_icon},
        {"popup", popup},
        {"set_as_help_menu_for_nsapp", not_supported},
        {"set_as_windows_menu_for_nsapp", not_supported},
    };
    if (call.command() == "set_as_app_menu" || call.command() == "set_as_window_menu") {
      call.resolver().respond(set_as_menu_bar(call));
      return true;
    }
    auto it = table.find(call.command());
    if (it == table.end()) return false;
    call.resolver().respond(it->second(call));
    return true;
  }

 private:
  // The application and its windows share one menu bar here, so a window's menu is the bar.
  CallResult set_as_menu_bar(const Invoke& call) {
    auto menu = TRY(menu_arg(call));
    if (call.command() == "set_as_window_menu") {
      auto window = TRY(call.arg<std::optional<std::string>>("window"));
      if (window && !call.app().get_window(*window)) return err("window not found: " + *window);
    }
    if (!app_menu_) {
      AppMenu original;
      if (auto slot = call.app().inner()->menu.lock()) original.menu = **slot;
      if (auto slot = call.app().inner()->menu_handler.lock()) original.handler = **slot;
      app_menu_ = std::move(original);
    }
    Menu bar = TRY(to_menu(*menu, true));
    if (auto help = app_help(); help && !has_help(bar)) bar.items.push_back(*help);
    auto handler = [webview = call.webview_label(), document = call.document(),
                    original = app_menu_->handler](const AppHandle& app, const std::string& id) {
      if (id.starts_with(kBarPrefix)) {
        ignore_error(app.emit_to(webview, kMenuEvent, id.substr(kBarPrefix.size()), document),
                     "the page that set the menu is gone");
        return;
      }
      if (original) original(app, id);
    };
    call.app().set_menu(std::move(bar), std::move(handler));
    return nlohmann::json(nullptr);
  }

  static bool has_help(const Menu& bar) {
    return std::any_of(bar.items.begin(), bar.items.end(), [](const MenuItem& item) {
      return item.kind == MenuItem::Kind::Submenu && item.text == "Help";
    });
  }

  std::optional<MenuItem> app_help() const {
    if (!app_menu_ || !app_menu_->menu) return std::nullopt;
    for (const auto& item : app_menu_->menu->items) {
      if (item.kind == MenuItem::Kind::Submenu && item.text == "Help") return item;
    }
    return std::nullopt;
  }

  std::optional<AppMenu> app_menu_;
};

}  // namespace

std::unique_ptr<Plugin> menu_plugin() { return std::make_unique<MenuPlugin>(); }

}  // namespace host::core
