// UTF-16 surrogate pairs, for the places that meet JavaScript's strings: the JSON reader's
// "\uXXXX" escapes and the web extension's conversions.
#pragma once

namespace base::utf16 {

constexpr bool is_high_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(char32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDFFF; }

// The scalar value of a high and a low surrogate.
constexpr char32_t combine(char32_t high, char32_t low) noexcept {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The pair that stands for a scalar value past U+FFFF.
constexpr char16_t high_of(char32_t c) noexcept { return static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)); }
constexpr char16_t low_of(char32_t c) noexcept { return static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)); }

}  // namespace base::utf16
