// "opener": opens URLs with the desktop's default handler (or a program the page names)
// when the call's scope allows it, and shows files in the file manager. Neither waits for
// the program it starts.
#include <filesystem>
#include <variant>

#include "host/app_inner.h"
#include "host/core/plugins.h"
#include "support/glob.h"

namespace host::core {
namespace {

// A scope entry: {"url": "<glob>"} and optionally "app": true (any program the page names),
// false (none) or the name of the one program allowed. Without "app", the page may name none.
struct UrlEntry {
  support::glob::Glob url;
  std::variant<bool, std::string> app = false;

  bool matches(const std::string& target, const std::optional<std::string>& with) const {
    if (!url.matches(target)) return false;
    if (const bool* any = std::get_if<bool>(&app)) return *any || !with;
    return with && *with == std::get<std::string>(app);
  }
};

support::Result<UrlEntry, std::string> read_entry(const nlohmann::json& value) {
  auto invalid = [&] { return support::err("invalid opener scope entry: " + value.dump()); };
  if (!value.is_object() || !value.contains("url") || !value.at("url").is_string())
    return invalid();
  auto glob = support::glob::Glob::create(value.at("url").get<std::string>());
  if (!glob) return invalid();
  UrlEntry entry{*glob};
  if (auto it = value.find("app"); it != value.end()) {
    if (it->is_boolean()) {
      entry.app = it->get<bool>();
    } else if (it->is_string()) {
      entry.app = it->get<std::string>();
    } else {
      return invalid();
    }
  }
  return entry;
}

// Whether any of `values` matches; an entry that cannot be read fails the call.
support::Result<bool, std::string> any_matches(const std::vector<nlohmann::json>& values,
                                               const std::string& url,
                                               const std::optional<std::string>& with) {
  for (const auto& value : values) {
    auto entry = TRY(read_entry(value));
    if (entry.matches(url, with)) return true;
  }
  return false;
}

class OpenerPlugin final : public Plugin {
 public:
  std::string name() const override { return "opener"; }

  bool invoke(Invoke call) override {
    if (call.command() == "open_url") {
      call.resolver().respond(open_url(call));
      return true;
    }
    if (call.command() == "reveal_item_in_dir") {
      call.resolver().respond(reveal(call));
      return true;
    }
    return false;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;

  // The command scope and the plugin's global scope, joined: a matching deny entry refuses
  // the URL; otherwise a matching allow entry admits it.
  static Answer open_url(const Invoke& call) {
    auto url = TRY(call.string_arg("url"));
    auto with = TRY(call.arg<std::optional<std::string>>("with"));
    const CallScope scope = call.scope();
    const bool denied = TRY(any_matches(scope.command.deny, url, with)) ||
                        TRY(any_matches(scope.global.deny, url, with));
    const bool allowed = !denied && (TRY(any_matches(scope.command.allow, url, with)) ||
                                     TRY(any_matches(scope.global.allow, url, with)));
    if (!allowed) {
      std::string text = "Not allowed to open url " + url;
      if (with) text += " with " + *with;
      return support::err(std::move(text));
    }
    auto opened = call.app().inner()->backend->open_uri(url, with);
    if (!opened) return support::err(opened.error());
    return nullptr;
  }

  static Answer reveal(const Invoke& call) {
    auto paths = TRY(call.arg<std::vector<std::string>>("paths"));
    if (paths.empty()) return support::err(call.invalid_args("paths", "no path given"));
    std::vector<std::string> absolute;
    for (const auto& path : paths) {
      std::error_code ec;
      auto full = std::filesystem::absolute(path, ec);
      if (ec || !std::filesystem::exists(full, ec))
        return support::err("failed to reveal " + path + ": no such file or directory");
      absolute.push_back(full.lexically_normal().string());
    }
    call.app().inner()->backend->reveal_items(absolute);
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Plugin> opener_plugin() { return std::make_unique<OpenerPlugin>(); }

}  // namespace host::core
