// "os": facts about the operating system, read when asked: the kernel's name and machine
// from uname, the distribution's version from /etc/os-release, the locale from the process's
// locale settings.
#include <sys/utsname.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "host/core/plugins.h"
#include "support/fs.h"

namespace host::core {
namespace {

// The value of `key` in an os-release file ("VERSION_ID=\"12\"" gives 12).
std::optional<std::string> os_release_value(const std::string& key) {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = support::fs::read_file(file);  // opened close-on-exec, like every descriptor
    if (!text) continue;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with(key + "=")) continue;
      std::string value = line.substr(key.size() + 1);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
          value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> bcp47_locale(std::string_view posix) {
  // "en_US.UTF-8@euro" -> "en-US"; "C" and "POSIX" name no language.
  auto cut = posix.find_first_of(".@");
  std::string_view tag = posix.substr(0, cut);
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::string out(tag);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::optional<std::string> process_locale() {
  // The variables in the order the C library consults them for messages.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return bcp47_locale(value);
  }
  return std::nullopt;
}

class OsPlugin final : public Plugin {
 public:
  std::string name() const override { return "os"; }

  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    const Resolver& answer = call.resolver();
    if (command == "platform" || command == "os_type") {
      answer.resolve("linux");
    } else if (command == "family") {
      answer.resolve("unix");
    } else if (command == "exe_extension") {
      answer.resolve("");
    } else if (command == "arch") {
      struct utsname u {};
      if (::uname(&u) != 0) {
        answer.reject("unable to read the machine's architecture");
      } else {
        answer.resolve(u.machine);
      }
    } else if (command == "version") {
      // The distribution's version; a system without os-release gives the kernel's.
      if (auto version = os_release_value("VERSION_ID")) {
        answer.resolve(*version);
      } else if (struct utsname u{}; ::uname(&u) == 0) {
        answer.resolve(u.release);
      } else {
        answer.reject("unable to read the system's version");
      }
    } else if (command == "locale") {
      auto locale = process_locale();
      answer.resolve(locale ? nlohmann::json(*locale) : nlohmann::json());
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> os_plugin() { return std::make_unique<OsPlugin>(); }

}  // namespace host::core
