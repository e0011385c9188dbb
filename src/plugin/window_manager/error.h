// The window and tab manager's error: one value for every fallible operation of the windows,
// tabs, layout file and page commands, with the display texts users and logs see, and the
// conversion into the host's error with which a page command answers.
// A plain value: thread-compatible, copy it freely.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "host/error.h"
#include "support/fs.h"
#include "support/json_error.h"

namespace window_manager_plugin::window_manager::error {

class Error {
 public:
  // In declaration order.
  enum class Kind {
    Io,              // writing the layout file
    Host,            // window and web view calls
    Json,            // the layout file's JSON writer
    WindowNotFound,  // payload: window label
    TabNotFound,     // payload: tab id
    WindowError,
    TabError,
    StateError,
    StateFileNotFound,
    StateFileCorrupted,
    LockError,      // payload: "state", "tabs", or what made a tab's URL lock unusable
    EmptySnapshot,  // no payload
  };

  static Error io(support::fs::IoError e) { return Error(Kind::Io, std::move(e)); }
  static Error host(host::Error e) { return Error(Kind::Host, std::move(e)); }
  static Error json(support::json::Error e) { return Error(Kind::Json, std::move(e)); }
  static Error window_not_found(std::string label) {
    return text_error(Kind::WindowNotFound, std::move(label));
  }
  static Error tab_not_found(std::string id) {
    return text_error(Kind::TabNotFound, std::move(id));
  }
  static Error window_error(std::string text) {
    return text_error(Kind::WindowError, std::move(text));
  }
  static Error tab_error(std::string text) { return text_error(Kind::TabError, std::move(text)); }
  static Error state_error(std::string text) {
    return text_error(Kind::StateError, std::move(text));
  }
  static Error state_file_not_found(std::string text) {
    return text_error(Kind::StateFileNotFound, std::move(text));
  }
  static Error state_file_corrupted(std::string text) {
    return text_error(Kind::StateFileCorrupted, std::move(text));
  }
  static Error lock_error(std::string text) { return text_error(Kind::LockError, std::move(text)); }
  static Error empty_snapshot() { return Error(Kind::EmptySnapshot, std::monostate{}); }

  Kind kind() const { return kind_; }
  // The payload of the text variants ("" for the others).
  std::string_view payload() const;
  // The wrapped error of Io, Host and Json (nullptr for the other kinds).
  const support::fs::IoError* io_error() const {
    return std::get_if<support::fs::IoError>(&payload_);
  }
  const host::Error* host_error() const { return std::get_if<host::Error>(&payload_); }
  const support::json::Error* json_error() const {
    return std::get_if<support::json::Error>(&payload_);
  }

  // The display text: the wrapped error's own text for Io, Host and Json; otherwise the
  // variant's prefix ("Tab not found: ", "Lock error: ", ...) and the payload, or
  // "Window snapshot must have at least one tab".
  std::string text() const;

  // The host error a page command answers with: Io carries the I/O error's text, Host is
  // passed on unchanged, WindowNotFound becomes "window not found" and every other kind
  // "failed to receive message" (their own text stays on our side).
  host::Error into_host_error() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  using Payload = std::variant<std::monostate, std::string, support::fs::IoError, host::Error,
                               support::json::Error>;
  Error(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  static Error text_error(Kind kind, std::string text) { return Error(kind, std::move(text)); }

  Kind kind_;
  Payload payload_;
};

}  // namespace window_manager_plugin::window_manager::error
