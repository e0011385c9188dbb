// "clipboard-manager": plain text on the desktop's clipboard, through the backend.
#include "host/app_inner.h"
#include "host/core/plugins.h"

namespace host::core {
namespace {

class ClipboardPlugin final : public Plugin {
 public:
  std::string name() const override { return "clipboard-manager"; }

  bool invoke(Invoke call) override {
    Backend& backend = *call.app().inner()->backend;
    if (call.command() == "read_text") {
      // The read answers later: the backend calls back with the text or nothing, and the resolver
      // captured by value lets the callback answer after invoke has returned.
      backend.read_clipboard_text([resolver = call.resolver()](std::optional<std::string> text) {
        if (!text) {
          resolver.reject("the clipboard holds no text");
        } else {
          resolver.resolve(std::move(*text));
        }
      });
      return true;
    }
    if (call.command() == "write_text") {
      auto text = call.string_arg("text");
      // A bad or missing argument still counts as handled, so the page gets the argument error
      // rather than "not found".
      if (!text) {
        call.resolver().reject(text.error());
        return true;
      }
      backend.write_clipboard_text(*text);
      call.resolver().resolve(nullptr);
      return true;
    }
    // False lets the dispatcher reject with "Command <name> not found".
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace host::core
