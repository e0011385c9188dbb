// "app": the application's identity (name, version, identifier, how it is installed, the
// host's version) and app-level listeners. The one app-level event this platform has is
// "reopen": the user launched the application again while it runs.
#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "host/core/plugins.h"
#include "host/version.h"

namespace host::core {
namespace {

constexpr std::string_view kReopen = "reopen";

// How the running application is installed. An AppImage says so in its environment; every
// other installation is a directory that holds bin/<executable>.
std::string bundle_type() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) return "appimage";
  return "directory";
}

// Main-thread-only: commands and run events both arrive on the main thread.
class AppPlugin final : public Plugin {
 public:
  std::string name() const override { return "app"; }

  void on_run_event(const AppHandle&, RunEvent event) override {
    if (event != RunEvent::Reopen) return;
    // A listener whose page has gone (closed, reloaded, navigated) is dropped.
    std::erase_if(listeners_[std::string(kReopen)],
                  [](const Channel& channel) { return !channel.send(nullptr).has_value(); });
  }

  // A listener ends with the document that registered it.
  void on_document_gone(const AppHandle&, const std::string& webview_label) override {
    for (auto& [event, list] : listeners_)
      std::erase_if(list, [&](const Channel& c) { return c.webview_label() == webview_label; });
  }

  bool invoke(Invoke call) override {
    const std::string& command = call.command();
    const Resolver& answer = call.resolver();
    const Context& context = call.app().context();
    if (command == "name") {
      answer.resolve(context.product_name);
    } else if (command == "version") {
      answer.resolve(context.package_info.version);
    } else if (command == "identifier") {
      answer.resolve(context.identifier);
    } else if (command == "host_version") {
      answer.resolve(kHostVersion);
    } else if (command == "bundle_type") {
      answer.resolve(bundle_type());
    } else if (command == "register_listener") {
      answer.respond(register_listener(call));
    } else if (command == "remove_listener") {
      answer.respond(remove_listener(call));
    } else {
      return false;
    }
    return true;
  }

 private:
  using Answer = support::Result<nlohmann::json, std::string>;

  // The `event` argument, when it names an app-level event of this platform.
  static support::Result<std::string, std::string> event_arg(const Invoke& call) {
    auto event = TRY(call.string_arg("event"));
    if (event != kReopen)
      return support::err(call.invalid_args("event", "unknown app event `" + event + "`"));
    return event;
  }

  Answer register_listener(const Invoke& call) {
    std::string event = TRY(event_arg(call));
    Channel handler = TRY(call.channel_arg("handler"));
    auto& list = listeners_[event];
    std::erase_if(list, [](const Channel& c) { return !c.open(); });
    list.push_back(std::move(handler));
    return nullptr;
  }

  Answer remove_listener(const Invoke& call) {
    std::string event = TRY(event_arg(call));
    auto id = TRY(call.arg<std::uint64_t>("channelId"));
    auto& list = listeners_[event];
    // Only the calling document's own channel: a new document numbers its channels anew.
    auto removed = std::erase_if(list, [&](const Channel& c) {
      return c.id() == id && c.webview_label() == call.webview_label() &&
             c.document() == call.document();
    });
    if (removed == 0)
      return support::err("no listener on channel " + std::to_string(id) + " for event `" + event +
                          "`");
    return nullptr;
  }

  std::map<std::string, std::vector<Channel>> listeners_;
};

}  // namespace

std::unique_ptr<Plugin> app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace host::core
