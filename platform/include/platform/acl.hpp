// Access control of the command bridge: which command a page may call, from which window and
// from which page address.
//
// Two layers live here. The description types are plain constant data (string views and
// spans) that a build step generates for an application: its permission catalogue and its
// resolved access list. `AccessControl` is built from the access-list description once at
// start-up; it holds the compiled label globs and URL patterns and answers the admission
// check for every call. Nothing changes the tables after they are built.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"
#include "platform/url.hpp"
#include "platform/url_pattern.hpp"

namespace platform {

// ---------------------------------------------------------------------------------------------
// Constant descriptions, as generated at build time.

// One permission: the commands it allows and the commands it denies.
struct PermissionDesc {
  std::string_view identifier;
  std::span<const std::string_view> allowed_commands;
  std::span<const std::string_view> denied_commands;
};

// A named group of permission references. A reference is either the identifier of a
// permission (or set) of the same manifest, or "<manifest>:<identifier>" for one of another
// manifest, such as "core:path:default".
struct PermissionSetDesc {
  std::string_view identifier;
  std::string_view description;
  std::span<const std::string_view> members;
};

struct PermissionManifestDesc {
  std::string_view name;
  const PermissionSetDesc* default_set;                 // nullptr: the manifest has none
  std::span<const PermissionDesc> permissions;          // in byte order of the identifier
  std::span<const PermissionSetDesc> permission_sets;   // in byte order; the default set is not here
  std::optional<std::string_view> global_scope_schema;  // JSON text
};

struct PermissionCatalogueDesc {
  std::span<const PermissionManifestDesc> manifests;  // in byte order of the name
};

enum class ContextKind : std::uint8_t { local, remote };

// One way in which a command may be called: from a local page or from a remote page whose
// address matches `remote_pattern`, and from a window or webview whose label matches a glob.
struct AccessEntryDesc {
  ContextKind context;
  std::string_view remote_pattern;  // URL pattern constructor string; empty for a local entry
  std::span<const std::string_view> window_globs;
  std::span<const std::string_view> webview_globs;
  std::optional<std::uint64_t> scope_id;
};

struct AccessKeyDesc {
  std::string_view command;  // the name exactly as the page invokes it
  std::span<const AccessEntryDesc> entries;
};

struct CommandScopeDesc {
  std::uint64_t id;
  std::string_view value_json;
};

struct GlobalScopeDesc {
  std::string_view key;
  std::string_view value_json;
};

struct AccessListDesc {
  std::span<const AccessKeyDesc> allowed;  // in byte order of the command
  std::span<const AccessKeyDesc> denied;   // in byte order of the command
  std::span<const CommandScopeDesc> command_scopes;
  std::span<const GlobalScopeDesc> global_scopes;
  // Set when the application carries its own permission manifest; its own commands are then
  // checked like the platform's.
  bool own_manifest;
};

// Look-ups by key; the spans are sorted, so these are binary searches. nullptr: not there.
const PermissionManifestDesc* find_manifest(const PermissionCatalogueDesc& catalogue,
                                            std::string_view name) noexcept;
const PermissionDesc* find_permission(const PermissionManifestDesc& manifest,
                                      std::string_view identifier) noexcept;
const PermissionSetDesc* find_permission_set(const PermissionManifestDesc& manifest,
                                             std::string_view identifier) noexcept;
const AccessKeyDesc* find_access_key(std::span<const AccessKeyDesc> keys,
                                     std::string_view command) noexcept;

// ---------------------------------------------------------------------------------------------
// Run-time tables and the admission check.

// Where the calling page is: one the application serves itself (its asset scheme, its
// frontend address, a custom scheme it registered), or a remote page with its full current
// address. A remote context refers to the caller's `Url`, which must outlive the check.
class PageContext {
 public:
  static PageContext local() noexcept { return PageContext{nullptr}; }
  static PageContext remote(const Url& page) noexcept { return PageContext{&page}; }

  bool is_local() const noexcept { return m_page == nullptr; }
  const Url* page() const noexcept { return m_page; }

 private:
  explicit PageContext(const Url* page) noexcept : m_page(page) {}
  const Url* m_page;
};

struct AccessEntry {
  ContextKind context = ContextKind::local;
  std::optional<UrlPattern> remote_pattern;  // compiled; source() gives the pattern text
  std::vector<Glob> window_globs;
  std::vector<Glob> webview_globs;
  std::optional<std::uint64_t> scope_id;

  bool admits(std::string_view window_label, std::string_view webview_label,
              const PageContext& page) const;
};

// The entries of one command that admitted a call, in list order. A view into the
// `AccessControl` that produced it; it allocates nothing.
class AdmittedEntries {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AccessEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = const AccessEntry*;
    using reference = const AccessEntry&;

    iterator() = default;
    reference operator*() const { return m_base[static_cast<std::size_t>(std::countr_zero(m_mask))]; }
    pointer operator->() const { return &**this; }
    iterator& operator++() {
      m_mask &= m_mask - 1;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.m_mask == b.m_mask; }

   private:
    friend class AdmittedEntries;
    iterator(const AccessEntry* base, std::uint64_t mask) : m_base(base), m_mask(mask) {}
    const AccessEntry* m_base = nullptr;
    std::uint64_t m_mask = 0;
  };

  AdmittedEntries() = default;
  AdmittedEntries(std::span<const AccessEntry> entries, std::uint64_t mask)
      : m_entries(entries), m_mask(mask) {}

  iterator begin() const { return {m_entries.data(), m_mask}; }
  iterator end() const { return {m_entries.data(), 0}; }
  std::size_t size() const { return static_cast<std::size_t>(std::popcount(m_mask)); }
  bool empty() const { return m_mask == 0; }

 private:
  std::span<const AccessEntry> m_entries;
  std::uint64_t m_mask = 0;
};

// The bridge's own command that hands channel data to a page. It has no key in any access
// list and is let through by the check; the bridge registers its internal command under
// this name.
inline constexpr std::string_view channel_fetch_command = "plugin:__channel__|fetch";

// The admitting entries of one call are reported as a bit mask, so a command may have at
// most this many entries.
inline constexpr std::size_t max_entries_per_command = 64;

// The bridge's replies to a refused call and to an admitted name that no handler knows.
std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);

class AccessControl {
 public:
  using EntryMap = std::map<std::string, std::vector<AccessEntry>, std::less<>>;
  using CommandScopes = std::map<std::uint64_t, nlohmann::json>;
  using GlobalScopes = std::map<std::string, nlohmann::json, std::less<>>;

  // Compiles every glob and pattern of the access list, each entry its own copy, and keeps a
  // reference to the constant catalogue beside it. A glob or pattern that fails to compile, a
  // key given twice, a scope that is not valid JSON or an entry that names a missing scope is
  // an error.
  static Result<AccessControl> build(const PermissionCatalogueDesc& catalogue,
                                     const AccessListDesc& list);

  // The admission check of one call. Admitted: the command's admitting entries in list order
  // (none for calls that the tables do not cover). Refused: the not-allowed reply.
  // Allocates nothing unless it refuses.
  Result<AdmittedEntries> admit(std::string_view command, std::string_view window_label,
                                std::string_view webview_label, const PageContext& page) const;

  const PermissionCatalogueDesc& catalogue() const noexcept { return *m_catalogue; }
  const EntryMap& allowed() const noexcept { return m_allowed; }
  const EntryMap& denied() const noexcept { return m_denied; }
  const CommandScopes& command_scopes() const noexcept { return m_command_scopes; }
  const GlobalScopes& global_scopes() const noexcept { return m_global_scopes; }
  bool own_manifest() const noexcept { return m_own_manifest; }

 private:
  AccessControl() = default;  // only build() makes one

  const PermissionCatalogueDesc* m_catalogue = nullptr;
  EntryMap m_allowed;
  EntryMap m_denied;
  CommandScopes m_command_scopes;
  GlobalScopes m_global_scopes;
  bool m_own_manifest = false;
};

}  // namespace platform
