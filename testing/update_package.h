// Builds update packages for tests with the `tar` tool: a gzip-compressed tar of one
// top-level directory holding the given files, made in a directory of the test. Files under
// "bin/" are executable (0755), the others 0644.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/minisign_cli.h"

namespace testing_support {

// Writes `files` (relative path -> content) under `work`/src/`top` and packs that directory
// into `work`/`name`. Returns the package's path (empty when `tar` failed).
inline std::filesystem::path make_update_package(const std::filesystem::path& work,
                                                 const std::map<std::string, std::string>& files,
                                                 const std::string& name = "update.tar.gz",
                                                 const std::string& top = "Zarn") {
  const std::filesystem::path src = work / ("src-" + name);
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((src / top / path).parent_path());
    std::ofstream(src / top / path, std::ios::binary) << content;
    std::filesystem::permissions(src / top / path, path.starts_with("bin/")
                                                       ? std::filesystem::perms(0755)
                                                       : std::filesystem::perms(0644));
  }
  std::filesystem::path out = work / name;
  std::string cmd =
      "tar -czf '" + out.string() + "' -C '" + src.string() + "' '" + top + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return out;
}

}  // namespace testing_support
