#include "platform/invoke.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.hpp"
#include "base/utf16.hpp"
#include "base/utf8.hpp"
#include "platform/app.hpp"
#include "platform/main_thread.hpp"

namespace platform {

struct Responder::Shared {
  std::unique_ptr<Channel> channel;
  std::atomic<bool> replied{false};

  void send(bool ok, std::string text) {
    if (replied.exchange(true)) return;
    if (on_main_thread()) {
      // The channel holds the webview's message; it goes here, with the reply, and not
      // wherever the last copy of the responder happens to be dropped.
      std::unique_ptr<Channel> sending = std::move(channel);
      sending->send(ok, std::move(text));
      return;
    }
    // The channel moves to the main thread with the reply. If the loop is gone the page is
    // gone too, and the reply has nobody to reach.
    auto moved = std::shared_ptr<Channel>(std::move(channel));
    (void)post([moved, ok, t = std::move(text)]() mutable { moved->send(ok, std::move(t)); });
  }

  ~Shared() {
    if (!replied.load() && channel) {
      // Dropped without a reply: answer so that the page's promise settles.
      send(false, nlohmann::json("the command ended without a reply").dump());
    }
  }
};

Responder::Responder(std::unique_ptr<Channel> channel) : m_shared(std::make_shared<Shared>()) {
  m_shared->channel = std::move(channel);
}

namespace {
std::string to_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

void Responder::resolve(const nlohmann::json& value) {
  if (m_shared) m_shared->send(true, to_json_text(value));
}

void Responder::reject(std::string_view error_text) {
  if (m_shared) m_shared->send(false, to_json_text(nlohmann::json(std::string(error_text))));
}

void Responder::reply(const Result<nlohmann::json>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

bool Responder::replied() const { return m_shared && m_shared->replied.load(); }

namespace {

#if defined(__x86_64__)
// How many of the bytes from `p` on are plain string characters, 32 at a time: it stops at the
// block with the first quote, backslash, control character or byte beyond ASCII, and gives
// that byte's offset.
__attribute__((target("avx2"))) std::size_t plain_run_avx2(const char* p, std::size_t size) {
  const __m256i space = _mm256_set1_epi8(0x20);
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  std::size_t i = 0;
  while (size - i >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    // Signed: bytes of 0x80 and more are below the space too.
    const __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(space, v),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special)); mask != 0) {
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    i += 32;
  }
  return i;
}
#endif

// A recursive reader of JSON text that checks its UTF-8 as it goes. nlohmann's own parser
// reads a character at a time, several milliseconds for a string of 1 MiB; this one finds the
// end of each run of plain characters 32 bytes at a time with AVX2 (else eight at a time)
// and copies the run at once.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  bool document(nlohmann::json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return m_p == m_end;
  }

  // Whether the reading stopped at the nesting limit (and not at a fault before it).
  bool too_deep() const { return m_too_deep; }

 private:
  const char* m_p;
  const char* m_end;
  bool m_too_deep = false;

  void skip_space() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) ++m_p;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0) {
      return false;
    }
    m_p += word.size();
    return true;
  }

  bool value(nlohmann::json& out, int depth) {
    if (m_p == m_end) return false;
    switch (*m_p) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool object(nlohmann::json& out, int depth) {
    if (depth > max_payload_depth) {
      m_too_deep = true;
      return false;
    }
    ++m_p;  // {
    out = nlohmann::json::object();
    skip_space();
    if (m_p != m_end && *m_p == '}') {
      ++m_p;
      return true;
    }
    while (true) {
      skip_space();
      if (m_p == m_end || *m_p != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (m_p == m_end || *m_p != ':') return false;
      ++m_p;
      skip_space();
      nlohmann::json item;
      if (!value(item, depth)) return false;
      out[std::move(key)] = std::move(item);  // a repeated key keeps its last value
      skip_space();
      if (m_p == m_end) return false;
      if (*m_p == '}') {
        ++m_p;
        return true;
      }
      if (*m_p++ != ',') return false;
    }
  }

  bool array(nlohmann::json& out, int depth) {
    if (depth > max_payload_depth) {
      m_too_deep = true;
      return false;
    }
    ++m_p;  // [
    out = nlohmann::json::array();
    skip_space();
    if (m_p != m_end && *m_p == ']') {
      ++m_p;
      return true;
    }
    while (true) {
      skip_space();
      nlohmann::json item;
      if (!value(item, depth)) return false;
      out.push_back(std::move(item));
      skip_space();
      if (m_p == m_end) return false;
      if (*m_p == ']') {
        ++m_p;
        return true;
      }
      if (*m_p++ != ',') return false;
    }
  }

  bool hex4(std::uint32_t& out) {
    if (m_end - m_p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_p++;
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // Whether any of the eight bytes is a quote, a backslash, a control character or not ASCII:
  // the bytes that end a run of plain characters.
  static bool special_in(std::uint64_t v) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    auto zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t quote = zero_byte(v ^ (ones * '"'));
    const std::uint64_t backslash = zero_byte(v ^ (ones * '\\'));
    const std::uint64_t control = (v - ones * 0x20) & ~v & highs;
    return ((quote | backslash | control) | (v & highs)) != 0;
  }

  // Skips one UTF-8 sequence that begins with a byte of 0x80 or more, if it is well formed.
  bool utf8_sequence() {
    const base::utf8::Step step =
        base::utf8::decode(std::string_view(m_p, static_cast<std::size_t>(m_end - m_p)), 0);
    if (!step.valid) return false;
    m_p += step.length;
    return true;
  }

  bool string(std::string& out) {
    ++m_p;  // opening quote
    // Plain characters and checked UTF-8 sequences are copied together, once an escape or
    // the closing quote ends them, rather than piece by piece.
    const char* copy_from = m_p;
    while (true) {
#if defined(__x86_64__)
      if (base::have_avx2) m_p += plain_run_avx2(m_p, static_cast<std::size_t>(m_end - m_p));
#endif
      while (m_end - m_p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, m_p, sizeof word);
        if (special_in(word)) break;
        m_p += 8;
      }
      while (m_p != m_end) {
        const auto c = static_cast<unsigned char>(*m_p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++m_p;
      }
      if (m_p == m_end) return false;
      const auto c = static_cast<unsigned char>(*m_p);
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      out.append(copy_from, static_cast<std::size_t>(m_p - copy_from));
      if (*m_p++ == '"') return true;
      if (m_p == m_end) return false;
      switch (*m_p++) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (base::utf16::is_high_surrogate(cp) && m_end - m_p >= 6 && m_p[0] == '\\' && m_p[1] == 'u') {
            const char* back = m_p;
            m_p += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (base::utf16::is_low_surrogate(low)) {
              cp = base::utf16::combine(cp, low);
            } else {
              m_p = back;  // the next escape is read on its own
            }
          }
          if (base::utf16::is_surrogate(cp)) cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          base::utf8::append(out, cp);
          break;
        }
        default: return false;
      }
      copy_from = m_p;
    }
  }

  // Numbers keep nlohmann's kinds: a whole number is unsigned when it is not negative and
  // fits 64 bits, signed when negative and fits, and a float otherwise.
  bool number(nlohmann::json& out) {
    const char* start = m_p;
    if (m_p != m_end && *m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    if (*m_p == '0') {
      ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
      while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    } else {
      return false;
    }
    bool integral = true;
    if (m_p != m_end && *m_p == '.') {
      integral = false;
      ++m_p;
      if (m_p == m_end || *m_p < '0' || *m_p > '9') return false;
      while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      integral = false;
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (m_p == m_end || *m_p < '0' || *m_p > '9') return false;
      while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t v = 0;
        if (auto r = std::from_chars(start, m_p, v); r.ec == std::errc() && r.ptr == m_p) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (auto r = std::from_chars(start, m_p, v); r.ec == std::errc() && r.ptr == m_p) {
          out = v;
          return true;
        }
      }
    }
    double v = 0;
    auto r = std::from_chars(start, m_p, v);
    if (r.ptr != m_p || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) return false;
    if (r.ec == std::errc::result_out_of_range) {
      // As nlohmann reads them: an underflow is zero, an overflow fails.
      v = std::strtod(std::string(start, m_p).c_str(), nullptr);
      if (!std::isfinite(v)) return false;
    }
    out = v;
    return true;
  }
};

}  // namespace

bool is_address_origin(const Url& address, std::string_view origin) {
  if (origin == "null") return false;
  if (address.scheme() != app_scheme) return origin == address.origin();
  std::string expected(app_scheme);
  expected += "://";
  for (const char c : address.host()) expected += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return origin == expected;
}

Result<nlohmann::json> parse_payload(std::string_view text) {
  nlohmann::json out;
  PayloadReader reader(text);
  if (!reader.document(out)) {
    // Past the limit the reader stops; whether the rest is JSON at all decides the text. The
    // check keeps no values and no stack of calls, so any depth is safe for it.
    if (reader.too_deep() && nlohmann::json::accept(text)) {
      return fail("the command's arguments are nested too deeply");
    }
    return fail("the command's arguments are not valid JSON");
  }
  return out;
}

namespace args {

std::string error(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args `";
  text += key;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return text;
}

namespace {

// The value under `key`, or null when the key is missing. A raw byte body has no keys and
// fails for every argument.
Result<const nlohmann::json*> lookup(const Invoke& call, std::string_view key) {
  static const nlohmann::json null_value;
  const auto* object = std::get_if<nlohmann::json>(&call.payload);
  if (!object) return fail(error(call.command, key, "the payload is raw bytes, not a JSON object"));
  if (object->is_null()) return &null_value;
  if (!object->is_object()) return fail(error(call.command, key, "the payload is not a JSON object"));
  auto found = object->find(key);
  return found == object->end() ? &null_value : &*found;
}

}  // namespace

Result<std::string> text(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) {
    return fail(error(call.command, key, "missing required key " + std::string(key)));
  }
  if (!(*value)->is_string()) return fail(error(call.command, key, "expected a string"));
  return (*value)->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string()) return fail(error(call.command, key, "expected a string"));
  return std::optional<std::string>((*value)->get<std::string>());
}

Result<std::optional<double>> optional_f64(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  if ((*value)->is_null()) return std::optional<double>();
  if (!(*value)->is_number()) return fail(error(call.command, key, "expected a number"));
  return std::optional<double>((*value)->get<double>());
}

Result<std::optional<float>> optional_f32(const Invoke& call, std::string_view key) {
  auto wide = optional_f64(call, key);
  if (!wide) return fail(wide.error());
  if (!*wide) return std::optional<float>();
  // A double beyond float's range rounds to infinity in IEEE arithmetic, but converting it
  // with a cast is undefined in C++; anything at or past the half-way point above the
  // largest float becomes an infinity of its sign explicitly.
  constexpr double overflow = 0x1.ffffffp+127;
  const double number = **wide;
  constexpr float infinity = std::numeric_limits<float>::infinity();
  if (std::fabs(number) >= overflow) return std::optional<float>(std::signbit(number) ? -infinity : infinity);
  return std::optional<float>(static_cast<float>(number));
}

Result<std::optional<std::uint64_t>> optional_u64(const Invoke& call, std::string_view key) {
  auto value = lookup(call, key);
  if (!value) return fail(value.error());
  const nlohmann::json& v = **value;
  if (v.is_null()) return std::optional<std::uint64_t>();
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  }
  return fail(error(call.command, key, "expected a whole number from 0 to 18446744073709551615"));
}

Result<nlohmann::json> value(const Invoke& call, std::string_view key) {
  auto found = lookup(call, key);
  if (!found) return fail(found.error());
  return **found;
}

}  // namespace args
}  // namespace platform
