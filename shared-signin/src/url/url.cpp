#include "shared_signin/url.hpp"

#include <array>
#include <cstdint>

#include "shared_signin/settings.hpp"
#include "shared_signin/text.hpp"

namespace signin {
namespace {

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_component(std::string_view text) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

std::string session_handoff_url(std::string_view ticket, std::string_view next) {
  std::string url(settings::platform_origin);
  url += "/api/sso/session?ticket=";
  url += percent_encode_component(ticket);
  url += "&next=";
  url += percent_encode_component(next);
  return url;
}

std::string next_path(std::string_view address) {
  std::string_view text = trim_white_space(address);
  if (const auto scheme_end = text.find("://"); scheme_end != std::string_view::npos) {
    text.remove_prefix(scheme_end + 3);
  }
  const auto start = text.find_first_of("/?#");
  if (start == std::string_view::npos) return "/";
  text.remove_prefix(start);
  std::string out;
  if (text.front() != '/') out.push_back('/');
  out.append(text);
  // Collapse leading slashes so that the result can never read as "//host" to the platform.
  std::size_t extra = 0;
  while (out.size() - extra > 1 && out[extra] == '/' && out[extra + 1] == '/') ++extra;
  out.erase(0, extra);
  return out;
}

bool is_persian_locale(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return false;
  std::string language(trimmed.substr(0, trimmed.find_first_of("-.@_")));
  for (char& c : language) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return language == "fa" || language == "fas" || language == "per" || language == "pes" ||
         language == "prs";
}

}  // namespace signin
