// "resources": `close` drops a resource the calling document holds by id.
#include "host/core/plugins.h"

namespace host::core {
namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string name() const override { return "resources"; }

  // Returns false for any command but "close", and true once the call has been answered or
  // rejected.
  bool invoke(Invoke call) override {
    if (call.command() != "close") return false;
    auto rid = call.arg<ResourceId>("rid");
    if (!rid) {
      call.resolver().reject(rid.error());
      return true;
    }
    // close is scoped to the calling document's owner, so an id held by another document fails as
    // invalid.
    if (auto closed = call.app().resources().close(call.owner(), *rid); !closed) {
      call.resolver().reject(closed.error());
    } else {
      call.resolver().resolve(nullptr);
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace host::core
