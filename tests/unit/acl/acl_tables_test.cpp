// The generated permission catalogue and resolved access list, read as the program sees them.
#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edition/acl_data.hpp"
#include "edition/edition_settings.hpp"
#include "platform/acl.hpp"

namespace {

using platform::ContextKind;
using platform::PermissionManifestDesc;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Both accessors hand out references to the generated tables, so pointers found through one call
// can be compared with elements reached through another.
const platform::PermissionCatalogueDesc& catalogue() { return shell::generated::permission_catalogue(); }
const platform::AccessListDesc& access_list() { return shell::generated::access_list(); }

const PermissionManifestDesc& manifest(std::string_view name) {
  const PermissionManifestDesc* m = platform::find_manifest(catalogue(), name);
  if (!m) ADD_FAILURE() << "no manifest " << name;
  static const PermissionManifestDesc none{};
  return m ? *m : none;
}

// Copies the members in table order. A manifest without a default set gives an empty vector, just
// as an empty set would, so tests that care about the difference check default_set itself.
std::vector<std::string> default_members(std::string_view name) {
  const PermissionManifestDesc& m = manifest(name);
  if (!m.default_set) return {};
  return {m.default_set->members.begin(), m.default_set->members.end()};
}

// Looks only in the allowed keys and takes the full key: a bare command name for the program's own
// commands, "plugin:family|command" for the core ones.
bool has_key(std::string_view command) {
  return platform::find_access_key(access_list().allowed, command) != nullptr;
}

// The comparison is strict, so a duplicate fails as well as a misplaced item. Each bad pair is
// reported with its index, and the loop goes on to the next.
template <typename Range, typename Key>
void expect_strictly_ascending(const Range& items, Key key, std::string_view what) {
  // Starting at 1 gives every step a predecessor; a range with no items or one item passes without
  // a comparison.
  for (std::size_t i = 1; i < items.size(); ++i) {
    EXPECT_LT(key(items[i - 1]), key(items[i])) << what << " out of byte order at " << i;
  }
}

// In byte order '_' (0x5f) sorts before 'c' (0x63), which puts "__app-acl__" first, and "core"
// precedes the longer names it is a prefix of.
TEST(AclCatalogue, HoldsElevenManifestsInByteOrder) {
  std::vector<std::string_view> names;
  for (const auto& m : catalogue().manifests) names.push_back(m.name);
  EXPECT_THAT(names, ElementsAre("__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                                 "core:path", "core:resources", "core:tray", "core:webview", "core:window"));
}

// The rule ties an identifier to its command: "tts_stop" gives "allow-tts-stop" and
// "deny-tts-stop". Each permission either allows or denies one command, never both.
TEST(AclCatalogue, EveryPermissionNamesOneCommandByTheIdentifierRule) {
  std::size_t total = 0;
  for (const auto& m : catalogue().manifests) {
    SCOPED_TRACE(std::string(m.name));
    expect_strictly_ascending(m.permissions, [](const auto& p) { return p.identifier; }, "permissions");
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    EXPECT_EQ(platform::find_permission_set(m, "default"), nullptr);  // the default set has its own field
    for (const auto& p : m.permissions) {
      ++total;
      // A sum of one means that one list holds a single command and the other is empty. This has
      // to be fatal, because the lines below index element 0 of whichever list is filled.
      ASSERT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << p.identifier;
      bool allows = !p.allowed_commands.empty();
      std::string command(allows ? p.allowed_commands[0] : p.denied_commands[0]);
      // The check runs from command to identifier, since turning '_' into '-' cannot be undone
      // with certainty.
      std::replace(command.begin(), command.end(), '_', '-');
      EXPECT_EQ(p.identifier, (allows ? "allow-" : "deny-") + command);
      // Compares addresses: the lookup must return this very record of the table, not merely one
      // with equal text.
      EXPECT_EQ(platform::find_permission(m, p.identifier), &p);
    }
  }
  // 40 permissions of the own manifest plus two for each of the 163 core commands: 40 + 326 = 366.
  // "core" itself adds none.
  EXPECT_EQ(total, 366u);
}

// Twenty own commands with an allow and a deny permission each make 40. With no default set, own
// commands have to be granted one by one.
TEST(AclCatalogue, OwnManifestHasFortyPermissionsAndNoDefaultSet) {
  const auto& app = manifest("__app-acl__");
  EXPECT_EQ(app.permissions.size(), 40u);
  EXPECT_EQ(app.default_set, nullptr);
  for (std::string_view id : {"allow-ormel-signin-forget-here", "deny-ormel-signin-forget-here",
                              "allow-zelk-devtools", "deny-tts-stop"}) {
    EXPECT_NE(platform::find_permission(app, id), nullptr) << id;
  }
}

// "core" has no permissions of its own; its set names the default sets of other manifests. The
// order checked here is the set's own, which differs from the byte order of the catalogue.
TEST(AclCatalogue, CoreDefaultSetNamesTheNineFamilySetsInOrder) {
  const auto& core = manifest("core");
  EXPECT_TRUE(core.permissions.empty());
  ASSERT_NE(core.default_set, nullptr);
  EXPECT_EQ(core.default_set->identifier, "default");
  EXPECT_EQ(core.default_set->description, "");
  EXPECT_THAT(default_members("core"),
              ElementsAre("core:path:default", "core:event:default", "core:window:default",
                          "core:webview:default", "core:app:default", "core:image:default",
                          "core:resources:default", "core:menu:default", "core:tray:default"));
}

// Each row gives a family's number of commands and the size of its default set. The permission
// count is twice the commands, one allow and one deny for each.
TEST(AclCatalogue, CoreFamiliesHaveTheirSizes) {
  struct Size {
    std::string_view manifest;
    std::size_t commands;
    std::size_t default_members;
  };
  const Size sizes[] = {{"core:app", 15, 8},  {"core:event", 4, 4},      {"core:image", 5, 5},
                        {"core:menu", 22, 22}, {"core:path", 8, 8},      {"core:resources", 1, 1},
                        {"core:tray", 12, 12}, {"core:webview", 18, 4},  {"core:window", 78, 28}};
  std::size_t commands = 0, members = 0;
  // Collects bare command names across all families, so a name used by two families counts once.
  std::set<std::string_view> distinct;
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::string(s.manifest));
    const auto& m = manifest(s.manifest);
    EXPECT_EQ(m.permissions.size(), 2 * s.commands);
    ASSERT_NE(m.default_set, nullptr);
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_EQ(m.default_set->members.size(), s.default_members);
    // Default members must be allow permissions of the same manifest. The access list test relies
    // on this when it takes the first allowed command of each member.
    for (std::string_view member : m.default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << member;
      EXPECT_NE(platform::find_permission(m, member), nullptr) << member;
    }
    for (const auto& p : m.permissions) {
      if (!p.allowed_commands.empty()) distinct.insert(p.allowed_commands[0]);
    }
    commands += s.commands;
    members += s.default_members;
  }
  // The totals of commands and members add up the rows above, which the loop has tied to the
  // tables. There are 155 distinct names for 163 commands because some recur, such as "close" in
  // resources and window.
  EXPECT_EQ(commands, 163u);
  EXPECT_EQ(distinct.size(), 155u);
  EXPECT_EQ(members, 92u);
}

// Short sets are compared whole. For window, menu and tray the size and a few positions are
// checked, and the size assertion comes first so that indexing stays within the vector.
TEST(AclCatalogue, DefaultSetsKeepTheirOrder) {
  EXPECT_THAT(default_members("core:app"),
              ElementsAre("allow-version", "allow-name", "allow-loom-version", "allow-identifier",
                          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                          "allow-supports-multiple-windows"));
  EXPECT_THAT(default_members("core:event"),
              ElementsAre("allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"));
  EXPECT_THAT(default_members("core:path"),
              ElementsAre("allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
                          "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"));
  EXPECT_THAT(default_members("core:webview"),
              ElementsAre("allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"));
  auto window = default_members("core:window");
  ASSERT_EQ(window.size(), 28u);
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window[16], "allow-is-enabled");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  auto menu = default_members("core:menu");
  ASSERT_EQ(menu.size(), 22u);
  EXPECT_EQ(menu.front(), "allow-new");
  EXPECT_EQ(menu[17], "allow-set-as-windows-menu-for-nsapp");
  EXPECT_EQ(menu.back(), "allow-set-icon");
  auto tray = default_members("core:tray");
  ASSERT_EQ(tray.size(), 12u);
  EXPECT_EQ(tray.back(), "allow-set-show-menu-on-left-click");
}

// Names shared between families stay separate commands with separate permissions.
TEST(AclCatalogue, SharedNamesBelongToTheirFamilies) {
  EXPECT_EQ(manifest("core:resources").permissions.size(), 2u);
  EXPECT_THAT(default_members("core:resources"), ElementsAre("allow-close"));
  EXPECT_NE(platform::find_permission(manifest("core:window"), "allow-close"), nullptr);
  EXPECT_NE(platform::find_permission(manifest("core:window"), "deny-close"), nullptr);

  // One row asks whether a family's default set holds a member. The same identifier can be in one
  // family's set and not in another's, as "allow-set-icon" is for menu and tray but not for
  // window.
  struct Case {
    std::string_view manifest;
    std::string_view member;
    bool in_default;
  };
  const Case cases[] = {
      {"core:window", "allow-close", false},     {"core:tray", "allow-set-title", true},
      {"core:window", "allow-set-title", false}, {"core:menu", "allow-set-icon", true},
      {"core:tray", "allow-set-icon", true},     {"core:window", "allow-set-icon", false},
      {"core:menu", "allow-is-enabled", true},   {"core:window", "allow-is-enabled", true},
      {"core:window", "allow-set-enabled", false}, {"core:image", "allow-new", true},
  };
  for (const Case& c : cases) {
    auto members = default_members(c.manifest);
    EXPECT_EQ(std::find(members.begin(), members.end(), c.member) != members.end(), c.in_default)
        << c.manifest << " " << c.member;
  }
  // Keys follow the default sets: window has an "allow-close" permission, yet no key, because its
  // default set leaves it out.
  EXPECT_TRUE(has_key("plugin:resources|close"));
  EXPECT_FALSE(has_key("plugin:window|close"));
  EXPECT_TRUE(has_key("plugin:tray|set_title"));
  EXPECT_FALSE(has_key("plugin:window|set_title"));
  EXPECT_FALSE(has_key("plugin:window|set_icon"));
  EXPECT_TRUE(has_key("plugin:menu|is_enabled"));
  EXPECT_TRUE(has_key("plugin:window|is_enabled"));
}

TEST(AclAccessList, KeysAreTheOwnCommandsAndTheCoreDefaultSets) {
  const auto& allowed = access_list().allowed;
  // 20 own commands and 92 default members of the core families make 112 keys.
  EXPECT_EQ(allowed.size(), 112u);
  expect_strictly_ascending(allowed, [](const auto& k) { return k.command; }, "keys");

  // Worked out again from the catalogue: the own allow- permissions and, for each family, the
  // commands of the allow- permissions its default set names.
  std::set<std::string> expected;
  for (const auto& p : manifest("__app-acl__").permissions) {
    if (!p.allowed_commands.empty()) expected.emplace(p.allowed_commands[0]);
  }
  EXPECT_EQ(expected.size(), 20u);
  for (std::string_view member : manifest("core").default_set->members) {
    // Cuts at the last colon: "core:path:default" becomes "core:path". Dropping the five
    // characters of "core:" below leaves "path" for the key, so "allow-loom-version" of "core:app"
    // ends up as "plugin:app|loom_version".
    std::string_view family_manifest = member.substr(0, member.rfind(':'));
    const auto& m = manifest(family_manifest);
    for (std::string_view id : m.default_set->members) {
      const auto* p = platform::find_permission(m, id);
      // Fatal, because the next statement dereferences the permission.
      ASSERT_NE(p, nullptr) << id;
      expected.insert("plugin:" + std::string(family_manifest.substr(5)) + "|" +
                      std::string(p->allowed_commands[0]));
    }
  }
  // A set would hide repeated keys, but the strict order checked above already rules them out.
  std::set<std::string> actual;
  for (const auto& k : allowed) actual.emplace(k.command);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(std::count_if(actual.begin(), actual.end(), [](const std::string& k) { return k.starts_with("plugin:"); }), 92);

  for (std::string_view key : {"plugin:app|loom_version", "plugin:menu|set_as_help_menu_for_nsapp",
                               "plugin:tray|set_visible", "plugin:webview|internal_toggle_devtools",
                               "zelk_devtools", "tts_stop"}) {
    EXPECT_TRUE(has_key(key)) << key;
  }
  // Permission identifiers and set names are not keys: "tts_stop" is found, while "allow-tts-stop"
  // and "plugin:core|default" are not.
  for (std::string_view key : {"plugin:app|app_hide", "plugin:webview|print", "plugin:window|create",
                               "plugin:core|default", "deny-tts-stop", "allow-tts-stop"}) {
    EXPECT_FALSE(has_key(key)) << key;
  }
}

TEST(AclAccessList, EveryKeyHasTheFourEntriesOfTheCapability) {
  namespace settings = shell::settings;
  // The order matters: remote[i - 1] is compared with entry i, since entry 0 is the local one.
  const std::string remote[] = {std::string(settings::platform_origin), std::string(settings::sibling_origin),
                                "https://*." + std::string(settings::platform_domain)};
  std::size_t entries = 0;
  for (const auto& key : access_list().allowed) {
    SCOPED_TRACE(std::string(key.command));
    // Fatal, because the checks below index entries 0 to 3.
    ASSERT_EQ(key.entries.size(), 4u);
    entries += key.entries.size();
    EXPECT_EQ(key.entries[0].context, ContextKind::local);
    EXPECT_EQ(key.entries[0].remote_pattern, "");
    for (std::size_t i = 1; i < 4; ++i) {
      EXPECT_EQ(key.entries[i].context, ContextKind::remote);
      EXPECT_EQ(key.entries[i].remote_pattern, remote[i - 1]);
    }
    for (const auto& e : key.entries) {
      // The local entry and the remote ones must carry the same three window patterns in this
      // order.
      EXPECT_THAT(e.window_globs, ElementsAre("main", "ormel-battle-*", "private-*"));
      EXPECT_TRUE(e.webview_globs.empty());
      EXPECT_FALSE(e.scope_id.has_value());
    }
  }
  // 112 keys with four entries each: 448.
  EXPECT_EQ(entries, 448u);
  // With nothing denied and no scopes in the list, the allowed entries are all that it holds,
  // which agrees with the absent scope_id above.
  EXPECT_TRUE(access_list().denied.empty());
  EXPECT_TRUE(access_list().command_scopes.empty());
  EXPECT_TRUE(access_list().global_scopes.empty());
  EXPECT_TRUE(access_list().own_manifest);
}

}  // namespace
