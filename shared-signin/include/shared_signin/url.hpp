// Address and locale helpers: the session hand-off address and the Persian locale test.
#pragma once

#include <string>
#include <string_view>

namespace signin {

// Percent-encodes every byte except the RFC 3986 unreserved characters
// (A-Z a-z 0-9 - . _ ~), with upper-case hexadecimal digits.
std::string percent_encode_component(std::string_view text);

// The platform page that turns a one-time ticket into a webview session and then opens `next`:
// origin + "/api/sso/session?ticket=" + encoded ticket + "&next=" + encoded next.
std::string session_handoff_url(std::string_view ticket, std::string_view next);

// The path, query and fragment of an address, always starting with exactly one "/".
// Everything up to the first "/", "?" or "#" after an optional "scheme://" is dropped.
std::string next_path(std::string_view address);

// True when the locale text names Persian (fa, fas, per, pes, prs), whatever follows the
// language after "-", ".", "@" or "_".
bool is_persian_locale(std::string_view text);

}  // namespace signin
