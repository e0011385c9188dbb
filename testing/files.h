// Small file helpers for tests: write a file (with its parent directories) and read one
// back whole.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Writes `bytes` to `path`, creating missing parent directories; throws on failure.
void put_file(const std::filesystem::path& path, const std::string& bytes);

// The whole content of a file ("" when it cannot be read).
std::string file_content(const std::filesystem::path& path);

}  // namespace testing_support
