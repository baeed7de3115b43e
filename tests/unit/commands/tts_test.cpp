#include <gtest/gtest.h>

#include "spawn.hpp"
#include "tts.hpp"

namespace {

using namespace shell;

TEST(TtsSpeak, RateArgument) {
  const std::pair<float, const char*> cases[] = {
      {1.0f, "0"},   {2.0f, "100"}, {5.0f, "100"}, {1e30f, "100"}, {1.5f, "50"},
      {0.5f, "-50"}, {0.1f, "-90"}, {0.0f, "-90"}, {-3.0f, "-90"}, {1.006f, "1"},
      {1.004f, "0"}, {0.994f, "-1"}, {1.25f, "25"}, {0.333f, "-67"}, {1.125f, "13"},
      {0.875f, "-13"},
  };
  for (const auto& [rate, expected] : cases) EXPECT_EQ(tts_rate_argument(rate), expected) << rate;
}

TEST(TtsSpeak, LanguageArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"fa-IR", "fa"}, {"pt_BR", "pt"}, {"en", "en"}, {"-x", ""}, {"_", ""},
      {"", ""},        {"zh-Hant_TW", "zh"}, {"de_AT-x", "de"},
  };
  for (const auto& [lang, expected] : cases) EXPECT_EQ(tts_language_argument(lang), expected) << lang;
}

TEST(TtsSpeak, ArgumentsEndWithTheTextAfterADoubleDash) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(tts_speak_arguments("  hello  ", std::nullopt, 1.0f), (Args{"-r", "0", "--", "  hello  "}));
  EXPECT_EQ(tts_speak_arguments("سلام", "fa-IR", 0.0f), (Args{"-r", "-90", "-l", "fa", "--", "سلام"}));
  EXPECT_EQ(tts_speak_arguments("x", "-x", 2.0f), (Args{"-r", "100", "-l", "", "--", "x"}));
  // A text that looks like an option stays the text.
  EXPECT_EQ(tts_speak_arguments("-C", std::nullopt, 1.0f), (Args{"-r", "0", "--", "-C"}));
}

TEST(TtsSpeak, CutCountsScalarValues) {
  EXPECT_EQ(cut_to_chars(std::string(1000, 'a'), 400), std::string(400, 'a'));
  EXPECT_EQ(cut_to_chars("short", 400), "short");
  std::string persian;
  for (int i = 0; i < 500; ++i) persian += "س";  // two bytes each
  EXPECT_EQ(cut_to_chars(persian, 400).size(), 800u);
  std::string mixed = std::string(399, 'a') + "😀" + "tail";  // four bytes at position 400
  EXPECT_EQ(cut_to_chars(mixed, 400), std::string(399, 'a') + "😀");
  EXPECT_EQ(cut_to_chars("", 400), "");
}

TEST(TtsSpeak, BlankText) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(std::string(400, ' ')));
  EXPECT_TRUE(is_blank(" \t\n\r\u00a0\u3000\u2028"));
  EXPECT_FALSE(is_blank("  a  "));
  EXPECT_FALSE(is_blank("\u200b"));  // zero-width space is not white space
}

TEST(Spawn, ArgumentWithANulIsRefusedNotCut) {
  const std::string with_nul("a\0b", 3);
  for (const auto& argv : {std::vector<std::string>{"true", with_nul}, {with_nul}}) {
    auto waited = spawn_and_wait(argv, SpawnOptions{.search_path = true});
    ASSERT_FALSE(waited);
    EXPECT_NE(waited.error().find("NUL"), std::string::npos) << waited.error();
    auto detached = spawn_detached(argv, SpawnOptions{.search_path = true});
    ASSERT_FALSE(detached);
    EXPECT_NE(detached.error().find("NUL"), std::string::npos) << detached.error();
  }
  auto plain = spawn_and_wait({"true", "a"}, SpawnOptions{.search_path = true});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, 0);
}

}  // namespace
