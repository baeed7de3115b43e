// URL Pattern standard matcher, for the patterns of the access list, and the label glob.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace platform {

class UrlPattern {
 public:
  // Compiles a constructor string (such as "https://*.example.org"). On failure returns
  // nothing and, when `error` is given, says why.
  static std::optional<UrlPattern> compile(std::string_view constructor_string,
                                           std::string* error = nullptr);
  bool matches(const Url& url) const;
  const std::string& source() const { return m_source; }

 private:
  std::string m_source;
  // Compiled components; the implementation defines them.
  struct Component;
  friend class UrlPatternCompiler;
};

class Glob {
 public:
  static std::optional<Glob> compile(std::string_view pattern, std::string* error = nullptr);
  // The whole text must match; characters compare exactly.
  bool matches(std::string_view text) const;
  const std::string& source() const { return m_source; }

 private:
  std::string m_source;
};

}  // namespace platform
