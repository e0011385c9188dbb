/*
 * Maps a file name to a Content-Type through one fixed extension table. The extension after the
 * last dot is matched case-insensitively against the entries in order, and the matching position
 * serves as a stable index, with one past the end standing for every unknown name. content_type,
 * media_type and content_type_at all go through that index.
 */
#include "support/mime.h"

#include <cstddef>
#include <iterator>
#include <utility>

namespace support::mime {
namespace {

// Entry order fixes the indices that callers may keep; extensions are written in lower case, as
// equal_ignoring_ascii_case requires of its second argument.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"mjs", "application/javascript; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"xml", "application/xml; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"wasm", "application/wasm"},
};

constexpr std::string_view kUnknown = "application/octet-stream";

// Folds only `a`, and only A to Z; bytes outside ASCII compare as they are.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t type_count() { return std::size(kTypes); }

std::size_t type_index(std::string_view name) {
  // The last dot decides: "archive.tar.gz" looks up "gz", "v1.2/LICENSE" looks up "2/LICENSE" and
  // "trailing." an empty extension, and none of these is in the table.
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return type_count();
  std::string_view ext = name.substr(dot + 1);
  for (std::size_t i = 0; i < type_count(); ++i) {
    if (equal_ignoring_ascii_case(ext, kTypes[i].first)) return i;
  }
  return type_count();
}

std::string_view content_type_at(std::size_t index) {
  return index < type_count() ? kTypes[index].second : kUnknown;
}

std::string_view content_type(std::string_view name) { return content_type_at(type_index(name)); }

std::string_view media_type(std::string_view name) {
  std::string_view type = content_type(name);
  // Without a ';' find gives npos and the whole type is kept; "text/html; charset=utf-8" becomes
  // "text/html".
  return type.substr(0, type.find(';'));
}

}  // namespace support::mime
