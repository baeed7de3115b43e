// Reading a whole file in a test.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The file's bytes, or the empty text when it cannot be read. Through the stream buffer, not
// istreambuf_iterator, which trips GCC 12's null-dereference warning in optimised builds.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
