/*
 * Checks the rules for a shared sign-in record from creation through writing to reading back.
 * Records are built from a user id and a token, turned into compact JSON with a fixed field order,
 * and parsed again from an object or an array. The creation and reader tests run tables whose rows
 * sit on both sides of each limit, so a changed limit shows up as a failing row. Both sides must
 * agree on the same id and token rules, or a record that one accepts would be lost on the other.
 */
#include "shared_signin/record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace {

using signin::SharedRecord;
using signin::new_shared_record;
using signin::shared_record_from_json;
using signin::shared_record_to_json;

// Sixteen bytes is the shortest token accepted, so this one sits on the limit: 15 bytes are
// refused. The writer test also spells it out in its expected JSON, so the two must change
// together.
const std::string token16 = "abcdefghijklmnop";
// Holds a letter, an underscore, a digit and a hyphen, so each kind of character used in an
// accepted id here occurs in it.
const std::string uid = "user_1-A";

TEST(SigninRecord, NewRecordRules) {
  struct Case {
    std::string user_id;
    std::string token;
    bool valid;
  };
  // An id has 1 to 64 bytes and a token 16 to 4096, and both ends are tried. The last three tokens
  // are 17, 16 and 16 bytes long, so their length is fine and a space, a percent sign or a newline
  // is the sole reason for refusal.
  const Case cases[] = {
      {uid, token16, true},
      {std::string(64, 'u'), token16, true},
      {std::string(65, 'u'), token16, false},
      {"", token16, false},
      {"a.b", token16, false},
      {"a b", token16, false},
      {"\xD8\xA7", token16, false},
      {uid, std::string(15, 't'), false},
      {uid, std::string(4096, 't'), true},
      {uid, std::string(4097, 't'), false},
      {uid, "AZaz09+-./=_~xxxx", true},
      {uid, "abcdefghijklmno p", false},
      {uid, "abcdefghijklmno%", false},
      {uid, "abcdefghijklmno\n", false},
  };
  for (const auto& c : cases) {
    // Read before the call, and again in the last check below, so the record's time must fall
    // between the two without the test needing a fixed clock.
    const auto before = signin::now_unix_ms();
    const auto record = new_shared_record(c.user_id, c.token);
    EXPECT_EQ(record.has_value(), c.valid) << c.user_id << " / " << c.token.size() << " bytes";
    if (record) {
      EXPECT_EQ(record->v, 1);
      EXPECT_EQ(record->user_id, c.user_id);
      EXPECT_EQ(record->refresh_token, c.token);
      EXPECT_GE(record->updated_at, before);
      EXPECT_LE(record->updated_at, signin::now_unix_ms());
    }
  }
}

// The alphabet check alone lets an empty or one-byte token through. The length limits belong to
// new_shared_record and the reader, so a caller that needs a usable token can't rely on this
// function by itself.
TEST(SigninRecord, TokenAlphabetIgnoresLength) {
  EXPECT_TRUE(signin::valid_refresh_token(""));
  EXPECT_TRUE(signin::valid_refresh_token("+"));
  EXPECT_FALSE(signin::valid_refresh_token("a,b"));
}

TEST(SigninRecord, WriterKeepsFieldOrderAndIsCompact) {
  const SharedRecord record{1, uid, token16, 1700000000123};
  EXPECT_EQ(shared_record_to_json(record),
            R"({"v":1,"user_id":"user_1-A","refresh_token":"abcdefghijklmnop","updated_at":1700000000123})");
  // A negative time is written as it stands, neither clamped to 0 nor refused.
  EXPECT_EQ(shared_record_to_json(SharedRecord{1, uid, token16, -5}),
            R"({"v":1,"user_id":"user_1-A","refresh_token":"abcdefghijklmnop","updated_at":-5})");

  const auto fresh = new_shared_record(uid, token16);
  ASSERT_TRUE(fresh);
  const auto written = shared_record_to_json(*fresh);
  // ordered_json keeps the names in the order of the text. Plain nlohmann::json sorts them, which
  // would give refresh_token first and hide a change in the writer's order.
  const auto parsed = nlohmann::ordered_json::parse(written);
  std::string names;
  for (const auto& [name, value] : parsed.items()) names += name + ",";
  EXPECT_EQ(names, "v,user_id,refresh_token,updated_at,");
  // Neither the id nor the token holds a space, so one found here could only come from the layout
  // of the JSON.
  EXPECT_EQ(written.find(' '), std::string::npos);

  // What one shell writes every other shell reads back unchanged.
  const auto back = shared_record_from_json(written);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, fresh->user_id);
  EXPECT_EQ(back->refresh_token, fresh->refresh_token);
  EXPECT_EQ(back->updated_at, fresh->updated_at);
}

TEST(SigninRecord, WriterEscapesAsJsonRequires) {
  // The writer never gets such texts from new_shared_record, but it must not write broken JSON.
  const SharedRecord odd{1, "a\"b\\c\n", "t\x01", 0};
  EXPECT_EQ(shared_record_to_json(odd),
            R"({"v":1,"user_id":"a\"b\\c\n","refresh_token":"t\u0001","updated_at":0})");
}

// The reader takes an object with its names in any order, or an array in the fixed order version,
// id, token, time. Text that breaks a rule yields no record at all, not a partly filled one.
TEST(SigninRecord, ReaderForms) {
  const std::string t = "\"" + token16 + "\"";
  const std::string u = "\"" + uid + "\"";
  struct Case {
    std::string text;
    // Does two jobs: it says whether a record is expected and, if so, which time it carries. A
    // missing time reads as 0, so 0 and nullopt are different outcomes.
    std::optional<std::int64_t> updated_at;  // nullopt: reads as no record
  };
  // Leaving updated_at out is allowed, but null is not. A name repeated at the top level spoils
  // the record even if it is unknown, while a repeat nested inside an unknown value does not.
  // Numbers must be written as integers, so 1.0 and 1e0 fail as a version. Times must fit in 64
  // signed bits: 9223372036854775807 passes and one more fails, and 18446744073709551616, which is
  // 2^64 and would wrap to 0, must be refused too.
  const Case cases[] = {
      // Objects.
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"updated_at\":42}", 42},
      {"{\"updated_at\":7,\"refresh_token\":" + t + ",\"user_id\":" + u + ",\"v\":1}", 7},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + "}", 0},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"updated_at\":null}", std::nullopt},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"foo\":[1,2]}", 0},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"foo\":{\"a\":1,\"a\":2}}", 0},
      {"{\"v\":1,\"user_id\":" + u + ",\"user_id\":" + u + ",\"refresh_token\":" + t + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"foo\":1,\"foo\":2}", std::nullopt},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":" + t + ",\"updated_at\":1,\"updated_at\":1}", std::nullopt},
      {"{\"v\":1,\"user\\u005fid\":" + u + ",\"refresh_token\":" + t + "}", 0},  // escaped name
      {"{\"user_id\":" + u + ",\"refresh_token\":" + t + "}", std::nullopt},
      {"{\"v\":1,\"refresh_token\":" + t + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":" + u + "}", std::nullopt},
      {"{\"v\":null,\"user_id\":" + u + ",\"refresh_token\":" + t + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":null,\"refresh_token\":" + t + "}", std::nullopt},
      {"{\"v\":1,\"user_id\":" + u + ",\"refresh_token\":null}", std::nullopt},
      // Arrays.
      {"[1," + u + "," + t + ",5]", 5},
      {"[1," + u + "," + t + "]", 0},
      {"[1," + u + "," + t + ",null]", std::nullopt},
      {"[1," + u + "," + t + ",5,6]", std::nullopt},
      {"[1," + u + "]", std::nullopt},
      {"[]", std::nullopt},
      {"[\"1\"," + u + "," + t + "]", std::nullopt},
      // Numbers.
      {"[2," + u + "," + t + "]", std::nullopt},
      {"[0," + u + "," + t + "]", std::nullopt},
      {"[-1," + u + "," + t + "]", std::nullopt},
      {"[256," + u + "," + t + "]", std::nullopt},
      {"[1.0," + u + "," + t + "]", std::nullopt},
      {"[1e0," + u + "," + t + "]", std::nullopt},
      {"[1," + u + "," + t + ",1.5]", std::nullopt},
      {"[1," + u + "," + t + ",1e3]", std::nullopt},
      {"[1," + u + "," + t + ",\"5\"]", std::nullopt},
      {"[1," + u + "," + t + ",-9223372036854775808]", INT64_MIN},
      {"[1," + u + "," + t + ",9223372036854775807]", INT64_MAX},
      {"[1," + u + "," + t + ",9223372036854775808]", std::nullopt},
      {"[1," + u + "," + t + ",-9223372036854775809]", std::nullopt},
      {"[1," + u + "," + t + ",18446744073709551616]", std::nullopt},
      // Rules applied after parsing.
      {"[1,\"a.b\"," + t + "]", std::nullopt},
      {"[1,\"\"," + t + "]", std::nullopt},
      {"[1,\"" + std::string(65, 'u') + "\"," + t + "]", std::nullopt},
      {"[1,\"" + std::string(64, 'u') + "\"," + t + "]", 0},
      {"[1," + u + ",\"abcdefghijklmno\"]", std::nullopt},
      {"[1," + u + ",\"" + std::string(4097, 't') + "\"]", std::nullopt},
      {"[1," + u + ",\"abcdefghijklmno%\"]", std::nullopt},
      // Text around the value.
      {" \t\r\n[1," + u + "," + t + "] \n", 0},
      {"[1," + u + "," + t + "]x", std::nullopt},
      {"[1," + u + "," + t + "][]", std::nullopt},
      {"\xEF\xBB\xBF[1," + u + "," + t + "]", std::nullopt},
      {"[1," + u + "," + t + "]/**/", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"1", std::nullopt},
      {"\"x\"", std::nullopt},
      {"{\"v\":1,", std::nullopt},
      {"[1,\"\xFF\"," + t + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto record = shared_record_from_json(c.text);
    // The text is cut to 120 bytes because one row carries a token of 4097.
    EXPECT_EQ(record.has_value(), c.updated_at.has_value()) << c.text.substr(0, 120);
    // Both are tested because the EXPECT above does not stop the test, and after a mismatch one of
    // the two would be empty.
    if (record && c.updated_at) {
      EXPECT_EQ(record->updated_at, *c.updated_at) << c.text.substr(0, 120);
      EXPECT_EQ(record->v, 1);
    }
  }
}

// The token uses the punctuation that the creation test accepts, and it must come back byte for
// byte.
TEST(SigninRecord, ReaderKeepsTexts) {
  const auto record = shared_record_from_json(R"({"v":1,"user_id":"u-1","refresh_token":"AZaz09+-./=_~xxxx"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user_id, "u-1");
  EXPECT_EQ(record->refresh_token, "AZaz09+-./=_~xxxx");
}

}  // namespace
