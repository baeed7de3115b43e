// gen-acl: turns the edition's command list, the core permission families and the edition's
// capability into constant C++ data: the permission catalogue and the resolved access list.
//
//   gen-acl --commands commands.json --core core-permissions.json --capability capability.json
//           --platform-origin https://host --sibling-origin https://host --platform-domain domain
//           --header out/acl_data.hpp --source out/acl_data.cpp --include edition/acl_data.hpp
//
// The grants of the capability are resolved here, at build time, so the running program
// carries only the result and reads no configuration file. Anything inconsistent (an unknown
// permission or manifest, a reference to a missing set, a name given twice, a malformed
// command name) stops the build with a message.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace {

using json = nlohmann::json;
using Strings = std::vector<std::string>;

using base::Result;

constexpr std::string_view app_manifest_name = "__app-acl__";
constexpr std::string_view core_manifest_name = "core";
constexpr std::string_view core_family_prefix = "core:";
constexpr std::string_view default_set_name = "default";

// ---------------------------------------------------------------------------------------------
// Reading the inputs.

Result<json> load_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(path + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  json value = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(path + ": not valid JSON");
  return value;
}

Result<const json*> member(const json& object, const std::string& key, const std::string& where) {
  if (!object.is_object()) return std::unexpected(where + ": not an object");
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(where + ": missing \"" + key + "\"");
  return &*it;
}

// A list of distinct strings.
Result<Strings> string_list(const json& object, const std::string& key, const std::string& where) {
  ASSIGN_OR_RETURN(const json* value, member(object, key, where));
  if (!value->is_array()) return std::unexpected(where + "." + key + ": not a list");
  Strings out;
  std::set<std::string> seen;
  for (const json& item : *value) {
    if (!item.is_string()) return std::unexpected(where + "." + key + ": holds a non-text item");
    std::string text = item.get<std::string>();
    if (!seen.insert(text).second) {
      return std::unexpected(where + "." + key + ": \"" + text + "\" appears twice");
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Command names are lower-case letters, digits and "_", beginning with a letter, so that the
// permission identifiers formed from them are unambiguous.
bool valid_command_name(std::string_view name) {
  if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The catalogue as the generator sees it.

struct Permission {
  Strings allowed;
  Strings denied;
};

struct PermissionSet {
  std::string description;
  Strings members;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;  // named sets other than the default one
};

using Catalogue = std::map<std::string, Manifest>;

// The key under which a command of `manifest` is called by a page.
Result<std::string> command_key(const std::string& manifest, const std::string& command) {
  if (manifest == app_manifest_name) return command;
  if (manifest.starts_with(core_family_prefix) && manifest.size() > core_family_prefix.size()) {
    return "plugin:" + manifest.substr(core_family_prefix.size()) + "|" + command;
  }
  return std::unexpected("manifest \"" + manifest + "\" has no command family");
}

// Two permissions per command: "allow-" and "deny-" with the name's "_" turned into "-".
Result<> add_command_permissions(Manifest& manifest, const Strings& commands, const std::string& where) {
  for (const std::string& command : commands) {
    if (!valid_command_name(command)) {
      return std::unexpected(where + ": \"" + command + "\" is not a valid command name");
    }
    std::string id = dashed(command);
    if (!manifest.permissions.emplace("allow-" + id, Permission{{command}, {}}).second ||
        !manifest.permissions.emplace("deny-" + id, Permission{{}, {command}}).second) {
      return std::unexpected(where + ": the permissions of \"" + command + "\" exist twice");
    }
  }
  return {};
}

Result<Catalogue> build_catalogue(const json& commands_doc, const json& core_doc) {
  Catalogue catalogue;

  ASSIGN_OR_RETURN(const Strings own, string_list(commands_doc, "commands", "commands.json"));
  Manifest app;
  RETURN_IF_ERROR(add_command_permissions(app, own, "commands.json"));
  catalogue.emplace(app_manifest_name, std::move(app));

  ASSIGN_OR_RETURN(const json* core, member(core_doc, "core", "core-permissions.json"));
  ASSIGN_OR_RETURN(Strings core_members,
                   string_list(*core, "default_members", "core-permissions.json.core"));
  Manifest core_manifest;
  core_manifest.default_set = PermissionSet{"", std::move(core_members)};
  catalogue.emplace(core_manifest_name, std::move(core_manifest));

  ASSIGN_OR_RETURN(const json* families, member(core_doc, "families", "core-permissions.json"));
  if (!families->is_object()) return std::unexpected("core-permissions.json.families: not an object");
  for (const auto& [family, body] : families->items()) {
    std::string where = "core-permissions.json.families." + family;
    if (!valid_command_name(family)) return std::unexpected(where + ": not a valid family name");
    ASSIGN_OR_RETURN(const Strings family_commands, string_list(body, "commands", where));
    ASSIGN_OR_RETURN(const Strings defaults, string_list(body, "default_commands", where));

    Manifest manifest;
    RETURN_IF_ERROR(add_command_permissions(manifest, family_commands, where));
    PermissionSet default_set;
    for (const std::string& command : defaults) {
      std::string id = "allow-" + dashed(command);
      if (!manifest.permissions.contains(id)) {
        return std::unexpected(where + ".default_commands: \"" + command +
                               "\" is not a command of the family");
      }
      default_set.members.push_back(std::move(id));
    }
    manifest.default_set = std::move(default_set);
    if (!catalogue.emplace(std::string(core_family_prefix) + family, std::move(manifest)).second) {
      return std::unexpected(where + ": the family exists twice");
    }
  }
  return catalogue;
}

// ---------------------------------------------------------------------------------------------
// Resolving the grants of the capability.

struct Grants {
  std::set<std::string> allowed;  // command keys
  std::set<std::string> denied;
};

class Resolver {
 public:
  explicit Resolver(const Catalogue& catalogue) : m_catalogue(catalogue) {}

  // Grants `reference` as seen from `context`, the manifest in which it is written.
  Result<> grant(const std::string& context, const std::string& reference, Grants& out) {
    std::string manifest_name = context;
    std::string identifier = reference;
    if (auto colon = reference.rfind(':'); colon != std::string::npos) {
      manifest_name = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    std::string full = manifest_name + ":" + identifier;
    auto manifest = m_catalogue.find(manifest_name);
    if (manifest == m_catalogue.end()) {
      return std::unexpected("\"" + reference + "\" names the unknown manifest \"" + manifest_name + "\"");
    }

    const PermissionSet* set = nullptr;
    if (identifier == default_set_name) {
      if (!manifest->second.default_set) {
        return std::unexpected("\"" + reference + "\": manifest \"" + manifest_name + "\" has no default set");
      }
      set = &*manifest->second.default_set;
    } else if (auto named = manifest->second.sets.find(identifier); named != manifest->second.sets.end()) {
      set = &named->second;
    }
    if (set) {
      if (!m_open.insert(full).second) return std::unexpected("\"" + full + "\" includes itself");
      for (const std::string& member_ref : set->members) {
        if (auto granted = grant(manifest_name, member_ref, out); !granted) {
          return std::unexpected(granted.error() + " (in \"" + full + "\")");
        }
      }
      m_open.erase(full);
      return {};
    }

    auto permission = manifest->second.permissions.find(identifier);
    if (permission == manifest->second.permissions.end()) {
      return std::unexpected("\"" + reference + "\" is not a permission of \"" + manifest_name + "\"");
    }
    for (const auto& [list, target] : {std::pair{&permission->second.allowed, &out.allowed},
                                       std::pair{&permission->second.denied, &out.denied}}) {
      for (const std::string& command : *list) {
        ASSIGN_OR_RETURN(const std::string key, command_key(manifest_name, command));
        if (!target->insert(key).second) {
          return std::unexpected("\"" + key + "\" is granted twice (again by \"" + full + "\")");
        }
      }
    }
    return {};
  }

 private:
  const Catalogue& m_catalogue;
  std::set<std::string> m_open;  // sets being expanded, to catch a set that includes itself
};

struct Capability {
  Strings windows;
  bool local = false;
  Strings remote;  // URL pattern constructor strings, placeholders filled
  Grants grants;
};

struct Settings {
  std::string platform_origin;
  std::string sibling_origin;
  std::string platform_domain;
};

Result<std::string> fill_placeholders(std::string_view text, const Settings& settings) {
  const std::pair<std::string_view, const std::string*> names[] = {
      {"platform_origin", &settings.platform_origin},
      {"sibling_origin", &settings.sibling_origin},
      {"platform_domain", &settings.platform_domain},
  };
  std::string out;
  while (!text.empty()) {
    auto open = text.find("${");
    if (open == std::string_view::npos) break;
    auto close = text.find('}', open);
    if (close == std::string_view::npos) return std::unexpected("unclosed placeholder in \"" + std::string(text) + "\"");
    std::string_view name = text.substr(open + 2, close - open - 2);
    const std::string* value = nullptr;
    for (const auto& [known, v] : names) {
      if (name == known) value = v;
    }
    if (!value) return std::unexpected("unknown placeholder \"${" + std::string(name) + "}\"");
    out += text.substr(0, open);
    out += *value;
    text.remove_prefix(close + 1);
  }
  out += text;
  return out;
}

Result<Capability> read_capability(const json& doc, const Catalogue& catalogue, const Settings& settings) {
  const std::string where = "capability.json";
  Capability capability;
  ASSIGN_OR_RETURN(capability.windows, string_list(doc, "windows", where));
  if (capability.windows.empty()) return std::unexpected(where + ".windows: empty");

  ASSIGN_OR_RETURN(const json* local, member(doc, "local", where));
  if (!local->is_boolean()) return std::unexpected(where + ".local: not a boolean");
  capability.local = local->get<bool>();

  ASSIGN_OR_RETURN(const Strings remote, string_list(doc, "remote", where));
  std::set<std::string> seen;
  for (const std::string& pattern : remote) {
    auto filled = fill_placeholders(pattern, settings);
    if (!filled) return std::unexpected(where + ".remote: " + filled.error());
    if (!seen.insert(*filled).second) return std::unexpected(where + ".remote: \"" + *filled + "\" appears twice");
    capability.remote.push_back(std::move(*filled));
  }
  if (!capability.local && capability.remote.empty()) {
    return std::unexpected(where + ": neither local nor any remote pattern, so nothing could be admitted");
  }

  ASSIGN_OR_RETURN(const Strings permissions, string_list(doc, "permissions", where));
  Resolver resolver(catalogue);
  for (const std::string& reference : permissions) {
    if (auto granted = resolver.grant(std::string(app_manifest_name), reference, capability.grants); !granted) {
      return std::unexpected(where + ".permissions: " + granted.error());
    }
  }
  return capability;
}

// ---------------------------------------------------------------------------------------------
// Writing the C++ data.

// A C++ string literal. Octal escapes, unlike "\x", never swallow the characters after them.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Gathers the arrays of the generated source. Identical string lists are written once.
class Writer {
 public:
  std::string strings(const Strings& items) {
    if (items.empty()) return "{}";
    auto [it, added] = m_string_lists.emplace(items, "");
    if (added) {
      it->second = "k_strings_" + std::to_string(m_string_lists.size() - 1);
      m_body << "constexpr std::string_view " << it->second << "[] = {";
      for (std::size_t i = 0; i < items.size(); ++i) m_body << (i ? ", " : "") << literal(items[i]);
      m_body << "};\n";
    }
    return it->second;
  }

  std::string fresh(std::string_view stem) { return std::string(stem) + std::to_string(m_counter++); }
  std::ostringstream& body() { return m_body; }

 private:
  std::map<Strings, std::string> m_string_lists;
  std::ostringstream m_body;
  int m_counter = 0;
};

std::string permission_set_value(Writer& w, const std::string& identifier, const PermissionSet& set) {
  return "{" + literal(identifier) + ", " + literal(set.description) + ", " + w.strings(set.members) + "}";
}

std::string write_catalogue(Writer& w, const Catalogue& catalogue) {
  std::vector<std::string> manifests;
  for (const auto& [name, manifest] : catalogue) {
    std::string default_ref = "nullptr";
    if (manifest.default_set) {
      std::string var = w.fresh("k_default_set_");
      std::string value = permission_set_value(w, std::string(default_set_name), *manifest.default_set);
      w.body() << "constexpr PermissionSetDesc " << var << " = " << value << ";\n";
      default_ref = "&" + var;
    }
    std::string permissions = "{}";
    if (!manifest.permissions.empty()) {
      std::vector<std::string> rows;
      for (const auto& [id, permission] : manifest.permissions) {
        rows.push_back("    {" + literal(id) + ", " + w.strings(permission.allowed) + ", " +
                       w.strings(permission.denied) + "},\n");
      }
      permissions = w.fresh("k_permissions_");
      w.body() << "constexpr PermissionDesc " << permissions << "[] = {  // " << name << "\n";
      for (const std::string& row : rows) w.body() << row;
      w.body() << "};\n";
    }
    std::string sets = "{}";
    if (!manifest.sets.empty()) {
      std::vector<std::string> rows;
      for (const auto& [id, set] : manifest.sets) rows.push_back("    " + permission_set_value(w, id, set) + ",\n");
      sets = w.fresh("k_permission_sets_");
      w.body() << "constexpr PermissionSetDesc " << sets << "[] = {\n";
      for (const std::string& row : rows) w.body() << row;
      w.body() << "};\n";
    }
    manifests.push_back("    {" + literal(name) + ", " + default_ref + ", " + permissions + ", " + sets +
                        ", std::nullopt},\n");
  }
  w.body() << "constexpr PermissionManifestDesc k_manifests[] = {\n";
  for (const std::string& row : manifests) w.body() << row;
  w.body() << "};\n\n";
  return "k_manifests";
}

std::string write_keys(Writer& w, const std::set<std::string>& keys, const std::string& entries,
                       std::string_view stem) {
  if (keys.empty()) return "{}";
  std::string var = w.fresh(stem);
  w.body() << "constexpr AccessKeyDesc " << var << "[] = {\n";
  for (const std::string& key : keys) w.body() << "    {" << literal(key) << ", " << entries << "},\n";
  w.body() << "};\n";
  return var;
}

void write_access_list(Writer& w, const Capability& capability, bool own_manifest) {
  // Every granted command shares the capability's entries in the description; the run-time
  // table compiles its own copies for each of them.
  std::string windows = w.strings(capability.windows);
  std::vector<std::string> rows;
  if (capability.local) rows.push_back("    {ContextKind::local, \"\", " + windows + ", {}, std::nullopt},\n");
  for (const std::string& pattern : capability.remote) {
    rows.push_back("    {ContextKind::remote, " + literal(pattern) + ", " + windows + ", {}, std::nullopt},\n");
  }
  w.body() << "constexpr AccessEntryDesc k_entries[] = {\n";
  for (const std::string& row : rows) w.body() << row;
  w.body() << "};\n";

  std::string allowed = write_keys(w, capability.grants.allowed, "k_entries", "k_allowed_");
  std::string denied = write_keys(w, capability.grants.denied, "k_entries", "k_denied_");
  w.body() << "\nconstexpr AccessListDesc k_access_list = {" << allowed << ", " << denied << ", {}, {}, "
           << (own_manifest ? "true" : "false") << "};\n";
}

std::string header_text() {
  return R"(// Generated by tools/gen-acl from config/commands.json, config/core-permissions.json and
// config/capability.json. Do not edit.
#pragma once

#include "platform/acl.hpp"

namespace shell::generated {

// The permission catalogue: the edition's own manifest, "core" and the core families.
const platform::PermissionCatalogueDesc& permission_catalogue() noexcept;

// The edition's capability resolved against the catalogue.
const platform::AccessListDesc& access_list() noexcept;

}  // namespace shell::generated
)";
}

std::string source_text(const std::string& include, Writer& w) {
  std::ostringstream out;
  out << "// Generated by tools/gen-acl. Do not edit.\n"
      << "#include " << literal(include) << "\n\n"
      << "#include <optional>\n#include <string_view>\n\n"
      << "namespace shell::generated {\nnamespace {\n\n"
      << "using platform::AccessEntryDesc;\nusing platform::AccessKeyDesc;\nusing platform::AccessListDesc;\n"
      << "using platform::ContextKind;\nusing platform::PermissionCatalogueDesc;\nusing platform::PermissionDesc;\n"
      << "using platform::PermissionManifestDesc;\nusing platform::PermissionSetDesc;\n\n"
      << w.body().str()
      << "constexpr PermissionCatalogueDesc k_catalogue = {k_manifests};\n\n"
      << "}  // namespace\n\n"
      << "const platform::PermissionCatalogueDesc& permission_catalogue() noexcept { return k_catalogue; }\n\n"
      << "const platform::AccessListDesc& access_list() noexcept { return k_access_list; }\n\n"
      << "}  // namespace shell::generated\n";
  return out.str();
}

// Writes only when the text changed, so that an unchanged table rebuilds nothing.
Result<> write_file(const std::string& path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::stringstream old;
      old << in.rdbuf();
      if (old.str() == text) return {};
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return std::unexpected(path + ": cannot be written");
  return {};
}

struct Options {
  std::string commands, core, capability, header, source, include;
  Settings settings;
};

Result<Options> parse_options(int argc, char** argv) {
  Options o;
  const std::pair<std::string_view, std::string*> flags[] = {
      {"--commands", &o.commands},
      {"--core", &o.core},
      {"--capability", &o.capability},
      {"--header", &o.header},
      {"--source", &o.source},
      {"--include", &o.include},
      {"--platform-origin", &o.settings.platform_origin},
      {"--sibling-origin", &o.settings.sibling_origin},
      {"--platform-domain", &o.settings.platform_domain},
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string* target = nullptr;
    for (const auto& [flag, t] : flags) {
      if (arg == flag) target = t;
    }
    if (!target || i + 1 >= argc) return std::unexpected("bad argument \"" + std::string(arg) + "\"");
    *target = argv[++i];
  }
  for (const auto& [flag, t] : flags) {
    if (t->empty()) return std::unexpected("missing " + std::string(flag));
  }
  return o;
}

Result<> run(int argc, char** argv) {
  ASSIGN_OR_RETURN(const Options options, parse_options(argc, argv));
  ASSIGN_OR_RETURN(const json commands, load_json(options.commands));
  ASSIGN_OR_RETURN(const json core, load_json(options.core));
  ASSIGN_OR_RETURN(const json capability_doc, load_json(options.capability));

  ASSIGN_OR_RETURN(const Catalogue catalogue, build_catalogue(commands, core));
  ASSIGN_OR_RETURN(const Capability capability,
                   read_capability(capability_doc, catalogue, options.settings));

  Writer w;
  write_catalogue(w, catalogue);
  write_access_list(w, capability, catalogue.contains(std::string(app_manifest_name)));

  RETURN_IF_ERROR(write_file(options.header, header_text()));
  return write_file(options.source, source_text(options.include, w));
}

}  // namespace

int main(int argc, char** argv) {
  auto done = run(argc, argv);
  if (!done) {
    std::cerr << "gen-acl: " << done.error() << "\n";
    return 1;
  }
  return 0;
}
