// Owners for GLib's objects and allocations, and a GError read as text once, where it comes
// out of GLib, so that no path forgets a free.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// The deleter of a unique_ptr that gives the pointer to `Free`.
template <auto Free>
struct GFree {
  template <class T>
  void operator()(T* pointer) const noexcept {
    Free(pointer);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GFree<g_object_unref>>;
using GCharPtr = std::unique_ptr<char, GFree<g_free>>;
using GErrorPtr = std::unique_ptr<GError, GFree<g_error_free>>;
using GVariantPtr = std::unique_ptr<GVariant, GFree<g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, GFree<g_bytes_unref>>;
using GHashTablePtr = std::unique_ptr<GHashTable, GFree<g_hash_table_unref>>;

// Takes a new reference to `object` and owns it.
template <class T>
GObjectPtr<T> ref_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// Where a GLib call puts its error:
//   GErrorSlot error;
//   if (!call(..., error.out())) return fail(error.message("the call failed"));
class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() { g_clear_error(&m_raw); }

  // For the call's GError** parameter; an error left from an earlier call is dropped first.
  GError** out() noexcept {
    g_clear_error(&m_raw);
    return &m_raw;
  }
  explicit operator bool() const noexcept { return m_raw != nullptr; }
  const GError* get() const noexcept { return m_raw; }
  bool matches(GQuark domain, int code) const noexcept { return g_error_matches(m_raw, domain, code); }
  // The error's message, or `fallback` when no error (or no message) was set.
  std::string message(std::string_view fallback = {}) const {
    return m_raw != nullptr && m_raw->message != nullptr ? std::string(m_raw->message)
                                                         : std::string(fallback);
  }

 private:
  GError* m_raw = nullptr;
};

}  // namespace base
