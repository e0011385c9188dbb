// host::ResourceTable: host objects that pages refer to by number (images, menus, ...). One
// table per application, reached through AppHandle::resources(). A command that creates an
// object adds it for the calling document and answers its id; later commands of that document
// look the id up; the page's `Resource.close()` (the "resources" plugin's `close`) drops it.
//
//   auto rid = TRY(app.resources().add(call.owner(), std::make_shared<Image>(...)));
//   auto image = TRY(app.resources().get<Image>(call.owner(), rid));  // "resource id 7 is invalid"
//
// A resource belongs to the document that made it: to any other document, in the same web view
// or another, its id is as invalid as one never handed out. The host releases a document's
// resources when the document goes (a navigation or a reload in its web view, or the web view
// closed), and refuses to add one for a document that has gone already.
//
// Thread-safe: any thread (internally locked). A resource lives as long as the table or a
// caller holds it, so a command that fetched one keeps it alive while it is closed. It is
// destroyed on the thread that drops the last reference: a resource that owns toolkit objects
// posts their release to the main thread itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The document a resource belongs to: its web view, and its name there as in
// PageCall::document (empty when the backend cannot tell a web view's documents apart).
struct ResourceOwner {
  std::string webview;
  std::string document;
  friend bool operator==(const ResourceOwner&, const ResourceOwner&) = default;
};

class ResourceTable {
 public:
  // Whether the owner's document is the one its web view shows now. Asked while the table's
  // lock is held, so it must not reach the table.
  using Shows = std::function<bool(const ResourceOwner&)>;

  // Without `shows`, every owner counts as shown.
  explicit ResourceTable(Shows shows = nullptr) : shows_(std::move(shows)) {}

  // Adds `resource` for `owner` under a new id. Ids start at 1 and are not reused within a
  // run. Fails with "the page that made the call has gone" when the owner's document has gone
  // (the resource is dropped).
  support::Result<ResourceId, std::string> add(const ResourceOwner& owner,
                                               std::shared_ptr<Resource> resource);

  // The resource under `rid` when `owner` made it and it is a T; otherwise "resource id <rid>
  // is invalid".
  template <typename T>
  support::Result<std::shared_ptr<T>, std::string> get(const ResourceOwner& owner,
                                                       ResourceId rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(owner, rid));
    if (!found) return support::err(invalid(rid));
    return found;
  }

  // Drops `owner`'s resource under `rid`; "resource id <rid> is invalid" when it has none.
  support::Result<void, std::string> close(const ResourceOwner& owner, ResourceId rid);

  // Drops the resources of every document the web view has shown: it shows another one now,
  // or it is gone. Their destructors run outside the lock.
  void release(const std::string& webview);

  // Drops every resource (the application's loop has ended). Their destructors run outside
  // the lock.
  void clear();

  // How many resources the web view's documents hold.
  std::size_t count(const std::string& webview) const;
  // How many resources the table holds.
  std::size_t size() const;

  static std::string invalid(ResourceId rid);

 private:
  struct Entry {
    ResourceOwner owner;
    std::shared_ptr<Resource> resource;
  };
  struct State {
    ResourceId next = 1;
    std::map<ResourceId, Entry> items;
  };
  std::shared_ptr<Resource> find(const ResourceOwner& owner, ResourceId rid) const;
  const Shows shows_;
  mutable support::sync::Mutex<State> state_;
};

}  // namespace host
