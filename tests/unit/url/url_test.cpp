// The URL parser against the web-platform-tests URL data and the UTS 46 conformance data,
// plus the host comparisons that the shell's security checks rely on.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "url_getters.hpp"
#include "wpt_data.hpp"

namespace {

using platform::Url;
using url_test::load_json;

std::string describe(const nlohmann::json& test) {
  std::string base = test["base"].is_string() ? test["base"].get<std::string>() : "(none)";
  return "input " + nlohmann::json(test["input"]).dump() + " base " + nlohmann::json(base).dump();
}

// Each getter of the test against the parsed URL; returns the mismatches.
std::vector<std::string> compare(const Url& url, const nlohmann::json& test) {
  const auto fields = url_test::getters(url);
  std::vector<std::string> wrong;
  for (const auto& [key, actual] : fields) {
    if (!test.contains(key)) continue;
    const std::string expected = test[key].get<std::string>();
    if (actual != expected)
      wrong.push_back(std::string(key) + ": got " + nlohmann::json(actual).dump() + ", want " +
                      nlohmann::json(expected).dump());
  }
  return wrong;
}

TEST(UrlWpt, UrlTestData) {
  const nlohmann::json data = load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int tests = 0;
  std::vector<std::string> failures;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++tests;
    const std::string input = test["input"].get<std::string>();
    std::optional<Url> base;
    if (test["base"].is_string()) {
      base = Url::parse(test["base"].get<std::string>());
      if (!base) {
        failures.push_back(describe(test) + ": base does not parse");
        continue;
      }
    }
    const auto url = Url::parse(input, base ? &*base : nullptr);
    if (test.value("failure", false)) {
      if (url) failures.push_back(describe(test) + ": parsed as " + url->href() + ", want failure");
      continue;
    }
    if (!url) {
      failures.push_back(describe(test) + ": failed, want " + test["href"].get<std::string>());
      continue;
    }
    for (const auto& wrong : compare(*url, test)) failures.push_back(describe(test) + ": " + wrong);
    // The serialisation is a fixed point of the parser.
    const auto again = Url::parse(url->href());
    if (!again || again->href() != url->href())
      failures.push_back(describe(test) + ": reparsing " + url->href() + " changes it");
  }
  EXPECT_EQ(tests, 891);
  for (const auto& f : failures) ADD_FAILURE() << f;
}

struct HostFailure {
  std::string input;
  std::string message;
};

// new URL("https://" + input + "/x").host, or failure where the output is null.
std::vector<HostFailure> host_failures(const nlohmann::json& data, int& tests) {
  std::vector<HostFailure> failures;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"].get<std::string>();
    if (input.empty()) continue;  // cannot be told apart from an empty host through a URL
    ++tests;
    const auto url = Url::parse("https://" + input + "/x");
    const std::string shown = nlohmann::json(input).dump();
    if (test["output"].is_null()) {
      if (url) failures.push_back({input, shown + ": host " + std::string(url->host()) + ", want failure"});
      continue;
    }
    const std::string expected = test["output"].get<std::string>();
    if (!url) {
      failures.push_back({input, shown + ": failed, want " + expected});
    } else if (url->host() != expected || url->hostname() != expected || url->pathname() != "/x" ||
               url->href() != "https://" + expected + "/x") {
      failures.push_back({input, shown + ": got " + url->href() + ", want host " + expected});
    }
  }
  return failures;
}

TEST(UrlWpt, ToAscii) {
  int tests = 0;
  for (const auto& f : host_failures(load_json("toascii.json"), tests)) ADD_FAILURE() << f.message;
  EXPECT_EQ(tests, 87);
}

// The UTS 46 conformance data follows Unicode 17; ICU 72 has the code points of Unicode 15.0
// only. Inputs with a code point that ICU 72 does not know (here CJK Extension J, U+323B0 on)
// fail as unassigned instead of being mapped. These are the only differences allowed.
TEST(UrlWpt, IdnaTestV2) {
  const std::set<std::string> unassigned_in_icu72 = {
      "\xF0\xB2\xA4\xB1" "20.\xE9\x9F\xB3.\xEA\xA1\xA6" "1.",  // U+32931
      "\xF0\xB2\xAE\x9A" "9\xEA\x8D\xA9\xE1\x9F\x93.ss",       // U+32B9A
      "\xF0\xB2\xAE\x9A" "9\xEA\x8D\xA9\xE1\x9F\x93.SS",
  };
  int tests = 0;
  const auto failures = host_failures(load_json("IdnaTestV2.json"), tests);
  int expected_differences = 0;
  for (const auto& f : failures) {
    if (unassigned_in_icu72.count(f.input) != 0)
      ++expected_differences;
    else
      ADD_FAILURE() << f.message;
  }
  EXPECT_EQ(expected_differences, 3);
  EXPECT_EQ(tests, 2670);
  std::printf("IdnaTestV2: %d of %d pass\n", tests - static_cast<int>(failures.size()), tests);
}

}  // namespace
