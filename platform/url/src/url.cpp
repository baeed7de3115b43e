// The URL Standard's basic URL parser and serialiser.
//
// The parser writes the serialisation straight into the URL's href and keeps offsets of the
// components, instead of building a URL record and serialising it afterwards: the components
// come out of the state machine in the order in which the serialisation holds them, so one
// buffer and no per-component strings are enough. The states follow the standard's names; a
// state that the standard runs one code point at a time with a buffer is run here over the
// whole run of input up to its terminator, which gives the same result.
#include "platform/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstring>
#include <limits>

#include "base/utf8.hpp"
#include "url_internal.hpp"

namespace platform {

namespace url_detail {
namespace {

// The result is a mask over the low six bits of a table entry, so a single AND tells whether a
// byte belongs to a set.
constexpr std::uint8_t bit(EncodeSet s) { return static_cast<std::uint8_t>(s); }

// Bits 0..5: the percent-encode sets. Bit 6: forbidden host code point. Bit 7: forbidden
// domain code point.
constexpr std::uint8_t kForbiddenHost = 1 << 6;
constexpr std::uint8_t kForbiddenDomain = 1 << 7;

// Builds one byte of flags per input byte at compile time. Every later class test, both for
// percent-encoding and for forbidden host characters, is then a table load and a mask.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  // These masks follow the containment of the sets: a byte added through `query` also lands in the
  // C0 control set, and `path` and `userinfo` build on `query`. The loops below use them to put a
  // byte in all six sets at once.
  const std::uint8_t c0 = bit(EncodeSet::c0_control);
  const std::uint8_t frag = c0 | bit(EncodeSet::fragment);
  const std::uint8_t query = c0 | bit(EncodeSet::query);
  const std::uint8_t squery = query | bit(EncodeSet::special_query);
  const std::uint8_t path = query | bit(EncodeSet::path);
  const std::uint8_t userinfo = path | bit(EncodeSet::userinfo);
  for (int c = 0; c < 0x20; ++c) t[c] |= frag | squery | userinfo;
  // DEL and all non-ASCII bytes are in every set. percent_encode depends on this: whatever set is
  // asked for, it stops at the lead byte of a multi-byte sequence and can decode the sequence
  // whole.
  for (int c = 0x7F; c < 0x100; ++c) t[c] |= frag | squery | userinfo;
  // Each set contains the ones before it on its line.
  add(" \"<>`", bit(EncodeSet::fragment));
  // "%" is added to none of the encode sets, so an escape already in the input passes through
  // unchanged: "%20" stays "%20" and is not turned into "%2520".
  add(" \"#<>", bit(EncodeSet::query) | bit(EncodeSet::special_query) | bit(EncodeSet::path) |
                    bit(EncodeSet::userinfo));
  add("'", bit(EncodeSet::special_query));
  add("?^`{}", bit(EncodeSet::path) | bit(EncodeSet::userinfo));
  add("/:;=@[\\]^|", bit(EncodeSet::userinfo));

  // The list begins with a NUL, so the view below takes its length from sizeof; read as a C string
  // it would be empty. The braced list adds no terminator of its own.
  const char forbidden_host[] = {'\0', '\t', '\n', '\r', ' ', '#', '/', ':', '<',
                                 '>',  '?',  '@',  '[',  '\\', ']', '^', '|'};
  add(std::string_view(forbidden_host, sizeof forbidden_host), kForbiddenHost | kForbiddenDomain);
  for (int c = 0; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7F] |= kForbiddenDomain;
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

constexpr char kHex[] = "0123456789ABCDEF";

inline void append_percent_byte(std::string& out, unsigned char b) {
  const char enc[3] = {'%', kHex[b >> 4], kHex[b & 15]};
  out.append(enc, 3);
}

// Setting bit 0x20 folds upper case onto lower case. The neighbours of the capitals stay outside
// the range: "@" becomes "`", just below "a", and "[" becomes "{", just above "z".
inline bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_hex(char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }
// Requires is_hex(c). For example "F" folds to "f", and 'f' - 'a' + 10 gives 15.
inline int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

// --- IPv4 -------------------------------------------------------------------------------

// The IPv4 number parser. Values above 2^40 saturate; they fail the range checks anyway.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  // An empty part fails, which is what rejects "1..2" as an address.
  if (s.empty()) return false;
  unsigned radix = 10;
  // A prefix needs at least two characters, so "0" alone is read as decimal zero. "0x" with
  // nothing after it leaves an empty rest, skips the loop and yields 0 successfully.
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (char c : s) {
    unsigned d;
    if (radix == 16) {
      if (!is_hex(c)) return false;
      d = static_cast<unsigned>(hex_value(c));
    } else {
      if (!is_digit(c)) return false;
      d = static_cast<unsigned>(c - '0');
      // A leading zero selects octal, so "08" fails here rather than being read as eight.
      if (d >= radix) return false;
    }
    // Once the value has passed 2^40 further digits are still checked but no longer added. The
    // largest value reached is therefore near 2^44, and no length of input can overflow 64 bits.
    if (value <= (std::uint64_t{1} << 40)) value = value * radix + d;
  }
  return true;
}

// Decides whether a host must be an IPv4 address. Only the last label counts, and one trailing dot
// is skipped, so "1.2.3.4." and "foo.0x1" both say yes. parse_domain then fails the host if
// parse_ipv4 cannot read it, instead of keeping it as a name.
bool ends_in_a_number(std::string_view s) {
  std::size_t dot = s.rfind('.');
  std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty()) {
    if (dot == std::string_view::npos) return false;
    s = s.substr(0, dot);
    dot = s.rfind('.');
    last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  }
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // An all-digit label counts even when it is no valid number: "a.09" is reported as numeric
    // here, and parse_ipv4 then refuses it.
    if (digits) return true;
  }
  std::uint64_t ignored;
  return parse_ipv4_number(last, ignored);
}

// Reads one to four parts in decimal, octal or hexadecimal. `address` is written only on success.
bool parse_ipv4(std::string_view s, std::uint32_t& address) {
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  std::size_t start = 0;
  for (;;) {
    // Checked before parsing, so a fifth part fails instead of being stored past the end of
    // `numbers`.
    if (count == 4) return false;
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last = numbers[count - 1];
  // The last part fills all bytes that the earlier parts leave. With one part the limit is 2^32,
  // with four parts it is 256.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
  std::uint64_t ipv4 = last;
  // Worked example: "1.2.772" has three parts, so the limit for the last is 65536. The sum is 1 <<
  // 24 plus 2 << 16 plus 772, and as 772 is 3 * 256 + 4 the address is 1.2.3.4.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  address = static_cast<std::uint32_t>(ipv4);
  return true;
}

void append_decimal(std::string& out, std::uint32_t v) {
  // Ten characters hold the largest 32-bit value, 4294967295. Digits are produced from the lowest
  // up and then copied out in reverse.
  char buf[10];
  int n = 0;
  // The loop body runs before the test so that zero still yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void serialize_ipv4(std::uint32_t a, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    append_decimal(out, (a >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
}

// --- IPv6 -------------------------------------------------------------------------------

bool parse_ipv6(std::string_view in, std::array<std::uint16_t, 8>& address) {
  // Pieces that the text does not set must read as zero, because the compression step below swaps
  // these untouched pieces into the gap.
  address.fill(0);
  std::size_t piece = 0;
  // Index of the first piece after "::", or -1 while none has been seen. It marks where the pieces
  // are later split into a left part and a part to move to the end.
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  // Bytes are widened as unsigned, so -1 for the end of input cannot be confused with a byte of
  // 0x80 or more.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    // A leading colon is accepted only as the first half of "::".
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compress = static_cast<int>(piece);
  }
  while (at(p) != -1) {
    // Keeps every write to address[piece] in range, and rejects text that goes on after eight
    // pieces.
    if (piece == 8) return false;
    if (at(p) == ':') {
      // A second "::" would make the length of both gaps ambiguous.
      if (compress != -1) return false;
      ++p;
      ++piece;
      compress = static_cast<int>(piece);
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < n && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits before a dot were read as hexadecimal, so they are given back and read again as
      // the first decimal byte of an embedded IPv4 address.
      p -= length;
      // The embedded address takes two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        // A dot must be followed by a digit, which refuses both "1..2" and an address that ends in
        // a dot.
        if (p >= n || !is_digit(in[p])) return false;
        while (p < n && is_digit(in[p])) {
          const int number = in[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return false;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          // Checked after each digit, so the number stays small however many digits follow. The
          // branch above refuses a leading zero such as "01".
          if (ipv4_piece > 255) return false;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      // The inner loop ends at the end of the input, so nothing is left for the outer loop to
      // read.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error. After "1::" the first colon is consumed here and
      // the second is handled by the compression branch on the next round.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after "::" to the end of the address. For "::1", `compress` is 1, `piece`
    // is 2 and one swap exchanges address[1] with address[7], leaving seven zeros and a final 1.
    std::size_t swaps = piece - static_cast<std::size_t>(compress);
    std::size_t i = 7;
    while (i != 0 && swaps > 0) {
      std::swap(address[i], address[static_cast<std::size_t>(compress) + swaps - 1]);
      --i;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" all eight pieces must be written out. This also rejects the empty text between
    // the brackets of "[]".
    return false;
  }
  return true;
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& a, std::string& out) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  // `best_len` starts at 1 and the comparison is strict, so a lone zero is not compressed and the
  // earlier of two equally long runs wins.
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out += '[';
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its colon, so one more completes "::"; at the
      // very start both are needed. For the pieces 1, 0, 0, 2, 0, 0, 0, 3 the output is
      // "[1:0:0:2::3]".
      out += i == 0 ? "::" : ":";
      // The loop's own increment supplies the last step of the skip over the run.
      i += best_len - 1;
      continue;
    }
    static constexpr char lower_hex[] = "0123456789abcdef";
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zero digits are dropped, but the lowest digit is written in any case so that a
      // zero piece gives "0".
      if (d != 0 || started || shift == 0) {
        out += lower_hex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
}

// --- Domains ----------------------------------------------------------------------------

const UIDNA* uts46() {
  // The standard's flags: CheckHyphens off, CheckBidi and CheckJoiners on, STD3 rules off,
  // non-transitional processing. Length checks (VerifyDnsLength) are off too; ICU reports them
  // as errors, which domain_to_ascii ignores. An ICU IDNA instance is immutable after opening
  // and may be used from every thread at once.
  static const UIDNA* idna = [] {
    // The initialiser of a function-local static runs once, even when several threads arrive
    // together. If opening fails, null is kept and later calls do not retry; domain_to_ascii_icu
    // then rejects non-ASCII domains, while ASCII ones do not need ICU.
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  return idna;
}

// Errors that belong to the length and hyphen checks, which are switched off in the URL rules. Any
// other error bit, such as a disallowed character or a bidi violation, still fails the domain.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Punycode labels that decode to nothing, or to ASCII alone, are invalid (UTS 46 since
// Unicode 15.1); ICU 72 predates that rule and accepts them. A label's decoding holds a
// non-ASCII code point exactly when the part after its last hyphen is not empty.
bool has_empty_or_ascii_punycode_label(std::string_view s) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view label =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // "xn--" and "xn--abc-" are caught here: in both, nothing follows the last hyphen, so no
    // non-ASCII character is encoded.
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") {
      const std::string_view code = label.substr(4);
      if (code.empty() || code.back() == '-') return true;
    }
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

// ICU 72 carries the UTS 46 mapping table of Unicode 15.0. Later tables (Unicode 15.1 on)
// changed two groups of characters, and the web-platform-tests data follows them:
//  - characters that older tables kept disallowed for compatibility with IDNA2003, although
//    they have a lower-case form, are now mapped to it (and U+1E9E to "ß" instead of "ss");
//  - a few format and filler characters that used to be disallowed are now ignored.
// They are applied before ICU runs. Code points that ICU 72 does not know at all stay
// disallowed: that difference cannot be made up without the newer data itself.
char32_t newer_uts46_mapping(char32_t c) {
  // The offset is constant over the range: U+10A5 becomes U+2D05. U+10C7 and U+10CD below have the
  // same offset but are listed singly, so the code points between them stay unchanged.
  if (c >= 0x10A0 && c <= 0x10C5) return c - 0x10A0 + 0x2D00;  // Georgian capitals
  switch (c) {
    case 0x04C0: return 0x04CF;
    case 0x10C7: return 0x2D27;
    case 0x10CD: return 0x2D2D;
    case 0x1E9E: return 0x00DF;
    case 0x2132: return 0x214E;
    case 0x2183: return 0x2184;
    case 0x2F868: return 0x36FC;
    case 0x2F874: return 0x5F53;
    case 0x2F91F: return 0x243AB;
    case 0x2F95F: return 0x7AEE;
    case 0x2F9BF: return 0x45D7;
    default: return c;
  }
}

bool newer_uts46_ignored(char32_t c) {
  return c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 || c == 0x180E ||
         (c >= 0x206A && c <= 0x206F) || c == 0x3164 || c == 0xFFA0 || (c >= 0x1D173 && c <= 0x1D17A);
}

// Applies the newer mappings to well-formed UTF-8; returns false when nothing changes.
bool apply_newer_uts46_mappings(std::string_view in, std::string& out) {
  // Lead bytes alone give the sequence lengths and continuation bytes are read without a bounds
  // check, so the caller must have validated the UTF-8 first.
  bool changed = false;
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t len = 1;
    char32_t c = b;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
    const char32_t mapped = newer_uts46_mapping(c);
    // An ignored character is dropped by appending nothing, but it still counts as a change, since
    // the caller uses `out` only when this function returns true.
    if (newer_uts46_ignored(c)) {
      changed = true;
    } else if (mapped != c) {
      changed = true;
      base::utf8::append(out, mapped);
    } else {
      out.append(in.data() + i, len);
    }
    i += len;
  }
  return changed;
}

// UTS 46 ToASCII with the URL Standard's flags; appends the result.
bool domain_to_ascii_icu(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  // Validation has to come before apply_newer_uts46_mappings, which trusts the encoding. The size
  // bound keeps the cast to ICU's 32-bit length in range.
  if (idna == nullptr || !base::utf8::is_valid(domain) ||
      domain.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4))
    return false;
  std::string remapped;
  // `domain` may now view `remapped`, which is why that string is declared outside the condition
  // and lives until the function returns.
  if (apply_newer_uts46_mappings(domain, remapped)) domain = remapped;
  std::array<char, 256> small;
  std::string large;
  char* dest = small.data();
  std::int32_t capacity = static_cast<std::int32_t>(small.size());
  // The first attempt uses the stack buffer. If the result does not fit, ICU reports the length it
  // needs and the second attempt runs with a heap buffer of exactly that size.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode error = U_ZERO_ERROR;
    // With an exact-size buffer ICU cannot add a terminating NUL. That is a warning and not a
    // failure under U_FAILURE, and the result is delimited by `len` anyway.
    const std::int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                    dest, capacity, &info, &error);
    if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      large.resize(static_cast<std::size_t>(len));
      dest = large.data();
      capacity = len;
      continue;
    }
    if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    const std::string_view result(dest, static_cast<std::size_t>(len));
    if (has_empty_or_ascii_punycode_label(result)) return false;
    out.append(result);
    return true;
  }
  return false;
}

// Host of a non-special scheme. It is neither lower-cased nor percent-decoded nor tested for IPv4,
// and empty text is accepted and yields an empty host.
bool parse_opaque_host(std::string_view s, std::string& out) {
  for (char c : s)
    if (kTable[static_cast<unsigned char>(c)] & kForbiddenHost && static_cast<unsigned char>(c) < 0x80)
      return false;
  percent_encode(out, s, EncodeSet::c0_control);
  return true;
}

// Appends the lower-cased ASCII domain; false when it holds a forbidden domain code point.
bool append_ascii_domain(std::string_view s, std::string& out) {
  for (char c : s) {
    // On failure the characters before the forbidden one have already been appended; parse_domain
    // cuts them off again.
    if (kTable[static_cast<unsigned char>(c)] & kForbiddenDomain) return false;
    out += to_lower(c);
  }
  return true;
}

// Appends the host of a special scheme: decode, map to ASCII, check, then turn a numeric name into
// IPv4. On failure `out` is cut back to the length it had on entry.
bool parse_domain(std::string_view s, std::string& out) {
  const std::size_t start = out.size();
  bool plain = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '%') {
      plain = false;
      break;
    }
  }
  bool ok;
  if (plain) {
    // An ASCII domain is only lower-cased: UTS 46 is not run on it, not even on its
    // Punycode labels.
    ok = append_ascii_domain(s, out);
  } else {
    std::string decoded;
    decoded.reserve(s.size());
    bool ascii = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // An escape that is incomplete or not hexadecimal keeps its "%", which the forbidden domain
      // check then refuses.
      if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
        c = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
        i += 2;
      }
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      decoded += c;
    }
    if (ascii) {
      // Decoding can leave plain ASCII: "%41.com" becomes "A.com" and then "a.com". A decoded
      // "%25" gives a bare "%" and fails.
      ok = append_ascii_domain(decoded, out);
    } else {
      // The mapping can remove every character, for example when the name holds only ignored ones,
      // and an empty host is not allowed here.
      ok = domain_to_ascii_icu(decoded, out) && out.size() > start;
      // The check has to run on ICU's output, not on its input: with STD3 rules off, a full-width
      // slash U+FF0F is mapped to "/", which would otherwise end the host when the href is read
      // again.
      for (std::size_t i = start; ok && i < out.size(); ++i)
        ok = (kTable[static_cast<unsigned char>(out[i])] & kForbiddenDomain) == 0;
    }
  }
  if (!ok) {
    out.resize(start);
    return false;
  }
  const std::string_view host(out.data() + start, out.size() - start);
  // Tested after mapping, so that full-width digits or escaped ones are also recognised as an
  // address.
  if (ends_in_a_number(host)) {
    std::uint32_t address;
    if (!parse_ipv4(host, address)) {
      out.resize(start);
      return false;
    }
    out.resize(start);
    serialize_ipv4(address, out);
  }
  return true;
}

}  // namespace

// Copies runs of bytes outside the set in one go and encodes the rest. `in` must not view `out`,
// since appending may move the buffer.
void percent_encode(std::string& out, std::string_view in, EncodeSet set) {
  const std::uint8_t mask = bit(set);
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && (kTable[static_cast<unsigned char>(in[run])] & mask) == 0) ++run;
    out.append(in.data() + i, run - i);
    if (run == n) return;
    const auto b = static_cast<unsigned char>(in[run]);
    if (b < 0x80) {
      append_percent_byte(out, b);
      i = run + 1;
      continue;
    }
    const base::utf8::Step step = base::utf8::decode(in, run);
    if (!step.valid) {
      // An ill-formed sequence is written as the encoded replacement character U+FFFD, so the
      // output is ASCII wherever input bytes of 0x80 and above were encoded.
      out.append("%EF%BF%BD");
    } else {
      // The whole sequence is encoded together: "é" is the bytes C3 A9 and becomes "%C3%A9".
      for (std::size_t k = 0; k < step.length; ++k) append_percent_byte(out, static_cast<unsigned char>(in[run + k]));
    }
    i = run + step.length;
  }
}

// Picks the host syntax: brackets mean IPv6 for any scheme, otherwise a special scheme takes a
// domain or IPv4 address and other schemes an opaque host. IPv6 is normalised, so
// "[0:0:0:0:0:0:0:1]" is written as "[::1]".
bool parse_host(std::string_view s, bool special, std::string& out) {
  if (!s.empty() && s[0] == '[') {
    if (s.size() < 2 || s.back() != ']') return false;
    std::array<std::uint16_t, 8> address;
    if (!parse_ipv6(s.substr(1, s.size() - 2), address)) return false;
    serialize_ipv6(address, out);
    return true;
  }
  if (!special) return parse_opaque_host(s, out);
  if (s.empty()) return false;
  return parse_domain(s, out);
}

// Removes the last segment with its leading slash: "/a/b" becomes "/a", then "". The path must be
// the last thing in `out`.
void shorten_path(std::string& out, std::size_t path_start, bool file) {
  if (out.size() == path_start) return;
  // A file URL keeps a lone normalised drive letter ("/C:").
  if (file && out.size() - path_start == 3 && is_alpha(out[path_start + 1]) && out[path_start + 2] == ':')
    return;
  // A non-empty path begins with "/", so the search finds a slash at or after `path_start` and
  // cannot cut into the host.
  out.resize(out.rfind('/'));
}

namespace {

// Matches "%2e" in either case, so an escaped dot acts as a dot segment. The callers check the
// length first, as three characters are read from `i`.
inline bool is_dot2e(std::string_view s, std::size_t i) {
  return s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e';
}

inline bool is_single_dot(std::string_view s) {
  return (s.size() == 1 && s[0] == '.') || (s.size() == 3 && is_dot2e(s, 0));
}

inline bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s[0] == '.' && s[1] == '.';
    case 4:
      return (s[0] == '.' && is_dot2e(s, 1)) || (is_dot2e(s, 0) && s[3] == '.');
    case 6:
      return is_dot2e(s, 0) && is_dot2e(s, 3);
    default:
      return false;
  }
}

}  // namespace

// Appends the path segment by segment, resolving dot segments on the way. `p` must be just past a
// leading slash, because each segment kept writes its own. Returns the index of the terminator, or
// the input size. Without `stop_at_query`, "?" and "#" belong to the segment and are encoded.
std::size_t parse_path(std::string& out, std::size_t path_start, std::string_view in, std::size_t p,
                       bool special, bool file, bool stop_at_query) {
  const std::size_t n = in.size();
  for (;;) {
    std::size_t q = p;
    while (q < n) {
      const char c = in[q];
      if (c == '/' || (special && c == '\\') || (stop_at_query && (c == '?' || c == '#'))) break;
      ++q;
    }
    const std::string_view segment = in.substr(p, q - p);
    const bool slash = q < n && (in[q] == '/' || (special && in[q] == '\\'));
    if (is_double_dot(segment)) {
      shorten_path(out, path_start, file);
      // A dot segment at the end leaves an empty last segment: "a/.." gives "/" and "a/." gives
      // "/a/". In the middle it adds nothing, so "a/../b" gives "/b".
      if (!slash) out += '/';
    } else if (is_single_dot(segment)) {
      if (!slash) out += '/';
    } else {
      const bool path_empty = out.size() == path_start;
      out += '/';
      // The drive letter quirk: "C|" as the first segment of a file URL becomes "C:".
      if (file && path_empty && segment.size() == 2 && is_alpha(segment[0]) &&
          (segment[1] == ':' || segment[1] == '|')) {
        out += segment[0];
        out += ':';
      } else {
        percent_encode(out, segment, EncodeSet::path);
      }
    }
    if (!slash) return q;
    p = q + 1;
  }
}

namespace {

// Stored as a byte in Url::m_scheme_kind, whose default of 0 must keep meaning `other`.
enum class Scheme : std::uint8_t { other, http, https, ws, wss, ftp, file };

// Compares exactly, so the scheme must already be lower case. The length selects the few names
// that can match.
Scheme classify_scheme(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "ws" ? Scheme::ws : Scheme::other;
    case 3:
      return s == "wss" ? Scheme::wss : s == "ftp" ? Scheme::ftp : Scheme::other;
    case 4:
      return s == "http" ? Scheme::http : s == "file" ? Scheme::file : Scheme::other;
    case 5:
      return s == "https" ? Scheme::https : Scheme::other;
    default:
      return Scheme::other;
  }
}

int default_port_of(Scheme s) {
  switch (s) {
    case Scheme::http:
    case Scheme::ws:
      return 80;
    case Scheme::https:
    case Scheme::wss:
      return 443;
    case Scheme::ftp:
      return 21;
    default:
      // No parsed port equals -1, so for `file` and non-special schemes an explicit port is kept.
      return -1;
  }
}

}  // namespace

bool is_special_scheme(std::string_view scheme) { return classify_scheme(scheme) != Scheme::other; }
int default_port(std::string_view scheme) { return default_port_of(classify_scheme(scheme)); }
bool is_url_scheme_start(char c) { return is_alpha(c); }
bool is_url_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace url_detail

using url_detail::EncodeSet;

namespace {

using url_detail::Scheme;

constexpr std::size_t npos = std::string_view::npos;

inline bool is_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Two code points: an ASCII letter and ":" or "|".
inline bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

// The letter pair must stand alone as a segment: "C:" and "C|/x" qualify, "C:x" does not.
inline bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

// Runs the state machine for one input. The href grows from left to right, and offsets are noted
// as each component is written, so the order of the steps inside a state matters. One object
// serves one parse: run(), then take() if it returned true.
class UrlParser {
 public:
  // `m_out` is an alias of the result's own href, so `m_url` must stay declared before it. `input`
  // and `base` are referenced, not copied, and must outlive run().
  UrlParser(std::string_view input, const Url* base) : m_in(input), m_base(base), m_out(m_url.m_href) {}

  bool run();
  Url take() { return std::move(m_url); }

 private:
  // Scheme parsing happens ahead of these states. They cover what follows, and `done` leads to
  // finish().
  enum class State : std::uint8_t {
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
  };

  // Returns -1 past the end, so states can look ahead without a bounds check of their own.
  int at(std::size_t i) const { return i < m_in.size() ? static_cast<unsigned char>(m_in[i]) : -1; }
  // Depends on `m_special`, so the scheme must be known before this is asked.
  bool is_slash(int c) const { return c == '/' || (m_special && c == '\\'); }

  void set_scheme_kind(Scheme kind) {
    m_kind = kind;
    m_special = kind != Scheme::other;
  }
  void take_base_scheme() {
    // Replaces whatever has been written so far, and includes the colon.
    m_out.assign(m_base->m_href, 0, m_base->m_scheme_end + 1);
    m_url.m_scheme_end = m_base->m_scheme_end;
    set_scheme_kind(static_cast<Scheme>(m_base->m_scheme_kind));
  }
  // The base's scheme, credentials, host and port, all of which end where its path begins.
  void take_base_authority() {
    const Url& b = *m_base;
    // A base without a host may carry "/." between its scheme and path. Copying up to the path
    // would bring that along, so only the scheme is taken and finish() adds the marker again if
    // the new path needs it.
    if (!b.m_has_host) {
      take_base_scheme();
      return;
    }
    // `m_port_end` closes the authority even without a port, when it equals `m_host_end`. As the
    // copied prefix is identical, the base's offsets hold unchanged.
    m_out.assign(b.m_href, 0, b.m_port_end);
    m_url.m_scheme_end = b.m_scheme_end;
    m_url.m_username_start = b.m_username_start;
    m_url.m_username_end = b.m_username_end;
    m_url.m_password_start = b.m_password_start;
    m_url.m_password_end = b.m_password_end;
    m_url.m_host_start = b.m_host_start;
    m_url.m_host_end = b.m_host_end;
    m_url.m_port_start = b.m_port_start;
    m_url.m_port_end = b.m_port_end;
    m_url.m_has_host = true;
    set_scheme_kind(static_cast<Scheme>(b.m_scheme_kind));
  }
  void begin_path() { m_url.m_path_start = pos(); }
  // Must follow begin_path(), so that the copied path lies inside the new one and shorten_path()
  // can work on it.
  void take_base_path() { m_out.append(m_base->pathname()); }
  void take_base_query() {
    // A null query adds nothing, while an empty one still copies its "?". The path is closed
    // first, or its range would include the query.
    if (const auto q = m_base->query()) {
      end_path();
      m_out += '?';
      m_url.m_query_start = pos();
      m_out.append(*q);
      m_url.m_query_end = pos();
      m_url.m_has_query = true;
    }
  }
  void end_path() {
    // The first call wins. Later states and finish() call this again after a query or fragment has
    // been written, when the current position is no longer the path's end.
    if (!m_path_ended) {
      m_url.m_path_end = pos();
      m_path_ended = true;
    }
  }
  // "//" and an empty host, for file URLs.
  void write_empty_host() {
    m_out += "//";
    set_authority_at(pos());
    m_url.m_has_host = true;
  }
  // Makes credentials, host and port empty ranges at one position, so that their getters return ""
  // until a component is filled in.
  void set_authority_at(std::uint32_t p) {
    m_url.m_username_start = m_url.m_username_end = p;
    m_url.m_password_start = m_url.m_password_end = p;
    m_url.m_host_start = m_url.m_host_end = p;
    m_url.m_port_start = m_url.m_port_end = p;
  }
  std::uint32_t pos() const { return static_cast<std::uint32_t>(m_out.size()); }

  void shorten_path();
  bool authority(std::size_t& p);
  bool port(std::string_view digits);
  void path(std::size_t& p);
  State after_path(std::size_t& p);
  void finish();

  std::string_view m_in;
  const Url* m_base;
  Url m_url;
  std::string& m_out;
  Scheme m_kind = Scheme::other;
  bool m_special = false;
  bool m_path_ended = false;
};

void UrlParser::shorten_path() { url_detail::shorten_path(m_out, m_url.m_path_start, m_kind == Scheme::file); }

bool UrlParser::port(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value cannot overflow, and leading zeros are harmless:
    // "00080" is 80.
    if (value > 65535) return false;
  }
  if (digits.empty() || static_cast<int>(value) == url_detail::default_port_of(m_kind)) return true;
  m_out += ':';
  m_url.m_port_start = pos();
  url_detail::append_decimal(m_out, value);
  m_url.m_port_end = pos();
  return true;
}

// The authority state with its host and port states. Credentials end at the last "@" before
// the authority's end; every earlier "@" is percent-encoded with them.
bool UrlParser::authority(std::size_t& p) {
  const std::size_t n = m_in.size();
  std::size_t end = p;
  std::size_t at_sign = npos;
  for (; end < n; ++end) {
    const char c = m_in[end];
    if (c == '/' || c == '?' || c == '#' || (m_special && c == '\\')) break;
    // Later matches overwrite earlier ones: in "a@b@h" the host is "h" and the user name becomes
    // "a%40b".
    if (c == '@') at_sign = end;
  }
  m_out += "//";
  std::size_t host_begin = p;
  set_authority_at(pos());
  if (at_sign != npos) {
    if (at_sign + 1 == end) return false;  // credentials without a host
    const std::string_view info = m_in.substr(p, at_sign - p);
    const std::size_t colon = info.find(':');
    // Only the first colon separates the two parts; further ones belong to the password and are
    // encoded. Without a colon, `colon` is npos and substr takes everything.
    url_detail::percent_encode(m_out, info.substr(0, colon), EncodeSet::userinfo);
    m_url.m_username_end = pos();
    m_url.m_password_start = m_url.m_password_end = pos();
    if (colon != npos && colon + 1 < info.size()) {
      m_out += ':';
      m_url.m_password_start = pos();
      url_detail::percent_encode(m_out, info.substr(colon + 1), EncodeSet::userinfo);
      m_url.m_password_end = pos();
    }
    if (pos() > m_url.m_username_start) m_out += '@';
    host_begin = at_sign + 1;
  }
  std::size_t host_end = host_begin;
  bool in_brackets = false;
  // Finds the colon before the port. Colons in brackets are skipped, so "[::1]:8080" splits after
  // the bracket.
  for (; host_end < end; ++host_end) {
    const char c = m_in[host_end];
    if (c == '[')
      in_brackets = true;
    else if (c == ']')
      in_brackets = false;
    else if (c == ':' && !in_brackets)
      break;
  }
  if (host_end == host_begin && (host_end < end || m_special)) return false;
  m_url.m_host_start = pos();
  if (!url_detail::parse_host(m_in.substr(host_begin, host_end - host_begin), m_special, m_out)) return false;
  // The port range is made empty here, before port() runs, because port() leaves it alone when it
  // drops the port.
  m_url.m_host_end = m_url.m_port_start = m_url.m_port_end = pos();
  m_url.m_has_host = true;
  if (host_end < end && !port(m_in.substr(host_end + 1, end - host_end - 1))) return false;
  p = end;
  return true;
}

void UrlParser::path(std::size_t& p) {
  p = url_detail::parse_path(m_out, m_url.m_path_start, m_in, p, m_special, m_kind == Scheme::file, true);
}

// Expects `p` at "?", "#" or the end of input, and steps over the delimiter. Anything other than
// "?" is taken to be "#", so callers must not stop elsewhere.
UrlParser::State UrlParser::after_path(std::size_t& p) {
  end_path();
  const int c = at(p);
  if (c == -1) return State::done;
  ++p;
  return c == '?' ? State::query : State::fragment;
}

bool UrlParser::run() {
  const std::size_t n = m_in.size();
  m_out.reserve(n + 16);
  std::size_t p = 0;
  State state = State::no_scheme;

  // Scheme start and scheme states.
  if (n > 0 && is_alpha(m_in[0])) {
    std::size_t q = 1;
    while (q < n && url_detail::is_url_scheme_char(m_in[q])) ++q;
    // Without a colon the letters were no scheme. `p` is still 0 and nothing has been written, so
    // the whole input is read as relative, and fails without a base.
    if (q < n && m_in[q] == ':') {
      for (std::size_t i = 0; i < q; ++i) m_out += url_detail::to_lower(m_in[i]);
      // The lookup must come before the colon is appended, as it compares the whole of `m_out`.
      set_scheme_kind(url_detail::classify_scheme(m_out));
      m_url.m_scheme_end = static_cast<std::uint32_t>(q);
      m_out += ':';
      p = q + 1;
      if (m_kind == Scheme::file) {
        state = State::file;
      } else if (m_special && m_base != nullptr && m_base->scheme() == std::string_view(m_out).substr(0, q)) {
        state = State::special_relative_or_authority;
      } else if (m_special) {
        state = State::special_authority_slashes;
      } else if (at(p) == '/') {
        state = State::path_or_authority;
        // The slash is consumed here, since parse_path writes the leading slash itself.
        ++p;
      } else {
        state = State::opaque_path;
      }
    }
  }

  for (;;) {
    switch (state) {
      case State::no_scheme: {
        if (m_base == nullptr) return false;
        if (m_base->m_opaque_path) {
          // An opaque path has no segments to resolve against, so only a fragment can be applied
          // to it.
          if (at(p) != '#') return false;
          // Same scheme, opaque path and query as the base; a new fragment.
          const Url& b = *m_base;
          // Ends the copy at the query or path, which leaves out the base's fragment.
          const std::uint32_t end = b.m_has_query ? b.m_query_end : b.m_path_end;
          m_out.assign(b.m_href, 0, end);
          m_url.m_scheme_end = b.m_scheme_end;
          set_scheme_kind(static_cast<Scheme>(b.m_scheme_kind));
          m_url.m_path_start = b.m_path_start;
          m_url.m_path_end = b.m_path_end;
          // Marks the copied path end as final, so that the fragment state's end_path() does not
          // move it.
          m_path_ended = true;
          m_url.m_opaque_path = true;
          m_url.m_has_query = b.m_has_query;
          m_url.m_query_start = b.m_query_start;
          m_url.m_query_end = b.m_query_end;
          ++p;
          state = State::fragment;
          break;
        }
        state = static_cast<Scheme>(m_base->m_scheme_kind) == Scheme::file ? State::file : State::relative;
        break;
      }

      case State::special_relative_or_authority:
        if (at(p) == '/' && at(p + 1) == '/') {
          p += 2;
          state = State::special_authority_ignore_slashes;
        } else {
          state = State::relative;
        }
        break;

      case State::path_or_authority:
        if (at(p) == '/') {
          ++p;
          state = State::authority;
        } else {
          begin_path();
          state = State::path;
        }
        break;

      case State::relative: {
        // The scheme comes first because is_slash() must know whether "\" counts as a slash.
        take_base_scheme();
        const int c = at(p);
        if (is_slash(c)) {
          ++p;
          state = State::relative_slash;
          break;
        }
        take_base_authority();
        begin_path();
        take_base_path();
        if (c == '?' || c == '#' || c == -1) {
          // Input that starts with "?" replaces the base's query. Empty input or a lone fragment
          // keeps it, and the base's fragment is dropped in each case.
          if (c != '?') take_base_query();
          state = after_path(p);
        } else {
          // Drops the base's last segment before the new ones are added: "c" against "/a/b" gives
          // "/a/c".
          shorten_path();
          state = State::path;
        }
        break;
      }

      case State::relative_slash: {
        const int c = at(p);
        if (m_special && (c == '/' || c == '\\')) {
          ++p;
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          ++p;
          state = State::authority;
        } else {
          // One slash keeps the base's authority but none of its path.
          take_base_authority();
          begin_path();
          state = State::path;
        }
        break;
      }

      case State::special_authority_slashes:
        if (at(p) == '/' && at(p + 1) == '/') p += 2;
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        while (at(p) == '/' || at(p) == '\\') ++p;
        state = State::authority;
        break;

      case State::authority:
        if (!authority(p)) return false;
        state = State::path_start;
        break;

      case State::file: {
        // This state is reached both with "file:" already written and with nothing written, so it
        // assigns rather than appends.
        m_out.assign("file:");
        m_url.m_scheme_end = 4;
        set_scheme_kind(Scheme::file);
        const int c = at(p);
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_slash;
        } else if (m_base != nullptr && static_cast<Scheme>(m_base->m_scheme_kind) == Scheme::file) {
          take_base_authority();
          begin_path();
          if (c == '?' || c == '#' || c == -1) {
            take_base_path();
            if (c != '?') take_base_query();
            state = after_path(p);
          } else {
            if (!starts_with_windows_drive_letter(m_in.substr(p))) {
              take_base_path();
              shorten_path();
            }
            state = State::path;
          }
        } else {
          write_empty_host();
          begin_path();
          state = State::path;
        }
        break;
      }

      case State::file_slash: {
        const int c = at(p);
        if (c == '/' || c == '\\') {
          ++p;
          state = State::file_host;
          break;
        }
        if (m_base != nullptr && static_cast<Scheme>(m_base->m_scheme_kind) == Scheme::file) {
          take_base_authority();
          begin_path();
          const std::string_view base_path = m_base->pathname();
          if (!starts_with_windows_drive_letter(m_in.substr(p)) && base_path.size() >= 3 &&
              is_alpha(base_path[1]) && base_path[2] == ':' && (base_path.size() == 3 || base_path[3] == '/'))
            m_out.append(base_path.substr(0, 3));
        } else {
          write_empty_host();
          begin_path();
        }
        state = State::path;
        break;
      }

      case State::file_host: {
        std::size_t q = p;
        while (q < n && m_in[q] != '/' && m_in[q] != '\\' && m_in[q] != '?' && m_in[q] != '#') ++q;
        const std::string_view buffer = m_in.substr(p, q - p);
        if (is_windows_drive_letter(buffer)) {
          // "file://C:/" is a drive letter, not a host; the path state reads it again.
          write_empty_host();
          // `p` is left at the letter, so parse_path reads it as the first segment and turns "C|"
          // into "C:".
          begin_path();
          state = State::path;
          break;
        }
        m_out += "//";
        set_authority_at(pos());
        m_url.m_has_host = true;
        if (!buffer.empty()) {
          if (!url_detail::parse_host(buffer, true, m_out)) return false;
          if (std::string_view(m_out).substr(m_url.m_host_start) == "localhost") m_out.resize(m_url.m_host_start);
          m_url.m_host_end = m_url.m_port_start = m_url.m_port_end = pos();
        }
        p = q;
        state = State::path_start;
        break;
      }

      case State::path_start: {
        begin_path();
        const int c = at(p);
        if (m_special) {
          if (c == '/' || c == '\\') ++p;
          state = State::path;
        } else if (c == '?' || c == '#' || c == -1) {
          state = after_path(p);
        } else {
          if (c == '/') ++p;
          state = State::path;
        }
        break;
      }

      case State::path:
        path(p);
        state = after_path(p);
        break;

      case State::opaque_path: {
        begin_path();
        m_url.m_opaque_path = true;
        std::size_t q = p;
        while (q < n && m_in[q] != '?' && m_in[q] != '#') ++q;
        std::string_view text = m_in.substr(p, q - p);
        // A space right before the query or fragment is encoded, so that the serialisation
        // does not end the path in a space that parsing it again would trim.
        const bool encode_last_space = q < n && !text.empty() && text.back() == ' ';
        if (encode_last_space) text.remove_suffix(1);
        // Spaces inside the text stay literal, since this set holds just controls, DEL and
        // non-ASCII. For "a  ?q" the first space is kept and the second becomes "%20".
        url_detail::percent_encode(m_out, text, EncodeSet::c0_control);
        if (encode_last_space) m_out.append("%20");
        p = q;
        state = after_path(p);
        break;
      }

      case State::query: {
        m_out += '?';
        // The offset lies after the "?", so search() steps back by one to include it.
        m_url.m_query_start = pos();
        m_url.m_has_query = true;
        std::size_t q = p;
        while (q < n && m_in[q] != '#') ++q;
        url_detail::percent_encode(m_out, m_in.substr(p, q - p),
                                   m_special ? EncodeSet::special_query : EncodeSet::query);
        m_url.m_query_end = pos();
        p = q;
        if (q < n) {
          ++p;
          state = State::fragment;
        } else {
          state = State::done;
        }
        break;
      }

      case State::fragment:
        end_path();
        // Without a query its range is empty; finish() later sets it to the path's end, the same
        // position.
        if (!m_url.m_has_query) m_url.m_query_start = m_url.m_query_end = pos();
        m_out += '#';
        m_url.m_fragment_start = pos();
        m_url.m_has_fragment = true;
        url_detail::percent_encode(m_out, m_in.substr(p), EncodeSet::fragment);
        state = State::done;
        break;

      case State::done:
        finish();
        return true;
    }
  }
}

void UrlParser::finish() {
  // The path's end must be fixed first, since the query offsets below are derived from it.
  end_path();
  if (!m_url.m_has_query) m_url.m_query_start = m_url.m_query_end = m_url.m_path_end;
  if (!m_url.m_has_fragment) m_url.m_fragment_start = pos();
  // Right after the scheme's colon, so the getters of a URL without a host return "" and the
  // position is not affected by the insertion below.
  if (!m_url.m_has_host) set_authority_at(m_url.m_scheme_end + 1);
  m_url.m_special = m_special;
  m_url.m_scheme_kind = static_cast<std::uint8_t>(m_kind);
  // Without a host, a path that begins with an empty segment would read back as a host:
  // the serialisation puts "/." in front of it.
  if (!m_url.m_has_host && !m_url.m_opaque_path && m_url.m_path_end - m_url.m_path_start >= 2 &&
      m_out[m_url.m_path_start] == '/' && m_out[m_url.m_path_start + 1] == '/') {
    // For "foo:/..//x" the path is "//x" and the href becomes "foo:/.//x". The path offsets move
    // past the two characters, so pathname() still returns "//x"; the later offsets shift with
    // them, while those of the authority lie before the insertion.
    m_out.insert(m_url.m_path_start, "/.");
    m_url.m_path_start += 2;
    m_url.m_path_end += 2;
    m_url.m_query_start += 2;
    m_url.m_query_end += 2;
    m_url.m_fragment_start += 2;
  }
}

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go, then every tab and newline.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string_view in = input.substr(b, e - b);
  // Offsets are 32 bits wide. One ill-formed byte can grow to the nine characters "%EF%BF%BD", and
  // nine times this limit still fits.
  if (in.size() > std::numeric_limits<std::uint32_t>::max() / 16) return std::nullopt;
  std::string cleaned;
  // Copies only when there is something to remove. `in` then views `cleaned`, which must live
  // until the parser has run. Removal also works inside the scheme, so a line break within "https"
  // does not hide it.
  for (char c : in) {
    if (c == '\t' || c == '\n' || c == '\r') {
      cleaned.reserve(in.size());
      for (char d : in)
        if (d != '\t' && d != '\n' && d != '\r') cleaned += d;
      in = cleaned;
      break;
    }
  }
  UrlParser parser(in, base);
  if (!parser.run()) return std::nullopt;
  return parser.take();
}

// Like the other component getters, returns a view into `m_href`, which is valid only while this
// Url exists and is not assigned to.
std::string_view Url::scheme() const { return std::string_view(m_href).substr(0, m_scheme_end); }
std::string_view Url::protocol() const { return std::string_view(m_href).substr(0, m_scheme_end + 1); }
std::string_view Url::username() const {
  return std::string_view(m_href).substr(m_username_start, m_username_end - m_username_start);
}
std::string_view Url::password() const {
  return std::string_view(m_href).substr(m_password_start, m_password_end - m_password_start);
}
bool Url::has_host() const { return m_has_host; }
std::string_view Url::hostname() const {
  return std::string_view(m_href).substr(m_host_start, m_host_end - m_host_start);
}
std::string_view Url::port() const { return std::string_view(m_href).substr(m_port_start, m_port_end - m_port_start); }
// `m_port_start` lies after the colon, so the span from host to port end includes it. Without a
// port both ends coincide and this equals hostname().
std::string_view Url::host() const { return std::string_view(m_href).substr(m_host_start, m_port_end - m_host_start); }
std::string_view Url::pathname() const {
  return std::string_view(m_href).substr(m_path_start, m_path_end - m_path_start);
}
std::string_view Url::search() const {
  // A bare "?" gives "" here, although query() returns an empty value rather than nothing. That is
  // the way to tell an empty query from a missing one.
  if (!m_has_query || m_query_end == m_query_start) return {};
  return std::string_view(m_href).substr(m_query_start - 1, m_query_end - m_query_start + 1);
}
std::string_view Url::hash() const {
  // An empty fragment starts at the very end of the href; it gives "" here, while fragment()
  // returns an empty value.
  if (!m_has_fragment || m_fragment_start == m_href.size()) return {};
  return std::string_view(m_href).substr(m_fragment_start - 1);
}
std::optional<std::string_view> Url::query() const {
  if (!m_has_query) return std::nullopt;
  return std::string_view(m_href).substr(m_query_start, m_query_end - m_query_start);
}
std::optional<std::string_view> Url::fragment() const {
  if (!m_has_fragment) return std::nullopt;
  return std::string_view(m_href).substr(m_fragment_start);
}
bool Url::has_opaque_path() const { return m_opaque_path; }
bool Url::is_special() const { return m_special; }

std::string Url::origin() const {
  switch (static_cast<Scheme>(m_scheme_kind)) {
    case Scheme::http:
    case Scheme::https:
    case Scheme::ws:
    case Scheme::wss:
    case Scheme::ftp: {
      std::string out;
      out.reserve(m_port_end + 3);
      out.append(scheme());
      out.append("://");
      out.append(host());
      return out;
    }
    case Scheme::file:
      return "null";
    case Scheme::other:
      break;
  }
  if (scheme() == "blob") {
    // A blob URL has the origin of the http(s) URL it was made from.
    const auto inner = Url::parse(pathname());
    if (inner && (static_cast<Scheme>(inner->m_scheme_kind) == Scheme::http ||
                  static_cast<Scheme>(inner->m_scheme_kind) == Scheme::https))
      return inner->origin();
  }
  return "null";
}

}  // namespace platform
