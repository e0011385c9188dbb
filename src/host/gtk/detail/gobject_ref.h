// GObjectRef<T>: one counted reference to a GObject, dropped when the holder goes, so that
// no early return or exception leaves an object behind and no path drops a reference twice.
//
//   auto action = GObjectRef<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
//   g_action_map_add_action(map, G_ACTION(action.get()));  // the map takes its own reference
#pragma once

#include <glib-object.h>

#include <utility>

namespace host::gtk {

template <typename T>
class GObjectRef {
 public:
  GObjectRef() = default;
  // Takes over a reference the caller owns: what a *_new() function returns.
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own to an object someone else keeps.
  static GObjectRef share(T* object) {
    if (object) g_object_ref(object);
    return GObjectRef(object);
  }

  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller, who now drops it.
  T* release() { return std::exchange(object_, nullptr); }
  void reset() {
    if (object_) g_object_unref(std::exchange(object_, nullptr));
  }

 private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

}  // namespace host::gtk
