// Path texts as the "path" plugin answers them: POSIX paths handled as text, without
// looking at the file system (resolve() reads only the working directory).
//
//   normalize("/a/./b/../c//") == "/a/c/"     join({"a", "../b"}) == "b"
//   dirname("/a/b") == "/a"   basename("/a/b.txt", ".txt") == "b"   extname("b.tar.gz") == ".gz"
//
// Pure functions: any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::core::paths {

// Drops "." and empty segments and folds ".." into the segment before it (".." at the root
// stays at the root; leading ".." of a relative path are kept). A trailing "/" is kept;
// the empty path is ".".
std::string normalize(std::string_view path);
// The non-empty parts joined with "/", normalized; "." when there are none.
std::string join(const std::vector<std::string>& parts);
// The absolute path the parts name when taken from right to left until one is absolute,
// starting at `cwd`; normalized, without a trailing "/".
std::string resolve(const std::vector<std::string>& parts, const std::string& cwd);
// The path without its last segment: "/" for "/x" and "/", "." for a bare name.
std::string dirname(std::string_view path);
// The last segment; without `ext` when it ends with it and is more than it.
std::string basename(std::string_view path, std::string_view ext = {});
// The last segment's extension from its last "." ("" when none, or when the only "." leads).
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);

}  // namespace host::core::paths
