// The label glob. A compiled glob is a list of tokens, and a match runs them as a
// non-deterministic automaton over the text's code points: one bit per token position, no
// backtracking, no allocation, time linear in the text for any pattern.
#include <array>
#include <cstdint>

#include "base/utf8.hpp"
#include "platform/url_pattern.hpp"

namespace platform {

namespace {

constexpr char32_t kInvalidByte = 0xFFFFFFFF;  // an ill-formed UTF-8 byte, equal to no literal

// Decodes one code point of UTF-8 at s[i] and advances i; an ill-formed byte decodes alone.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const base::utf8::Step step = base::utf8::decode(s, i);
  i += step.valid ? step.length : 1;
  return step.valid ? step.code_point : kInvalidByte;
}

// A set of automaton states: bit k means "the next token to match is k".
struct StateSet {
  std::array<std::uint64_t, 4> words{};
  void set(std::size_t k) { words[k >> 6] |= std::uint64_t{1} << (k & 63); }
  bool test(std::size_t k) const { return (words[k >> 6] >> (k & 63)) & 1; }
  bool empty() const { return (words[0] | words[1] | words[2] | words[3]) == 0; }
};

}  // namespace

class GlobCompiler {
 public:
  static std::optional<Glob> compile(std::string_view pattern, std::string* error);
};

std::optional<Glob> GlobCompiler::compile(std::string_view pattern, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Glob> {
    if (error != nullptr) *error = std::string(why) + " in glob '" + std::string(pattern) + "'";
    return std::nullopt;
  };
  Glob glob;
  glob.m_source = std::string(pattern);
  using Token = Glob::Token;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '*') {
      std::size_t run = i;
      while (run < pattern.size() && pattern[run] == '*') ++run;
      const std::size_t stars = run - i;
      if (stars > 2) return fail("a run of more than two '*'");
      if (stars == 1) {
        glob.m_tokens.push_back({Token::Kind::star});
        i = run;
        continue;
      }
      // "**" stands for any number of whole path components, so it must be one itself.
      const bool after_separator = i == 0 || pattern[i - 1] == '/';
      const bool at_end = run == pattern.size();
      if (!after_separator || (!at_end && pattern[run] != '/'))
        return fail("'**' that is not a whole path component");
      if (at_end) {
        glob.m_tokens.push_back({Token::Kind::star});  // the rest, whatever it holds
        i = run;
      } else {
        // "**/": nothing, or any run that ends in "/".
        glob.m_tokens.push_back({Token::Kind::any_dirs});
        glob.m_tokens.push_back({Token::Kind::any_dirs_rest});
        i = run + 1;
      }
      continue;
    }
    if (c == '?') {
      glob.m_tokens.push_back({Token::Kind::any_char});
      ++i;
      continue;
    }
    if (c == '[') {
      std::size_t j = i + 1;
      Token token{Token::Kind::set};
      if (j < pattern.size() && pattern[j] == '!') {
        token.negated = true;
        ++j;
      }
      token.ranges_begin = static_cast<std::uint16_t>(glob.m_ranges.size());
      bool first = true;
      bool closed = false;
      while (j < pattern.size()) {
        if (pattern[j] == ']' && !first) {
          closed = true;
          ++j;
          break;
        }
        first = false;
        const char32_t lo = next_code_point(pattern, j);
        char32_t hi = lo;
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
          ++j;
          hi = next_code_point(pattern, j);
        }
        glob.m_ranges.emplace_back(lo, hi);
        if (glob.m_ranges.size() > 0xFFFF) return fail("too many character ranges");
      }
      if (!closed) return fail("an unclosed '['");
      token.ranges_end = static_cast<std::uint16_t>(glob.m_ranges.size());
      glob.m_tokens.push_back(token);
      i = j;
      continue;
    }
    Token token{Token::Kind::literal};
    token.ch = next_code_point(pattern, i);
    glob.m_tokens.push_back(token);
  }
  if (glob.m_tokens.size() > Glob::max_tokens) return fail("too many tokens");
  return glob;
}

std::optional<Glob> Glob::compile(std::string_view pattern, std::string* error) {
  return GlobCompiler::compile(pattern, error);
}

bool Glob::matches(std::string_view text) const {
  const std::size_t n = m_tokens.size();
  // Adds state k and every state reachable from it without reading a character.
  auto add = [this, n](StateSet& set, std::size_t k) {
    while (k < n && !set.test(k)) {
      set.set(k);
      if (m_tokens[k].kind == Token::Kind::star)
        ++k;
      else if (m_tokens[k].kind == Token::Kind::any_dirs)
        k += 2;
      else
        return;
    }
    if (k == n) set.set(n);
  };
  StateSet current;
  add(current, 0);
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    StateSet next;
    for (std::size_t k = 0; k < n; ++k) {
      if (!current.test(k)) continue;
      const Token& t = m_tokens[k];
      switch (t.kind) {
        case Token::Kind::literal:
          if (t.ch == c) add(next, k + 1);
          break;
        case Token::Kind::any_char:
          add(next, k + 1);
          break;
        case Token::Kind::set: {
          bool in = false;
          for (std::size_t r = t.ranges_begin; r < t.ranges_end && !in; ++r)
            in = c != kInvalidByte && m_ranges[r].first <= c && c <= m_ranges[r].second;
          if (in != t.negated) add(next, k + 1);
          break;
        }
        case Token::Kind::star:
          add(next, k);
          break;
        case Token::Kind::any_dirs:  // the first character of a "**/" run
        case Token::Kind::any_dirs_rest: {
          const std::size_t rest = t.kind == Token::Kind::any_dirs ? k + 1 : k;
          add(next, rest);
          if (c == '/') add(next, rest + 1);
          break;
        }
      }
    }
    if (next.empty()) return false;
    current = next;
  }
  return current.test(n);
}

}  // namespace platform
