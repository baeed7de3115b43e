// UTF-8 decoding and encoding for every layer of the program. Header-only and C++20, so the
// URL library can use it in the clang build of the fuzzer too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

// One step of decoding.
struct Step {
  char32_t code_point;  // the scalar value; U+FFFD when the bytes are ill-formed
  std::uint8_t length;  // bytes taken: the sequence, or its maximal ill-formed subpart (>= 1)
  bool valid;
};

// Decodes the sequence at s[i] (i < s.size()) by the Unicode Standard's table of well-formed
// byte sequences: overlong forms, surrogates and values past U+10FFFF are ill-formed. An
// ill-formed sequence takes its maximal subpart, the bytes that a decoder replaces with one
// U+FFFD; a caller that replaces byte by byte advances one byte instead.
constexpr Step decode(std::string_view s, std::size_t i) noexcept {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if (c < lo || c > hi) break;
    cp = (cp << 6) | (c & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  if (k == need + 1) return {cp, static_cast<std::uint8_t>(k), true};
  return {0xFFFD, static_cast<std::uint8_t>(k), false};
}

constexpr bool is_valid(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const Step step = decode(s, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

// Writes the UTF-8 form of a scalar value (the caller keeps surrogates out) to `out`, which
// has room for four bytes; gives the number written.
constexpr std::size_t encode(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Appends the UTF-8 form of a scalar value (the caller keeps surrogates out).
inline void append(std::string& out, char32_t c) {
  char bytes[4];
  out.append(bytes, encode(c, bytes));
}

}  // namespace base::utf8
