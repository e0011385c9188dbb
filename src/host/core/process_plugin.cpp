// "process": ends the application with an exit code, or restarts it. Both take the normal
// exit path (the loop ends, plugins see the exit run event and save what they keep); the
// page's call is answered before the loop ends.
#include "host/core/plugins.h"

namespace host::core {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string name() const override { return "process"; }

  bool invoke(Invoke call) override {
    if (call.command() == "exit") {
      auto code = call.arg<std::int32_t>("code");
      if (!code) {
        call.resolver().reject(code.error());
        return true;
      }
      // The answer is queued for the main thread ahead of the end of the loop.
      call.resolver().resolve(nullptr);
      call.app().exit(*code);
      return true;
    }
    if (call.command() == "restart") {
      call.resolver().resolve(nullptr);
      call.app().restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace host::core
