// Small owners for GLib objects and buffers, so nothing is unreferenced by hand.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tulvex::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GBytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};

/// Owns one reference to a GObject.
template <class T>
using g_object_ptr = std::unique_ptr<T, GObjectUnref>;
/// Owns a g_malloc'd buffer, such as a string returned with "transfer full".
using g_char_ptr = std::unique_ptr<char, GFree>;
using g_error_ptr = std::unique_ptr<GError, GErrorFree>;
using g_bytes_ptr = std::unique_ptr<GBytes, GBytesUnref>;

/// Takes over a reference the caller already owns ("transfer full").
template <class T>
g_object_ptr<T> adopt(T* p) {
  return g_object_ptr<T>(p);
}
/// Adds a reference of our own to an object we were only lent ("transfer none").
template <class T>
g_object_ptr<T> retain(T* p) {
  return g_object_ptr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

}  // namespace tulvex::shell::gtk
