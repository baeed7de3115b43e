// UTF-16 text of JavaScriptCore to UTF-8, shared by the web process extension and the bare
// extension of the benchmarks, which must convert the same way.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <cstdint>
#include <cstring>

namespace loom_webext {

// Four units known to be ASCII, as their bytes.
inline void put_four_ascii(const JSChar* units, char* out) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(units[k]);
}

// Writes the UTF-8 form of `count` units to `out`, which has room for count * 3 bytes; a lone
// surrogate becomes U+FFFD. Four ASCII units at a time. Returns the number of bytes written.
inline std::size_t utf16_to_utf8_into(const JSChar* units, std::size_t count, char* out) {
  char* o = out;
  std::size_t i = 0;
  while (i < count) {
    if (count - i >= 4) {
      std::uint64_t word;
      std::memcpy(&word, units + i, sizeof word);
      if ((word & 0xFF80FF80FF80FF80ull) == 0) {
        put_four_ascii(units + i, o);
        o += 4;
        i += 4;
        continue;
      }
    }
    std::uint32_t cp = units[i++];
    if (cp >= 0xD800 && cp <= 0xDBFF && i < count && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i++] - 0xDC00u);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (cp >> 18));
      *o++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return static_cast<std::size_t>(o - out);
}

// Writes `count` units to `out` as the UTF-8 of a JSON string's contents (without the quotes),
// escaping as JSON.stringify does; a lone surrogate becomes U+FFFD, which is what a reader
// makes of JSON.stringify's "\\uXXXX" for it. `out` has room for count * 6 bytes. Returns the
// number of bytes written.
inline std::size_t utf16_to_json_utf8_into(const JSChar* units, std::size_t count, char* out) {
  constexpr std::uint64_t ones = 0x0001000100010001ull;
  constexpr std::uint64_t highs = 0x8000800080008000ull;
  // Whether a lane (each below 0x80) is below n.
  auto below = [](std::uint64_t v, std::uint64_t n) { return (v - ones * n) & ~v & highs; };
  static constexpr char hex[] = "0123456789abcdef";
  char* o = out;
  std::size_t i = 0;
  while (i < count) {
    if (count - i >= 4) {
      std::uint64_t word;
      std::memcpy(&word, units + i, sizeof word);
      if ((word & 0xFF80FF80FF80FF80ull) == 0 &&
          (below(word, 0x20) | below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1)) == 0) {
        put_four_ascii(units + i, o);
        o += 4;
        i += 4;
        continue;
      }
    }
    const JSChar unit = units[i];
    if (unit < 0x80) {
      ++i;
      switch (unit) {
        case '"': *o++ = '\\'; *o++ = '"'; continue;
        case '\\': *o++ = '\\'; *o++ = '\\'; continue;
        case '\b': *o++ = '\\'; *o++ = 'b'; continue;
        case '\f': *o++ = '\\'; *o++ = 'f'; continue;
        case '\n': *o++ = '\\'; *o++ = 'n'; continue;
        case '\r': *o++ = '\\'; *o++ = 'r'; continue;
        case '\t': *o++ = '\\'; *o++ = 't'; continue;
        default: break;
      }
      if (unit < 0x20) {
        *o++ = '\\'; *o++ = 'u'; *o++ = '0'; *o++ = '0';
        *o++ = hex[unit >> 4];
        *o++ = hex[unit & 0xF];
      } else {
        *o++ = static_cast<char>(unit);
      }
      continue;
    }
    // Anything else is written as UTF-8, one unit or pair at a time.
    std::size_t end = i + 1;
    if (unit >= 0xD800 && unit <= 0xDBFF && end < count && units[end] >= 0xDC00 && units[end] <= 0xDFFF) ++end;
    o += utf16_to_utf8_into(units + i, end - i, o);
    i = end;
  }
  return static_cast<std::size_t>(o - out);
}

// The same into a new g_malloc'ed buffer, NUL-terminated; `size` gets the length.
inline char* utf16_to_utf8(const JSChar* units, std::size_t count, gsize* size) {
  auto* out = static_cast<char*>(g_malloc(count * 3 + 1));
  *size = utf16_to_utf8_into(units, count, out);
  out[*size] = '\0';
  return out;
}

}  // namespace loom_webext
