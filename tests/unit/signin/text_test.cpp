#include "shared_signin/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <optional>
#include <string>

#include "shared_signin/switch.hpp"
#include "test_env.hpp"

namespace {

using signin::is_unicode_white_space;
using signin::is_valid_utf8;
using signin::trim_white_space;

TEST(SigninText, WhiteSpaceAgreesWithIcuForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_unicode_white_space(static_cast<char32_t>(c)), static_cast<bool>(u_isUWhiteSpace(c)))
        << "U+" << std::hex << c;
  }
}

TEST(SigninText, Utf8Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xD8\xA7", true},                 // Arabic alef
      {"\xE2\x80\x83", true},             // em space
      {"\xF0\x9F\x98\x80", true},         // outside the BMP
      {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF
      {"\xF4\x90\x80\x80", false},        // above U+10FFFF
      {"\xC0\xAF", false},                // overlong "/"
      {"\xE0\x80\xAF", false},            // overlong, three bytes
      {"\xED\xA0\x80", false},            // a surrogate
      {"\xD8", false},                    // cut short
      {"\x80", false},                    // a lone continuation byte
      {"\xFF", false},
      {std::string("a\0b", 3), true},     // NUL is a character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(SigninText, TrimStripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  42 \n", "42"},
      {"\t\r\n\v\f x \x0B", "x"},
      {"\xE3\x80\x80" "fa" "\xE2\x80\x83", "fa"},     // ideographic space, em space
      {"\xC2\xA0" "a b" "\xC2\x85", "a b"},           // no-break space, next line
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},       // zero width space is not White_Space
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},       // U+180E left White_Space in Unicode 6.3
      {" \xFF ", "\xFF"},                             // ill-formed bytes stay
      {" \xA0", "\xA0"},                              // a lone continuation byte is no space
      {"x\xC2", "x\xC2"},                             // a cut sequence stays whole
      {std::string(" \0 ", 3), std::string("\0", 1)}, // NUL is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(trim_white_space(c.in)), c.out) << testing::PrintToString(c.in);
  }
}

TEST(SigninSwitch, OnlyZeroTurnsSharedSigninOff) {
  struct Case {
    std::optional<std::string> value;
    bool enabled;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"0", false},
      {"  0  ", false},
      {"\t0\n", false},
      {"\xE3\x80\x80" "0", false},
      {"", true},
      {"00", true},
      {"false", true},
      {"1", true},
      {"0\xFF", true},  // not UTF-8
      {"\xFF", true},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    env.set("ORMEL_SHARED_SIGNIN", c.value);
    EXPECT_EQ(signin::shared_signin_enabled(), c.enabled)
        << (c.value ? testing::PrintToString(*c.value) : "unset");
  }
}

}  // namespace
