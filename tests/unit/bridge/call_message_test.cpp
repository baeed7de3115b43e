// The byte form of a command call between the web process extension and the UI process: what
// the extension writes reads back whole, and a message whose counts run past its end (a web
// process that is not ours, or broken) is refused rather than read beyond.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../platform/webext/protocol.hpp"

namespace {

std::string written(const loom_webext::CallHead& head, std::string_view arguments) {
  std::string out(head.size(), '\0');
  char* end = head.write(out.data());
  EXPECT_EQ(static_cast<std::size_t>(end - out.data()), head.size());
  return out + std::string(arguments);
}

TEST(CallMessage, ReadsBackWhatIsWritten) {
  const std::string big(70000, 'x');  // a count beyond one byte, and beyond two
  const std::string nul_name("a\0b", 3);
  struct Case {
    std::string_view name, address, origin, arguments;
  } cases[] = {
      {"tts_available", "https://play.ormel.app/", "https://play.ormel.app", "{}"},
      {"", "", "", ""},
      {nul_name, "app://localhost/x", "app://localhost", "null"},
      {"x", big, "null", big},
  };
  for (const Case& c : cases) {
    const std::string bytes = written({c.name, c.address, c.origin}, c.arguments);
    const auto read = loom_webext::read_call_message(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->head.name, c.name);
    EXPECT_EQ(read->head.address, c.address);
    EXPECT_EQ(read->head.origin, c.origin);
    EXPECT_EQ(read->arguments, c.arguments);
  }
}

TEST(CallMessage, CountsPastTheEndAreRefused) {
  const std::string good = written({"name", "https://a.example/", "https://a.example"}, "{}");
  // Every cut inside the head leaves a count, or the bytes it counts, short.
  const std::size_t head_size = good.size() - 2;
  for (std::size_t cut = 0; cut < head_size; ++cut) {
    EXPECT_FALSE(loom_webext::read_call_message(std::string_view(good).substr(0, cut))) << cut;
  }
  EXPECT_TRUE(loom_webext::read_call_message(std::string_view(good).substr(0, head_size)));
  // Counts as large as four bytes hold.
  std::string huge = good;
  huge[0] = huge[1] = huge[2] = huge[3] = '\xff';
  EXPECT_FALSE(loom_webext::read_call_message(huge));
  std::string high = good;
  high[3] = '\x01';  // 16 MiB and four bytes
  EXPECT_FALSE(loom_webext::read_call_message(high));
}

}  // namespace
