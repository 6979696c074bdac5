#pragma once
// One reference to a GLib object held as a struct member, where g_autoptr cannot go.
#include <glib-object.h>

#include <memory>

namespace murrelix::shell {

template <auto Release>
struct GlibRelease {
  template <typename T>
  void operator()(T* object) const {
    Release(object);
  }
};

// GlibPtr<GtkApplication>; a type with an unref of its own names it: GlibPtr<GRegex, g_regex_unref>.
template <typename T, auto Release = g_object_unref>
using GlibPtr = std::unique_ptr<T, GlibRelease<Release>>;

}  // namespace murrelix::shell
