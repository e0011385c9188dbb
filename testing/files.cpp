/*
 * Implements the test file helpers: put_file creates parent directories and truncates before
 * writing, and file_content copies the whole stream buffer into a string.
 */
#include "testing/files.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string file_content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // An unopened stream has no buffer, so nothing is copied and the result is empty.
  s << in.rdbuf();
  return s.str();
}

}  // namespace testing_support
