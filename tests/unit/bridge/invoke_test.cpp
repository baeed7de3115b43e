// The argument decoder that every command body uses, and the responder that answers a call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <limits>

#include "platform/invoke.hpp"
#include "platform/url.hpp"

namespace {

using json = nlohmann::json;
using platform::Invoke;

Invoke call_with(std::string command, platform::Payload payload) {
  return Invoke{std::move(command), platform::Window(nullptr), nullptr,
                *platform::Url::parse("https://example.org/"), std::move(payload),
                platform::Responder(), "https://example.org"};
}

enum class Kind { text, optional_text, f64, f32, u64, value };

// What one decoder gives, as JSON ("absent" for an empty optional) or the error text.
std::variant<json, std::string> decode(Kind kind, const Invoke& call, const std::string& key) {
  auto to = [](const auto& result) -> std::variant<json, std::string> {
    if (!result) return result.error();
    using Value = std::decay_t<decltype(*result)>;
    if constexpr (requires { result->has_value(); }) {
      if (!result->has_value()) return json("absent");
      return json(**result);
    } else {
      static_assert(!std::is_same_v<Value, void>);
      return json(*result);
    }
  };
  switch (kind) {
    case Kind::text: return to(platform::args::text(call, key));
    case Kind::optional_text: return to(platform::args::optional_text(call, key));
    case Kind::f64: return to(platform::args::optional_f64(call, key));
    case Kind::f32: return to(platform::args::optional_f32(call, key));
    case Kind::u64: return to(platform::args::optional_u64(call, key));
    case Kind::value: return to(platform::args::value(call, key));
  }
  return std::string("unreachable");
}

TEST(ArgsDecoder, Table) {
  struct Case {
    const char* payload;  // JSON text
    Kind kind;
    const char* key;
    std::variant<json, std::string> expected;  // a value, or the whole error text
  };
  const std::string cmd = "ormel_open_window";
  auto err = [&](const char* key, const char* reason) {
    return std::string("invalid args `") + key + "` for command `" + cmd + "`: " + reason;
  };
  const Case cases[] = {
      // Required text.
      {R"({"url":"https://x/"})", Kind::text, "url", json("https://x/")},
      {R"({"url":""})", Kind::text, "url", json("")},
      {R"({})", Kind::text, "url", err("url", "missing required key url")},
      {R"({"url":null})", Kind::text, "url", err("url", "missing required key url")},
      {R"({"url":5})", Kind::text, "url", err("url", "expected a string")},
      {R"({"URL":"https://x/"})", Kind::text, "url", err("url", "missing required key url")},
      {R"(null)", Kind::text, "url", err("url", "missing required key url")},
      {R"([1])", Kind::text, "url", err("url", "the payload is not a JSON object")},
      // Optional text: missing and null are both absent.
      {R"({"label":"ormel-battle-1"})", Kind::optional_text, "label", json("ormel-battle-1")},
      {R"({})", Kind::optional_text, "label", json("absent")},
      {R"({"label":null})", Kind::optional_text, "label", json("absent")},
      {R"({"label":true})", Kind::optional_text, "label", err("label", "expected a string")},
      // 64-bit floats, whole numbers included.
      {R"({"width":900.5})", Kind::f64, "width", json(900.5)},
      {R"({"width":900})", Kind::f64, "width", json(900.0)},
      {R"({"width":-1e308})", Kind::f64, "width", json(-1e308)},
      {R"({"width":null})", Kind::f64, "width", json("absent")},
      {R"({"width":"900"})", Kind::f64, "width", err("width", "expected a number")},
      // 32-bit float.
      {R"({"rate":0.05})", Kind::f32, "rate", json(static_cast<double>(0.05f))},
      {R"({"rate":2})", Kind::f32, "rate", json(2.0)},
      // Past float's range: an infinity of the sign, as IEEE rounding gives, never a cast of
      // an out-of-range value; just below the half-way point it is the largest float.
      {R"({"rate":1e39})", Kind::f32, "rate", json(static_cast<double>(std::numeric_limits<float>::infinity()))},
      {R"({"rate":-1e39})", Kind::f32, "rate", json(-static_cast<double>(std::numeric_limits<float>::infinity()))},
      {R"({"rate":3.4028235677973362e38})", Kind::f32, "rate", json(static_cast<double>(std::numeric_limits<float>::max()))},
      {R"({"rate":"1.5"})", Kind::f32, "rate", err("rate", "expected a number")},
      // A whole number from 0 to 2^64 - 1.
      {R"({"total":0})", Kind::u64, "total", json(0u)},
      {R"({"total":18446744073709551615})", Kind::u64, "total", json(18446744073709551615ull)},
      {R"({"total":null})", Kind::u64, "total", json("absent")},
      {R"({"total":-1})", Kind::u64, "total", err("total", "expected a whole number from 0 to 18446744073709551615")},
      {R"({"total":1.5})", Kind::u64, "total", err("total", "expected a whole number from 0 to 18446744073709551615")},
      {R"({"total":18446744073709551616})", Kind::u64, "total", err("total", "expected a whole number from 0 to 18446744073709551615")},
      {R"({"total":"5"})", Kind::u64, "total", err("total", "expected a whole number from 0 to 18446744073709551615")},
      // Any value, as given; null when missing.
      {R"({"payload":{"a":[1,2]}})", Kind::value, "payload", json::parse(R"({"a":[1,2]})")},
      {R"({})", Kind::value, "payload", json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.payload) + " key " + c.key);
    Invoke call = call_with(cmd, json::parse(c.payload));
    EXPECT_EQ(decode(c.kind, call, c.key), c.expected);
  }
}

TEST(ArgsDecoder, RawBytesFailEveryDecoder) {
  Invoke call = call_with("ormel_update_chunk", std::vector<std::uint8_t>{1, 2, 3});
  for (Kind kind : {Kind::text, Kind::optional_text, Kind::f64, Kind::f32, Kind::u64, Kind::value}) {
    auto result = decode(kind, call, "data");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result),
              "invalid args `data` for command `ormel_update_chunk`: the payload is raw bytes, not a JSON object");
  }
}

struct Recorded {
  std::vector<std::pair<bool, std::string>> sent;
};

class RecordingChannel final : public platform::Responder::Channel {
 public:
  explicit RecordingChannel(std::shared_ptr<Recorded> out) : m_out(std::move(out)) {}
  void send(bool ok, std::string json_text) override { m_out->sent.emplace_back(ok, std::move(json_text)); }

 private:
  std::shared_ptr<Recorded> m_out;
};

TEST(Responder, AnswersExactlyOnceWhateverHappens) {
  struct Case {
    const char* what;
    void (*act)(platform::Responder&);
    std::vector<std::pair<bool, std::string>> expected;
  };
  const Case cases[] = {
      {"value", [](platform::Responder& r) { r.resolve(json{{"a", 1}}); }, {{true, R"({"a":1})"}}},
      {"unit result is null", [](platform::Responder& r) { r.reply(platform::Result<json>(nullptr)); },
       {{true, "null"}}},
      {"error as a JSON string", [](platform::Responder& r) { r.reject("say \"no\""); },
       {{false, R"("say \"no\"")"}}},
      {"failed result", [](platform::Responder& r) { r.reply(platform::fail("busy")); }, {{false, R"("busy")"}}},
      {"first reply wins", [](platform::Responder& r) { r.resolve(true); r.reject("late"); r.resolve(false); },
       {{true, "true"}}},
      {"copies share the one reply", [](platform::Responder& r) { platform::Responder copy = r; copy.reject("x"); r.resolve(1); },
       {{false, R"("x")"}}},
      {"dropped without a reply", [](platform::Responder&) {},
       {{false, R"("the command ended without a reply")"}}},
      {"invalid UTF-8 is replaced", [](platform::Responder& r) { r.resolve(std::string("a\xff")); },
       {{true, "\"a\xEF\xBF\xBD\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = std::make_shared<Recorded>();
    {
      platform::Responder responder(std::make_unique<RecordingChannel>(out));
      c.act(responder);
    }
    EXPECT_EQ(out->sent, c.expected);
  }
}

}  // namespace

namespace {

// The bridge's reader agrees with nlohmann's parser on what is JSON and what it means,
// number kinds included; it differs only where it says so (lone surrogates, depth).
TEST(ParsePayload, AgreesWithNlohmann) {
  const std::string cases[] = {
      R"({})", R"([])", R"(null)", R"(true)", R"(false)", R"("")", R"(" a ")", R"(0)", R"(-0)",
      R"(  {"a" : [1, 2.5, -3, "x", null, true, false, {}] }  )", R"({"a":1,"a":2})",
      R"(18446744073709551615)", R"(18446744073709551616)", R"(-9223372036854775808)",
      R"(-9223372036854775809)", R"(1e3)", R"(1E-2)", R"(2.0)", R"(1e-400)", R"(1e400)",
      R"(-1.5e+10)", R"(0.1)", R"("\"\\\/\b\f\n\r\t")", R"("\u0041\u00e9\u4e2d")",
      R"("\ud83d\ude00")", R"("😀 é")", "\"\x7f\"",
      // Not JSON.
      "", " ", R"({)", R"({"a")", R"({"a":})", R"({"a":1,})", R"([1,])", R"([1 2])", R"({a:1})",
      R"('a')", R"(01)", R"(1.)", R"(.5)", R"(-)", R"(+1)", R"(1e)", R"(0x10)", R"(NaN)",
      R"(Infinity)", R"(tru)", R"(nul)", R"("a)", "\"a\tb\"", "\"a\nb\"", R"("\x")", R"("\u12")",
      R"("\u12G4")", R"({} {})", R"([] x)", R"({"a":1}})", "\"\\u0000\"",
      // UTF-8 inside strings: good and bad sequences, at a run's end and within it.
      "\"abcdefgh\xC3\xA9ijklmnop\"", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xff\"",
      "\"\xC3\"", "\"\xC3(\"", "\"\xC0\xAF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xF0\x8F\xBF\xBF\"", "\"abcdefghijklmno\xE2\x82\"",
      "[\xC3\xA9]", "\"abcdefgh\"ijklmnop", "\"0123456\\n89abcdef\"",
      // Sequences and escapes one after the other, so that what lies between is copied once.
      "\"\xC3\xA9\\n\xE2\x82\xAC\\\"x\xF0\x9F\x98\x80\\u00e9y\xC3\xA9\"",
  };
  std::vector<std::string> all(std::begin(cases), std::end(cases));
  // Each kind of byte that ends a run of plain characters, at every offset of a long run (read
  // many bytes at a time) and at its end.
  const std::string enders[] = {"\\n", "\\\"", "\\u00e9", "\xC3\xA9", "\xE2\x82\xAC", "\xff", "\x01", "\t",
                                "\x7f", "\xC3", "\""};
  for (const std::string& ender : enders) {
    for (std::size_t at = 0; at <= 70; ++at) {
      std::string text = "\"" + std::string(70, 'a') + "\"";
      text.insert(1 + at, ender);
      all.push_back(text);
    }
  }
  for (const std::string& text : all) {
    SCOPED_TRACE(text);
    auto expected = json::parse(text, nullptr, false);
    auto actual = platform::parse_payload(text);
    ASSERT_EQ(actual.has_value(), !expected.is_discarded()) << (actual ? actual->dump() : actual.error());
    if (!actual) {
      EXPECT_EQ(actual.error(), "the command's arguments are not valid JSON");
      continue;
    }
    EXPECT_EQ(actual->type(), expected.type());
    EXPECT_EQ(actual->dump(), expected.dump());
  }
}

TEST(ParsePayload, WhereItDiffers) {
  struct Case {
    std::string text;
    std::optional<std::string> dump;  // none: fails
  };
  const Case cases[] = {
      // A lone surrogate becomes U+FFFD; a pair stays one character.
      {R"("a\ud800b")", "\"a\xEF\xBF\xBD" "b\""},
      {R"("\udc00")", "\"\xEF\xBF\xBD\""},
      {R"("\ud800\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {R"("\ud800\ud800\udc00")", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto actual = platform::parse_payload(c.text);
    if (!c.dump) {
      EXPECT_FALSE(actual);
      continue;
    }
    ASSERT_TRUE(actual) << actual.error();
    EXPECT_EQ(actual->dump(), *c.dump);
  }
  // Deeper than the limit: said so when the text is JSON, and not valid otherwise.
  const struct {
    std::string text;
    const char* error;
  } deep[] = {
      {std::string(platform::max_payload_depth + 1, '[') + std::string(platform::max_payload_depth + 1, ']'),
       "the command's arguments are nested too deeply"},
      {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "the command's arguments are nested too deeply"},
      {std::string(100000, '['), "the command's arguments are not valid JSON"},
      {std::string(1000, '[') + "x" + std::string(1000, ']'), "the command's arguments are not valid JSON"},
  };
  for (const auto& c : deep) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto actual = platform::parse_payload(c.text);
    ASSERT_FALSE(actual);
    EXPECT_EQ(actual.error(), c.error);
  }
  // Just inside the limit.
  const int depth = platform::max_payload_depth;
  EXPECT_TRUE(platform::parse_payload(std::string(depth, '[') + std::string(depth, ']')));
}

TEST(AddressOrigin, OnlyTheAddressOwnOriginCounts) {
  struct Case {
    const char* address;
    const char* origin;  // as the engine reports it
    bool own;
  };
  const Case cases[] = {
      {"https://play.example.org/app/x?q#f", "https://play.example.org", true},
      {"https://play.example.org:443/", "https://play.example.org", true},
      {"https://play.example.org:8443/", "https://play.example.org:8443", true},
      // A page served with a sandboxing policy: opaque, whatever its address.
      {"https://play.example.org/app/x", "null", false},
      // Another document's origin, or the same host under another scheme or port.
      {"https://play.example.org/", "https://other.example.org", false},
      {"https://play.example.org/", "http://play.example.org", false},
      {"https://play.example.org/", "https://play.example.org:8443", false},
      {"https://play.example.org/", "https://play.example.org/", false},
      {"https://play.example.org/", "", false},
      // The app scheme's pages have the engine's tuple origin.
      {"loom://localhost/index.html", "loom://localhost", true},
      {"loom://LocalHost/index.html", "loom://localhost", true},
      {"loom://localhost/index.html", "null", false},
      {"loom://localhost/index.html", "loom://other", false},
      // Addresses whose origin is opaque by the URL standard have no own origin.
      {"data:text/html,x", "null", false},
      {"about:blank", "null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + c.origin);
    auto address = platform::Url::parse(c.address);
    ASSERT_TRUE(address);
    EXPECT_EQ(platform::is_address_origin(*address, c.origin), c.own);
  }
}

TEST(ParsePayload, CarriesBigStringsWhole) {
  std::string big(4 * 1024 * 1024, 'x');
  big[12345] = 'y';
  auto parsed = platform::parse_payload("{\"data\":\"" + big + "\\n\"}");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["data"].get<std::string>(), big + "\n");
}

}  // namespace
