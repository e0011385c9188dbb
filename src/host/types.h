// Plain geometry, window, web view and menu descriptions shared by the host layer and its
// backends. No platform types: a backend translates these into its toolkit's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct LogicalRect {
  LogicalPosition position;
  LogicalSize size;
  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// A native window. Unset optionals keep the backend's defaults.
struct WindowOptions {
  std::string label;
  std::string title;
  std::optional<LogicalSize> inner_size;
  std::optional<LogicalPosition> position;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool resizable = true;
  bool minimizable = true;
  bool always_on_top = false;
  bool centered = false;
  bool decorations = true;
  bool title_hidden = false;
  bool overlay_title_bar = false;  // transparent title bar over content that fills the window
  bool shadow = true;
  // Shows the application's menu bar, where the platform draws it inside the window.
  bool menu_bar = true;
  std::optional<std::string> background_color;  // "#RRGGBB"
};

// A web view inside a window. `rect` is in logical units relative to the window's content
// area; with `fill_window` the view follows the window's size and `rect` is ignored.
struct WebviewOptions {
  std::string label;
  std::string url;
  LogicalRect rect;
  bool fill_window = false;
  // Run at document start in the main frame only, after the host's global page scripts.
  std::vector<std::string> init_scripts;
  std::optional<std::string> background_color;
  // A view made hidden still loads its URL at once; it is only not shown until show().
  bool visible = true;
};

// Items every platform menu knows. Items a platform lacks are accepted and left out.
enum class StandardItem {
  About,
  Services,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
  CloseWindow,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Fullscreen,
  Minimize,
};

struct MenuItem {
  enum class Kind { Custom, Standard, Separator, Submenu };
  Kind kind = Kind::Custom;
  std::string id;    // Custom: reported to the menu handler when activated
  std::string text;  // Custom and Submenu: the label; Standard: optional override
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Q"
  StandardItem standard = StandardItem::Quit;
  bool enabled = true;
  std::optional<bool> checked;     // Custom: set for an item with a check mark
  std::vector<MenuItem> children;  // Submenu only

  static MenuItem custom(std::string id, std::string text,
                         std::optional<std::string> accelerator = std::nullopt) {
    MenuItem m;
    m.kind = Kind::Custom;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accelerator);
    return m;
  }
  static MenuItem predefined(StandardItem item, std::string text = {}) {
    MenuItem m;
    m.kind = Kind::Standard;
    m.standard = item;
    m.text = std::move(text);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
  static MenuItem submenu(std::string text, std::vector<MenuItem> children) {
    MenuItem m;
    m.kind = Kind::Submenu;
    m.text = std::move(text);
    m.children = std::move(children);
    return m;
  }
};

// The menu bar: its top-level entries are submenus.
struct Menu {
  std::vector<MenuItem> items;
};

}  // namespace host
