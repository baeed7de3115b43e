#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include <edition/edition_settings.hpp>

#include "locale.hpp"
#include "test_env.hpp"

namespace {

struct Env {
  std::optional<std::string> language, lc_all, lc_messages, lang;
};

// The locale variables of `env`, for as long as the returned guard lives.
std::unique_ptr<test_support::ScopedEnv> apply(const Env& env) {
  auto scoped = std::make_unique<test_support::ScopedEnv>();
  scoped->set("LANGUAGE", env.language);
  scoped->set("LC_ALL", env.lc_all);
  scoped->set("LC_MESSAGES", env.lc_messages);
  scoped->set("LANG", env.lang);
  return scoped;
}

const std::string en(shell::settings::title_en), fa(shell::settings::title_fa);
constexpr auto unset = std::nullopt;

TEST(Locale, TitleAndBootLanguage) {
  struct Case {
    Env env;
    std::string title;
    std::string boot;
  };
  const Case cases[] = {
      {{unset, unset, unset, "fa_IR.UTF-8"}, fa, "fa"},
      {{unset, "C", unset, "fa_IR.UTF-8"}, en, "fa"},            // LC_ALL wins for the title
      {{"fa", "C.UTF-8", unset, unset}, en, ""},                 // LANGUAGE ignored under C
      {{"fa", "C.UTF-8", "de_DE", unset}, en, "de"},
      {{"fa:en", unset, unset, "en_US.UTF-8"}, fa, "en"},
      {{" :fa", unset, unset, "en_US.UTF-8"}, fa, "en"},         // blank first entry skipped
      {{":::", unset, unset, "en_US.UTF-8"}, en, "en"},          // no entry: the locale decides
      {{unset, unset, unset, unset}, en, ""},
      {{unset, " fa_IR", unset, unset}, fa, ""},                 // title trims, boot does not
      {{unset, unset, unset, "fas_IR"}, fa, ""},                 // three bytes: no boot language
      {{unset, unset, unset, "POSIX"}, en, ""},
      {{unset, unset, "De_DE", unset}, en, "de"},
      {{unset, "  ", unset, "fa"}, fa, "  "},                    // title skips it; boot does not trim
      {{unset, unset, unset, "C"}, en, ""},
      {{unset, unset, unset, "Ca"}, en, "ca"},                   // "C" alone or "C." only
      {{unset, unset, unset, "\xC4\xB0T_TR"}, en, ""},           // full lower-casing: "i̇t" is 4 bytes
      {{unset, unset, unset, "\xC3\x9C" "B"}, en, ""},
  };
  for (const Case& c : cases) {
    const auto scoped = apply(c.env);
    EXPECT_EQ(shell::edition_title(), c.title) << c.env.lang.value_or("-");
    EXPECT_EQ(shell::boot_language(), c.boot) << c.env.lang.value_or("-");
  }
}

TEST(Locale, InvalidUnicodeCountsAsUnset) {
  const auto scoped = apply({unset, "fa\xff", unset, "en_US"});
  EXPECT_EQ(shell::edition_title(), en);
  EXPECT_EQ(shell::boot_language(), "en");
}

}  // namespace
