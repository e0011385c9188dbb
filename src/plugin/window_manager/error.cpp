/*
 * Turns an `Error` into text in two ways. `text()` feeds logs and users with a fixed prefix per
 * kind plus the string payload, or with the wrapped error's own text. `into_host_error()` makes
 * the page command's answer and folds every kind but three into one generic message.
 */
#include "plugin/window_manager/error.h"

namespace window_manager_plugin::window_manager::error {

std::string_view Error::payload() const {
  if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
  return {};
}

std::string Error::text() const {
  // Empty for Io, Host, Json and EmptySnapshot, whose payload is not a string; those branches read
  // the wrapped error or a fixed text instead.
  const std::string body(payload());
  switch (kind_) {
    case Kind::Io:
      return io_error()->text();
    case Kind::Host:
      return host_error()->text();
    case Kind::Json:
      return json_error()->text();
    case Kind::WindowNotFound:
      return "Window not found: " + body;
    case Kind::TabNotFound:
      return "Tab not found: " + body;
    case Kind::WindowError:
      return "Window error: " + body;
    case Kind::TabError:
      return "Tab error: " + body;
    case Kind::StateError:
      return "State error: " + body;
    case Kind::StateFileNotFound:
      return "State file not found: " + body;
    case Kind::StateFileCorrupted:
      return "State file corrupted: " + body;
    case Kind::LockError:
      return "Lock error: " + body;
    case Kind::EmptySnapshot:
      return "Window snapshot must have at least one tab";
  }
  // Reached only by a `Kind` value that matches no enumerator, such as one cast from an integer.
  return {};
}

// For example, `tab_not_found("x")` gives "Tab not found: x" from `text()` but answers the page
// with "failed to receive message", as do Json, LockError and the other text kinds.
host::Error Error::into_host_error() const {
  switch (kind_) {
    case Kind::Io:
      return host::Error{io_error()->text()};
    case Kind::Host:
      return *host_error();
    case Kind::WindowNotFound:
      return host::Error{"window not found"};
    default:
      return host::Error{"failed to receive message"};
  }
}

}  // namespace window_manager_plugin::window_manager::error
