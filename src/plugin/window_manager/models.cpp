/*
 * Implements the window and tab records: tab and window configurations with fresh version 4 UUID
 * ids, the conversion of a saved window into a configuration, and the JSON form of the state file.
 * That form is set by static field records, built once on first use, which the json support
 * functions follow both to write and to read. TabEvent becomes a page message and GlobalEvent a
 * debug text, each by visiting its variant with one lambda per alternative.
 */
#include "plugin/window_manager/models.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "support/check.h"
#include "support/debug_form.h"
#include "support/uuid.h"

namespace window_manager_plugin::window_manager::models {

namespace json = support::json;

// The URL is parsed once, on the first call, and the same object is returned afterwards; C++ runs
// a function-local static's initialiser only once even when first calls race.
const Url& blank_url() {
  static const Url blank = [] {
    auto parsed = Url::parse("about:blank");
    VZ_CHECK(parsed.has_value(), "the URL parser refused about:blank");
    return *std::move(parsed);
  }();
  return blank;
}

TabConfig TabConfig::create(Url url) { return TabConfig{support::uuid::new_v4(), std::move(url)}; }

// The tab's id is drawn before the window's. The layout comes from WindowConfig's default member
// initialiser; only active_tab_id is set afterwards.
WindowConfig WindowConfig::create(Url url) {
  TabConfig tab = TabConfig::create(std::move(url));
  std::string id = support::uuid::new_v4();
  WindowConfig config{.id = std::move(id), .first_tab = std::move(tab)};
  // Read from config.first_tab, because `tab` was moved from two lines above.
  config.layout.active_tab_id = config.first_tab.id;
  return config;
}

// Fields are moved out of the by-value snapshot without checks, so active_tab_id may name no tab
// and sizes may be zero. Example: tabs a, b, c give first_tab a and other_tabs b, c.
support::Result<WindowConfig, error::Error> WindowConfig::try_from(WindowSnapshot snapshot) {
  // An empty tab list is refused before anything is moved, since a WindowConfig always holds a
  // first tab.
  if (snapshot.tabs.empty()) return support::err(error::Error::empty_snapshot());
  auto tab_config = [](TabSnapshot& tab) {
    return TabConfig{std::move(tab.id), std::move(tab.url)};
  };
  WindowConfig config{
      .id = std::move(snapshot.id),
      .first_tab = tab_config(snapshot.tabs.front()),
      .layout = std::move(snapshot.layout),
  };
  for (std::size_t i = 1; i < snapshot.tabs.size(); ++i)
    config.other_tabs.push_back(tab_config(snapshot.tabs[i]));
  return config;
}

std::vector<TabConfig> WindowConfig::tabs() const {
  std::vector<TabConfig> all{first_tab};
  all.insert(all.end(), other_tabs.begin(), other_tabs.end());
  return all;
}

// The field order here is the order of keys when written and, for records written as arrays, the
// position of each value.
const json::Record<TabSnapshot>& TabSnapshot::json_record() {
  static const auto record = json::Record<TabSnapshot>("TabSnapshot")
                                 .field("id", &TabSnapshot::id)
                                 .field("url", &TabSnapshot::url);
  return record;
}

// The layout's fields are reached through a pointer to the layout member, so they appear flat at
// the window's level, between "id" and "tabs".
const json::Record<WindowSnapshot>& WindowSnapshot::json_record() {
  static const auto record =
      json::Record<WindowSnapshot>("WindowSnapshot")
          .field("id", &WindowSnapshot::id)
          .field("active_tab_id", &WindowSnapshot::layout, &WindowLayout::active_tab_id)
          .field("width", &WindowSnapshot::layout, &WindowLayout::width)
          .field("height", &WindowSnapshot::layout, &WindowLayout::height)
          .field("x", &WindowSnapshot::layout, &WindowLayout::x)
          .field("y", &WindowSnapshot::layout, &WindowLayout::y)
          .field("maximized", &WindowSnapshot::layout, &WindowLayout::maximized)
          .field("visible", &WindowSnapshot::layout, &WindowLayout::visible)
          .field("fullscreen", &WindowSnapshot::layout, &WindowLayout::fullscreen)
          .field("tabs", &WindowSnapshot::tabs);
  return record;
}

const json::Record<Snapshot>& Snapshot::json_record() {
  static const auto record = json::Record<Snapshot>("Snapshot")
                                 .field("windows", &Snapshot::windows)
                                 .field("recent_closed", &Snapshot::recent_closed)
                                 .field("last_saved", &Snapshot::last_saved);
  return record;
}

// ordered_json keeps insertion order, so replacing "recent_closed" in place leaves it between
// "windows" and "last_saved" while writing it as an empty array.
support::Result<std::string, json::Error> write_snapshot(const Snapshot& snapshot) {
  nlohmann::ordered_json value = json::to_value(snapshot);
  value["recent_closed"] = nlohmann::ordered_json::array();
  return json::to_string_pretty(value);
}

support::Result<Snapshot, json::Error> read_snapshot(std::string_view text) {
  return json::from_str<Snapshot>(text);
}

namespace {

// Overloaded inherits the call operator of each lambda, so std::visit picks the lambda whose
// parameter type matches the held alternative; the guide below lets Overloaded{...} deduce its
// bases from the lambdas.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Each tab becomes {"id": ..., "url": href}; as nlohmann::json sorts keys, "id" precedes "url".
nlohmann::json tab_list(const std::vector<TabSnapshot>& tabs) {
  auto list = nlohmann::json::array();
  for (const auto& tab : tabs) list.push_back({{"id", tab.id}, {"url", tab.url.href()}});
  return list;
}

// A text in its debug form: double quotes, with quotes, backslashes and controls escaped.
std::string debug_text(std::string_view text) { return support::debug_quote(text); }

}  // namespace

// Indexed by the variant's index, so this list must keep the variant's order and length: index 2,
// ActiveTabChanged, gives "activeTabChanged".
std::string_view TabEvent::name() const {
  static constexpr std::string_view kNames[] = {"tabAdded", "tabClosed", "activeTabChanged",
                                                "tabsInitialized", "urlChanged"};
  return kNames[value.index()];
}

nlohmann::json TabEvent::to_message() const {
  nlohmann::json data =
      std::visit(Overloaded{
                     [](const TabAdded& e) -> nlohmann::json {
                       return {{"tab_id", e.tab_id}, {"url", e.url.href()}};
                     },
                     [](const TabClosed& e) -> nlohmann::json {
                       return {{"tab_id", e.tab_id}};
                     },
                     [](const ActiveTabChanged& e) -> nlohmann::json {
                       return {{"active_tab_id", e.active_tab_id}};
                     },
                     [](const TabsInitialized& e) -> nlohmann::json {
                       return {{"tabs", tab_list(e.tabs)}, {"active_tab_id", e.active_tab_id}};
                     },
                     [](const UrlChanged& e) -> nlohmann::json {
                       return {{"tab_id", e.tab_id}, {"url", e.url.href()}};
                     },
                 },
                 value);
  return {{"event", std::string(name())}, {"data", std::move(data)}};
}

// Each alternative is formatted by its own lambda; "{{" and "}}" are fmt's escapes for literal
// braces, and every text goes through debug_text, so a tab id t"q shows as "t\"q".
std::string GlobalEvent::debug_form() const {
  return std::visit(
      Overloaded{
          [](const WindowAdded& e) {
            return fmt::format("WindowAdded {{ window_id: {} }}", debug_text(e.window_id));
          },
          [](const TabAdded& e) {
            return fmt::format("TabAdded {{ window_id: {}, tab_id: {}, url: {} }}",
                               debug_text(e.window_id), debug_text(e.tab_id),
                               debug_text(e.url.href()));
          },
          [](const TabClosed& e) {
            return fmt::format("TabClosed {{ window_id: {}, tab_id: {} }}", debug_text(e.window_id),
                               debug_text(e.tab_id));
          },
          [](const ActiveTabChanged& e) {
            return fmt::format("ActiveTabChanged {{ window_id: {}, active_tab_id: {} }}",
                               debug_text(e.window_id), debug_text(e.active_tab_id));
          },
          [](const UrlChanged& e) {
            return fmt::format("UrlChanged {{ window_id: {}, tab_id: {}, url: {} }}",
                               debug_text(e.window_id), debug_text(e.tab_id),
                               debug_text(e.url.href()));
          },
          [](const WindowMoved& e) {
            return fmt::format("WindowMoved {{ window_id: {} }}", debug_text(e.window_id));
          },
          [](const WindowResized& e) {
            return fmt::format("WindowResized {{ window_id: {} }}", debug_text(e.window_id));
          },
      },
      value);
}

}  // namespace window_manager_plugin::window_manager::models
