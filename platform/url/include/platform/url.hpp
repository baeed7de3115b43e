// WHATWG URL Standard parser and serialiser.
//
// Security checks compare the schemes and hosts of addresses that WebKit is about to load,
// so this parser must read an address exactly as the engine does. Its reference is the
// web-platform-tests URL data. The header is plain C++20 (no std::expected) so that the
// clang-based fuzz build can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class Url {
 public:
  // Parses `input` as the standard's basic URL parser does, against `base` when given.
  // Returns nothing on failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialisation (href).
  const std::string& href() const { return m_href; }

  // Components as the URL Standard's API getters return them.
  std::string_view scheme() const;    // "https" (lower case, no colon)
  std::string_view protocol() const;  // "https:"
  std::string_view username() const;
  std::string_view password() const;
  bool has_host() const;              // the host is not null
  std::string_view hostname() const;  // serialised host, "" when null; IPv6 in brackets
  std::string_view port() const;      // "" when null (a scheme's default port is dropped)
  std::string_view host() const;      // hostname plus ":" and port when there is a port
  std::string_view pathname() const;
  std::string_view search() const;    // "" or "?" + query
  std::string_view hash() const;      // "" or "#" + fragment
  std::optional<std::string_view> query() const;     // without "?", nothing when null
  std::optional<std::string_view> fragment() const;  // without "#", nothing when null
  bool has_opaque_path() const;
  bool is_special() const;
  std::string origin() const;  // serialised origin; "null" when opaque

  friend bool operator==(const Url& a, const Url& b) { return a.m_href == b.m_href; }

 private:
  std::string m_href;
  // Offsets into m_href of each component; filled by the parser.
  std::uint32_t m_scheme_end = 0;
  std::uint32_t m_username_start = 0, m_username_end = 0;
  std::uint32_t m_password_start = 0, m_password_end = 0;
  std::uint32_t m_host_start = 0, m_host_end = 0;
  std::uint32_t m_port_start = 0, m_port_end = 0;
  std::uint32_t m_path_start = 0, m_path_end = 0;
  std::uint32_t m_query_start = 0, m_query_end = 0;
  std::uint32_t m_fragment_start = 0;
  bool m_has_host = false;
  bool m_has_query = false;
  bool m_has_fragment = false;
  bool m_opaque_path = false;
  bool m_special = false;
  // Which special scheme, if any (the parser's own enumeration).
  std::uint8_t m_scheme_kind = 0;
  friend class UrlParser;
};

}  // namespace platform
