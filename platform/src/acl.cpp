/*
 * Turns the descriptions of an access list into a checked, compiled form and decides from it
 * whether a page may run a command. AccessControl::build() parses the scopes, then compiles the
 * allowed and denied entries against them, and stops at the first defect, so a half-built control
 * never gets out. AccessControl::admit() looks a command up by name, denied list first, and asks
 * AccessEntry::admits() about each allowing entry. The find functions stand apart from this path:
 * they search the sorted description tables directly and give null when nothing matches.
 */
#include "platform/acl.hpp"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

// Platform commands are named "plugin:<family>|<command>"; every other name is the
// application's own.
constexpr std::string_view platform_command_prefix = "plugin:";

// Binary search, so `items` must be sorted ascending by key in plain string_view order; in an
// unsorted table a key that is present can be missed. Among equal keys the first wins. The pointer
// aims into the table behind the span and is good only as long as that table lives.
template <typename T, typename Key>
const T* find_sorted(std::span<const T> items, std::string_view key, Key key_of) noexcept {
  auto it = std::lower_bound(items.begin(), items.end(), key,
                             [&](const T& item, std::string_view k) { return key_of(item) < k; });
  // lower_bound stops at the first key not less than the wanted one, which may be another key: a
  // search for "b" among "a" and "c" lands on "c", hence the equality test.
  if (it == items.end() || key_of(*it) != key) return nullptr;
  return &*it;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// One bad glob fails the whole list; `what` and `command` serve only the error text. Empty
// `sources` give an empty list, which any_matches() never matches.
Result<std::vector<Glob>> compile_globs(std::span<const std::string_view> sources,
                                        std::string_view what,
                                        std::string_view command) {
  std::vector<Glob> globs;
  globs.reserve(sources.size());
  for (std::string_view source : sources) {
    std::string why;
    auto glob = Glob::compile(source, &why);
    if (!glob) {
      return std::unexpected("access list: " + std::string(what) + " glob " + quoted(source) +
                             " of " + quoted(command) + " does not compile: " + why);
    }
    globs.push_back(std::move(*glob));
  }
  return globs;
}

Result<AccessEntry> compile_entry(const AccessEntryDesc& desc,
                                  std::string_view command) {
  AccessEntry entry;
  entry.context = desc.context;
  entry.scope_id = desc.scope_id;
  // A remote entry needs a pattern that compiles, and a local one must carry none. admits() never
  // consults the pattern of a local entry, so accepting one would silently drop a restriction that
  // somebody wrote down.
  if (desc.context == ContextKind::remote) {
    std::string why;
    auto pattern = UrlPattern::compile(desc.remote_pattern, &why);
    if (!pattern) {
      return std::unexpected("access list: URL pattern " + quoted(desc.remote_pattern) + " of " +
                             quoted(command) + " does not compile: " + why);
    }
    entry.remote_pattern = std::move(*pattern);
  } else if (!desc.remote_pattern.empty()) {
    return std::unexpected("access list: local entry of " + quoted(command) +
                           " carries a URL pattern");
  }
  ASSIGN_OR_RETURN(entry.window_globs, compile_globs(desc.window_globs, "window", command));
  ASSIGN_OR_RETURN(entry.webview_globs, compile_globs(desc.webview_globs, "webview", command));
  return entry;
}

Result<> build_entries(std::span<const AccessKeyDesc> keys,
                       const AccessControl::CommandScopes& scopes,
                       std::string_view list_name,
                       AccessControl::EntryMap& out) {
  for (const AccessKeyDesc& key : keys) {
    // admit() gives each entry one bit of a 64-bit mask, so this limit must not go above 64: a
    // shift by 64 or more is undefined.
    if (key.entries.size() > max_entries_per_command) {
      return std::unexpected("access list: " + quoted(key.command) + " has more than " +
                             std::to_string(max_entries_per_command) + " entries");
    }
    std::vector<AccessEntry> entries;
    entries.reserve(key.entries.size());
    for (const AccessEntryDesc& desc : key.entries) {
      // Catches a dangling scope number while the list is built, not when a call arrives. Only
      // command scopes count here; global scopes are keyed by text and kept elsewhere.
      if (desc.scope_id && !scopes.contains(*desc.scope_id)) {
        return std::unexpected("access list: " + quoted(key.command) + " names the missing scope " +
                               std::to_string(*desc.scope_id));
      }
      ASSIGN_OR_RETURN(AccessEntry entry, compile_entry(desc, key.command));
      entries.push_back(std::move(entry));
    }
    // emplace() leaves the first entry in place and reports false for a repeated name, so a
    // duplicate is an error and its entries are never merged. The two lists have separate maps, so
    // one command may stand in both; admit() then lets the denial win.
    if (!out.emplace(std::string(key.command), std::move(entries)).second) {
      return std::unexpected("access list: " + quoted(key.command) + " appears twice in the " +
                             std::string(list_name) + " list");
    }
  }
  return {};
}

// With exceptions off, a syntax error comes back as a discarded value, which becomes an ordinary
// error here. The text "null" is valid JSON and passes as a null scope.
Result<nlohmann::json> parse_scope(std::string_view text, std::string_view what) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected("access list: " + std::string(what) + " is not JSON");
  return value;
}

bool any_matches(const std::vector<Glob>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
}

}  // namespace

const PermissionManifestDesc* find_manifest(const PermissionCatalogueDesc& catalogue,
                                            std::string_view name) noexcept {
  return find_sorted(catalogue.manifests, name, [](const PermissionManifestDesc& m) { return m.name; });
}

const PermissionDesc* find_permission(const PermissionManifestDesc& manifest,
                                      std::string_view identifier) noexcept {
  return find_sorted(manifest.permissions, identifier,
                     [](const PermissionDesc& p) { return p.identifier; });
}

const PermissionSetDesc* find_permission_set(const PermissionManifestDesc& manifest,
                                             std::string_view identifier) noexcept {
  return find_sorted(manifest.permission_sets, identifier,
                     [](const PermissionSetDesc& s) { return s.identifier; });
}

const AccessKeyDesc* find_access_key(std::span<const AccessKeyDesc> keys,
                                     std::string_view command) noexcept {
  return find_sorted(keys, command, [](const AccessKeyDesc& k) { return k.command; });
}

std::string command_not_allowed_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not allowed by ACL";
  return text;
}

std::string command_not_found_text(std::string_view command) {
  std::string text = "Command ";
  text += command;
  text += " not found";
  return text;
}

bool AccessEntry::admits(std::string_view window_label, std::string_view webview_label,
                         const PageContext& page) const {
  // The cheap tests first; a URL pattern match is the dearest part of the check.
  if (page.is_local() != (context == ContextKind::local)) return false;
  // Either label is enough: a matching window glob admits every webview of that window, whatever
  // the webview globs say. An entry without globs of either kind admits nothing.
  if (!any_matches(webview_globs, webview_label) && !any_matches(window_globs, window_label)) {
    return false;
  }
  if (context == ContextKind::local) return true;
  return remote_pattern && remote_pattern->matches(*page.page());
}

Result<AccessControl> AccessControl::build(const PermissionCatalogueDesc& catalogue,
                                           const AccessListDesc& desc) {
  AccessControl control;
  // Keeps the address of the catalogue, not a copy, so the catalogue must outlive the control.
  control.m_catalogue = &catalogue;
  control.m_own_manifest = desc.own_manifest;
  for (const CommandScopeDesc& scope : desc.command_scopes) {
    ASSIGN_OR_RETURN(auto value, parse_scope(scope.value_json, "command scope " + std::to_string(scope.id)));
    if (!control.m_command_scopes.emplace(scope.id, std::move(value)).second) {
      return std::unexpected("access list: command scope " + std::to_string(scope.id) +
                             " appears twice");
    }
  }
  for (const GlobalScopeDesc& scope : desc.global_scopes) {
    ASSIGN_OR_RETURN(auto value, parse_scope(scope.value_json, "global scope " + quoted(scope.key)));
    if (!control.m_global_scopes.emplace(std::string(scope.key), std::move(value)).second) {
      return std::unexpected("access list: global scope " + quoted(scope.key) + " appears twice");
    }
  }
  // Must come after the scope loops: build_entries() rejects an entry whose scope number is not
  // yet in m_command_scopes.
  RETURN_IF_ERROR(build_entries(desc.allowed, control.m_command_scopes, "allowed", control.m_allowed));
  RETURN_IF_ERROR(build_entries(desc.denied, control.m_command_scopes, "denied", control.m_denied));
  return control;
}

Result<AdmittedEntries> AccessControl::admit(std::string_view command,
                                             std::string_view window_label,
                                             std::string_view webview_label,
                                             const PageContext& page) const {
  // Without a manifest of its own the application has not described its commands, so only
  // the platform's commands are checked.
  if (!m_own_manifest && !command.starts_with(platform_command_prefix)) return AdmittedEntries{};

  // A denied command stays refused whatever its allowing entries say.
  if (m_denied.find(command) != m_denied.end()) {
    return std::unexpected(command_not_allowed_text(command));
  }

  auto found = m_allowed.find(command);
  if (found == m_allowed.end()) {
    // The channel fetch command passes without entries when the allowed list does not name it.
    // Once listed, its entries are checked like those of other commands, and a denial above
    // refuses it in either case.
    if (command == channel_fetch_command) return AdmittedEntries{};
    return std::unexpected(command_not_allowed_text(command));
  }

  const std::vector<AccessEntry>& entries = found->second;
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Bit i stands for entries[i]. With three entries of which the first and third admit the call,
    // mask is 1 | 4 = 5.
    if (entries[i].admits(window_label, webview_label, page)) mask |= std::uint64_t{1} << i;
  }
  // The command is listed, but no entry fits this window, webview and page. The text is the same
  // as for a denied or unlisted command.
  if (mask == 0) return std::unexpected(command_not_allowed_text(command));
  return AdmittedEntries(entries, mask);
}

}  // namespace platform
