#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "quote.hpp"

namespace {

using shell::debug_quote;

TEST(DebugQuote, EscapesAsTheRuleSays) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"fa", "\"fa\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"it's", "\"it's\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},                      // Cc
      {"\xE2\x80\x8B", "\"\\u{200b}\""},                      // Cf zero width space
      {"\xC2\xA0", "\"\\u{a0}\""},                            // Zs other than the space
      {"a b", "\"a b\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
      {"\xEE\x80\x80", "\"\\u{e000}\""},                      // Co
      {"\xCD\xB8", "\"\\u{378}\""},                           // Cn (unassigned)
      {"e\xCC\x81", "\"e\\u{301}\""},                         // Grapheme_Extend
      {"\xDA\xA9\xD9\x88", "\"\xDA\xA9\xD9\x88\""},           // Persian letters stay
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},           // emoji stays
      // Malformed bytes come out as U+FFFD, never copied raw, whatever byte they begin with.
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xEF\xBF", "\"\xEF\xBF\xBD\""},                          // cut short
      {"\xEF" "A", "\"\xEF\xBF\xBD" "A\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                      // a real U+FFFD stays
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quote(c.in), c.out);
}

// The quoted texts go into a page script; a JavaScript engine must read each back unchanged.
TEST(DebugQuote, NodeReadsEveryLiteralBackAsTheSameText) {
  const std::vector<std::string> texts = {
      "https://play.example/app/quillet?standalone=1&sv=1.0.0.18",
      "https://h/a\"b\\c'd",
      "\t\r\n tabs",
      std::string("nul\0x", 5),
      "\xE2\x80\xA8 \xE2\x80\xA9 line separators",
      "\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF\x7f\x1b",
      "e\xCC\x81 \xD8\xA7\xD9\x90 marks",
      "\xDA\xA9\xD9\x88\xDB\x8C\xD9\x84\xD8\xAA",
      "\xF0\x9F\x98\x80\xEE\x80\x80\xCD\xB8",
      "",
  };
  nlohmann::json expected = nlohmann::json::array();
  std::string script = "const quoted = [\n";
  for (const auto& text : texts) {
    script += debug_quote(text) + ",\n";
    expected.push_back(text);
  }
  script += "];\nconst expected = " + expected.dump() + ";\n"
            "let bad = 0;\n"
            "quoted.forEach((q, i) => { if (q !== expected[i]) { bad++; console.log(i, JSON.stringify(q)); } });\n"
            "process.exit(bad ? 1 : 0);\n";
  const std::string path = testing::TempDir() + "quote_readback.js";
  std::ofstream(path) << script;
  const std::string command = std::string(NODE_EXECUTABLE) + " " + path;
  EXPECT_EQ(std::system(command.c_str()), 0) << script;
}

}  // namespace
