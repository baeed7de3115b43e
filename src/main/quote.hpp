#pragma once

#include <string>
#include <string_view>

namespace shell {

// Writes `text` as a double-quoted literal that JavaScript reads back as the same text:
// backslash and double quote escaped, TAB CR LF NUL as \t \r \n \0, characters that are not
// printable (categories Cc Cf Cs Co Cn, Zl, Zp, and Zs other than the space) and every
// Grapheme_Extend character as \u{hex}. Everything else, non-ASCII included, is copied.
std::string debug_quote(std::string_view text);

}  // namespace shell
