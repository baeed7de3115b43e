// The shared sign-in record: its rules, its JSON writer and its reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace signin {

// The one sign-in session that all of the platform's desktop shells of a user share.
struct SharedRecord {
  std::uint8_t v = 1;           // record format version; only 1 is valid
  std::string user_id;          // 1 to 64 of A-Z a-z 0-9 _ -
  std::string refresh_token;    // 16 to 4096 of A-Z a-z 0-9 + - . / = _ ~
  std::int64_t updated_at = 0;  // Unix ms when the record was made; not checked on reading
};

inline constexpr std::uint8_t shared_record_version = 1;
inline constexpr std::size_t max_user_id_length = 64;
inline constexpr std::size_t min_refresh_token_length = 16;
inline constexpr std::size_t max_refresh_token_length = 4096;

// The wall clock in whole Unix milliseconds, rounded down; 0 before 1970.
std::int64_t now_unix_ms();

// Length and alphabet of a platform user id.
bool valid_user_id(std::string_view user_id);

// The refresh-token alphabet only; callers check the length.
bool valid_refresh_token(std::string_view token);

// A fresh record (v 1, updated_at now), or nothing when the user id or the token breaks a rule.
std::optional<SharedRecord> new_shared_record(std::string_view user_id,
                                              std::string_view refresh_token);

// Compact JSON with the members in field order: {"v":1,"user_id":..,"refresh_token":..,"updated_at":..}.
std::string shared_record_to_json(const SharedRecord& record);

// Reads a record written by any shell: an object (updated_at optional, unknown members
// skipped, no member twice) or an array of three or four fields in field order, then
// applies the record's rules. Anything malformed or invalid gives nothing.
std::optional<SharedRecord> shared_record_from_json(std::string_view text);

}  // namespace signin
