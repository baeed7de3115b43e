// The web process extension's conversions of page text: UTF-16 to UTF-8, and to the UTF-8 of a
// JSON string's contents, which must be what JSON.stringify writes as the bridge reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../platform/webext/utf8.hpp"
#include "base/utf8.hpp"
#include "platform/invoke.hpp"

namespace {

std::string utf8(const std::u16string& text) {
  std::string out(text.size() * 3, '\0');
  out.resize(loom_webext::utf16_to_utf8_into(reinterpret_cast<const JSChar*>(text.data()), text.size(), out.data()));
  return out;
}

// A unit at a time, as plainly as it can be written: the reference for the fast conversion.
std::string reference_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00u);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    base::utf8::append(out, cp);
  }
  return out;
}

std::string json_contents(const std::u16string& text) {
  std::string out(text.size() * 6, '\0');
  out.resize(loom_webext::utf16_to_json_utf8_into(reinterpret_cast<const JSChar*>(text.data()), text.size(), out.data()));
  return out;
}

TEST(WebextText, JsonContentsAreWhatTheReaderGetsFromJsonStringify) {
  std::vector<std::u16string> cases = {
      u"", u"plain ascii text, longer than eight units", u"\"quoted\" and \\back\\slashed",
      u"\b\f\n\r\t\x01\x1f\x7f", u"caf\u00e9 \u4e2d \U0001F600 \u2028\u2029", u"/ not escaped",
  };
  std::u16string every_control;
  for (char16_t c = 0; c < 0x20; ++c) every_control += c;
  cases.push_back(every_control);
  // Lone surrogates, at the ends and between ASCII runs.
  cases.push_back(std::u16string(1, u'\xD800') + u"abcd" + std::u16string(1, u'\xDC00'));
  cases.push_back(u"abcdefg" + std::u16string(1, u'\xDBFF'));
  std::mt19937 random(20270101);
  const char16_t pool[] = {u'a', u'"', u'\\', u'\n', u'\x01', u'\x7f', u'\u00e9', u'\u0800', u'\xD83D', u'\xDE00', u'\xDC00'};
  for (int n = 0; n < 200; ++n) {
    std::u16string text;
    for (int i = random() % 40; i > 0; --i) text += pool[random() % std::size(pool)];
    cases.push_back(text);
  }
  // Long runs of plain letters (taken many units at a time) broken by the pool's units at
  // every offset, a surrogate pair among them split across where a run of units ends.
  for (int n = 0; n < 300; ++n) {
    std::u16string text;
    for (int part = random() % 6; part >= 0; --part) {
      for (int i = random() % 90; i > 0; --i) text += static_cast<char16_t>(u'A' + random() % 26);
      for (int i = random() % 3; i > 0; --i) text += pool[random() % std::size(pool)];
    }
    cases.push_back(text);
  }
  for (const std::u16string& text : cases) {
    SCOPED_TRACE(reference_utf8(text));
    ASSERT_EQ(utf8(text), reference_utf8(text));
    // The reference: JSON.stringify's escapes (as nlohmann writes them too) of the text whose
    // lone surrogates the reader turns into U+FFFD.
    const std::string expected = nlohmann::json(utf8(text)).dump();
    EXPECT_EQ("\"" + json_contents(text) + "\"", expected);
    auto read = platform::parse_payload("\"" + json_contents(text) + "\"");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->get<std::string>(), utf8(text));
  }
}

}  // namespace
