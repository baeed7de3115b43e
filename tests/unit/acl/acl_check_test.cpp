// The run-time access tables built from the generated data, and the admission check.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "edition/acl_data.hpp"
#include "edition/edition_settings.hpp"
#include "platform/acl.hpp"
#include "platform/url.hpp"

namespace {

namespace settings = shell::settings;
using platform::AccessControl;
using platform::AccessEntryDesc;
using platform::AccessKeyDesc;
using platform::AccessListDesc;
using platform::ContextKind;
using platform::PageContext;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Built once, on first use, and shared by the tests that need the edition's data. There is no
// table to return when the build fails, so the error is reported and the process aborted.
const AccessControl& edition_control() {
  static const AccessControl control = [] {
    auto built = AccessControl::build(shell::generated::permission_catalogue(), shell::generated::access_list());
    if (!built) {
      ADD_FAILURE() << built.error();
      std::abort();
    }
    // The table sits inside a local result object, so a plain return would copy it. The move
    // avoids that.
    return std::move(*built);
  }();
  return control;
}

// A bad address marks the test as failed but still gives a usable Url, so the caller can go on
// without a check of its own.
platform::Url url(const std::string& text) {
  auto parsed = platform::Url::parse(text);
  if (!parsed) {
    ADD_FAILURE() << "does not parse: " << text;
    return *platform::Url::parse("https://invalid.test/");
  }
  return *parsed;
}

// Indices of the admitting entries within the command's list.
std::vector<std::size_t> entry_indices(const AccessControl& control, std::string_view command,
                                       const platform::AdmittedEntries& admitted) {
  // The command must have a key in the allowed table, as the lookup is not checked. Callers come
  // here only after an admission that was due to a key.
  const auto& entries = control.allowed().find(command)->second;
  std::vector<std::size_t> out;
  // The index is the distance from the start of the list. This works because the admitted entries
  // are the control's own elements; with copies the subtraction would mean nothing.
  for (const auto& e : admitted) out.push_back(static_cast<std::size_t>(&e - entries.data()));
  return out;
}

TEST(AclControl, BuildsEveryEntryWithItsOwnCompiledCopies) {
  const AccessControl& control = edition_control();
  EXPECT_EQ(control.allowed().size(), 112u);
  EXPECT_TRUE(control.denied().empty());
  EXPECT_TRUE(control.command_scopes().empty());
  EXPECT_TRUE(control.global_scopes().empty());
  EXPECT_TRUE(control.own_manifest());
  EXPECT_EQ(control.catalogue().manifests.size(), 11u);
  std::size_t entries = 0;
  for (const auto& [command, list] : control.allowed()) {
    // Stops before the fixed indices below could run past a shorter list.
    ASSERT_EQ(list.size(), 4u) << command;
    entries += list.size();
    EXPECT_FALSE(list[0].remote_pattern.has_value());
    for (std::size_t i = 1; i < 4; ++i) {
      ASSERT_TRUE(list[i].remote_pattern.has_value());
      // Compared with the first command's patterns for every command, so all lists must hold the
      // same three remote patterns in the same order. Entry 0 is the local one and has none.
      EXPECT_EQ(list[i].remote_pattern->source(), shell::generated::access_list().allowed[0].entries[i].remote_pattern);
    }
    EXPECT_EQ(list[0].window_globs.size(), 3u);
  }
  // 112 commands with 4 entries each.
  EXPECT_EQ(entries, 448u);
}

// The outcome of a call is the conjunction of three independent tests: the window label,
// the page and the name. Every combination below is checked against it.
TEST(AclControl, AdmissionOutcomeTable) {
  const std::string host(settings::platform_host);
  const std::string domain(settings::platform_domain);

  struct Window {
    std::string label;
    bool admitted;
  };
  // Labels are matched with case and in full. "ormel-battle-" passes with nothing after the hyphen
  // while "ormel-battle" does not, and a slash in the variable part is accepted, as in
  // "private-x/y".
  const Window windows[] = {
      {"main", true},          {"Main", false},        {"MAIN", false},      {"ormel-battle-", true},
      {"ormel-battle-7", true}, {"ormel-battle", false}, {"private-x/y", true}, {"private-", true},
      {"ormel-game", false},   {"", false},            {"main ", false},
  };

  struct Page {
    std::string address;  // empty: a local page
    std::vector<std::size_t> entries;  // the admitting entries; none: refused
  };
  // The platform's host matches entries 1 and 3, the sibling 2 and 3, and other subdomains, at any
  // depth, only 3. The bare domain, another scheme and a name that merely ends in the domain's
  // text are refused. Port 443 is the https default and counts as no port, whereas 8443 is
  // refused.
  const Page pages[] = {
      {"", {0}},
      {std::string(settings::panel_address), {1, 3}},
      {std::string(settings::platform_origin) + "/any/path?q=1#frag", {1, 3}},
      {"https://" + host + ":443/", {1, 3}},
      {std::string(settings::sibling_origin) + "/", {2, 3}},
      {"https://a.b." + domain + "/x", {3}},
      {"https://other." + domain + "/", {3}},
      {"https://" + domain + "/", {}},
      {"http://" + host + "/", {}},
      {"https://" + host + ":8443/", {}},
      {"https://example.com/", {}},
      {"https://evil" + domain + "/", {}},
      {"https://" + host + ".example.com/", {}},
      {"wss://" + host + "/", {}},
  };

  struct Name {
    std::string command;
    bool admitted;
  };
  // Names must match exactly: a changed letter case, a space at either end or a mere prefix such
  // as "tts" is refused.
  const Name names[] = {
      {"ormel_signin_state", true},  {"tts_speak", true},        {"plugin:window|title", true},
      {"plugin:app|loom_version", true}, {"zelk_devtools", true},   {"ormel_nope", false},
      {"Ormel_signin_state", false}, {"TTS_SPEAK", false},       {"tts_speak ", false},
      {" tts_speak", false},         {"plugin:window|close", false}, {"plugin:window|Title", false},
      {"tts", false},                {"", false},
  };

  const AccessControl& control = edition_control();
  for (const Page& page : pages) {
    // Declared beside the context so that both last for the whole round, whether the context
    // copies the Url or refers to it.
    std::optional<platform::Url> parsed;
    if (!page.address.empty()) parsed = url(page.address);
    PageContext context = parsed ? PageContext::remote(*parsed) : PageContext::local();
    for (const Window& window : windows) {
      for (const Name& name : names) {
        SCOPED_TRACE("page \"" + page.address + "\" window \"" + window.label + "\" command \"" + name.command + "\"");
        // One label serves as both window and webview here. Of the 14 * 11 * 14 = 2156
        // combinations, 7 pages, 5 windows and 5 names can pass, which makes 175 admissions.
        auto result = control.admit(name.command, window.label, window.label, context);
        bool expected = window.admitted && name.admitted && !page.entries.empty();
        ASSERT_EQ(result.has_value(), expected) << (result ? "" : result.error());
        if (result) {
          EXPECT_THAT(entry_indices(control, name.command, *result), ElementsAreArray(page.entries));
          EXPECT_EQ(result->size(), page.entries.size());
        } else {
          // The text is the same whichever of the three tests failed, so a page cannot learn the
          // reason from it.
          EXPECT_EQ(result.error(), "Command " + name.command + " not allowed by ACL");
        }
      }
    }
  }
}

TEST(AclControl, ReplyTexts) {
  EXPECT_EQ(platform::command_not_allowed_text("zelk_x"), "Command zelk_x not allowed by ACL");
  EXPECT_EQ(platform::command_not_found_text("zelk_devtools"), "Command zelk_devtools not found");
}

TEST(AclControl, ChannelCommandPassesWithoutAKey) {
  const AccessControl& control = edition_control();
  // Shows that the command has no key, so the admission below must come from a rule of its own.
  ASSERT_FALSE(control.allowed().contains(platform::channel_fetch_command));
  auto page = url(std::string(settings::platform_origin) + "/");
  auto result = control.admit(platform::channel_fetch_command, "main", "main", PageContext::remote(page));
  ASSERT_TRUE(result.has_value());
  // An empty list inside a success still means admitted. Callers must test the result itself, not
  // the number of entries.
  EXPECT_TRUE(result->empty());
}

// Small hand-made lists for the rules that the edition's own data does not exercise. The
// descriptions refer into the vectors, so a change to an element shows through.
struct Fixture {
  // A copy would hold descriptions that still refer to the vectors of the original, so copying is
  // ruled out.
  Fixture() = default;
  Fixture(const Fixture&) = delete;

  // The order of the members matters: entries refer to windows and webviews, and allowed refers to
  // entries, so each must exist before the next is built.
  std::vector<std::string_view> windows{"main"};
  std::vector<std::string_view> webviews{"inner-*"};
  std::vector<AccessEntryDesc> entries{
      {ContextKind::local, "", windows, webviews, std::nullopt},
      {ContextKind::remote, "https://example.org", windows, {}, std::nullopt},
  };
  // Both commands share one entry vector, so a change to an entry affects both.
  std::vector<AccessKeyDesc> allowed{{"app_cmd", entries}, {"plugin:window|title", entries}};
  std::vector<AccessKeyDesc> denied;
  bool own_manifest = true;

  // The descriptions are put together at the call, so a test makes its changes first and builds
  // afterwards.
  std::expected<AccessControl, std::string> build() const {
    return AccessControl::build(shell::generated::permission_catalogue(),
                                AccessListDesc{allowed, denied, {}, {}, own_manifest});
  }
};

TEST(AclControl, WebviewGlobAdmitsWhenTheWindowGlobDoesNot) {
  Fixture f;
  auto control = f.build();
  ASSERT_TRUE(control) << control.error();
  // One matching glob is enough: here the webview label fits "inner-*" although the window is not
  // "main". The next line is the reverse case.
  EXPECT_TRUE(control->admit("app_cmd", "side", "inner-1", PageContext::local()));
  EXPECT_TRUE(control->admit("app_cmd", "main", "other", PageContext::local()));
  EXPECT_FALSE(control->admit("app_cmd", "side", "other", PageContext::local()));
  // The remote entry has no webview globs, so only its window glob can admit.
  auto page = url("https://example.org/");
  EXPECT_FALSE(control->admit("app_cmd", "side", "inner-1", PageContext::remote(page)));
}

TEST(AclControl, DeniedKeyRefusesWhateverItsEntriesSay) {
  Fixture f;
  // The denied key has no entries, yet it overrides the allowed key of the same name. The other
  // command stays admitted.
  f.denied.push_back({"app_cmd", {}});
  auto control = f.build();
  ASSERT_TRUE(control) << control.error();
  auto result = control->admit("app_cmd", "main", "main", PageContext::local());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Command app_cmd not allowed by ACL");
  EXPECT_TRUE(control->admit("plugin:window|title", "main", "main", PageContext::local()));
}

TEST(AclControl, WithoutOwnManifestOnlyPlatformCommandsAreChecked) {
  Fixture f;
  f.own_manifest = false;
  auto control = f.build();
  ASSERT_TRUE(control) << control.error();
  // Neither the name nor the label is in any list, and the call still passes with no admitting
  // entry.
  auto own = control->admit("anything_at_all", "nobody", "nobody", PageContext::local());
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->empty());
  // Refused for its window, as the name has a key. The next call has a fitting window but a name
  // without a key.
  EXPECT_FALSE(control->admit("plugin:window|title", "nobody", "nobody", PageContext::local()));
  EXPECT_FALSE(control->admit("plugin:window|close", "main", "main", PageContext::local()));
}

TEST(AclControl, BuildRejectsInconsistentLists) {
  struct Case {
    std::string_view what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Fixture&);
    std::string_view error;
  };
  // Each row spoils one thing in a fixture that otherwise builds, so the error can be put down to
  // that change. Globs are replaced in place, because growing those vectors could move their
  // elements away from the entries that refer to them. Scope 7 is missing because build passes
  // empty scope lists.
  const Case cases[] = {
      {"bad pattern", [](Fixture& f) { f.entries[1].remote_pattern = "https://example.org/("; }, "URL pattern"},
      {"bad window glob", [](Fixture& f) { f.windows[0] = "main-["; }, "window glob"},
      {"bad webview glob", [](Fixture& f) { f.webviews[0] = "inner-["; }, "webview glob"},
      {"local entry with a pattern", [](Fixture& f) { f.entries[0].remote_pattern = "https://example.org"; },
       "carries a URL pattern"},
      {"key twice", [](Fixture& f) { f.allowed.push_back(f.allowed[0]); }, "appears twice"},
      {"missing scope", [](Fixture& f) { f.entries[0].scope_id = 7; }, "missing scope 7"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.change(f);
    auto built = f.build();
    ASSERT_FALSE(built) << c.what;
    EXPECT_THAT(built.error(), HasSubstr(c.error)) << c.what;
  }

  Fixture many;
  // One more than the limit, 65 copies of a valid entry, so only their number can be at fault. The
  // vector has to outlive the build, since the key refers to it.
  std::vector<AccessEntryDesc> too_many(platform::max_entries_per_command + 1, many.entries[0]);
  many.allowed = {{"app_cmd", too_many}};
  auto built = many.build();
  ASSERT_FALSE(built);
  EXPECT_THAT(built.error(), HasSubstr("more than 64 entries"));
}

}  // namespace
