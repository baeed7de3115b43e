// The URL Pattern standard: the tokenizer, the constructor string parser, the pattern string
// parser with its canonicalising encoding callbacks, and a matcher.
//
// The standard compiles each component to a regular expression. The matcher here walks the
// component's parts directly instead, which decides the same question (does the whole text
// match?) without a regular expression engine and without allocating. That is why custom
// regular expression groups are refused at compile time: they would need the engine.
#include "platform/url_pattern.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "url_internal.hpp"

namespace platform {

namespace {

// The last three are not pattern syntax of their own. `end` closes every successful token list, so
// the parsers can look at the current token without a bounds check, and `invalid_character`
// appears under the lenient policy alone. `asterisk` stays apart from `other_modifier` because "*"
// can be either a wildcard or a modifier, which the pattern parser settles from what stands before
// it.
enum class TokenType : std::uint8_t {
  open,
  close,
  regexp,
  name,
  character,
  escaped_character,
  other_modifier,
  asterisk,
  end,
  invalid_character,
};

// `value` is a view into the tokenized string, so that string has to outlive the tokens. It leaves
// out the markers: ":id" has the value "id", "(.*)" has ".*" and "\?" has "?", while `index` still
// points at the ":", "(" or "\". Cutting the input between two `index` values therefore keeps the
// markers in the copied text.
struct Token {
  TokenType type;
  std::size_t index;  // byte offset of the token in the input
  std::string_view value;
};

enum class Policy : std::uint8_t { strict, lenient };

// Thrown nowhere: every step returns false and leaves its reason here.
struct Failure {
  std::string why;
};

// Decodes the code point at s[i]; ill-formed UTF-8 reads as U+FFFD, one byte at a time.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& next) {
  const base::utf8::Step step = base::utf8::decode(s, i);
  // An ill-formed sequence advances by a single byte, so a scan goes on with the byte after it
  // instead of skipping text that may be well formed.
  next = i + (step.valid ? step.length : 1);
  return step.code_point;
}

bool is_valid_name_code_point(char32_t c, bool first) {
  if (c == '$' || c == '_') return true;
  if (first) return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_START);
  // U+200C and U+200D are the zero-width joiners, accepted inside a name but not as its first
  // character. Digits are not ID_START either, so ":8080" is no name, and the numbers given to
  // unnamed groups cannot collide with a written name.
  return c == 0x200C || c == 0x200D || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ID_CONTINUE);
}

// Makes one pass over the input, cutting a token at each step; `index` is both the read position
// and the offset recorded in the next token. False is returned under the strict policy only, with
// `failure` filled in. On success the list ends with an `end` token, even for empty input.
bool tokenize(std::string_view input, Policy policy, std::vector<Token>& tokens, Failure& failure) {
  tokens.clear();
  std::size_t index = 0;
  auto add = [&](TokenType type, std::size_t next, std::size_t value_start, std::size_t value_length) {
    // The token has to be recorded before `index` moves on, since it stores the old `index` as its
    // own offset.
    tokens.push_back({type, index, input.substr(value_start, value_length)});
    index = next;
  };
  // A tokenizing error: fatal when strict, an invalid-char token when lenient.
  auto error = [&](std::size_t next, std::size_t value_start) {
    if (policy == Policy::strict) {
      failure.why = "invalid pattern syntax at offset " + std::to_string(value_start);
      return false;
    }
    // The invalid token holds just the one code point at `value_start`, and scanning resumes at
    // `next`. For an unclosed "(" that is right after the bracket, so what follows it is tokenized
    // again as ordinary text.
    std::size_t ignored;
    code_point_at(input, value_start, ignored);
    add(TokenType::invalid_character, next, value_start, ignored - value_start);
    return true;
  };
  while (index < input.size()) {
    std::size_t next;
    const char32_t c = code_point_at(input, index, next);
    const std::size_t length = next - index;
    if (c == '*') {
      add(TokenType::asterisk, next, index, length);
    } else if (c == '+' || c == '?') {
      add(TokenType::other_modifier, next, index, length);
    } else if (c == '\\') {
      // A backslash at the very end has nothing to escape. With `next` at the end of the input,
      // the lenient policy records the backslash and the loop then finishes.
      if (next >= input.size()) {
        if (!error(next, index)) return false;
        continue;
      }
      std::size_t after;
      code_point_at(input, next, after);
      add(TokenType::escaped_character, after, next, after - next);
    } else if (c == '{') {
      add(TokenType::open, next, index, length);
    } else if (c == '}') {
      add(TokenType::close, next, index, length);
    } else if (c == ':') {
      // The name runs as far as name characters go, so ":id.json" gives the name "id" and then the
      // characters ".json". It also means that "user:pass@" holds a name "pass"; a literal colon
      // before a letter has to be written "\:".
      std::size_t name_position = next;
      const std::size_t name_start = name_position;
      while (name_position < input.size()) {
        std::size_t after;
        const char32_t n = code_point_at(input, name_position, after);
        if (!is_valid_name_code_point(n, name_position == name_start)) break;
        name_position = after;
      }
      if (name_position <= name_start) {
        if (!error(name_start, index)) return false;
        continue;
      }
      add(TokenType::name, name_position, name_start, name_position - name_start);
    } else if (c == '(') {
      // Finds the ")" that balances the opening bracket. The content must be ASCII, must not begin
      // with "?", and may nest only groups that start with "(?", so a plain capturing group inside
      // is an error. For "(.*)" at offset 0, `start` is 1 and `position` ends at 5, which gives a
      // value of 5 - 1 - 1 = 3 bytes.
      int depth = 1;
      std::size_t position = next;
      const std::size_t start = position;
      bool bad = false;
      while (position < input.size()) {
        std::size_t after;
        const char32_t r = code_point_at(input, position, after);
        if (r >= 0x80 || (position == start && r == '?')) {
          bad = true;
          break;
        }
        if (r == '\\') {
          if (after >= input.size()) {
            bad = true;
            break;
          }
          std::size_t after_escaped;
          if (code_point_at(input, after, after_escaped) >= 0x80) {
            bad = true;
            break;
          }
          // An escaped character is stepped over whole, so the bracket in "\)" does not count
          // towards the depth.
          position = after_escaped;
          continue;
        }
        if (r == ')') {
          if (--depth == 0) {
            position = after;
            break;
          }
        } else if (r == '(') {
          ++depth;
          if (after >= input.size()) {
            bad = true;
            break;
          }
          std::size_t ignored;
          if (code_point_at(input, after, ignored) != '?') {
            bad = true;
            break;
          }
        }
        position = after;
      }
      // The order of the tests matters. The unsigned subtraction is reached only when the group
      // was closed, and then `position` is at least `start` + 1. A result of zero is the empty
      // group "()", which is an error too.
      if (bad || depth != 0 || position - start - 1 == 0) {
        if (!error(start, index)) return false;
        continue;
      }
      add(TokenType::regexp, position, start, position - start - 1);
    } else {
      add(TokenType::character, next, index, length);
    }
  }
  tokens.push_back({TokenType::end, index, {}});
  return true;
}

// The encoding callbacks: canonicalise the fixed text of a component the way the URL parser
// canonicalises that component of an address.
enum class Encoding : std::uint8_t {
  protocol,
  username,
  password,
  hostname,
  ipv6_hostname,
  port,
  pathname,
  opaque_pathname,
  search,
  hash,
};

std::string strip_tabs_and_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Each call sees one run of fixed text, not the whole component: "http{s}?" arrives as "http" and
// later as "s", and each must be acceptable alone. Empty text stays empty without any check. On
// failure `failure` quotes the text as written, before tabs and newlines were taken out.
bool canonicalize(Encoding encoding, bool special, std::string_view value, std::string& out, Failure& failure) {
  out.clear();
  if (value.empty()) return true;
  auto fail = [&](const char* what) {
    failure.why = std::string("invalid ") + what + " '" + std::string(value) + "'";
    return false;
  };
  const std::string text = strip_tabs_and_newlines(value);
  switch (encoding) {
    case Encoding::protocol: {
      // The scheme is checked by putting it in front of a dummy host and running the real parser;
      // what is stored is the parser's own form of the scheme.
      const auto url = Url::parse(text + "://dummy.test");
      if (!url) return fail("scheme");
      out.assign(url->scheme());
      return true;
    }
    case Encoding::username:
    case Encoding::password:
      url_detail::percent_encode(out, text, url_detail::EncodeSet::userinfo);
      return true;
    case Encoding::hostname: {
      // The hostname state with a state override: the host ends at a port or path delimiter.
      std::size_t end = 0;
      bool in_brackets = false;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        // A colon inside brackets belongs to an IPv6 address, so "[::1]:80" is cut after the "]"
        // and not at its first colon. The backslash is a delimiter for special schemes only.
        if ((c == ':' && !in_brackets) || c == '/' || c == '?' || c == '#' || (special && c == '\\')) break;
      }
      if (special && end == 0) return fail("hostname");
      if (!url_detail::parse_host(std::string_view(text).substr(0, end), special, out)) return fail("hostname");
      return true;
    }
    case Encoding::ipv6_hostname:
      for (char c : value) {
        // Fixed text here may be just a piece of an address, such as "[::" before a group, which
        // the host parser could not take, so only the characters are checked. Setting bit 0x20
        // folds "A" to "F" onto "a" to "f", so a single range test covers both cases, and the
        // output is lower case.
        const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        if (!hex && c != '[' && c != ']' && c != ':') return fail("IPv6 hostname");
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
      }
      return true;
    case Encoding::port: {
      // The port state with a state override: the leading digits are the port.
      std::size_t end = 0;
      std::uint32_t port = 0;
      for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
        port = port * 10 + static_cast<std::uint32_t>(text[end] - '0');
        // Testing after each digit keeps the sum from overflowing: `port` is at most 65535 before
        // the next step, so it reaches at most 655359. Going through the number also drops leading
        // zeros, so "0080" becomes "80". Text after the digits is ignored, but at least one digit
        // is required.
        if (port > 65535) return fail("port");
      }
      if (end == 0) return fail("port");
      out = std::to_string(port);
      return true;
    }
    case Encoding::pathname: {
      // A relative text is resolved as if it followed "/-", which is then taken off again.
      const bool leading_slash = text[0] == '/';
      const std::string modified = leading_slash ? text : "/-" + text;
      url_detail::parse_path(out, 0, modified, 1, false, false, false);
      if (!leading_slash) out.erase(0, 2);
      return true;
    }
    case Encoding::opaque_pathname: {
      std::size_t end = 0;
      while (end < text.size() && text[end] != '?' && text[end] != '#') ++end;
      std::string_view path = std::string_view(text).substr(0, end);
      // A space directly before "?" or "#" would otherwise be left as the last character of the
      // path. "a ?x" is cut to "a ", the space is taken off, and the output is "a%20".
      const bool encode_last_space = end < text.size() && !path.empty() && path.back() == ' ';
      if (encode_last_space) path.remove_suffix(1);
      url_detail::percent_encode(out, path, url_detail::EncodeSet::c0_control);
      if (encode_last_space) out += "%20";
      return true;
    }
    case Encoding::search:
      url_detail::percent_encode(out, text, url_detail::EncodeSet::query);
      return true;
    case Encoding::hash:
      url_detail::percent_encode(out, text, url_detail::EncodeSet::fragment);
      return true;
  }
  return true;
}

// How a component treats its separator. `delimiter` is the character that a ":name" group cannot
// cross, and `prefix` is the character that, standing right before a group, becomes part of that
// group. Zero means that there is none. In a pathname "/:id?" therefore makes the slash optional
// together with the segment, while in a hostname the dot before a group stays fixed text.
struct Options {
  char delimiter = 0;
  char prefix = 0;
};

constexpr Options kDefaultOptions{};
constexpr Options kHostnameOptions{'.', 0};
constexpr Options kPathnameOptions{'/', '/'};

}  // namespace

// Runs the compilation in two passes. The constructor string is first split into one pattern
// string per component, then each string gets its own `PatternParser`, which turns it into the
// parts the matcher walks. The protocol is compiled first, since whether it can match a special
// scheme decides how the hostname and pathname are canonicalised.
class UrlPatternCompiler {
 public:
  using Part = UrlPattern::Part;
  using Component = UrlPattern::Component;

  static std::optional<UrlPattern> compile(std::string_view text, std::string* error);

 private:
  // One component's pattern string, parsed into parts.
  class PatternParser {
   public:
    // A parser serves one component and one call of `parse`: the token index, group names and
    // pending text are not reset between calls. It keeps a reference to `failure`, which must
    // outlive it.
    PatternParser(Encoding encoding, bool special, Options options, Failure& failure)
        : m_encoding(encoding), m_special(special), m_options(options), m_failure(failure) {}
    bool parse(std::string_view input, std::vector<Part>& parts);

   private:
    const Token* try_consume(TokenType type) {
      // There is no bounds check because the last token is `end`, which only the closing step of
      // `parse` consumes. The returned pointer stays valid for the rest of the parse, as the token
      // list does not change after tokenizing.
      if (m_tokens[m_index].type != type) return nullptr;
      return &m_tokens[m_index++];
    }
    const Token* try_consume_modifier() {
      if (const Token* t = try_consume(TokenType::other_modifier)) return t;
      return try_consume(TokenType::asterisk);
    }
    const Token* try_consume_regexp_or_wildcard(const Token* name) {
      const Token* t = try_consume(TokenType::regexp);
      // After a name, "*" is left for `try_consume_modifier`: ":a*" is a repeated named group.
      // Without a name the first "*" is the wildcard, so "**" is a wildcard repeated by the second
      // one.
      if (name == nullptr && t == nullptr) t = try_consume(TokenType::asterisk);
      return t;
    }
    std::string consume_text() {
      std::string result;
      for (;;) {
        const Token* t = try_consume(TokenType::character);
        if (t == nullptr) t = try_consume(TokenType::escaped_character);
        if (t == nullptr) return result;
        result.append(t->value);
      }
    }
    bool encode(std::string_view value, std::string& out) {
      return canonicalize(m_encoding, m_special, value, out, m_failure);
    }
    bool flush_pending() {
      // Fixed text is gathered here and canonicalised in one go, so that adjacent characters are
      // encoded as a unit and make a single part. It has to be flushed before any other part is
      // added, or the parts would be out of order.
      if (m_pending.empty()) return true;
      Part part;
      if (!encode(m_pending, part.value)) return false;
      m_pending.clear();
      m_parts->push_back(std::move(part));
      return true;
    }
    bool add_part(std::string_view prefix, const Token* name, const Token* regexp_or_wildcard,
                  std::string_view suffix, const Token* modifier_token);

    Encoding m_encoding;
    bool m_special;
    Options m_options;
    Failure& m_failure;
    std::vector<Token> m_tokens;
    std::size_t m_index = 0;
    std::string m_pending;
    std::vector<Part>* m_parts = nullptr;
    // Group names are unique within one component; the same name may appear in the hostname and in
    // the pathname, since each has its own parser. They serve the duplicate check and are not
    // stored in the parts.
    std::vector<std::string> m_names;
    int m_next_numeric_name = 0;
  };

  struct Init {
    // Indexed by the component constants of `UrlPattern`. An absent entry means the text did not
    // give the component, while an empty string means it was given as empty; `compile` later fills
    // the gaps.
    std::array<std::optional<std::string>, 8> component;
  };

  static bool parse_constructor_string(std::string_view input, Init& init, Failure& failure);
  static bool compile_component(std::string_view pattern, Encoding encoding, bool special, Options options,
                                Component& component, Failure& failure);
  static bool matches_special_scheme(const Component& protocol);
};

// Turns one parsed group into a part, or into more pending text. `suffix` counts only when there
// is a name, a regular expression or a wildcard: in a group of plain text such as "{abc}?", all of
// the text has already been consumed as `prefix`.
bool UrlPatternCompiler::PatternParser::add_part(std::string_view prefix, const Token* name,
                                                 const Token* regexp_or_wildcard, std::string_view suffix,
                                                 const Token* modifier_token) {
  Part::Modifier modifier = Part::Modifier::none;
  if (modifier_token != nullptr) {
    modifier = modifier_token->value == "?"   ? Part::Modifier::optional
               : modifier_token->value == "*" ? Part::Modifier::zero_or_more
                                              : Part::Modifier::one_or_more;
  }
  // Braces without a modifier change nothing, so their text joins the pending run: "a{b}c"
  // compiles to the one fixed part "abc".
  if (name == nullptr && regexp_or_wildcard == nullptr && modifier == Part::Modifier::none) {
    m_pending.append(prefix);
    return true;
  }
  if (!flush_pending()) return false;
  if (name == nullptr && regexp_or_wildcard == nullptr) {
    // An empty group with a modifier, such as "{}?", matches nothing but the empty text, so no
    // part is needed for it.
    if (prefix.empty()) return true;
    Part part;
    part.modifier = modifier;
    if (!encode(prefix, part.value)) return false;
    m_parts->push_back(std::move(part));
    return true;
  }
  Part part;
  part.modifier = modifier;
  if (regexp_or_wildcard == nullptr) {
    part.kind = Part::Kind::segment_wildcard;
  } else if (regexp_or_wildcard->type == TokenType::asterisk) {
    part.kind = Part::Kind::full_wildcard;
  } else {
    // A group that spells out one of the two wildcards is that wildcard.
    const std::string_view re = regexp_or_wildcard->value;
    // The comparison is by exact spelling. In a pathname the accepted text is "[^\/]+?", with the
    // backslash; another expression of the same meaning, such as "[^/]+?", is refused.
    const std::string segment =
        m_options.delimiter == 0 ? "[^]+?" : std::string("[^\\") + m_options.delimiter + "]+?";
    if (re == ".*") {
      part.kind = Part::Kind::full_wildcard;
    } else if (re == segment) {
      part.kind = Part::Kind::segment_wildcard;
    } else {
      m_failure.why = "regular expression groups are not supported: (" + std::string(re) + ")";
      return false;
    }
  }
  std::string group_name;
  if (name != nullptr)
    group_name = std::string(name->value);
  else
    group_name = std::to_string(m_next_numeric_name++);
  for (const auto& existing : m_names) {
    if (existing == group_name) {
      m_failure.why = "duplicate group name '" + group_name + "'";
      return false;
    }
  }
  m_names.push_back(group_name);
  if (!encode(prefix, part.prefix) || !encode(suffix, part.suffix)) return false;
  m_parts->push_back(std::move(part));
  return true;
}

// Each round takes a group with its optional one-character prefix, one fixed character, or a
// braced group. For the pathname "/a/:id", "/a" collects as pending text, then "/" and the name
// are taken together, giving the fixed part "/a" and a segment wildcard with the prefix "/". The
// parts own their text, so `input` is needed only during the call.
bool UrlPatternCompiler::PatternParser::parse(std::string_view input, std::vector<Part>& parts) {
  if (!tokenize(input, Policy::strict, m_tokens, m_failure)) return false;
  m_parts = &parts;
  while (m_index < m_tokens.size()) {
    const Token* char_token = try_consume(TokenType::character);
    const Token* name_token = try_consume(TokenType::name);
    const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
    if (name_token != nullptr || regexp_or_wildcard != nullptr) {
      std::string_view prefix;
      if (char_token != nullptr) prefix = char_token->value;
      // Only the component's prefix character, unescaped, may attach to the group; another
      // character goes back to the fixed text. An escaped one arrives as a different token type,
      // so in "\/:id" the slash stays fixed and a modifier on the group does not affect it.
      if (!prefix.empty() && (prefix.size() != 1 || prefix[0] != m_options.prefix)) {
        m_pending.append(prefix);
        prefix = {};
      }
      if (!flush_pending()) return false;
      const Token* modifier = try_consume_modifier();
      if (!add_part(prefix, name_token, regexp_or_wildcard, {}, modifier)) return false;
      continue;
    }
    const Token* fixed = char_token;
    if (fixed == nullptr) fixed = try_consume(TokenType::escaped_character);
    if (fixed != nullptr) {
      m_pending.append(fixed->value);
      continue;
    }
    if (try_consume(TokenType::open) != nullptr) {
      // The group's text is kept in local strings because `add_part` takes views; they have to
      // live until that call returns.
      const std::string prefix = consume_text();
      const Token* name = try_consume(TokenType::name);
      const Token* re = try_consume_regexp_or_wildcard(name);
      const std::string suffix = consume_text();
      if (try_consume(TokenType::close) == nullptr) {
        m_failure.why = "a '{' group is not closed";
        return false;
      }
      const Token* modifier = try_consume_modifier();
      if (!add_part(prefix, name, re, suffix, modifier)) return false;
      continue;
    }
    // What is left here is the end, or a token that cannot begin anything, such as a stray "}" or
    // the "+" in "a+". Consuming the `end` token moves the index past the list and so ends the
    // loop.
    if (!flush_pending()) return false;
    if (try_consume(TokenType::end) == nullptr) {
      m_failure.why = "unexpected '" + std::string(m_tokens[m_index].value) + "' in pattern";
      return false;
    }
  }
  return true;
}

bool UrlPatternCompiler::compile_component(std::string_view pattern, Encoding encoding, bool special,
                                           Options options, Component& component, Failure& failure) {
  PatternParser parser(encoding, special, options, failure);
  component.parts.clear();
  // The delimiter is stored with the parts because the matcher needs it to know where a segment
  // wildcard must stop.
  component.delimiter = options.delimiter;
  return parser.parse(pattern, component.parts);
}

// A protocol pattern counts as special when it can match at least one special scheme, so
// "http{s}?" and "*" both count.
bool UrlPatternCompiler::matches_special_scheme(const Component& protocol) {
  for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
    if (protocol.matches(scheme)) return true;
  return false;
}

// The constructor string parser: splits the text into component pattern strings.
bool UrlPatternCompiler::parse_constructor_string(std::string_view input, Init& init, Failure& failure) {
  // The component states share their values with the `UrlPattern` constants, so a state can index
  // `result` directly, and their numeric order is what `is_before` compares. `start`, `authority`
  // and `done` come after them and have no entry in `result`; using one as an index would run past
  // the array.
  enum State : std::uint8_t {
    protocol = UrlPattern::protocol,
    username = UrlPattern::username,
    password = UrlPattern::password,
    hostname = UrlPattern::hostname,
    port = UrlPattern::port,
    pathname = UrlPattern::pathname,
    search = UrlPattern::search,
    hash = UrlPattern::hash,
    start,
    authority,
    done,
  };
  std::vector<Token> tokens;
  if (!tokenize(input, Policy::lenient, tokens, failure)) return false;
  auto& result = init.component;
  std::size_t component_start = 0;
  std::size_t token_index = 0;
  // The number of tokens to advance at the end of a round. `change_state` and `rewind` set it to 0
  // because they have already placed `token_index`, and the token there must be looked at again in
  // the new state.
  std::size_t token_increment = 1;
  int group_depth = 0;
  int ipv6_depth = 0;
  bool special = false;
  State state = start;

  auto safe_token = [&](std::size_t i) -> const Token& { return i < tokens.size() ? tokens[i] : tokens.back(); };
  auto is_non_special_pattern_char = [&](std::size_t i, char value) {
    const Token& t = safe_token(i);
    if (t.value.size() != 1 || t.value[0] != value) return false;
    return t.type == TokenType::character || t.type == TokenType::escaped_character ||
           t.type == TokenType::invalid_character;
  };
  // Decides whether "?" starts the query or modifies a group. After a name, a regular expression,
  // "}" or "*" it is a modifier, so "/:id?" has no query, while in "/a?x" it starts one. An
  // escaped "\?" starts the query in either place.
  auto is_search_prefix = [&]() {
    if (is_non_special_pattern_char(token_index, '?')) return true;
    if (tokens[token_index].value != "?") return false;
    if (token_index == 0) return true;
    const TokenType previous = safe_token(token_index - 1).type;
    return !(previous == TokenType::name || previous == TokenType::regexp || previous == TokenType::close ||
             previous == TokenType::asterisk);
  };
  auto make_component_string = [&]() {
    const std::size_t begin = safe_token(component_start).index;
    // The current token is left out, as it is the delimiter that ended the component or the first
    // token of the next one.
    return std::string(input.substr(begin, tokens[token_index].index - begin));
  };
  // `start` and `authority` need their own tests because their values are larger than those of the
  // components they precede.
  auto is_before = [](State s, State limit) { return s == start || s == authority || s < limit; };
  auto change_state = [&](State next, std::size_t skip) {
    if (state != start && state != authority && state != done) result[state] = make_component_string();
    if (state != start && next != done) {
      // Components between the ones given are empty, not wildcards.
      if ((state == protocol || state == authority || state == username || state == password) &&
          (next == port || next == pathname || next == search || next == hash) && !result[hostname])
        result[hostname] = "";
      if (is_before(state, pathname) && (next == search || next == hash) && !result[pathname])
        result[pathname] = special ? "/" : "";
      if (is_before(state, search) && next == hash && !result[search]) result[search] = "";
    }
    state = next;
    token_index += skip;
    component_start = token_index;
    token_increment = 0;
  };
  // Returns to the first token of the current component. The parser has to read ahead to learn
  // what a stretch of text is: a ":" shows that it was a protocol, and an "@" that the authority
  // has a username. The stretch is then walked again in the proper state.
  auto rewind = [&]() {
    token_index = component_start;
    token_increment = 0;
  };

  while (token_index < tokens.size()) {
    token_increment = 1;
    if (tokens[token_index].type == TokenType::end) {
      // No protocol delimiter was found, so the text is relative: it is read again as a hash, a
      // search or a pathname, according to its first token.
      if (state == start) {
        rewind();
        if (is_non_special_pattern_char(token_index, '#'))
          change_state(hash, 1);
        else if (is_search_prefix())
          change_state(search, 1);
        else
          change_state(pathname, 0);
        token_index += token_increment;
        continue;
      }
      // The authority ran to the end without "@" or a path delimiter, so all of it is the
      // hostname.
      if (state == authority) {
        rewind();
        state = hostname;
        token_index += token_increment;
        continue;
      }
      change_state(done, 0);
      break;
    }
    // Delimiters inside braces do not split the text, so "{a/b}?" stays in one component. An
    // opening brace inside a group is skipped like other tokens, hence the depth does not go above
    // 1.
    if (group_depth > 0) {
      if (tokens[token_index].type == TokenType::close) {
        --group_depth;
      } else {
        token_index += token_increment;
        continue;
      }
    }
    if (tokens[token_index].type == TokenType::open) {
      ++group_depth;
      token_index += token_increment;
      continue;
    }
    switch (state) {
      case start:
        if (is_non_special_pattern_char(token_index, ':')) {
          rewind();
          state = protocol;
        }
        break;
      case protocol:
        if (is_non_special_pattern_char(token_index, ':')) {
          // The protocol has to be compiled here already, since whether it is special decides if
          // an authority follows without "//" and what an omitted pathname becomes. The component
          // is a throwaway; `compile` builds the final one.
          Component component;
          if (!compile_component(make_component_string(), Encoding::protocol, false, kDefaultOptions, component,
                                 failure))
            return false;
          special = matches_special_scheme(component);
          State next = pathname;
          std::size_t skip = 1;
          if (is_non_special_pattern_char(token_index + 1, '/') && is_non_special_pattern_char(token_index + 2, '/')) {
            next = authority;
            skip = 3;
          } else if (special) {
            next = authority;
          }
          change_state(next, skip);
        }
        break;
      case authority:
        // The authority state only looks ahead. Reaching "@" first means the text starts with a
        // username; reaching "/", a query or "#" first means it is the hostname.
        if (is_non_special_pattern_char(token_index, '@')) {
          rewind();
          state = username;
        } else if (is_non_special_pattern_char(token_index, '/') || is_search_prefix() ||
                   is_non_special_pattern_char(token_index, '#')) {
          rewind();
          state = hostname;
        }
        break;
      case username:
        if (is_non_special_pattern_char(token_index, ':'))
          change_state(password, 1);
        else if (is_non_special_pattern_char(token_index, '@'))
          change_state(hostname, 1);
        break;
      case password:
        if (is_non_special_pattern_char(token_index, '@')) change_state(hostname, 1);
        break;
      case hostname:
        // Colons count as the start of a port only outside brackets, so the ones inside "[::1]"
        // stay in the hostname.
        if (is_non_special_pattern_char(token_index, '['))
          ++ipv6_depth;
        else if (is_non_special_pattern_char(token_index, ']'))
          --ipv6_depth;
        else if (is_non_special_pattern_char(token_index, ':') && ipv6_depth == 0)
          change_state(port, 1);
        else if (is_non_special_pattern_char(token_index, '/'))
          change_state(pathname, 0);
        else if (is_search_prefix())
          change_state(search, 1);
        else if (is_non_special_pattern_char(token_index, '#'))
          change_state(hash, 1);
        break;
      case port:
        if (is_non_special_pattern_char(token_index, '/'))
          change_state(pathname, 0);
        else if (is_search_prefix())
          change_state(search, 1);
        else if (is_non_special_pattern_char(token_index, '#'))
          change_state(hash, 1);
        break;
      case pathname:
        if (is_search_prefix())
          change_state(search, 1);
        else if (is_non_special_pattern_char(token_index, '#'))
          change_state(hash, 1);
        break;
      case search:
        if (is_non_special_pattern_char(token_index, '#')) change_state(hash, 1);
        break;
      case hash:
      case done:
        break;
    }
    token_index += token_increment;
  }
  // A pattern that names a host but no port admits the default port only.
  if (result[hostname] && !result[port]) result[port] = "";
  return true;
}

// Order matters here: the defaults are filled in first, so that after the loop every entry has a
// value and can be dereferenced. Then come the port, the protocol and the other components.
// `error` may be null, and it is written only on failure.
std::optional<UrlPattern> UrlPatternCompiler::compile(std::string_view text, std::string* error) {
  Failure failure;
  auto fail = [&]() -> std::optional<UrlPattern> {
    if (error != nullptr) *error = failure.why + " in URL pattern '" + std::string(text) + "'";
    return std::nullopt;
  };
  Init init;
  if (!parse_constructor_string(text, init, failure)) return fail();
  auto& c = init.component;
  // Checked before any default is applied, because the later loop would turn a missing protocol
  // into "*", which admits every scheme.
  if (!c[UrlPattern::protocol]) {
    failure.why = "no scheme (and no base URL)";
    return fail();
  }
  // What the access list leaves out admits anything: the path when it is missing, empty or
  // "/", and the query and fragment when they are missing or empty.
  for (const auto index : {UrlPattern::search, UrlPattern::hash})
    if (!c[index] || c[index]->empty()) c[index].emplace(1, '*');
  if (!c[UrlPattern::pathname] || c[UrlPattern::pathname]->empty() || *c[UrlPattern::pathname] == "/")
    c[UrlPattern::pathname].emplace(1, '*');
  for (auto& component : c)
    if (!component) component.emplace(1, '*');
  // The lookup uses the protocol's pattern text, so it applies to a literal scheme: "https" with
  // the port "443" ends up with the empty port, the same as when no port is written. For
  // "http{s}?" the lookup gives -1 and the port stays as it was.
  const int default_port = url_detail::default_port(*c[UrlPattern::protocol]);
  if (default_port >= 0 && *c[UrlPattern::port] == std::to_string(default_port)) c[UrlPattern::port] = "";

  UrlPattern pattern;
  pattern.m_source = std::string(text);
  auto& out = pattern.m_components;
  if (!compile_component(*c[UrlPattern::protocol], Encoding::protocol, false, kDefaultOptions,
                         out[UrlPattern::protocol], failure))
    return fail();
  const bool special = matches_special_scheme(out[UrlPattern::protocol]);
  const std::string& host = *c[UrlPattern::hostname];
  // Recognises a bracketed host written plainly, at the start of a group as in "{[", or escaped as
  // in "\[". The length test comes first because `host[1]` is read.
  const bool ipv6 = host.size() >= 2 && (host[0] == '[' || ((host[0] == '{' || host[0] == '\\') && host[1] == '['));
  // The chain stops at the first component that fails, so `failure` holds that component's reason.
  // For a special scheme the pathname has "/" as delimiter and prefix; otherwise it is opaque text
  // with neither, and a ":name" group in it can run across slashes.
  const bool ok =
      compile_component(*c[UrlPattern::username], Encoding::username, special, kDefaultOptions,
                        out[UrlPattern::username], failure) &&
      compile_component(*c[UrlPattern::password], Encoding::password, special, kDefaultOptions,
                        out[UrlPattern::password], failure) &&
      compile_component(host, ipv6 ? Encoding::ipv6_hostname : Encoding::hostname, special, kHostnameOptions,
                        out[UrlPattern::hostname], failure) &&
      compile_component(*c[UrlPattern::port], Encoding::port, special, kDefaultOptions, out[UrlPattern::port],
                        failure) &&
      compile_component(*c[UrlPattern::pathname], special ? Encoding::pathname : Encoding::opaque_pathname, special,
                        special ? kPathnameOptions : kDefaultOptions, out[UrlPattern::pathname], failure) &&
      compile_component(*c[UrlPattern::search], Encoding::search, special, kDefaultOptions,
                        out[UrlPattern::search], failure) &&
      compile_component(*c[UrlPattern::hash], Encoding::hash, special, kDefaultOptions, out[UrlPattern::hash],
                        failure);
  if (!ok) return fail();
  return pattern;
}

std::optional<UrlPattern> UrlPattern::compile(std::string_view constructor_string, std::string* error) {
  return UrlPatternCompiler::compile(constructor_string, error);
}

namespace {

// Requires `pos` to be at most `s.size()`, as the unsigned subtraction would wrap otherwise. At
// the end of the text only an empty `text` matches.
bool starts_at(std::string_view s, std::size_t pos, std::string_view text) {
  return s.size() - pos >= text.size() && s.compare(pos, text.size(), text) == 0;
}

// A set of positions 0..n in the text. Components of up to kInlineBits positions live on the
// stack, so matching an ordinary address allocates nothing.
class PositionSet {
 public:
  static constexpr std::size_t kInlineBits = 4096;
  // Rounds up to whole 64-bit words: 4096 positions take 64 words and stay inline, while 4097 take
  // 65 and go to the heap.
  explicit PositionSet(std::size_t positions) : m_words((positions + 63) / 64) {
    if (m_words > m_inline.size()) {
      m_heap.assign(m_words, 0);
      m_data = m_heap.data();
    } else {
      // Only the words in use: clearing all of them made up most of a match's cost.
      std::fill_n(m_inline.data(), m_words, std::uint64_t{0});
      m_data = m_inline.data();
    }
  }
  // `m_data` may point into the object's own inline array, so a copied pointer would still refer
  // to the source object.
  PositionSet(const PositionSet&) = delete;
  PositionSet& operator=(const PositionSet&) = delete;

  // The index is not checked: it must be below the number of positions given to the constructor.
  // For a text of n bytes that includes n itself, the position after the last byte.
  void set(std::size_t i) { m_data[i >> 6] |= std::uint64_t{1} << (i & 63); }
  bool test(std::size_t i) const { return (m_data[i >> 6] >> (i & 63)) & 1; }
  // Sets every position of [from, to].
  void set_range(std::size_t from, std::size_t to) {
    // Single bits are set up to a word boundary, then whole words, then the remaining bits. For 60
    // to 200 that is 60 to 63 one by one, the two words covering 64 to 191, and 192 to 200 one by
    // one. When `from` is greater than `to`, nothing is set.
    for (std::size_t i = from; i <= to && (i & 63) != 0; ++i) set(i);
    std::size_t i = (from + 63) & ~std::size_t{63};
    for (; i + 63 <= to; i += 64) m_data[i >> 6] = ~std::uint64_t{0};
    for (; i <= to; ++i) set(i);
  }
  void clear() { std::fill(m_data, m_data + m_words, 0); }
  bool empty() const {
    for (std::size_t w = 0; w < m_words; ++w)
      if (m_data[w] != 0) return false;
    return true;
  }
  // Calls f(i) for every position in the set, in ascending order.
  template <typename F>
  void each(F&& f) const {
    for (std::size_t w = 0; w < m_words; ++w)
      for (std::uint64_t bits = m_data[w]; bits != 0; bits &= bits - 1)
        f(w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits)));
  }
 private:
  std::array<std::uint64_t, kInlineBits / 64> m_inline;
  std::vector<std::uint64_t> m_heap;
  std::size_t m_words;
  std::uint64_t* m_data;
};

// Matches a component's parts against the whole text. The standard would build a regular
// expression and let a backtracking engine run it, which takes exponential time on repeated
// groups such as ":a*:b*". This walks the parts in order instead and keeps, after each part,
// the set of text positions at which the part can end: time at most quadratic in the text for
// any pattern, linear for the patterns of the access list.
class PartMatcher {
 public:
  using Part = UrlPatternCompiler::Part;

  PartMatcher(const std::vector<Part>& parts, std::string_view s, char delimiter)
      : m_parts(parts), m_s(s), m_delimiter(delimiter) {}

  // With the parts "/a" and a segment wildcard prefixed by "/", the text "/a/42" starts from {0}.
  // The fixed part leaves {2}; the wildcard run starts at 3 and can end at 4 or 5, leaving {4, 5}.
  // Position 5 is the end of the text, so it matches. With no position left after a part, the
  // match fails at once.
  bool match() const {
    const std::size_t positions = m_s.size() + 1;
    PositionSet first(positions), second(positions), starts(positions);
    PositionSet* current = &first;
    PositionSet* next = &second;
    current->set(0);
    for (std::size_t i = 0; i < m_parts.size(); ++i) {
      next->clear();
      const Part& part = m_parts[i];
      const bool last = i + 1 == m_parts.size();
      if (is_repeated_group(part)) {
        if (repeated_group(part, last, *current, *next, starts)) return true;
      } else {
        // `each` cannot be stopped early, so the flag makes the remaining calls do nothing once
        // the match is certain.
        bool done = false;
        current->each([&](std::size_t p) {
          if (!done) done = step(part, p, last, *next);
        });
        if (done) return true;
      }
      if (next->empty()) return false;
      std::swap(current, next);
    }
    return current->test(m_s.size());
  }

 private:
  // The furthest end of one run of the wildcard that starts at `from`, and the nearest.
  std::size_t wildcard_limit(const Part& part, std::size_t from) const {
    // With no delimiter a segment wildcard can run to the end of the text and differs from a full
    // one only in needing at least one byte.
    if (part.kind == Part::Kind::full_wildcard || m_delimiter == 0) return m_s.size();
    const std::size_t stop = m_s.find(m_delimiter, from);
    return stop == std::string_view::npos ? m_s.size() : stop;
  }
  static std::size_t wildcard_min(const Part& part, std::size_t from) {
    return part.kind == Part::Kind::full_wildcard ? from : from + 1;  // ".*" or "[^d]+?"
  }

  // Adds to `out` every end of the suffix after one run of the wildcard from `start` and,
  // when `again` is given, to `again` every start of a further run ("suffix prefix" between
  // the runs). A further run starts after `start`, so one ascending pass sees them all.
  void wildcard_ends(const Part& part, std::size_t start, PositionSet& out, PositionSet* again) const {
    const std::size_t lo = wildcard_min(part, start);
    const std::size_t hi = wildcard_limit(part, start);
    // A segment wildcard that starts on a delimiter or at the end of the text has no possible run:
    // its nearest end lies one past its furthest.
    if (lo > hi) return;
    if (part.suffix.empty() && (again == nullptr || part.prefix.empty())) {
      out.set_range(lo, hi);
      if (again != nullptr && std::max(lo, start + 1) <= hi) again->set_range(std::max(lo, start + 1), hi);
      return;
    }
    // Without a suffix each position in the range is an end. With one, the search jumps to the
    // next occurrence, so positions in between cost no separate step.
    for (std::size_t e = lo; e <= hi; ++e) {
      if (!part.suffix.empty()) {
        e = m_s.find(part.suffix, e);
        // Only the start of the suffix has to lie within the run's reach; the suffix itself may
        // contain the delimiter. With the suffix ".x" and the delimiter ".", the text "b.x" has
        // its run end at 1 and the part end at 3.
        if (e == std::string_view::npos || e > hi) return;
      }
      const std::size_t after = e + part.suffix.size();
      out.set(after);
      if (again != nullptr && starts_at(m_s, after, part.prefix)) {
        const std::size_t restart = after + part.prefix.size();
        if (restart > start) again->set(restart);
      }
    }
  }

  // Adds to `out` every position where `part`, a fixed part or a group that is not repeated,
  // can end when it starts at p. Returns true when the whole text is already known to match
  // (the part is the last one and reaches the end).
  bool step(const Part& part, std::size_t p, bool last, PositionSet& out) const {
    using Kind = Part::Kind;
    using Modifier = Part::Modifier;
    const bool may_skip = part.modifier == Modifier::optional || part.modifier == Modifier::zero_or_more;
    // Leaving the part out means ending where it started. This comes before the text is compared,
    // so it holds even when the part itself does not fit.
    if (may_skip) out.set(p);
    if (part.kind == Kind::fixed) {
      const std::string_view value = part.value;
      if (part.modifier == Modifier::none || part.modifier == Modifier::optional) {
        if (starts_at(m_s, p, value)) out.set(p + value.size());
        return false;
      }
      // An empty value would not advance `q`, and the loop below would not end.
      if (value.empty()) {
        out.set(p);
        return false;
      }
      // Each repetition is recorded as an end of its own, since the next part may need the text
      // that a further repetition would take.
      for (std::size_t q = p; starts_at(m_s, q, value);) {
        q += value.size();
        out.set(q);
      }
      return false;
    }
    if (!starts_at(m_s, p, part.prefix)) return false;
    const std::size_t from = p + part.prefix.size();
    // The common last part, "*" with nothing after it: whatever is left matches.
    if (last && part.kind == Kind::full_wildcard && part.suffix.empty()) return true;
    wildcard_ends(part, from, out, nullptr);
    return false;
  }

  static bool is_repeated_group(const Part& part) {
    return part.kind != Part::Kind::fixed &&
           (part.modifier == Part::Modifier::zero_or_more || part.modifier == Part::Modifier::one_or_more);
  }

  // A repeated group: its prefix, then runs of the wildcard joined by "suffix prefix", then
  // its suffix. What can follow a run's start does not depend on where the group began, so
  // the starts from every position of `current` are gathered first and each is explored once.
  bool repeated_group(const Part& part, bool last, const PositionSet& current, PositionSet& out,
                      PositionSet& starts) const {
    // `starts` is scratch space owned by `match` and shared by its repeated groups, so it has to
    // be cleared first. It holds the positions after the prefix, where a wildcard run begins, not
    // where the group does.
    starts.clear();
    bool any = false;
    current.each([&](std::size_t p) {
      if (part.modifier == Part::Modifier::zero_or_more) out.set(p);
      if (starts_at(m_s, p, part.prefix)) {
        starts.set(p + part.prefix.size());
        any = true;
      }
    });
    if (!any) return false;
    // A run of the full wildcard from any start can reach the end of the text, and with no suffix
    // and no later part nothing more is required.
    if (last && part.kind == Part::Kind::full_wildcard && part.suffix.empty()) return true;
    if (part.prefix.empty() && part.suffix.empty()) {
      // Runs joined by nothing reach no further than one run does.
      starts.each([&](std::size_t start) { wildcard_ends(part, start, out, nullptr); });
      return false;
    }
    // Goes by index and not with `each`, because `wildcard_ends` adds later starts to the same set
    // while the loop runs. For "/:seg+" on "/a/b" the first start is 1: its run ends at 2, where
    // another "/" gives the start 3, and that run ends at 4, the end of the text.
    for (std::size_t start = 0; start <= m_s.size(); ++start)
      if (starts.test(start)) wildcard_ends(part, start, out, &starts);
    return false;
  }

  const std::vector<Part>& m_parts;
  std::string_view m_s;
  char m_delimiter;
};

}  // namespace

bool UrlPattern::Component::matches(std::string_view input) const {
  // The shapes that most components have need no position sets: nothing (only the empty
  // text), one fixed text, or a bare "*".
  using Kind = Part::Kind;
  if (parts.empty()) return input.empty();
  // A modifier rules out the shortcut, since an optional or repeated part accepts more than its
  // one text.
  if (parts.size() == 1 && parts[0].modifier == Part::Modifier::none) {
    const Part& only = parts[0];
    if (only.kind == Kind::fixed) return input == only.value;
    if (only.kind == Kind::full_wildcard && only.prefix.empty() && only.suffix.empty()) return true;
  }
  return PartMatcher{parts, input, delimiter}.match();
}

// All eight components have to match, and the first mismatch ends the check. An absent query or
// fragment is compared as empty text, so the pattern cannot tell "/a" from "/a?".
bool UrlPattern::matches(const Url& url) const {
  return m_components[protocol].matches(url.scheme()) && m_components[hostname].matches(url.hostname()) &&
         m_components[port].matches(url.port()) && m_components[pathname].matches(url.pathname()) &&
         m_components[username].matches(url.username()) && m_components[password].matches(url.password()) &&
         m_components[search].matches(url.query().value_or(std::string_view{})) &&
         m_components[hash].matches(url.fragment().value_or(std::string_view{}));
}

}  // namespace platform
