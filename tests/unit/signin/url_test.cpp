#include "shared_signin/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shared_signin/settings.hpp"

namespace {

using signin::is_persian_locale;
using signin::next_path;
using signin::percent_encode_component;

const std::string origin(signin::settings::platform_origin);

TEST(SigninUrl, PercentEncodeComponent) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a b/c", "a%20b%2Fc"},
      {"~._-", "~._-"},
      {"AZaz09", "AZaz09"},
      {"\xD8\xA7", "%D8%A7"},
      {"/?&=%+#", "%2F%3F%26%3D%25%2B%23"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode_component(c.in), c.out) << c.in;
}

TEST(SigninUrl, SessionHandoffUrl) {
  EXPECT_EQ(signin::session_handoff_url("t1+/=", "/app/quillet?standalone=1&sv=1.0.0.18"),
            origin + "/api/sso/session?ticket=t1%2B%2F%3D&next=%2Fapp%2Fquillet%3Fstandalone%3D1%26sv%3D1.0.0.18");
  EXPECT_EQ(signin::session_handoff_url("", ""), origin + "/api/sso/session?ticket=&next=");
}

TEST(SigninUrl, NextPath) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {origin + "/app/quillet?standalone=1&sv=1.0.0.18", "/app/quillet?standalone=1&sv=1.0.0.18"},
      {origin, "/"},
      {origin + "?a=1", "/?a=1"},
      {origin + "#top", "/#top"},
      {origin + "/p?q#f", "/p?q#f"},
      {origin + "///x", "/x"},
      {origin + "//", "/"},
      {"", "/"},
      {"   ", "/"},
      {"app/x", "/x"},
      {"  https://h/a/b  \n", "/a/b"},
      {"https://h:8443/a", "/a"},
      {"https://user@h/a?x=://y", "/a?x=://y"},  // only the first "://" counts
      {"//x", "/x"},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_path(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(SigninUrl, PersianLocale) {
  struct Case {
    std::string in;
    bool persian;
  };
  const Case cases[] = {
      {"fa_IR.UTF-8", true}, {"FA", true},     {"prs-AF", true},  {"  fa  ", true},
      {"fas", true},         {"per", true},    {"pes.UTF-8", true}, {"fa@latin", true},
      {"far", false},        {"en_US", false}, {"C", false},      {"", false},
      {"   ", false},        {"_fa", false},   {"f a", false},    {"en:fa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_persian_locale(c.in), c.persian) << c.in;
}

}  // namespace
