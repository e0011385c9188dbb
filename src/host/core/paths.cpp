/*
 * Implements POSIX path operations purely on text. segments splits on '/', normalize folds "." and
 * ".." over those segments, and join and resolve build a string and pass it to normalize. dirname,
 * basename and extname only strip trailing slashes and never normalize, so their results keep any
 * "." or ".." segments.
 */
#include "host/core/paths.h"

namespace host::core::paths {
namespace {

// Empty pieces from repeated, leading or trailing slashes are dropped, so "//a//b" gives {"a",
// "b"}. The <= lets the piece after the last slash be read. The empty path gives no segments.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A lone "/" is never stripped, so "///" becomes "/" and the root stays the root.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// The empty path is not absolute.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (auto segment : segments(path)) {
    if (segment == ".") continue;
    if (segment == "..") {
      // ".." removes a real segment but never a kept "..". With nothing to remove, it is dropped
      // at the root of an absolute path and kept in a relative one.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  // Only a relative path can get here empty, as in "a/.." or "./". Returning here means "./" gives
  // "." with no slash.
  if (out.empty()) return ".";
  // The trailing slash is restored unless the result is the root, which would otherwise become
  // "//".
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

// Parts are prepended from the right until the text is absolute. The loop checks this before
// taking each part, so parts left of an absolute one are ignored.
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd) {
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend() && !is_absolute(path); ++it) {
    if (it->empty()) continue;
    path = path.empty() ? *it : *it + "/" + path;
  }
  if (!is_absolute(path)) path = path.empty() ? cwd : cwd + "/" + path;
  // normalize keeps a trailing slash, so it is stripped here.
  return std::string(strip_trailing_slashes(normalize(path)));
}

// For "/x" and "/", the slash found is at index 0, the parent is empty, and the answer is "/".
std::string dirname(std::string_view path) {
  path = strip_trailing_slashes(path);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Stripping here makes "a//b" give "a", not "a/".
  auto parent = strip_trailing_slashes(path.substr(0, slash));
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::string basename(std::string_view path, std::string_view ext) {
  path = strip_trailing_slashes(path);
  // The root has no last segment.
  if (path == "/") return "";
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext))
    name.remove_suffix(ext.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  const std::string name = basename(path);
  auto dot = name.rfind('.');
  // A leading dot, as in ".bashrc", starts no extension. ".." is excluded by name because its last
  // dot is at index 1.
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  return name.substr(dot);
}

}  // namespace host::core::paths
