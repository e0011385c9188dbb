#include "host/resources.h"

#include "support/check.h"

namespace host {

namespace {
constexpr const char* kUnusable = "the resource table's lock is unusable";
}

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  auto state = state_.lock();
  if (!state) VZ_FATAL(kUnusable);
  const ResourceId rid = (*state)->next++;
  (*state)->items.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  auto state = state_.lock();
  if (!state) VZ_FATAL(kUnusable);
  auto it = (*state)->items.find(rid);
  return it == (*state)->items.end() ? nullptr : it->second;
}

support::Result<void, std::string> ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> dropped;
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    auto it = (*state)->items.find(rid);
    if (it == (*state)->items.end()) return support::err(invalid(rid));
    dropped = std::move(it->second);
    (*state)->items.erase(it);
  }
  return {};  // `dropped` goes here, outside the lock
}

void ResourceTable::clear() {
  std::map<ResourceId, std::shared_ptr<Resource>> dropped;
  {
    auto state = state_.lock();
    if (!state) VZ_FATAL(kUnusable);
    dropped.swap((*state)->items);
  }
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
