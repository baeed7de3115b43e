// URL Pattern standard matcher, for the patterns of the access list, and the label glob.
//
// Both compile once and match without allocating: a match walks the compiled parts over
// string views of the already parsed URL or of the label.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/url.hpp"

namespace platform {

class UrlPattern {
 public:
  // Compiles a constructor string (such as "https://*.example.org"). On failure returns
  // nothing and, when `error` is given, says why.
  //
  // The pattern follows the URL Pattern standard, with the access list's reading of what is
  // left out: a pattern that names a host but no port admits only the default port, and a
  // missing or empty path (or "/"), query or fragment admits any. Named groups, "*" and
  // "{...}" groups with modifiers compile; regular expression groups other than "(.*)" do not.
  static std::optional<UrlPattern> compile(std::string_view constructor_string,
                                           std::string* error = nullptr);
  bool matches(const Url& url) const;
  const std::string& source() const { return m_source; }

 private:
  struct Part {
    enum class Kind : std::uint8_t { fixed, segment_wildcard, full_wildcard };
    enum class Modifier : std::uint8_t { none, optional, zero_or_more, one_or_more };
    Kind kind = Kind::fixed;
    Modifier modifier = Modifier::none;
    std::string value;  // the text of a fixed part
    std::string prefix;
    std::string suffix;
  };
  // One compiled component: what the standard turns into a regular expression, kept as parts.
  struct Component {
    std::vector<Part> parts;
    char delimiter = 0;  // the code point a segment wildcard stops at; 0 when none
    bool matches(std::string_view input) const;
  };
  enum ComponentIndex : std::uint8_t { protocol, username, password, hostname, port, pathname, search, hash };

  std::string m_source;
  std::array<Component, 8> m_components;
  friend class UrlPatternCompiler;
};

class Glob {
 public:
  // Compiles a label glob: "*" matches any run of characters ("/" included), "?" any one
  // character, "[...]" one character of a set ("[!...]" of its complement, "a-z" ranges), and
  // "**" matches across "/" only as a whole path component ("**/", "/**", "/**/").
  static std::optional<Glob> compile(std::string_view pattern, std::string* error = nullptr);
  // The whole text must match; characters compare exactly.
  bool matches(std::string_view text) const;
  const std::string& source() const { return m_source; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { literal, any_char, set, star, any_dirs, any_dirs_rest };
    Kind kind = Kind::literal;
    bool negated = false;
    char32_t ch = 0;                 // a literal's code point
    std::uint16_t ranges_begin = 0;  // a set's ranges in m_ranges
    std::uint16_t ranges_end = 0;
  };
  static constexpr std::size_t max_tokens = 255;

  std::string m_source;
  std::vector<Token> m_tokens;
  std::vector<std::pair<char32_t, char32_t>> m_ranges;
  friend class GlobCompiler;
};

}  // namespace platform
