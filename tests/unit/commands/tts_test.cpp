#include <gtest/gtest.h>

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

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

// Runs the default main context until the watched program has been dealt with.
std::optional<ChildEnd> watch(const std::vector<std::string>& argv, std::chrono::milliseconds bound) {
  std::optional<ChildEnd> end;
  auto started = spawn_watched(argv, SpawnOptions{.search_path = true}, bound,
                               [&end](ChildEnd e) { end = e; });
  EXPECT_TRUE(started) << started.error();
  if (!started) return std::nullopt;
  while (!end) g_main_context_iteration(nullptr, TRUE);
  return end;
}

TEST(Spawn, WatchedProgramEndsOrIsEndedAtTheBound) {
  auto ok = watch({"true"}, std::chrono::seconds(30));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->timed_out);
  EXPECT_TRUE(WIFEXITED(ok->status) && WEXITSTATUS(ok->status) == 0);

  auto failed = watch({"sh", "-c", "exit 3"}, std::chrono::seconds(30));
  ASSERT_TRUE(failed);
  EXPECT_TRUE(WIFEXITED(failed->status) && WEXITSTATUS(failed->status) == 3);

  // A program that hangs is killed at the bound, and its end is reported once it is gone.
  char pid_file[] = "/tmp/spawn-test-XXXXXX";
  const int fd = mkstemp(pid_file);
  ASSERT_GE(fd, 0);
  close(fd);
  const auto before = std::chrono::steady_clock::now();
  auto hung = watch({"sh", "-c", std::string("echo $$ > ") + pid_file + "; exec sleep 60"},
                    std::chrono::milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  EXPECT_TRUE(WIFSIGNALED(hung->status) && WTERMSIG(hung->status) == SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(50));
  std::ifstream pid_in(pid_file);
  pid_t pid = 0;
  pid_in >> pid;
  unlink(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_NE(kill(pid, 0), 0);  // reaped: no such process any more
}

TEST(Spawn, ArgumentWithANulIsRefusedNotCut) {
  const std::string with_nul("a\0b", 3);
  for (const auto& argv : {std::vector<std::string>{"true", with_nul}, {with_nul}}) {
    bool ran = false;
    auto watched = spawn_watched(argv, SpawnOptions{.search_path = true}, std::chrono::seconds(1),
                                 [&ran](ChildEnd) { ran = true; });
    ASSERT_FALSE(watched);
    EXPECT_NE(watched.error().find("NUL"), std::string::npos) << watched.error();
    auto detached = spawn_detached(argv, SpawnOptions{.search_path = true});
    ASSERT_FALSE(detached);
    EXPECT_NE(detached.error().find("NUL"), std::string::npos) << detached.error();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_FALSE(ran);
  }
}

}  // namespace
