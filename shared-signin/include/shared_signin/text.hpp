// Unicode-aware text helpers shared by the sign-in code and the edition.
#pragma once

#include <string_view>

namespace signin {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c) noexcept;

// True when the bytes are well-formed UTF-8: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(std::string_view text) noexcept;

// Strips leading and trailing White_Space code points from UTF-8 text. Trimming stops at the
// first byte sequence from either end that is not a well-formed white-space character, so
// ill-formed input is never cut in the middle of a sequence.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace signin
