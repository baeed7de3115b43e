// Pieces of the URL parser that the URL pattern compiler reuses to canonicalise the fixed
// text of a pattern exactly as the parser would canonicalise an address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::url_detail {

// Percent-encode sets of the URL Standard, one bit each in the character table.
enum class EncodeSet : std::uint8_t {
  c0_control = 1 << 0,
  fragment = 1 << 1,
  query = 1 << 2,
  special_query = 1 << 3,
  path = 1 << 4,
  userinfo = 1 << 5,
};

// Appends `input` to `out`, UTF-8 percent-encoding every code point of `set`. Ill-formed UTF-8
// is encoded as U+FFFD, as decoding the input to a scalar value string would have made it.
void percent_encode(std::string& out, std::string_view input, EncodeSet set);

// The host parser: appends the serialised host to `out`. `special` says whether the URL's
// scheme is special (a domain, IPv4 or IPv6 host) or not (an opaque host, or IPv6).
bool parse_host(std::string_view input, bool special, std::string& out);

bool is_special_scheme(std::string_view scheme);
// The special scheme's default port, or -1.
int default_port(std::string_view scheme);

// The path state from in[p] on, appending segments to the path that begins at out[path_start]
// (dot segments resolved, the file drive letter quirk applied). Stops at the end, or at "?"
// and "#" when `stop_at_query`; returns the index at which it stopped.
std::size_t parse_path(std::string& out, std::size_t path_start, std::string_view in, std::size_t p,
                       bool special, bool file, bool stop_at_query);
void shorten_path(std::string& out, std::size_t path_start, bool file);

bool is_url_scheme_start(char c);
bool is_url_scheme_char(char c);

}  // namespace platform::url_detail
