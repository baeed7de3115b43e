// The URL pattern of the access list: the outcome table of the access list, the applicable
// entries of the web-platform-tests URL Pattern data, and that matching does not allocate.
#include "platform/url_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "wpt_data.hpp"

namespace {

using platform::Url;
using platform::UrlPattern;

bool matches(const UrlPattern& pattern, const std::string& address) {
  const auto url = Url::parse(address);
  return url && pattern.matches(*url);
}

UrlPattern compiled(const std::string& text) {
  std::string error;
  auto pattern = UrlPattern::compile(text, &error);
  EXPECT_TRUE(pattern) << text << ": " << error;
  return pattern ? *pattern : *UrlPattern::compile("https://unused.invalid");
}

// The three remote patterns of the access list, on example hosts: the platform origin, a
// sibling product's host under the same domain, and every host under the domain.
TEST(UrlPattern, AccessListOutcomes) {
  const UrlPattern origin = compiled("https://play.example.org");
  const UrlPattern sibling = compiled("https://games.example.org");
  const UrlPattern subdomains = compiled("https://*.example.org");
  struct Case {
    const char* address;
    bool origin, sibling, subdomains;
  };
  const Case cases[] = {
      {"https://play.example.org/app/panel?standalone=1&sv=1#top", true, false, true},
      {"https://play.example.org", true, false, true},
      {"https://play.example.org:443/x", true, false, true},  // the default port, dropped by the parser
      {"https://PLAY.Example.ORG/", true, false, true},       // the parser lower-cases the host
      {"https://%70lay.example.org/", true, false, true},     // and decodes it
      {"https://user:secret@play.example.org/", true, false, true},
      {"https://play.example.org\\@evil.test/", true, false, true},  // "\" ends the host
      {"https://games.example.org/lobby", false, true, true},
      {"https://a.b.example.org/", false, false, true},  // "*" spans dots
      {"https://xn--mnchen-3ya.example.org/", false, false, true},
      {"https://example.org/", false, false, false},  // the bare domain
      {"https://play.example.org:8443/", false, false, false},
      {"https://play.example.org:0/", false, false, false},
      {"http://play.example.org/", false, false, false},
      {"wss://play.example.org/", false, false, false},
      {"https://play.example.org./", false, false, false},  // a trailing dot is another host text
      {"https://play.example.org.evil.test/", false, false, false},
      {"https://evilexample.org/", false, false, false},
      {"https://example.org.evil.test/", false, false, false},
      {"https://evil.test/?https://play.example.org", false, false, false},
      {"https://evil.test/#.example.org", false, false, false},
      {"https://play.example.org@evil.test/", false, false, false},
      {"https://0x7f000001/", false, false, false},
      {"blob:https://play.example.org/uuid", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(origin, c.address), c.origin) << c.address;
    EXPECT_EQ(matches(sibling, c.address), c.sibling) << c.address;
    EXPECT_EQ(matches(subdomains, c.address), c.subdomains) << c.address;
  }
}

TEST(UrlPattern, LeftOutComponentsAdmitAnything) {
  struct Case {
    const char* pattern;
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      // A path of "/" or nothing, and an empty query or fragment, are wildcards.
      {"https://h.test/", "https://h.test/deep/path?q#f", true},
      {"https://h.test?", "https://h.test/x?anything", true},
      {"https://h.test/#", "https://h.test/x#frag", true},
      // What a pattern does name must match.
      {"https://h.test/app/*", "https://h.test/app/x", true},
      {"https://h.test/app/*", "https://h.test/other", false},
      // A "?" straight after "*", a name, a regexp or a group is that part's modifier, not the
      // start of the query: "/*?standalone=1" is all path. An escaped "\\?" starts the query.
      {"https://h.test/*?standalone=1", "https://h.test/x?standalone=1", false},
      {"https://h.test/*?standalone=1", "https://h.test/standalone=1", true},
      {"https://h.test/*\\?standalone=1", "https://h.test/x?standalone=1", true},
      {"https://h.test/*\\?standalone=1", "https://h.test/x?standalone=2", false},
      {"https://h.test/app\\?standalone=1", "https://h.test/app?standalone=1", true},
      {"https://h.test/app\\?standalone=1", "https://h.test/app/?standalone=1", false},
      // A named port admits that port only; the default port is the same as none.
      {"https://h.test:8443", "https://h.test:8443/", true},
      {"https://h.test:8443", "https://h.test/", false},
      {"https://h.test:443", "https://h.test/", true},
      {"https://h.test:443", "https://h.test:8443/", false},
      // Named groups stop at the component's delimiter.
      {"https://:sub.h.test", "https://a.h.test/", true},
      {"https://:sub.h.test", "https://a.b.h.test/", false},
      {"https://{*.}?h.test", "https://h.test/", true},
      {"https://{*.}?h.test", "https://a.b.h.test/", true},
      {"http{s}?://h.test", "http://h.test/", true},
      {"http{s}?://h.test", "ftp://h.test/", false},
      // Fixed text is canonicalised as the parser would: case, IDNA, default port.
      {"https://*.EXAMPLE.org", "https://a.example.org/", true},
      {"https://m\xC3\xBCnchen.test", "https://xn--mnchen-3ya.test/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(compiled(c.pattern), c.address), c.expected) << c.pattern << " " << c.address;
}

TEST(UrlPattern, RefusesWhatItCannotCompile) {
  for (const char* text : {"example.org", "//example.org", "https://(sub\\.)?example.org", "https://:a.:a.test",
                           "https://{a", "https://h.test:99999", "https://h.test:-1", "https://h.test:{x}", "ht tp://h.test",
                           "https://h\xC3\xA9\xE2\x80\x8D.test" /* a joiner in the wrong context */}) {
    std::string error;
    EXPECT_FALSE(UrlPattern::compile(text, &error)) << text;
    EXPECT_NE(error.find(text), std::string::npos) << error;
  }
  std::string error;
  // ":x" after a host is a named group of the host, not a port, so this compiles and its
  // host needs more text after "h.test".
  const auto named = UrlPattern::compile("https://h.test:x", &error);
  ASSERT_TRUE(named) << error;
  EXPECT_TRUE(matches(*named, "https://h.testx/"));
  EXPECT_FALSE(matches(*named, "https://h.test/"));
  EXPECT_FALSE(matches(*named, "https://h.test:8443/"));
  const auto pattern = UrlPattern::compile("https://(.*).h.test", &error);
  ASSERT_TRUE(pattern) << error;  // "(.*)" is the full wildcard spelt out
  EXPECT_EQ(pattern->source(), "https://(.*).h.test");
  EXPECT_TRUE(matches(*pattern, "https://a.b.h.test/"));
}

// The entries of urlpatterntestdata.json that this matcher can take: a constructor string
// without base URL or options, and one address as input. Patterns with regular expression
// groups, which it refuses, are left out; so are the entries whose outcome the access list's
// reading of left-out components changes (a pattern path of "/" admits every path here).
TEST(UrlPattern, WptData) {
  const nlohmann::json data = url_test::load_json("urlpatterntestdata.json");
  ASSERT_TRUE(data.is_array());
  int checked = 0;
  std::vector<std::string> failures;
  for (const auto& test : data) {
    const auto& args = test["pattern"];
    if (args.size() != 1 || !args[0].is_string()) continue;
    const std::string text = args[0].get<std::string>();
    std::string error;
    const auto pattern = UrlPattern::compile(text, &error);
    if (test.contains("expected_obj") && test["expected_obj"] == "error") {
      ++checked;
      if (pattern) failures.push_back(text + ": compiled, want an error");
      continue;
    }
    if (!pattern) {
      if (error.find("regular expression groups are not supported") == std::string::npos)
        failures.push_back(text + ": " + error);
      continue;
    }
    if (!test.contains("inputs") || test["inputs"].size() != 1 || !test["inputs"][0].is_string()) continue;
    const std::string input = test["inputs"][0].get<std::string>();
    const bool expected = !test["expected_match"].is_null();
    const bool actual = matches(*pattern, input);
    if (actual != expected) failures.push_back(text + " with " + input + ": got " + (actual ? "match" : "no match"));
    ++checked;
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  // The applicable entries of this snapshot; fewer would mean entries were skipped unseen.
  EXPECT_EQ(checked, 51);
  std::printf("urlpatterntestdata: %d entries checked\n", checked);
}

// Repeated groups one after another would make a backtracking matcher try every way of
// cutting the text between them; a long address must still get its answer.
TEST(UrlPattern, RepeatedGroupsOnLongAddresses) {
  const std::string long_path(2000, 'y');
  struct Case {
    const char* pattern;
    std::string address;
    bool expected;
  };
  const Case cases[] = {
      {"https://h.test/:a+:b+:c+x", "https://h.test/" + long_path, false},
      {"https://h.test/:a+:b+:c+x", "https://h.test/" + long_path + "x", true},
      {"https://h.test/:a+:b+:c+x", "https://h.test/yy", false},
      {"https://h.test/{y*}+*z", "https://h.test/" + long_path, false},
      {"https://h.test/{y*}+*z", "https://h.test/" + long_path + "z", true},
      {"https://h.test/{:a/}*end", "https://h.test/" + std::string(2000, 'q') + "/q/q/end", true},
      {"https://h.test/{:a/}*end", "https://h.test/q//q/end", false},
      {"https://{*.}+h.test", "https://" + std::string(2000, 'a') + ".h.test/", true},
      {"https://{*.}+h.test", "https://" + std::string(2000, 'a') + "h.test/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matches(compiled(c.pattern), c.address), c.expected) << c.pattern << " " << c.address.size();
}

TEST(UrlPattern, MatchingDoesNotAllocate) {
  const UrlPattern subdomains = compiled("https://*.example.org");
  const UrlPattern grouped = compiled("https://{:sub.}*example.org/app/*");
  const auto inside = Url::parse("https://a.b.example.org/app/quillet?standalone=1#x");
  const auto outside = Url::parse("https://example.org.evil.test/");
  ASSERT_TRUE(inside && outside);
  const std::size_t before = url_test::allocations();
  const bool a = subdomains.matches(*inside);
  const bool b = subdomains.matches(*outside);
  const bool c = grouped.matches(*inside);
  EXPECT_EQ(url_test::allocations(), before);
  EXPECT_TRUE(a);
  EXPECT_FALSE(b);
  EXPECT_TRUE(c);
}

}  // namespace
