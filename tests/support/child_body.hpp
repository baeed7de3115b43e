// Test bodies that run in a process of their own, for checks that need a fresh process (a
// session bus other than the one the test process is connected to, say). The test binary is
// started again with the environment the test gives; it runs only the named body, as its one
// test, and exits 0 when every check in it held. Binaries that use bodies link
// tests/support/child_body_main.cpp in place of GoogleTest's main.
//
//   CHILD_BODY(store_unreachable) { EXPECT_FALSE(signin::load_shared_record(...)); }
//   // in a test: run this binary with TEST_SUPPORT_CHILD_BODY=store_unreachable and more
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

inline constexpr const char* child_body_variable = "TEST_SUPPORT_CHILD_BODY";

using ChildBody = void (*)();

inline std::map<std::string, ChildBody>& child_bodies() {
  static std::map<std::string, ChildBody> bodies;
  return bodies;
}

inline bool register_child_body(const char* name, ChildBody body) {
  child_bodies().emplace(name, body);
  return true;
}

// The environment entry that makes a run of this binary the child that runs `name`.
inline std::string child_body_env(const std::string& name) {
  return std::string(child_body_variable) + "=" + name;
}

// For main: in a child, runs the body the environment names as the process's only test and
// gives the exit status (3 for a name no body has); nothing in the parent.
inline std::optional<int> run_requested_child_body(int& argc, char** argv) {
  const char* name = std::getenv(child_body_variable);
  if (name == nullptr) return std::nullopt;
  const auto found = child_bodies().find(name);
  if (found == child_bodies().end()) {
    std::fprintf(stderr, "no child body named %s\n", name);
    return 3;
  }
  ::testing::InitGoogleTest(&argc, argv);
  class Runner : public ::testing::Test {
   public:
    explicit Runner(ChildBody body) : m_body(body) {}
    void TestBody() override { m_body(); }

   private:
    ChildBody m_body;
  };
  ::testing::RegisterTest("ChildBody", name, nullptr, nullptr, __FILE__, __LINE__,
                          [body = found->second]() -> ::testing::Test* { return new Runner(body); });
  GTEST_FLAG_SET(filter, std::string("ChildBody.") + name);
  return RUN_ALL_TESTS();
}

}  // namespace test_support

#define CHILD_BODY(name)                                                                    \
  static void child_body_##name();                                                          \
  [[maybe_unused]] static const bool child_body_registered_##name =                         \
      ::test_support::register_child_body(#name, child_body_##name);                        \
  static void child_body_##name()
