// The update package filter on any archive (a tar, gzip-compressed or not), extracted into a
// private temporary directory: whatever the outcome, nothing appears beside the extraction
// directory and no hard link under it shares a file with anything outside it; once a package
// is accepted, no symbolic link under it resolves outside it. (Links are judged after they are
// all in place, so a refused package may leave one pointing out; its directory is removed
// without following any.)
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <system_error>

#include "fuzz/fuzz_input.h"
#include "host/plugins/updater_install.h"

namespace fs = std::filesystem;

namespace {

// outer/ holds only dest/; everything an input extracts must stay in dest/.
struct Sandbox {
  fs::path outer;
  fs::path dest;
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "vz-fuzz-package-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fuzz::fail("mkdtemp");
    outer = fs::canonical(pattern);
    dest = outer / "dest";
  }
};

const Sandbox& sandbox() {
  static const Sandbox box;
  return box;
}

bool inside(const fs::path& path, const fs::path& dir) {
  auto rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

void check_extraction(const fs::path& dest, bool accepted) {
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(sandbox().outer, ec)) {
    fuzz::require(item.path() == dest, "nothing appears beside the extraction directory",
                  item.path().string());
  }
  std::map<ino_t, nlink_t> links_seen;
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) && accepted) {
      std::error_code resolve_error;
      fs::path resolved = fs::weakly_canonical(path, resolve_error);
      if (resolve_error) continue;  // a loop of links leads nowhere
      fuzz::require(resolved == dest || inside(resolved, dest), "no link resolves outside",
                    path.string() + " -> " + resolved.string());
    } else if (S_ISREG(st.st_mode)) {
      ++links_seen[st.st_ino];
      fuzz::require(links_seen[st.st_ino] <= st.st_nlink, "hard links stay inside");
    }
  }
  for (auto it = fs::recursive_directory_iterator(dest, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    fuzz::require(links_seen[st.st_ino] == st.st_nlink, "no file is shared with the outside",
                  it->path().string());
  }
}

// Makes everything under `dir` removable again (extraction applies the entries' modes).
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  fs::remove_all(dir, ec);
  if (ec) fuzz::fail("cannot clean the extraction directory", ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dest = sandbox().dest;
  fs::create_directory(dest);
  const bool accepted = host::plugins::updater::detail::extract_package(
                            std::span<const uint8_t>(data, size), dest, 022)
                            .has_value();
  check_extraction(dest, accepted);
  remove_tree(dest);
  return 0;
}
