/*
 * Builds the cache error's display and debug texts from its kind and its variant payload. The
 * three wrapping kinds (Io, Http, Json) return the wrapped error's own text. The five text kinds
 * put a fixed prefix before their string payload.
 */
#include "plugin/app_cache/error.h"

#include "plugin/app_cache/models.h"

namespace window_manager_plugin::app_cache::error {

std::string_view Error::payload() const {
  // Only the text kinds store a std::string, so a wrapping kind gets an empty view here.
  if (auto* s = std::get_if<std::string>(&payload_)) return *s;
  return {};
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::Io:
      return std::get<support::fs::IoError>(payload_).text();
    case Kind::Http:
      return std::get<HttpText>(payload_).text;
    case Kind::Json:
      return std::get<support::json::Error>(payload_).text();
    case Kind::VersionNotFound:
      return "Version not found: " + std::string(payload());
    case Kind::AppNotFound:
      return "App not found: " + std::string(payload());
    case Kind::DownloadFailed:
      return "Failed to download: " + std::string(payload());
    case Kind::MountFailed:
      return "Failed to mount cache: " + std::string(payload());
    case Kind::ProtocolError:
      return "Protocol handler error: " + std::string(payload());
  }
  return {};
}

std::string Error::debug() const {
  // The array is indexed by the Kind's underlying value, so its order must match the enum's
  // declaration order exactly.
  static constexpr const char* kNames[] = {
      "Io",          "Http",           "Json",        "VersionNotFound",
      "AppNotFound", "DownloadFailed", "MountFailed", "ProtocolError"};
  // Text kinds show their raw payload and wrapping kinds show text(). For example,
  // app_not_found("shell") becomes AppNotFound("shell") once debug_string has quoted it.
  std::string carried =
      std::holds_alternative<std::string>(payload_) ? std::string(payload()) : text();
  return std::string(kNames[static_cast<int>(kind_)]) + "(" + models::debug_string(carried) + ")";
}

}  // namespace window_manager_plugin::app_cache::error
