/*
 * Parses and prints semantic versions, and hands out the embedded page script. SemVer::parse cuts
 * the text from its end inwards, build part first, then pre-release, and what is left must be
 * exactly three numbers. A failure at any step gives an empty optional, never a partly filled
 * version.
 */
#include "platform/context.hpp"

#include <charconv>

namespace platform {
namespace {

bool is_alnum_or_dash(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A dot-separated list of non-empty identifiers of [0-9A-Za-z-].
bool valid_identifiers(std::string_view text, bool numeric_no_leading_zero) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty()) return false;
    bool numeric = true;
    for (char c : part) {
      if (!is_alnum_or_dash(c)) return false;
      if (c < '0' || c > '9') numeric = false;
    }
    // Refuses "01" but lets "0" and "0a" pass, since the rule is for purely numeric parts.
    if (numeric_no_leading_zero && numeric && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars reports a value too large for 64 bits through ec, and stops early at a stray
  // character, as in "1x", which leaves end short.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The plus is looked for before the dash because a build part may hold dashes: "1.2.3+a-b" has
  // no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto number = parse_number(text.substr(0, dot));
    if (!number) return std::nullopt;
    *fields[i] = *number;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace platform

namespace platform {
namespace embedded {
extern const std::string_view page_api;
}
std::string_view page_api_script() { return embedded::page_api; }
}  // namespace platform
