// Prints how platform::Url reads each case of a JSON file, for the comparison with the web
// engine's own URL parser (tests/e2e/test_url_engine.py).
//
// Input: a JSON array of [input, base or null]. Output: one JSON array on stdout, one entry
// per case: null when parsing fails (or the base does not parse), else an object with the
// API getters (href, origin, protocol, username, password, host, hostname, port, pathname,
// search, hash) plus "special" and "opaque_path", which the comparison's rules look at.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"
#include "url_getters.hpp"

namespace {

nlohmann::json dump(const platform::Url& url) {
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, value] : url_test::getters(url)) out[name] = std::move(value);
  out["special"] = url.is_special();
  out["opaque_path"] = url.has_opaque_path();
  return out;
}

nlohmann::json parse_case(const nlohmann::json& c) {
  if (!c.is_array() || c.size() != 2 || !c[0].is_string() || !(c[1].is_null() || c[1].is_string()))
    throw std::runtime_error("a case is [input, base or null]");
  std::optional<platform::Url> base;
  if (c[1].is_string()) {
    base = platform::Url::parse(c[1].get_ref<const std::string&>());
    if (!base) return nullptr;  // as `new URL(input, base)` throws for a base that fails
  }
  const auto url = platform::Url::parse(c[0].get_ref<const std::string&>(), base ? &*base : nullptr);
  return url ? dump(*url) : nlohmann::json(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: url_dump CASES.json\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "url_dump: cannot read %s\n", argv[1]);
    return 2;
  }
  try {
    const nlohmann::json cases = nlohmann::json::parse(in);
    if (!cases.is_array()) throw std::runtime_error("the file holds no array");
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : cases) out.push_back(parse_case(c));
    // The getters are ASCII or valid UTF-8; anything else would be a parser fault, which
    // the strict handler turns into an error here rather than a silently mended string.
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict) << '\n';
  } catch (const std::exception& e) {
    std::fprintf(stderr, "url_dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
