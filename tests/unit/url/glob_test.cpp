// The label glob that the access list matches window and webview labels with.
#include <gtest/gtest.h>

#include <string>

#include "alloc_counter.hpp"
#include "platform/url_pattern.hpp"

namespace {

using platform::Glob;

Glob compiled(const std::string& text) {
  std::string error;
  auto glob = Glob::compile(text, &error);
  EXPECT_TRUE(glob) << text << ": " << error;
  return glob ? *glob : *Glob::compile("");
}

// The three window globs of the access list, over the labels that windows really get and
// the near misses that must stay out.
TEST(Glob, WindowGlobsOfTheAccessList) {
  const Glob main = compiled("main");
  const Glob battle = compiled("ormel-battle-*");
  const Glob priv = compiled("private-*");
  struct Case {
    const char* label;
    bool main, battle, priv;
  };
  const Case cases[] = {
      {"main", true, false, false},
      {"Main", false, false, false},  // case matters
      {"MAIN", false, false, false},
      {"main ", false, false, false},  // the whole label must match
      {" main", false, false, false},
      {"main2", false, false, false},
      {"mai", false, false, false},
      {"", false, false, false},
      {"ormel-game", false, false, false},  // the default label of opened windows
      {"ormel-battle-", false, true, false},  // the bare prefix
      {"ormel-battle", false, false, false},
      {"ormel-battle-42", false, true, false},
      {"ormel-battle-a/b", false, true, false},  // "*" spans "/"
      {"Ormel-battle-1", false, false, false},
      {"xormel-battle-1", false, false, false},
      {"private-", false, false, true},
      {"private-tab", false, false, true},
      {"private-x/y/z", false, false, true},
      {"private", false, false, false},
      {"PRIVATE-tab", false, false, false},
      {"private-\xC3\xA9", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(main.matches(c.label), c.main) << '"' << c.label << '"';
    EXPECT_EQ(battle.matches(c.label), c.battle) << '"' << c.label << '"';
    EXPECT_EQ(priv.matches(c.label), c.priv) << '"' << c.label << '"';
  }
}

TEST(Glob, Syntax) {
  struct Case {
    const char* glob;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      // "*": any run, the empty run and "/" included.
      {"*", "", true},
      {"*", "a/b", true},
      {"a*b", "ab", true},
      {"a*b", "a/x/b", true},
      {"a*b", "a/x/bc", false},
      {"*b*", "aaa", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},  // no blow-up either
      // "?": exactly one character, a code point rather than a byte.
      {"a?c", "abc", true},
      {"a?c", "a/c", true},
      {"a?c", "ac", false},
      {"a?c", "abbc", false},
      {"a?c", "a\xC3\xA9" "c", true},
      {"???", "\xE2\x82\xAC", false},
      // Bracket sets: members, ranges, "!" for the complement, "]" first is a member.
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "B", false},
      {"[a-z]1", "q1", true},
      {"[a-z]1", "Q1", false},
      {"[!a-z]", "Q", true},
      {"[!a-z]", "q", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"[ab]", "ab", false},
      // Everything else is literal and exact.
      {"a.b", "a.b", true},
      {"a.b", "aXb", false},
      {"\xC3\xA9", "\xC3\x89", false},
      {"", "", true},
      {"", "a", false},
      // "**" is a whole path component and then also spans "/".
      {"**", "", true},
      {"**", "a/b/c", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a/", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"**/b", "b", true},
      {"**/b", "x/y/b", true},
      {"**/b", "xb", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compiled(c.glob).matches(c.text), c.expected) << c.glob << " on \"" << c.text << '"';
}

TEST(Glob, RefusesMalformedGlobs) {
  for (const char* text : {"a**", "**a", "a/**b", "a**/b", "***", "[abc", "[", "[!", "x[]"}) {
    std::string error;
    EXPECT_FALSE(Glob::compile(text, &error)) << text;
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
  // Longer than the automaton can hold.
  EXPECT_FALSE(Glob::compile(std::string(300, 'a')));
  EXPECT_TRUE(Glob::compile(std::string(200, 'a')));
}

TEST(Glob, IllFormedUtf8MatchesOnlyWildcards) {
  const std::string lone = "a\xFF";
  EXPECT_TRUE(compiled("a?").matches(lone));
  EXPECT_TRUE(compiled("a*").matches(lone));
  EXPECT_FALSE(compiled("a[\x01-\xF4\x8F\xBF\xBF]").matches("a\xC3"));  // a broken byte is in no set
  EXPECT_TRUE(compiled("a[!b]").matches("a\xC3"));
  EXPECT_FALSE(compiled("a\xEF\xBF\xBD").matches(lone));  // and is not U+FFFD
}

TEST(Glob, MatchingDoesNotAllocate) {
  const Glob battle = compiled("ormel-battle-*");
  const Glob set = compiled("[a-z]?*/**/x");
  const std::size_t before = url_test::allocations();
  const bool a = battle.matches("ormel-battle-7");
  const bool b = set.matches("ab/c/d/x");
  EXPECT_EQ(url_test::allocations(), before);
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
}

}  // namespace
