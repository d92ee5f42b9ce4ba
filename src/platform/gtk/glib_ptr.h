#pragma once

#include <glib-object.h>

#include <utility>

namespace mw::gtk {

// Owns one reference to a GObject. `adopt` takes over a reference the caller already holds
// (a "transfer full" return, or a floating reference that is sunk first); `retain` adds a
// reference of its own. The reference is dropped when the holder goes.
template <typename T>
class GObjectPtr {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* object) {
    GObjectPtr p;
    if (object && g_object_is_floating(object)) g_object_ref_sink(object);
    p.object_ = object;
    return p;
  }
  static GObjectPtr retain(T* object) {
    GObjectPtr p;
    p.object_ = object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr;
    return p;
  }
  GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
    if (object_) g_object_ref(object_);
  }
  GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectPtr() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

}  // namespace mw::gtk
