// UTF-16 text of JavaScriptCore to UTF-8, shared by the web process extension and the bare
// extension of the benchmarks, which must convert the same way.
#pragma once

#include <JavaScriptCore/JavaScript.h>
#include <glib.h>

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.hpp"
#include "base/utf16.hpp"
#include "base/utf8.hpp"

namespace loom_webext {

#if defined(__x86_64__)
// The lanes of 16 units that end a plain run: any unit beyond ASCII, and for JSON also the
// control characters, the quote and the backslash.
__attribute__((target("avx2"))) inline __m256i special_units_avx2(__m256i v, bool json) {
  __m256i bad = _mm256_and_si256(v, _mm256_set1_epi16(static_cast<short>(0xFF80)));
  if (json) {
    // Signed: units of 0x8000 and more are below the space too, and not ASCII anyway.
    bad = _mm256_or_si256(bad, _mm256_cmpgt_epi16(_mm256_set1_epi16(0x20), v));
    bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpeq_epi16(v, _mm256_set1_epi16('"')),
                                               _mm256_cmpeq_epi16(v, _mm256_set1_epi16('\\'))));
  }
  return bad;
}

// 32 units at a time while none of them ends a plain run: their bytes, packed from the units
// in one go. Returns the units taken, a multiple of 32; it stops at the first block with
// anything else in it, which the unit-wise loop then deals with.
__attribute__((target("avx2"))) inline std::size_t plain_blocks_avx2(const JSChar* units, std::size_t count,
                                                                     char* out, bool json) {
  std::size_t i = 0;
  while (count - i >= 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i + 16));
    const __m256i bad = _mm256_or_si256(special_units_avx2(a, json), special_units_avx2(b, json));
    if (!_mm256_testz_si256(bad, bad)) break;
    // Packing works within each half of the register: the quarters come out as a0-7, b0-7,
    // a8-15, b8-15, and are put back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    i += 32;
  }
  return i;
}
#endif

// Whole blocks of plain units where the processor can take them: after a block with anything
// else in it, the next try comes a block later.
struct PlainBlocks {
  std::size_t from = 0;  // where the next try may start

  bool take([[maybe_unused]] const JSChar* units, [[maybe_unused]] std::size_t count,
            [[maybe_unused]] std::size_t& i, [[maybe_unused]] char*& o, [[maybe_unused]] bool json) {
#if defined(__x86_64__)
    if (base::have_avx2 && i >= from && count - i >= 32) {
      const std::size_t taken = plain_blocks_avx2(units + i, count - i, o, json);
      i += taken;
      o += taken;
      from = i + 32;
      return true;
    }
#endif
    return false;
  }
};

// Four units known to be ASCII, as their bytes.
inline void put_four_ascii(const JSChar* units, char* out) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<char>(units[k]);
}

// Writes the character at units[i], one unit or a surrogate pair, as UTF-8 at `o` and moves
// both on; a lone surrogate becomes U+FFFD.
inline void put_character(const JSChar* units, std::size_t count, std::size_t& i, char*& o) {
  char32_t cp = units[i++];
  if (base::utf16::is_high_surrogate(cp) && i < count && base::utf16::is_low_surrogate(units[i])) {
    cp = base::utf16::combine(cp, units[i++]);
  } else if (base::utf16::is_surrogate(cp)) {
    cp = 0xFFFD;
  }
  o += base::utf8::encode(cp, o);
}

// Writes the UTF-8 form of `count` units to `out`, which has room for count * 3 bytes; a lone
// surrogate becomes U+FFFD. ASCII goes 32 units at a time with AVX2, else four at a time.
// Returns the number of bytes written.
inline std::size_t utf16_to_utf8_into(const JSChar* units, std::size_t count, char* out) {
  char* o = out;
  std::size_t i = 0;
  PlainBlocks blocks;
  while (i < count) {
    if (blocks.take(units, count, i, o, false)) continue;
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
    put_character(units, count, i, o);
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
  PlainBlocks blocks;
  while (i < count) {
    if (blocks.take(units, count, i, o, true)) continue;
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
    // Anything else is written as UTF-8.
    put_character(units, count, i, o);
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
