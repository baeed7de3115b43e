/*
 * Builds, checks and converts the shared sign-in record, which is stored as JSON text. Reading
 * goes in two stages: parse_record settles the shape and the number ranges, then
 * shared_record_from_json applies the rules on version, user id and token. new_shared_record
 * applies the same id and token rules to fresh values and stamps them with the current time. Input
 * that breaks a rule gives an empty optional, without a reason.
 */
#include "shared_signin/record.hpp"

#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace signin {
namespace {

using nlohmann::json;

// Unlike std::isalnum, this does not depend on the locale and takes negative char values.
bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool valid_token_length(std::string_view token) noexcept {
  return token.size() >= min_refresh_token_length && token.size() <= max_refresh_token_length;
}

std::string json_string(std::string_view text) {
  // The replace handler keeps dump() from throwing on bytes that are not UTF-8; the record's
  // own texts are ASCII by their rules.
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// The range test comes before the cast, as 257 would otherwise wrap to 1 and could pass for
// another version. Negative numbers and fractions such as 1.0 are not unsigned integers and are
// refused.
std::optional<std::uint8_t> as_version(const json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint8_t>::max()) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

std::optional<std::int64_t> as_timestamp(const json& value) {
  // is_number_integer is true for unsigned values as well, so these must be tested first;
  // otherwise 9223372036854775808, one above the int64 maximum, would be converted without a range
  // check.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<SharedRecord> record_from_fields(const json& v, const json& user_id,
                                               const json& refresh_token, const json* updated_at) {
  SharedRecord record;
  const auto version = as_version(v);
  if (!version || !user_id.is_string() || !refresh_token.is_string()) return std::nullopt;
  record.v = *version;
  record.user_id = user_id.get<std::string>();
  record.refresh_token = refresh_token.get<std::string>();
  // Without a timestamp the field keeps the struct's default. One that is present but unusable,
  // null included, refuses the whole record.
  if (updated_at != nullptr) {
    const auto at = as_timestamp(*updated_at);
    if (!at) return std::nullopt;
    record.updated_at = *at;
  }
  return record;
}

// The shape of the record, before its rules are applied.
std::optional<SharedRecord> parse_record(std::string_view text) {
  // A byte-order mark is not JSON white space.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;

  // nlohmann keeps the last of two equal member names; a record must not have any, so the
  // names of the top-level object are collected while parsing.
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // Depth 1 is the top-level object. In {"v":1,"x":{"a":1,"a":2}} the second "a" comes at
        // depth 2 and is ignored, while another "v" after the inner object closes sets the flag.
        if (open_objects.size() == 1 && parsed.is_string() &&
            !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    return true;
  };
  // The text must be one whole JSON value; anything but white space after it discards the result.
  const json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;

  // Members with other names are ignored, so extra fields do not refuse a record.
  if (value.is_object()) {
    if (duplicate) return std::nullopt;
    const auto v = value.find("v");
    const auto user_id = value.find("user_id");
    const auto refresh_token = value.find("refresh_token");
    if (v == value.end() || user_id == value.end() || refresh_token == value.end()) return std::nullopt;
    const auto updated_at = value.find("updated_at");
    return record_from_fields(*v, *user_id, *refresh_token,
                              updated_at == value.end() ? nullptr : &*updated_at);
  }
  if (value.is_array()) {
    if (value.size() != 3 && value.size() != 4) return std::nullopt;
    // The array form goes by position: [1,"u1","tok",5] gives version 1, user u1, token tok and
    // time 5, and with three elements the time is absent.
    return record_from_fields(value[0], value[1], value[2], value.size() == 4 ? &value[3] : nullptr);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t now_unix_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative time.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

bool valid_user_id(std::string_view user_id) {
  if (user_id.empty() || user_id.size() > max_user_id_length) return false;
  for (const char c : user_id) {
    if (!is_ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// Checks characters only, so an empty token passes; callers pair it with valid_token_length.
bool valid_refresh_token(std::string_view token) {
  for (const char c : token) {
    if (is_ascii_alnum(c)) continue;
    switch (c) {
      case '+': case '-': case '.': case '/': case '=': case '_': case '~':
        // Continues the for loop, not the switch, and so moves on to the next character.
        continue;
      default:
        return false;
    }
  }
  return true;
}

std::optional<SharedRecord> new_shared_record(std::string_view user_id,
                                              std::string_view refresh_token) {
  if (!valid_user_id(user_id)) return std::nullopt;
  if (!valid_token_length(refresh_token) || !valid_refresh_token(refresh_token)) return std::nullopt;
  return SharedRecord{shared_record_version, std::string(user_id), std::string(refresh_token),
                      now_unix_ms()};
}

// Written by hand to keep the member order v, user_id, refresh_token, updated_at; a json object
// would sort the names. The record's rules are not checked here.
std::string shared_record_to_json(const SharedRecord& record) {
  std::string out = "{\"v\":";
  out += std::to_string(record.v);
  out += ",\"user_id\":";
  out += json_string(record.user_id);
  out += ",\"refresh_token\":";
  out += json_string(record.refresh_token);
  out += ",\"updated_at\":";
  out += std::to_string(record.updated_at);
  out += '}';
  return out;
}

// A damaged record and one of another version both come back empty, which load_shared_record
// passes on just as it does when no item exists.
std::optional<SharedRecord> shared_record_from_json(std::string_view text) {
  auto record = parse_record(text);
  if (!record) return std::nullopt;
  if (record->v != shared_record_version || !valid_user_id(record->user_id) ||
      !valid_token_length(record->refresh_token) || !valid_refresh_token(record->refresh_token)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace signin
