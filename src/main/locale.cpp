#include "locale.hpp"

#include <edition/edition_settings.hpp>
#include <shared_signin/text.hpp>
#include <shared_signin/url.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "env.hpp"

namespace shell {
namespace {

constexpr const char* locale_variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

// The first of LC_ALL, LC_MESSAGES and LANG whose value, trimmed, is not empty.
std::optional<std::string> locale_value() {
  for (const char* name : locale_variables) {
    auto value = env_text(name);
    if (!value) continue;
    auto trimmed = signin::trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

bool is_c_locale(std::string_view value) {
  return value == "C" || value == "POSIX" || (value.size() >= 2 && value.substr(0, 2) == "C.");
}

// The first non-empty entry of LANGUAGE, each entry trimmed.
std::optional<std::string> first_language() {
  auto language = env_text("LANGUAGE");
  if (!language) return std::nullopt;
  std::string_view rest = signin::trim_white_space(*language);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto piece = signin::trim_white_space(rest.substr(0, colon));
    if (!piece.empty()) return std::string(piece);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::string full_lower(std::string_view text) {
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

}  // namespace

std::string edition_title() {
  const std::string english(settings::title_en), persian(settings::title_fa);
  auto value = locale_value();
  if (!value || is_c_locale(*value)) return english;
  auto candidate = first_language().value_or(*value);
  return signin::is_persian_locale(candidate) ? persian : english;
}

std::string boot_language() {
  for (const char* name : locale_variables) {
    auto value = env_text(name);
    if (!value) continue;
    std::string_view piece(*value);
    piece = piece.substr(0, piece.find_first_of("_.-@"));
    std::string lowered = full_lower(piece);
    if (lowered.size() == 2) return lowered;
  }
  return {};
}

}  // namespace shell
