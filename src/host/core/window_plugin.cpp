// "window": what a page reads about a window and the window system's own actions on it.
// Every command acts on the calling page's window, or on the window a `label` argument
// names. Sizes and positions are physical pixels; the page divides by `scale_factor`.
#include <map>
#include <string_view>

#include "host/app_inner.h"
#include "host/core/page_geometry.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

using support::err;

// The window the call is about: the `label` argument, else the caller's own.
support::Result<std::string, std::string> target(const Invoke& call) {
  // The label is optional, so an absent key means the caller's own window. A label of the wrong
  // type fails here with the argument parser's text (the test expects "invalid type: integer `3`,
  // expected a string").
  auto label = TRY(call.arg<std::optional<std::string>>("label"));
  std::string window = label ? *label : call.window_label();
  // Every command that takes a target checks it against the app before any backend call, so an
  // unknown name fails with "window not found: <label>" and never reaches the backend.
  if (!call.app().get_window(window)) return err("window not found: " + window);
  return window;
}

// Every command below reaches the window system through this one backend object held by the app.
Backend& backend(const Invoke& call) { return *call.app().inner()->backend; }

// Fetches the target window's whole state in one backend call; each getter then picks a single
// field out of it.
support::Result<WindowState, std::string> state(const Invoke& call) {
  const std::string window = TRY(target(call));
  return backend(call).window_state(window);
}

// A getter: one field of the window's state.
template <typename F>
CallResult read(const Invoke& call, F field) {
  // A failed target lookup or backend query ends the call with that error, so the field function
  // only ever sees a real state.
  const WindowState s = TRY(state(call));
  return nlohmann::json(field(s));
}

// Adapts backend actions that return nothing: success becomes JSON null for the page, and a
// failure passes the backend's text through unchanged.
CallResult done(support::Result<void, std::string> r) {
  if (!r) return err(std::move(r).error());
  return nlohmann::json(nullptr);
}

// The labels come from the app's registry, not from the backend. If the weak registry reference
// has expired, the answer is an empty list rather than an error.
CallResult get_all_windows(const Invoke& call) {
  nlohmann::json labels = nlohmann::json::array();
  if (auto registry = call.app().inner()->registry.lock()) {
    for (const auto& [label, record] : (*registry)->windows) labels.push_back(label);
  }
  return labels;
}

CallResult current_monitor(const Invoke& call) {
  const WindowState s = TRY(state(call));
  // monitor_of decides from the window's outer position and size. A window moved off every monitor
  // gets null: the test moves "main" to 5000,5000 and expects null.
  auto monitor = monitor_of(backend(call).monitors(), s.outer_position, s.outer_size);
  return monitor ? to_json(*monitor) : nlohmann::json(nullptr);
}

// Answers the first monitor, in backend order, that is flagged primary, and null when none is.
CallResult primary_monitor(const Invoke& call) {
  for (const auto& m : backend(call).monitors()) {
    if (m.primary) return to_json(m);
  }
  return nlohmann::json(nullptr);
}

CallResult available_monitors(const Invoke& call) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : backend(call).monitors()) out.push_back(to_json(m));
  return out;
}

// Both coordinates are required, and a missing y fails with "missing required key y". The point is
// physical. With one 3840-wide monitor starting at x 0, x 3839 finds it and x 3840 gets null, so
// the right edge is excluded.
CallResult monitor_from_point(const Invoke& call) {
  const double x = TRY(number_arg(call, "x"));
  const double y = TRY(number_arg(call, "y"));
  auto monitor = monitor_at(backend(call).monitors(), x, y);
  return monitor ? to_json(*monitor) : nlohmann::json(nullptr);
}

CallResult cursor_position(const Invoke& call) {
  // A backend failure to read the pointer becomes the call's error.
  const PhysicalPosition p = TRY(backend(call).cursor_position());
  return to_json(p);
}

// Close asks, like the window's close button: the window's close handlers may keep it.
CallResult close(const Invoke& call) {
  // The target is checked first, so the get_window call below finds the window.
  const std::string window = TRY(target(call));
  // Goes through the app's window rather than the backend, so the window's CloseRequested handlers
  // run. The page gets null at once, before the handlers have decided; the test syncs the backend
  // before it checks whether the window is destroyed.
  call.app().get_window(window)->close();
  return nlohmann::json(nullptr);
}

CallResult minimize(const Invoke& call) {
  const std::string window = TRY(target(call));
  return done(backend(call).minimize_window(window));
}

CallResult maximize(const Invoke& call) {
  const std::string window = TRY(target(call));
  return done(backend(call).set_window_maximized(window, true));
}

CallResult toggle_maximize(const Invoke& call) {
  const std::string window = TRY(target(call));
  // Reads the maximized flag and then sets the opposite, in two separate backend calls, so the
  // flip is relative to the state at the moment of the read.
  const WindowState s = TRY(backend(call).window_state(window));
  return done(backend(call).set_window_maximized(window, !s.maximized));
}

// The page's title-bar double click: a window that cannot be resized stays as it is.
CallResult internal_toggle_maximize(const Invoke& call) {
  const std::string window = TRY(target(call));
  const WindowState s = TRY(backend(call).window_state(window));
  // Maximizable is required as well as resizable. A refused double click still answers null, not
  // an error, so the page cannot tell that it was ignored.
  if (!s.resizable || !s.maximizable) return nlohmann::json(nullptr);
  return done(backend(call).set_window_maximized(window, !s.maximized));
}

CallResult set_fullscreen(const Invoke& call) {
  const std::string window = TRY(target(call));
  // The value has no default; a missing key fails with "missing required key value".
  const bool value = TRY(call.arg<bool>("value"));
  return done(backend(call).set_window_fullscreen(window, value));
}

CallResult start_dragging(const Invoke& call) {
  const std::string window = TRY(target(call));
  // The backend decides whether a drag may start. With no pointer button down it refuses with "no
  // pointer button is held", and that text reaches the page unchanged.
  return done(backend(call).start_window_drag(window));
}

using Command = CallResult (*)(const Invoke&);

// A function-local static, so the table is built once on first use. The getters are capture-less
// lambdas, which convert to the Command function-pointer type. The keys are string_views of string
// literals, so they stay valid as long as the table does.
const std::map<std::string_view, Command>& commands() {
  static const std::map<std::string_view, Command> table = {
      {"title",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.title; }); }},
      {"scale_factor",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return s.scale_factor; });
       }},
      {"inner_size",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return to_json(s.inner_size); });
       }},
      {"outer_size",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return to_json(s.outer_size); });
       }},
      {"inner_position",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return to_json(s.inner_position); });
       }},
      {"outer_position",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return to_json(s.outer_position); });
       }},
      {"is_visible",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.visible; }); }},
      {"is_focused",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.focused; }); }},
      {"is_maximized",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.maximized; }); }},
      {"is_minimized",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.minimized; }); }},
      {"is_fullscreen",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.fullscreen; }); }},
      {"is_resizable",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.resizable; }); }},
      {"is_decorated",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.decorated; }); }},
      {"is_always_on_top",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) { return s.always_on_top; });
       }},
      {"is_minimizable",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.minimizable; }); }},
      {"is_maximizable",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.maximizable; }); }},
      {"is_closable",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.closable; }); }},
      {"is_enabled",
       [](const Invoke& c) { return read(c, [](const WindowState& s) { return s.enabled; }); }},
      {"theme",
       [](const Invoke& c) {
         return read(c, [](const WindowState& s) {
           // An absent theme becomes JSON null. A present one is serialized as the JSON of its
           // value (the test sees "light").
           return s.theme ? nlohmann::json(*s.theme) : nlohmann::json();
         });
       }},
      {"get_all_windows", get_all_windows},
      {"current_monitor", current_monitor},
      {"primary_monitor", primary_monitor},
      {"available_monitors", available_monitors},
      {"monitor_from_point", monitor_from_point},
      {"cursor_position", cursor_position},
      {"close", close},
      {"minimize", minimize},
      {"maximize", maximize},
      {"toggle_maximize", toggle_maximize},
      {"internal_toggle_maximize", internal_toggle_maximize},
      {"set_fullscreen", set_fullscreen},
      {"start_dragging", start_dragging},
  };
  return table;
}

class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  // Returns false for a command name that is not in the table, leaving that call unanswered here.
  // Otherwise it responds exactly once, with the handler's success or error.
  bool invoke(Invoke call) override {
    auto it = commands().find(call.command());
    if (it == commands().end()) return false;
    call.resolver().respond(it->second(call));
    return true;
  }
};

}  // namespace

// Each call makes a new plugin object that holds no state; all of them share the static command
// table.
std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace host::core
