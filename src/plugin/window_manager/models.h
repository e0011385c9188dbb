// The plain records the window and tab manager hands between its parts: how to build tabs
// and windows (TabConfig, WindowConfig), the saved layout that is the whole content of
// "window-state.json" (Snapshot, WindowSnapshot, TabSnapshot), a window's tab events and
// their JSON message for pages (TabEvent), and the layout changes sent to the layout
// persistence (GlobalEvent). All are plain values: thread-compatible, copy or move them whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/window_manager/error.h"
#include "support/json.h"
#include "support/result.h"
#include "support/url.h"
#include "support/url_json.h"

namespace window_manager_plugin::window_manager::models {

using support::url::Url;

// "about:blank": the URL of a record that has not been given one yet.
const Url& blank_url();

// How to build one tab: its id (also its web view's label) and the address it opens first.
struct TabConfig {
  std::string id;
  Url url;

  // A tab with a new random id (version 4 UUID text) for `url`.
  static TabConfig create(Url url);

  friend bool operator==(const TabConfig&, const TabConfig&) = default;
};

// Where a window is and how it shows, in logical units, and which of its tabs is active: what
// a window is built with (WindowConfig), keeps while it lives (window::State) and saves
// (WindowSnapshot).
struct WindowLayout {
  std::string active_tab_id;  // need not name one of the tabs
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = false;
  bool fullscreen = false;

  friend bool operator==(const WindowLayout&, const WindowLayout&) = default;
};

struct WindowSnapshot;

// How to build one window. It always has at least one tab: the first tab plus the others.
struct WindowConfig {
  std::string id;  // the window label (also its title)
  TabConfig first_tab;
  std::vector<TabConfig> other_tabs;
  WindowLayout layout{.width = 1280, .height = 720, .x = 100, .y = 100, .visible = true};

  // A new window with one new tab for `url` (the tab's id is drawn first, then the
  // window's): 1280x720 at (100, 100), visible, neither maximized nor full-screen.
  static WindowConfig create(Url url);
  // The window a saved snapshot describes, fields taken over unchecked; EmptySnapshot when
  // the snapshot has no tab.
  static support::Result<WindowConfig, error::Error> try_from(WindowSnapshot snapshot);

  // Every tab, first to last.
  std::vector<TabConfig> tabs() const;

  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// ---- The saved layout ("window-state.json") ----------------------------------------------

struct TabSnapshot {
  std::string id;
  Url url = blank_url();

  static const support::json::Record<TabSnapshot>& json_record();
  friend bool operator==(const TabSnapshot&, const TabSnapshot&) = default;
};

// Written with the layout's fields between "id" and "tabs".
struct WindowSnapshot {
  std::string id;
  WindowLayout layout;
  std::vector<TabSnapshot> tabs;

  static const support::json::Record<WindowSnapshot>& json_record();
  friend bool operator==(const WindowSnapshot&, const WindowSnapshot&) = default;
};

struct Snapshot {
  std::vector<WindowSnapshot> windows;
  std::vector<WindowSnapshot> recent_closed;  // always written empty; read and ignored
  std::uint64_t last_saved = 0;               // UNIX time in whole seconds

  static const support::json::Record<Snapshot>& json_record();
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The text of "window-state.json": members in declaration order, two-space indentation, no
// final line break. "recent_closed" is written as [] whatever the snapshot holds.
support::Result<std::string, support::json::Error> write_snapshot(const Snapshot& snapshot);
// Reads the text of "window-state.json" (objects or arrays for each record, unknown keys
// skipped, every known key required exactly once, URLs must be absolute).
support::Result<Snapshot, support::json::Error> read_snapshot(std::string_view text);

// ---- Events -----------------------------------------------------------------------------

// One event on a window's tab-event stream.
struct TabEvent {
  struct TabAdded {
    std::string tab_id;
    Url url;
    friend bool operator==(const TabAdded&, const TabAdded&) = default;
  };
  struct TabClosed {
    std::string tab_id;
    friend bool operator==(const TabClosed&, const TabClosed&) = default;
  };
  struct ActiveTabChanged {
    std::string active_tab_id;
    friend bool operator==(const ActiveTabChanged&, const ActiveTabChanged&) = default;
  };
  // Only ever the first message of a subscription; never sent on the stream.
  struct TabsInitialized {
    std::vector<TabSnapshot> tabs;
    std::string active_tab_id;
    friend bool operator==(const TabsInitialized&, const TabsInitialized&) = default;
  };
  struct UrlChanged {
    std::string tab_id;
    Url url;
    friend bool operator==(const UrlChanged&, const UrlChanged&) = default;
  };

  std::variant<TabAdded, TabClosed, ActiveTabChanged, TabsInitialized, UrlChanged> value;

  // "tabAdded", "tabClosed", "activeTabChanged", "tabsInitialized", "urlChanged".
  std::string_view name() const;
  // {"data": {fields by name}, "event": name}; nlohmann::json keeps keys sorted, so "data"
  // comes before "event", "tab_id" before "url".
  nlohmann::json to_message() const;

  friend bool operator==(const TabEvent&, const TabEvent&) = default;
};

// A layout change of one window, sent to the layout persistence, which only looks at its
// arrival (and logs its debug form).
struct GlobalEvent {
  struct WindowAdded {
    std::string window_id;
    friend bool operator==(const WindowAdded&, const WindowAdded&) = default;
  };
  struct TabAdded {
    std::string window_id;
    std::string tab_id;
    Url url;
    friend bool operator==(const TabAdded&, const TabAdded&) = default;
  };
  struct TabClosed {
    std::string window_id;
    std::string tab_id;
    friend bool operator==(const TabClosed&, const TabClosed&) = default;
  };
  struct ActiveTabChanged {
    std::string window_id;
    std::string active_tab_id;
    friend bool operator==(const ActiveTabChanged&, const ActiveTabChanged&) = default;
  };
  struct UrlChanged {
    std::string window_id;
    std::string tab_id;
    Url url;
    friend bool operator==(const UrlChanged&, const UrlChanged&) = default;
  };
  struct WindowMoved {
    std::string window_id;
    friend bool operator==(const WindowMoved&, const WindowMoved&) = default;
  };
  struct WindowResized {
    std::string window_id;
    friend bool operator==(const WindowResized&, const WindowResized&) = default;
  };

  std::variant<WindowAdded, TabAdded, TabClosed, ActiveTabChanged, UrlChanged, WindowMoved,
               WindowResized>
      value;

  // The variant's name and its fields in order, texts and URLs quoted:
  // TabAdded { window_id: "w", tab_id: "t", url: "http://localhost/" }
  std::string debug_form() const;

  friend bool operator==(const GlobalEvent&, const GlobalEvent&) = default;
};

}  // namespace window_manager_plugin::window_manager::models
