// The table generator, run as the build runs it, on the edition's configuration and on broken
// variants of it: every inconsistency must stop the build with a message that says what.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_command.hpp"
#include "test_files.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Parsing is told not to throw, so bad JSON comes back as a discarded value. The expectation then
// names the file, and the test goes on with that value.
json read_config(std::string_view name) {
  json value = json::parse(test_support::read_file(fs::path(QUILLET_SOURCE_DIR) / "config" / name), nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << name;
  return value;
}

using test_support::CommandRun;

// Each test gets its own temporary directory and fresh copies of the three configuration files as
// JSON values. A test edits those values, and run_tool() writes them out and starts the generator
// on them.
class GenAcl : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the name has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/gen-acl-test-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    m_dir = name;
    m_commands = read_config("commands.json");
    m_core = read_config("core-permissions.json");
    m_capability = read_config("capability.json");
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the tool starts. An existing file is overwritten.
  void write(const std::string& name, const std::string& text) { std::ofstream(m_dir / name) << text; }

  // Writes all three inputs anew on every call, so the tool sees the members as they are now and
  // nothing of an earlier run's inputs.
  CommandRun run_tool() {
    write("commands.json", m_commands.dump());
    write("core-permissions.json", m_core.dump());
    // A discarded capability stands for a file that is not JSON, and an unclosed object is written
    // in its place.
    write("capability.json", m_capability.is_discarded() ? "{ not json" : m_capability.dump());
    // The trailing 2>&1 merges the error stream into the captured output, where the tests look for
    // the messages.
    std::string command = std::string(GEN_ACL_PATH) + " --commands " + (m_dir / "commands.json").string() +
                          " --core " + (m_dir / "core-permissions.json").string() + " --capability " +
                          (m_dir / "capability.json").string() +
                          " --platform-origin https://play.example.test --sibling-origin https://zelk.example.test"
                          " --platform-domain example.test --header " + (m_dir / "out.hpp").string() +
                          " --source " + (m_dir / "out.cpp").string() + " --include out.hpp 2>&1";
    return test_support::run_command(command);
  }

  fs::path m_dir;
  json m_commands, m_core, m_capability;
};

TEST_F(GenAcl, WritesTheTablesWithTheBuildSettings) {
  CommandRun r = run_tool();
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string text = test_support::read_file(m_dir / "out.cpp");
  EXPECT_THAT(text, HasSubstr("\"https://play.example.test\""));
  EXPECT_THAT(text, HasSubstr("\"https://zelk.example.test\""));
  EXPECT_THAT(text, HasSubstr("\"https://*.example.test\""));
  EXPECT_THAT(text, HasSubstr("#include \"out.hpp\""));
  EXPECT_TRUE(fs::exists(m_dir / "out.hpp"));
}

// Each case makes one change to a valid configuration and names a part of the message it must
// cause. The changes are lambdas without captures, which convert to plain function pointers.
TEST_F(GenAcl, StopsOnInconsistentConfiguration) {
  struct Case {
    std::string_view what;
    void (*change)(json& commands, json& core, json& capability);
    std::string_view message;
  };
  // Some cases depend on what the configuration already holds. The default set of "core" includes
  // "core:path:default", so listing that set directly grants its commands a second time.
  // "allow-tts-stop" and "tts_stop" are already listed, so adding them makes a duplicate.
  const Case cases[] = {
      {"unknown own permission",
       [](json&, json&, json& cap) { cap["permissions"].push_back("allow-nope"); },
       "\"allow-nope\" is not a permission of \"__app-acl__\""},
      {"unknown manifest", [](json&, json&, json& cap) { cap["permissions"].push_back("core:nope:default"); },
       "unknown manifest \"core:nope\""},
      {"missing set in core",
       [](json&, json& core, json&) { core["core"]["default_members"].push_back("core:gone:default"); },
       "unknown manifest \"core:gone\""},
      {"own manifest has no default set", [](json&, json&, json& cap) { cap["permissions"].push_back("default"); },
       "has no default set"},
      {"granted twice by two paths",
       [](json&, json&, json& cap) { cap["permissions"].push_back("core:path:default"); }, "granted twice"},
      {"grant listed twice", [](json&, json&, json& cap) { cap["permissions"].push_back("allow-tts-stop"); },
       "\"allow-tts-stop\" appears twice"},
      {"own command twice", [](json& cmds, json&, json&) { cmds["commands"].push_back("tts_stop"); },
       "\"tts_stop\" appears twice"},
      {"malformed command name", [](json& cmds, json&, json&) { cmds["commands"].push_back("Tts-Stop"); },
       "not a valid command name"},
      {"default outside the family",
       [](json&, json& core, json&) { core["families"]["tray"]["default_commands"].push_back("title"); },
       "\"title\" is not a command of the family"},
      {"unknown placeholder", [](json&, json&, json& cap) { cap["remote"].push_back("https://${nope}"); },
       "unknown placeholder"},
      {"no windows", [](json&, json&, json& cap) { cap["windows"] = json::array(); }, "windows: empty"},
      {"not JSON", [](json&, json&, json& cap) { cap = json(json::value_t::discarded); }, "not valid JSON"},
      {"missing member", [](json&, json&, json& cap) { cap.erase("local"); }, "missing \"local\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    // Reloaded for every case because the change edits the members in place; otherwise an earlier
    // fault would remain and could stop the tool with the wrong message.
    m_commands = read_config("commands.json");
    m_core = read_config("core-permissions.json");
    m_capability = read_config("capability.json");
    c.change(m_commands, m_core, m_capability);
    CommandRun r = run_tool();
    // The status must be exactly 1 and the message must match, so stopping for another reason does
    // not pass. Both checks are non-fatal, which lets the remaining cases run.
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_THAT(r.output, HasSubstr(c.message));
  }
}

}  // namespace
