/*
 * Keeps an id-to-entry map under one lock, with each entry holding its owner and its resource.
 * Lookups and closes check the owner. Every removal moves the resources into a local, so their
 * destructors run after the lock is released.
 */
#include "host/resources.h"

#include <vector>

#include "support/check.h"

namespace host {

namespace {
constexpr const char* kUnusable = "the resource table's lock is unusable";
constexpr const char* kGone = "the page that made the call has gone";
}  // namespace

support::Result<ResourceId, std::string> ResourceTable::add(const ResourceOwner& owner,
                                                            std::shared_ptr<Resource> resource) {
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    // Asked under the lock: a release for this web view, which follows the change of
    // document, then finds the resource if it got in before the change.
    if (!shows_ || shows_(owner)) {
      // Ids come from a counter, not from freed slots: after ids 1 and 2, closing 1 still gives
      // the next add id 3.
      const ResourceId rid = (*state)->next++;
      (*state)->items.emplace(rid, Entry{owner, std::move(resource)});
      return rid;
    }
  }
  return support::err(std::string(kGone));  // `resource` goes here, outside the lock
}

std::shared_ptr<Resource> ResourceTable::find(const ResourceOwner& owner, ResourceId rid) const {
  auto state = state_.lock();
  if (!state) VZ_FATAL(kUnusable);
  auto it = (*state)->items.find(rid);
  // A wrong owner gets the same answer as a missing id, so one document cannot tell that another
  // document's id exists.
  if (it == (*state)->items.end() || it->second.owner != owner) return nullptr;
  return it->second.resource;
}

support::Result<void, std::string> ResourceTable::close(const ResourceOwner& owner,
                                                        ResourceId rid) {
  std::shared_ptr<Resource> dropped;
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    auto it = (*state)->items.find(rid);
    if (it == (*state)->items.end() || it->second.owner != owner) return support::err(invalid(rid));
    dropped = std::move(it->second.resource);
    (*state)->items.erase(it);
  }
  return {};  // `dropped` goes here, outside the lock
}

void ResourceTable::release(const std::string& webview) {
  std::vector<std::shared_ptr<Resource>> dropped;
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    // Matches on the web view alone, whatever the document, so every document it has shown loses
    // its resources at once.
    std::erase_if((*state)->items, [&](auto& item) {
      if (item.second.owner.webview != webview) return false;
      dropped.push_back(std::move(item.second.resource));
      return true;
    });
  }
}

void ResourceTable::clear() {
  std::map<ResourceId, Entry> dropped;
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    dropped.swap((*state)->items);
  }
}

std::size_t ResourceTable::count(const std::string& webview) const {
  auto state = state_.lock();
  if (!state) VZ_FATAL(kUnusable);
  std::size_t n = 0;
  // Scans the whole table, since the map is keyed by id, not by web view.
  for (const auto& [rid, entry] : (*state)->items)
    if (entry.owner.webview == webview) ++n;
  return n;
}

std::size_t ResourceTable::size() const {
  auto state = state_.lock();
  if (!state) VZ_FATAL(kUnusable);
  return (*state)->items.size();
}

std::string ResourceTable::invalid(ResourceId rid) {
  return "resource id " + std::to_string(rid) + " is invalid";
}

}  // namespace host
