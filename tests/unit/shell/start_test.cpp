/*
 * Checks what the shell settles from its command line and environment at start: which address to
 * open, which flags are present and which WebKit variables to preset. An address argument is used
 * exactly as typed if it is https on the panel's host; otherwise the built-in address takes its
 * place. Flags are looked for in the whole argument list, while the address is read only from the
 * first argument after the program name.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <edition/edition_settings.hpp>

#include "start.hpp"
#include "test_env.hpp"

namespace {

using shell::choose_start_address;
const std::string builtin(shell::settings::panel_address);
const std::string host(shell::settings::platform_host);

TEST(StartAddress, AcceptsOnlyHttpsOnThePanelHostAsTyped) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string other = "https://" + host + ":8443/app/other?x=1#f";
  const std::string capitals = "HTTPS://" + std::string(host) + "/app/quillet";
  std::string upper_host = host;
  // toupper is undefined for negative values other than EOF, so each char passes through unsigned
  // char first.
  for (char& c : upper_host) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {{"prog"}, builtin},
      {{"prog", other}, other},                                   // port, path, query kept as typed
      {{"prog", capitals}, capitals},                             // scheme normalised for the test only
      {{"prog", "https://" + upper_host + "/x"}, "https://" + upper_host + "/x"},
      {{"prog", "https://user:pw@" + host + "/x"}, "https://user:pw@" + host + "/x"},
      {{"prog", "http://" + host + "/app/quillet"}, builtin},     // not https
      {{"prog", "https://evil.example/app/quillet"}, builtin},    // other host
      {{"prog", "https://" + host + ".evil.example/"}, builtin},  // host as a prefix
      {{"prog", "https://sub." + host + "/"}, builtin},
      {{"prog", "/app/quillet"}, builtin},                        // relative
      {{"prog", "--ormel-signout=1"}, builtin},
      {{"prog", "not a url", other}, builtin},                    // only the first argument counts
      {{"prog", ""}, builtin},
  };
  for (const Case& c : cases) {
    // The case with the program name alone has no args[1] to print.
    EXPECT_EQ(choose_start_address(c.args), c.expected) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(Flags, MatchWholeAndExactAnywhere) {
  using shell::has_flag;
  EXPECT_TRUE(has_flag({"prog", "https://x/", "--ormel-signout"}, shell::signout_flag));
  EXPECT_TRUE(has_flag({"--ormel-signin-state"}, shell::signin_state_flag));  // the program name too
  EXPECT_FALSE(has_flag({"prog", "--ormel-signout=1"}, shell::signout_flag));
  EXPECT_FALSE(has_flag({"prog", "--ORMEL-SIGNOUT"}, shell::signout_flag));
  EXPECT_FALSE(has_flag({"prog", " --ormel-signout"}, shell::signout_flag));
}

TEST(Arguments, InvalidUtf8CanNeitherBeAFlagNorAnAddress) {
  char program[] = "prog";
  char bad[] = "--ormel-signout\xff";
  char* argv[] = {program, bad, nullptr};
  auto args = shell::collect_arguments(2, argv);
  // The malformed argument keeps its place in the list, so the count stays 2; it just matches
  // neither a flag nor an address.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_FALSE(shell::has_flag(args, shell::signout_flag));
  EXPECT_EQ(choose_start_address(args), builtin);
}

TEST(WebKitDefaults, SetOnlyWhenUnset) {
  test_support::ScopedEnv env;
  // An empty value still counts as set and must survive, while the unset variable becomes "1"; a
  // later "0" is left alone too.
  env.set("WEBKIT_DISABLE_DMABUF_RENDERER", "");
  env.set("WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt);
  shell::apply_webkit_defaults();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "1");
  env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "0");
  shell::apply_webkit_defaults();
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), "0");
}

}  // namespace
