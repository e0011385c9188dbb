// TempDir: a fresh directory under $TMPDIR (or /tmp) for one test, removed with everything in
// it when the object goes; plus small file helpers for fixtures.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vz-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating missing parent directories.
void put_file(const std::filesystem::path& path, const std::string& bytes);

// The whole content of a file ("" when it cannot be read).
std::string file_content(const std::filesystem::path& path);

}  // namespace testing_support
