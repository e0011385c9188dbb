// The web-app cache's error: one value for every fallible operation of the archive cache,
// the downloads, the version checks and the archive store, with the display texts that logs
// and the local server's "File not found: " answers show.
// A plain value: thread-compatible, copy it freely.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/fs.h"
#include "support/json_error.h"

namespace support::http {
class Error;
}

namespace window_manager_plugin::app_cache::error {

class Error {
 public:
  // In declaration order.
  enum class Kind {
    Io,               // file and directory operations; a failed start of the local server
    Http,             // the HTTP client, including a document that does not decode
    Json,             // the cache state writer
    VersionNotFound,  // payload: the version
    AppNotFound,      // payload: the app name
    DownloadFailed,
    MountFailed,
    ProtocolError,
  };

  // The wrapped errors convert implicitly, so TRY passes them on as Io, Http and Json.
  Error(support::fs::IoError e) : kind_(Kind::Io), payload_(std::move(e)) {}    // NOLINT
  Error(support::json::Error e) : kind_(Kind::Json), payload_(std::move(e)) {}  // NOLINT
  // From the HTTP client's error (anything with its text() will do for the text form).
  template <typename E>
  requires std::same_as<E, support::http::Error> Error(const E& e)
      : kind_(Kind::Http), payload_(HttpText{std::string(e.text())}) {}  // NOLINT

  static Error version_not_found(std::string v) {
    return Error(Kind::VersionNotFound, std::move(v));
  }
  static Error app_not_found(std::string app) { return Error(Kind::AppNotFound, std::move(app)); }
  static Error download_failed(std::string text) {
    return Error(Kind::DownloadFailed, std::move(text));
  }
  static Error mount_failed(std::string text) { return Error(Kind::MountFailed, std::move(text)); }
  static Error protocol_error(std::string text) {
    return Error(Kind::ProtocolError, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The payload of the five text variants ("" for the wrapping ones).
  std::string_view payload() const;
  // The wrapped error of Io and Json (nullptr for the other kinds).
  const support::fs::IoError* io_error() const {
    return std::get_if<support::fs::IoError>(&payload_);
  }
  const support::json::Error* json_error() const {
    return std::get_if<support::json::Error>(&payload_);
  }

  // The display text: the wrapped error's own text for Io, Http and Json (no prefix);
  // otherwise the variant's prefix ("App not found: ", "Failed to mount cache: ", ...)
  // followed by the payload.
  std::string text() const;
  // The variant's name followed by what it carries in debug form, e.g.
  // AppNotFound("shell") or Io("No such file or directory (os error 2)").
  std::string debug() const;

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text(); }

 private:
  struct HttpText {
    std::string text;
    friend bool operator==(const HttpText&, const HttpText&) = default;
  };
  using Payload = std::variant<std::string, support::fs::IoError, support::json::Error, HttpText>;
  Error(Kind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace window_manager_plugin::app_cache::error
