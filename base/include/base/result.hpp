// One result type for the whole code base: a value or the text of what went wrong.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace base

#define BASE_RESULT_CONCAT_INNER(a, b) a##b
#define BASE_RESULT_CONCAT(a, b) BASE_RESULT_CONCAT_INNER(a, b)

// Passing a failure up is the most common thing a function that returns a Result does; these
// two say it in one line, so that what a function does is not buried under its error paths.
//
//   RETURN_IF_ERROR(write_file(path, text));          // a Result<> or any Result<T>
//   ASSIGN_OR_RETURN(auto doc, load_json(path));      // doc is the value
//
// Both return the failure's text unchanged from the enclosing function, whose own result type
// may differ. Where a failure needs more words on its way up, write the check out instead.
#define RETURN_IF_ERROR(expr)                                                   \
  do {                                                                          \
    if (auto result_or_error_ = (expr); !result_or_error_)                      \
      return ::base::fail(std::move(result_or_error_).error());             \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(BASE_RESULT_CONCAT(result_or_error_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(holder, lhs, expr)                    \
  auto holder = (expr);                                             \
  if (!holder) return ::base::fail(std::move(holder).error()); \
  lhs = std::move(*holder)
