// Reading the web-platform-tests JSON files that sit in data/.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace url_test {

// JavaScript strings may hold lone surrogates, which the URL API turns into U+FFFD before
// parsing; JSON readers reject them, so the text gets that replacement up front.
inline std::string replace_lone_surrogates(const std::string& text) {
  auto surrogate_at = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u' || (text[i + 2] | 0x20) != 'd')
      return false;
    const char c = static_cast<char>(text[i + 3] | 0x20);
    return c >= lo && c <= hi;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
      out.append("\\\\");
      ++i;
      continue;
    }
    if (surrogate_at(i, '8', 'b')) {
      if (surrogate_at(i + 6, 'c', 'f')) {
        out.append(text, i, 12);
        i += 11;
      } else {
        out.append("\\uFFFD");
        i += 5;
      }
      continue;
    }
    if (surrogate_at(i, 'c', 'f')) {
      out.append("\\uFFFD");
      i += 5;
      continue;
    }
    out += text[i];
  }
  return out;
}

// Reads a data file. A missing, empty or unreadable file is a test failure here, so that a
// suite over its entries cannot pass by finding none.
inline nlohmann::json load_json(const std::string& name) {
  const std::string path = std::string(URL_TEST_DATA_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open the test data file " << path;
    return nlohmann::json::array();
  }
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json data = nlohmann::json::parse(replace_lone_surrogates(text.str()), nullptr, false);
  if (!data.is_array() || data.empty()) {
    ADD_FAILURE() << "the test data file " << path << " does not hold a JSON array of tests";
    return nlohmann::json::array();
  }
  return data;
}

}  // namespace url_test
