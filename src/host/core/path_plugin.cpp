// "path": the base directories a page may ask for, and path texts (paths.h).
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "host/core/paths.h"
#include "host/core/plugins.h"
#include "support/fs.h"

namespace host::core {
namespace {

using DirResult = support::Result<std::filesystem::path, std::string>;

// An XDG base directory: the variable when it holds an absolute path, else $HOME/<fallback>.
DirResult xdg(const char* variable, const char* fallback) {
  // A variable counts only when it starts with '/'. An unset, empty or relative value falls back
  // to $HOME joined with the fallback, and fails when HOME is not absolute either.
  if (const char* v = std::getenv(variable); v && *v == '/') return std::filesystem::path(v);
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::filesystem::path(home) / fallback;
  return support::err(std::string("unable to determine the home directory"));
}

// HOME is the variable here, so a usable HOME returns from the first check. A missing or relative
// one fails the second check as well, so the empty fallback is never appended.
DirResult home() { return xdg("HOME", ""); }

// A user directory named in "user-dirs.dirs" ("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"").
DirResult user_dir(const std::string& key, const std::string& name) {
  auto config = TRY(xdg("XDG_CONFIG_HOME", ".config"));
  // Opened close-on-exec, like every descriptor of the process; a missing file names nothing.
  std::istringstream in(support::fs::read_file(config / "user-dirs.dirs").value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    const std::string prefix = "XDG_" + key + "_DIR=\"";
    // A line must start with XDG_<key>_DIR=" and end with a quote. The value is the text between:
    // XDG_DOWNLOAD_DIR="$HOME/Downloads" gives $HOME/Downloads.
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // "$HOME" is replaced by the home directory's text, so with home /home/u this gives
    // /home/u/Downloads. A value that neither starts with $HOME nor is absolute is skipped, and a
    // later line may still match.
    if (value.starts_with("$HOME")) return TRY(home()).string() + value.substr(5);
    if (value.starts_with("/")) return std::filesystem::path(value);
  }
  // Only the desktop has a default. Other keys fail with the page's name for them, such as "the
  // download directory is not set".
  if (key == "DESKTOP") return TRY(home()) / "Desktop";
  return support::err("the " + name + " directory is not set");
}

DirResult from_host(HostResult<std::filesystem::path> dir) {
  // Only the host error's text is kept.
  if (!dir) return support::err(dir.error().text());
  return *dir;
}

DirResult base_directory(const AppHandle& app, const std::string& name) {
  // The map is built once, on first use. Each lambda reads the environment when it is called, so
  // later changes to the variables are seen. data and localData share one base, and so do appData
  // and appLocalData.
  static const std::map<std::string, std::function<DirResult(const AppHandle&)>> kDirs = {
      {"home", [](const AppHandle&) { return home(); }},
      {"config", [](const AppHandle&) { return xdg("XDG_CONFIG_HOME", ".config"); }},
      {"data", [](const AppHandle&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
      {"localData", [](const AppHandle&) { return xdg("XDG_DATA_HOME", ".local/share"); }},
      {"cache", [](const AppHandle&) { return xdg("XDG_CACHE_HOME", ".cache"); }},
      {"runtime",
       [](const AppHandle&) -> DirResult {
         // Unlike the other XDG bases, runtime has no home fallback and fails when the variable is
         // unset or relative.
         if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/')
           return std::filesystem::path(v);
         return support::err(std::string("the runtime directory is not set"));
       }},
      {"temp",
       [](const AppHandle&) -> DirResult {
         // temp never fails: a missing or relative TMPDIR gives /tmp.
         if (const char* v = std::getenv("TMPDIR"); v && *v == '/') return std::filesystem::path(v);
         return std::filesystem::path("/tmp");
       }},
      {"appConfig", [](const AppHandle& a) { return from_host(a.app_config_dir()); }},
      {"appData", [](const AppHandle& a) { return from_host(a.app_data_dir()); }},
      {"appLocalData", [](const AppHandle& a) { return from_host(a.app_data_dir()); }},
      {"appCache",
       [](const AppHandle& a) -> DirResult {
         // appCache is the application identifier under the cache base, worked out here rather
         // than asked of the host like the other app directories.
         return TRY(xdg("XDG_CACHE_HOME", ".cache")) / a.context().identifier;
       }},
      {"appLog", [](const AppHandle& a) { return from_host(a.app_log_dir()); }},
      {"desktop", [](const AppHandle&) { return user_dir("DESKTOP", "desktop"); }},
      {"document", [](const AppHandle&) { return user_dir("DOCUMENTS", "document"); }},
      {"download", [](const AppHandle&) { return user_dir("DOWNLOAD", "download"); }},
      {"picture", [](const AppHandle&) { return user_dir("PICTURES", "picture"); }},
      {"audio", [](const AppHandle&) { return user_dir("MUSIC", "audio"); }},
      {"video", [](const AppHandle&) { return user_dir("VIDEOS", "video"); }},
      {"public", [](const AppHandle&) { return user_dir("PUBLICSHARE", "public"); }},
      {"template", [](const AppHandle&) { return user_dir("TEMPLATES", "template"); }},
  };
  auto it = kDirs.find(name);
  // Names are matched exactly and case-sensitively, so "Home" is unknown.
  if (it == kDirs.end()) return support::err("unknown base directory `" + name + "`");
  return it->second(app);
}

class PathPlugin final : public Plugin {
 public:
  std::string name() const override { return "path"; }

  // Each handled command answers through the resolver and returns true. An unknown one returns
  // false without answering.
  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    if (command == "resolve_directory") {
      answer(call, resolve_directory(call));
    } else if (command == "resolve") {
      // The working directory is read at call time and passed to paths::resolve as the base for
      // the parts.
      answer(call, with_parts(call, [](const std::vector<std::string>& parts) -> Answer {
               std::error_code ec;
               auto cwd = std::filesystem::current_path(ec);
               if (ec) return support::err("unable to read the working directory: " + ec.message());
               return paths::resolve(parts, cwd.string());
             }));
    } else if (command == "join") {
      answer(call, with_parts(call, [](const std::vector<std::string>& parts) -> Answer {
               return paths::join(parts);
             }));
    } else if (command == "normalize") {
      answer(call, with_path(call, [](const std::string& p) -> nlohmann::json {
               return paths::normalize(p);
             }));
    } else if (command == "dirname") {
      answer(call, with_path(call, [](const std::string& p) -> nlohmann::json {
               return paths::dirname(p);
             }));
    } else if (command == "extname") {
      answer(call, with_path(call, [](const std::string& p) -> nlohmann::json {
               return paths::extname(p);
             }));
    } else if (command == "is_absolute") {
      answer(call, with_path(call, [](const std::string& p) -> nlohmann::json {
               return paths::is_absolute(p);
             }));
    } else if (command == "basename") {
      // ext is read before path, so a malformed ext rejects the call without reading path. An
      // absent ext is passed on as "".
      auto ext = call.arg<std::optional<std::string>>("ext");
      if (!ext) {
        call.resolver().reject(ext.error());
      } else {
        // The lambda captures ext by reference, which holds because with_path calls it before this
        // branch ends.
        answer(call, with_path(call, [&](const std::string& p) -> nlohmann::json {
                 return paths::basename(p, ext->value_or(""));
               }));
      }
    } else {
      return false;
    }
    return true;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;

  static void answer(const Invoke& call, Answer result) {
    call.resolver().respond(std::move(result));
  }

  template <typename F>
  static Answer with_path(const Invoke& call, F fn) {
    // A missing or non-string "path" returns string_arg's error, and fn is not called.
    auto path = TRY(call.string_arg("path"));
    return fn(path);
  }

  template <typename F>
  static Answer with_parts(const Invoke& call, F fn) {
    // The page's key is "paths", and it must hold an array of strings.
    auto parts = TRY(call.arg<std::vector<std::string>>("paths"));
    return fn(parts);
  }

  static Answer resolve_directory(const Invoke& call) {
    auto directory = TRY(call.string_arg("directory"));
    auto path = TRY(call.arg<std::optional<std::string>>("path"));
    auto base = TRY(base_directory(call.app(), directory));
    // With no path, or an empty one, the answer is the base directory itself.
    if (!path || path->empty()) return base.string();
    if (paths::is_absolute(*path))
      return support::err(call.invalid_args("path", "must be relative to the base directory"));
    // Judged as text, like the answer: ".." that climbs above the base leaves it.
    const std::string inside = paths::normalize(*path);
    // A path whose normalized form climbs out, such as one that normalizes to "../b", is refused.
    // No file is looked at.
    if (inside == ".." || inside.starts_with("../"))
      return support::err(call.invalid_args("path", "must stay inside the base directory"));
    // The page's path is joined as given, not its normalized form.
    return paths::join({base.string(), *path});
  }
};

}  // namespace

// Each call builds a new, stateless plugin.
std::unique_ptr<Plugin> path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace host::core
