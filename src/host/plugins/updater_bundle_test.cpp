// Which directories become bundles, end to end: the install rules of cmake/bundle.cmake run by
// the real `cmake --install` into throwaway homes, then the updater over what each
// installation left. The rules install a stand-in executable from a small project of their
// own, so this needs no GTK build; the application's CMakeLists.txt calls the same function
// for its `vesk-zarn` target.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/plugins/updater.h"
#include "host/plugins/updater_install.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/update_package.h"

namespace host::plugins::updater {
namespace {

namespace fs = std::filesystem;
using testing_support::file_content;
using testing_support::make_update_package;
using testing_support::put_file;
using testing_support::TempDir;

using Tree = std::map<std::string, std::string>;

// Every file and link under `dir` (relative path -> content, links as "-> target").
Tree files_under(const fs::path& dir) {
  Tree out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = file_content(e.path());
    }
  }
  return out;
}

// `files` without those under `sub` (a path relative to the tree's root).
Tree outside(Tree files, const std::string& sub) {
  std::erase_if(files, [&](const auto& f) { return f.first.starts_with(sub + "/"); });
  return files;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string s = file_content(path);
  return {s.begin(), s.end()};
}

// Collapses the runs of white space that CMake's line wrapping leaves in a message.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// A project that installs a stand-in executable through the bundle rules, configured once.
class BundleInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    project_ = std::make_unique<TempDir>("vz-bundle-project");
    const fs::path src = project_->path() / "src";
    put_file(src / "CMakeLists.txt",
             "cmake_minimum_required(VERSION 3.25)\n"
             "project(bundle_stand_in NONE)\n"
             "include(\"" VZ_SOURCE_DIR
             "/cmake/bundle.cmake\")\n"
             "vz_install_bundle(PROGRAM ${CMAKE_CURRENT_SOURCE_DIR}/vesk-zarn)\n");
    put_file(src / "vesk-zarn", "#!/bin/sh\necho stand-in\n");
    fs::permissions(src / "vesk-zarn", fs::perms(0755));
    const std::string configure = "'" VZ_CMAKE_COMMAND "' -S '" + src.string() + "' -B '" +
                                  build().string() + "' >/dev/null 2>&1";
    configured_ = std::system(configure.c_str()) == 0;
  }
  static void TearDownTestSuite() { project_.reset(); }

  void SetUp() override { ASSERT_TRUE(configured_) << "the stand-in project did not configure"; }

  static fs::path build() { return project_->path() / "build"; }

  // Runs `cmake --install` into `prefix` with HOME set to `home`; answers its output, or
  // nothing when it failed.
  std::optional<std::string> install(const std::string& home, const fs::path& prefix) {
    const fs::path out = work_ / "install.log";
    const std::string cmd = "HOME='" + home + "' '" VZ_CMAKE_COMMAND "' --install '" +
                            build().string() + "' --prefix '" + prefix.string() + "' >'" +
                            out.string() + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::string text = file_content(out);
    fs::remove(out);
    if (status != 0) {
      ADD_FAILURE() << "cmake --install failed:\n" << text;
      return std::nullopt;
    }
    return one_line(text);
  }

  // A home with the user's own files and other programs in its shared folders, and a
  // symbolic link to it.
  fs::path make_home() {
    fs::path home = work_ / "home";
    put_file(home / ".bashrc", "mine");
    put_file(home / "Documents" / "thesis.tex", "chapter 1");
    put_file(home / ".local" / "bin" / "other-tool", "tool");
    put_file(home / ".local" / "share" / "other-app" / "precious.db", "db");
    put_file(home / ".local" / "opt" / "other" / "bin" / "other", "other program");
    fs::create_symlink(home, work_ / "link-home");
    return home;
  }

  fs::path package(const Tree& files) {
    fs::path p =
        make_update_package(work_, files, "update-" + std::to_string(++packages_) + ".tar.gz");
    EXPECT_FALSE(p.empty());
    return p;
  }

  // The warning of a refused install; the prefix as cmake gives it, without a trailing "/".
  static std::string refused(const fs::path& prefix, const std::string& why) {
    std::string shown = prefix.string();
    while (shown.ends_with('/')) shown.pop_back();
    return shown + ": " + why +
           ", so no bundle marker is written and this installation will not update itself. "
           "Install into a directory of its own (a new or empty one).";
  }

  static inline std::unique_ptr<TempDir> project_;
  static inline bool configured_ = false;
  TempDir dir_;
  fs::path work_ = dir_.path();
  int packages_ = 0;
};

// Shared prefixes, however they are spelt, and folders that hold other programs get no
// marker; an update then replaces nothing. A folder of its own becomes a bundle, and an
// update replaces exactly that folder.
TEST_F(BundleInstall, OnlyAFolderOfItsOwnBecomesABundleAndAnUpdateTouchesNothingElse) {
  const std::string shared = "it is shared with other programs";
  const std::string holds = "it already holds other files";
  struct Case {
    std::string name;
    std::string home;     // HOME, relative to the work dir
    std::string prefix;   // relative to the work dir
    std::string refusal;  // empty: becomes a bundle
  };
  const std::vector<Case> cases = {
      {"~/.local, HOME with a trailing slash", "home/", "home/.local", shared},
      {"~/.local with a trailing slash", "home", "home/.local/", shared},
      {"the home directory", "home", "home", shared},
      {"~/.local by its real path, HOME a link", "link-home", "home/.local", shared},
      {"~/.local through the link, HOME real", "home", "link-home/.local", shared},
      {"a shared folder holding another program", "home", "home/.local/opt", holds},
      {"a folder of its own", "link-home/", "home/.local/opt/vesk-zarn", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work_ / "home");
    fs::remove(work_ / "link-home");
    const fs::path home = make_home();
    const fs::path prefix = work_ / c.prefix;
    auto output = install((work_ / c.home).string(), prefix);
    ASSERT_TRUE(output);
    EXPECT_EQ(file_content(prefix / "bin" / "vesk-zarn"), "#!/bin/sh\necho stand-in\n");
    const Tree installed = files_under(home);
    const fs::path executable = prefix / "bin" / "vesk-zarn";
    const auto update = read_bytes(package({{"bin/vesk-zarn", "new"}, {"share/data.txt", "d"}}));

    if (!c.refusal.empty()) {
      EXPECT_THAT(*output, ::testing::HasSubstr(refused(prefix, c.refusal)));
      for (const auto& [path, content] : installed) {
        EXPECT_FALSE(path.ends_with("vesk-zarn.bundle")) << path;
        EXPECT_FALSE(path.ends_with("vesk-zarn.manifest")) << path;
      }
      auto found = detail::bundle_of(fs::weakly_canonical(executable));
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().kind(), Error::Kind::NotInstallable);
      EXPECT_FALSE(detail::install_package(update, prefix, std::nullopt));
      EXPECT_EQ(files_under(home), installed);
      continue;
    }
    EXPECT_THAT(*output, ::testing::Not(::testing::HasSubstr("CMake Warning")));
    EXPECT_EQ(file_content(prefix / "vesk-zarn.bundle"), "vesk-zarn\n");
    EXPECT_EQ(file_content(prefix / "vesk-zarn.manifest"), "bin/vesk-zarn\n");
    auto found = detail::bundle_of(fs::weakly_canonical(executable));
    ASSERT_TRUE(found) << found.error().debug();
    auto done = detail::install_package(update, *found, std::nullopt);
    ASSERT_TRUE(done) << done.error().debug();
    const std::string sub =
        fs::weakly_canonical(prefix).lexically_relative(fs::weakly_canonical(home)).string();
    EXPECT_EQ(outside(files_under(home), sub), outside(installed, sub));
    EXPECT_EQ(files_under(prefix),
              (Tree{{"bin/vesk-zarn", "new"},
                    {"share/data.txt", "d"},
                    {"vesk-zarn.bundle", "vesk-zarn\n"},
                    {"vesk-zarn.manifest", "bin\nbin/vesk-zarn\nshare\nshare/data.txt\n"}}));

    // Installing again over the bundle keeps what the update installed listed.
    ASSERT_TRUE(install((work_ / c.home).string(), prefix));
    EXPECT_EQ(file_content(prefix / "vesk-zarn.manifest"),
              "bin\nbin/vesk-zarn\nshare\nshare/data.txt\n");
    EXPECT_TRUE(detail::check_bundle(prefix)) << "a reinstalled bundle still updates";
  }
}

// A folder that was empty when the application was installed into it, and that other
// programs share later: the updater refuses it before anything is downloaded, and names
// what it found; installing again does not adopt the other program either.
TEST_F(BundleInstall, AFolderSharedAfterTheInstallIsRefusedByTheUpdater) {
  const fs::path opt = work_ / "home" / ".local" / "opt";
  fs::create_directories(opt);
  ASSERT_TRUE(install((work_ / "home").string(), opt));
  ASSERT_TRUE(detail::check_bundle(opt));
  put_file(opt / "other" / "bin" / "other", "other program");

  const std::string why = "NotInstallable(\"`" + opt.string() +
                          "` is not an application bundle: it holds `other`, which was not "
                          "installed with it\")";
  auto found = detail::bundle_of(opt / "bin" / "vesk-zarn");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().debug(), why);
  const Tree before = files_under(work_ / "home");
  auto done =
      detail::install_package(read_bytes(package({{"bin/vesk-zarn", "new"}})), opt, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().debug(), why);
  EXPECT_EQ(files_under(work_ / "home"), before);

  ASSERT_TRUE(install((work_ / "home").string(), opt));
  EXPECT_EQ(file_content(opt / "vesk-zarn.manifest"), "bin/vesk-zarn\n");
  EXPECT_FALSE(detail::check_bundle(opt));
}

// The updater's own refusal of shared prefixes compares resolved paths: whatever marker
// and manifest they carry, the home directory, a directory that holds it and its .local are
// never bundles, with HOME spelt with a trailing slash or through a link.
TEST_F(BundleInstall, TheUpdaterNeverTakesTheHomeOrItsSharedFoldersForABundle) {
  const fs::path home = work_ / "home";
  auto plant = [](const fs::path& dir, const std::string& manifest) {
    put_file(dir / "bin" / "vesk-zarn", "x");
    put_file(dir / "vesk-zarn.bundle", "vesk-zarn\n");
    put_file(dir / "vesk-zarn.manifest", manifest);
  };
  plant(home, "bin/vesk-zarn\n.local\n");
  plant(home / ".local", "bin/vesk-zarn\nopt\n");
  plant(home / ".local" / "opt" / "vesk-zarn", "bin/vesk-zarn\n");
  plant(work_, "bin/vesk-zarn\nhome\nlink-home\n");
  fs::create_symlink(home, work_ / "link-home");

  const std::string shared = "it is shared with the home directory";
  struct Case {
    std::string name;
    std::string home;  // HOME, relative to the work dir
    fs::path dir;
    std::string why;  // empty: a bundle
  };
  const std::vector<Case> cases = {
      {"the home, HOME with a trailing slash", "home/", home, shared},
      {"~/.local, HOME a link", "link-home", home / ".local", shared},
      {"~/.local, HOME a link with a trailing slash", "link-home/", home / ".local", shared},
      {"the folder that holds the home", "home", work_, shared},
      {"a folder of its own", "link-home", home / ".local" / "opt" / "vesk-zarn", ""},
  };
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved ? saved : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HOME", (work_ / c.home).c_str(), 1);
    auto checked = detail::check_bundle(c.dir);
    if (c.why.empty()) {
      EXPECT_TRUE(checked) << checked.error().debug();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(),
              "`" + c.dir.string() + "` is not an application bundle: " + c.why);
  }
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

}  // namespace
}  // namespace host::plugins::updater
