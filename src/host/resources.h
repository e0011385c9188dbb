// host::ResourceTable: host objects that pages refer to by number (images, menus, ...). One
// table per application, reached through AppHandle::resources(). A command that creates an
// object adds it and answers its id; later commands look the id up; the page's
// `Resource.close()` (the "resources" plugin's `close`) drops it.
//
//   auto rid = app.resources().add(std::make_shared<Image>(...));
//   auto image = TRY(app.resources().get<Image>(rid));   // "resource id 7 is invalid"
//
// Thread-safe: any thread (internally locked). A resource lives as long as the table or a
// caller holds it, so a command that fetched one keeps it alive while another page closes
// it. It is destroyed on the thread that drops the last reference: a resource that owns
// toolkit objects posts their release to the main thread itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "support/result.h"
#include "support/sync.h"

namespace host {

using ResourceId = std::uint32_t;

// Base of every object kept in the table; get<T>() finds a T by its dynamic type.
class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  // Adds `resource` under a new id. Ids start at 1 and are not reused within a run.
  ResourceId add(std::shared_ptr<Resource> resource);

  // The resource under `rid` when it is a T; otherwise "resource id <rid> is invalid".
  template <typename T>
  support::Result<std::shared_ptr<T>, std::string> get(ResourceId rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(rid));
    if (!found) return support::err(invalid(rid));
    return found;
  }

  // Drops the resource under `rid`; "resource id <rid> is invalid" when there is none.
  support::Result<void, std::string> close(ResourceId rid);

  // Drops every resource (the application's loop has ended). Their destructors run outside
  // the lock.
  void clear();

  // How many resources the table holds.
  std::size_t size() const;

  static std::string invalid(ResourceId rid);

 private:
  struct State {
    ResourceId next = 1;
    std::map<ResourceId, std::shared_ptr<Resource>> items;
  };
  std::shared_ptr<Resource> find(ResourceId rid) const;
  mutable support::sync::Mutex<State> state_;
};

}  // namespace host
