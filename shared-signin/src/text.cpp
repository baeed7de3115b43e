#include "shared_signin/text.hpp"

#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace signin {

bool is_unicode_white_space(char32_t c) noexcept {
  // The White_Space property list; unchanged since U+180E left it in Unicode 6.3.
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

bool is_valid_utf8(std::string_view text) noexcept { return base::utf8::is_valid(text); }

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const base::utf8::Step step = base::utf8::decode(text, begin);
    if (!step.valid || !is_unicode_white_space(step.code_point)) break;
    begin += step.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over at most three continuation bytes to the start of the last sequence.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const base::utf8::Step step = base::utf8::decode(text, start);
    if (!step.valid || step.length != end - start || !is_unicode_white_space(step.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace signin
