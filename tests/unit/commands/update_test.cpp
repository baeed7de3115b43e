#include <gtest/gtest.h>

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "spawn.hpp"
#include "test_env.hpp"
#include "test_files.hpp"
#include "update.hpp"

namespace {

using namespace shell;
namespace fs = std::filesystem;

using test_support::read_file;

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(UpdateName, FileNameRule) {
  const std::string name128 = std::string(124, 'a') + ".deb";
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\me\\Downloads\\Setup 1.2.EXE", "Setup1.2.EXE"},
      {"/tmp/x/Quillet.AppImage", "Quillet.AppImage"},
      {"dir/sub\\inner/quillet_1.0-2.deb", "quillet_1.0-2.deb"},
      {"..setup.msi..", "setup.msi"},
      {"../../etc/evil.deb", "evil.deb"},
      {"sétup$(id).exe", "stupid.exe"},
      {"a b c.MSI", "abc.MSI"},
      {name128, name128},
      {"....", "!bad installer name"},
      {"///", "!bad installer name"},
      {"", "!bad installer name"},
      {"x/", "!bad installer name"},
      {"a" + name128, "!bad installer name"},  // 129 kept characters
      {"update.zip", "!unsupported installer kind"},
      {"setup.exe.sh", "!unsupported installer kind"},
      {"deb", "!unsupported installer kind"},
      {".exe", "!unsupported installer kind"},  // the leading dot goes: "exe"
  };
  for (const auto& [filename, expected] : cases) {
    auto name = installer_file_name(filename);
    if (expected.starts_with("!")) {
      ASSERT_FALSE(name) << filename;
      EXPECT_EQ(name.error(), expected.substr(1)) << filename;
    } else {
      ASSERT_TRUE(name) << filename << ": " << name.error();
      EXPECT_EQ(*name, expected);
    }
  }
}

TEST(UpdateBase64, LenientDecoder) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"QUJD", "ABC"},
      {"QUJD\nRA==", "ABCD"},
      {"QQ", "A"},
      {"QUI", "AB"},
      {"Q", ""},
      {"", ""},
      {"QUJD=!!", "ABC"},
      {"=QUJD", ""},
      {" Q\tU\rJ\nD ", "ABC"},
      {"QUJDRA", "ABCD"},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QUJDREVGR0hJ\nSktMTU5PUFFS\r\nU1RVVldYWVo", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"QUJDREVGR0hJSktMTU5P=UFFSU1RVVldYWVo", "ABCDEFGHIJKLMNO"},
      {"QU*D", std::nullopt},
      {"QUJD-_", std::nullopt},
      {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo\x80", std::nullopt},
      {std::string("QU\0D", 4), std::nullopt},
      {"QUJD\v", std::nullopt},  // vertical tab is not skipped
  };
  for (const auto& [text, expected] : cases) {
    auto decoded = decode_base64_lenient(text);
    if (!expected) {
      EXPECT_FALSE(decoded) << text;
    } else {
      ASSERT_TRUE(decoded) << text;
      EXPECT_EQ(as_text(*decoded), *expected) << text;
    }
  }
}

TEST(UpdateBase64, MatchesGlibOnLongTextWithWhiteSpaceAnywhere) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::uint8_t> bytes(random() % 5000);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    // White space between random characters moves the decoder in and out of its fast path.
    for (int k = 0; k < 20 && !text.empty(); ++k) {
      text.insert(random() % text.size(), std::string(1, " \t\r\n"[random() % 4]));
    }
    std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
    auto size = decode_base64_lenient(text, out.data());
    ASSERT_TRUE(size);
    out.resize(*size);
    EXPECT_EQ(out, bytes) << "round " << round;
  }
}

// The decoder's rule, one byte at a time.
std::optional<std::string> reference_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const auto value = alphabet.find(c);
    if (value == std::string::npos) return std::nullopt;
    bits = (bits << 6 | static_cast<unsigned>(value)) & 0xFFFFFF;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>(bits >> count & 0xFF));
    }
  }
  return out;
}

TEST(UpdateBase64, EveryByteValueAnywhereInLongText) {
  // Long runs of the alphabet with one other byte somewhere: wherever it falls within a
  // block of the decoder, the outcome is the byte-wise rule's.
  std::mt19937 random(3);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int value = 0; value < 256; ++value) {
    for (int trial = 0; trial < 8; ++trial) {
      std::string text(200 + random() % 100, 'A');
      for (char& c : text) c = alphabet[random() % 64];
      text[random() % text.size()] = static_cast<char>(value);
      auto expected = reference_decode(text);
      auto decoded = decode_base64_lenient(text);
      ASSERT_EQ(decoded.has_value(), expected.has_value()) << "byte " << value;
      if (decoded) {
        EXPECT_EQ(as_text(*decoded), *expected) << "byte " << value;
      }
    }
  }
}

TEST(UpdateProgress, Percent) {
  struct Case {
    std::uint64_t received, total;
    std::int32_t percent;
  };
  const Case cases[] = {
      {1, 3, 33},   {2, 3, 67},     {0, 0, -1},   {5, 0, -1},       {4, 3, 100},
      {512, 2048, 25}, {1, 200, 1}, {0, 10, 0},   {3, 3, 100},      {199, 200, 100},
      {~0ull, ~0ull, 100}, {1, ~0ull, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_percent(c.received, c.total), c.percent) << c.received << "/" << c.total;
  }
  EXPECT_EQ(update_progress_json({512, 2048, 25}), R"({"received":512,"total":2048,"percent":25})");
  EXPECT_EQ(update_progress_json({7, 0, -1}), R"({"received":7,"total":0,"percent":-1})");
}

TEST(UpdateInstall, KindAndCommand) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(installer_kind("/t/Setup1.2.EXE"), InstallerKind::Windows);
  EXPECT_EQ(installer_kind("/t/x.Msi"), InstallerKind::Windows);
  EXPECT_EQ(installer_kind("/t/Q.AppImage"), InstallerKind::AppImage);
  EXPECT_EQ(installer_kind("/t/q.deb"), InstallerKind::Other);
  EXPECT_EQ(installer_kind("/t/"), InstallerKind::Other);
  EXPECT_EQ(installer_command("/t/s.exe", InstallerKind::Windows), (Args{"/t/s.exe", "/S", "/UPDATE", "/R"}));
  EXPECT_EQ(installer_command("/t/Q.AppImage", InstallerKind::AppImage), (Args{"/t/Q.AppImage"}));
  EXPECT_EQ(installer_command("/t/q.deb", InstallerKind::Other), (Args{"xdg-open", "/t/q.deb"}));
}

// The steps on a slot, with TMPDIR pointing at a fresh folder.
class UpdateSlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_env.set("TMPDIR", m_tmp.string());
    m_folder = m_tmp / "ormel-update";
  }

  test_support::TempDir m_dir{"update-test"};
  const fs::path m_tmp = m_dir.path();
  fs::path m_folder;
  test_support::ScopedEnv m_env;
  UpdateSlot m_slot;
};

TEST_F(UpdateSlotTest, NothingBeforeBegin) {
  EXPECT_EQ(m_slot.append("QUJD").error(), "no download in progress");
  EXPECT_EQ(m_slot.prepare_install().error(), "no download in progress");
  // A bad chunk is refused before the slot is looked at.
  EXPECT_EQ(m_slot.append("QU*D").error(), "bad base64");
  EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(UpdateSlotTest, BeginChunksInstallAndRestart) {
  auto path = m_slot.begin("C:\\Downloads\\Setup 1.2.EXE", std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (m_folder / "Setup1.2.EXE").string());
  EXPECT_EQ(read_file(*path), "");
  struct stat info {};
  ASSERT_EQ(lstat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  EXPECT_EQ(m_slot.prepare_install().error(), "incomplete download");  // nothing received yet

  auto first = m_slot.append("QUJD");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->received, 3u);
  EXPECT_EQ(first->percent, -1);
  EXPECT_EQ(m_slot.append("QU*D").error(), "bad base64");
  auto empty = m_slot.append("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->received, 3u);
  auto second = m_slot.append("RA==");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->received, 4u);
  EXPECT_EQ(read_file(*path), "ABCD");

  auto prepared = m_slot.prepare_install();  // total unknown: the size received is enough
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->path, fs::path(*path));
  EXPECT_EQ(prepared->kind, InstallerKind::Windows);
  EXPECT_TRUE(m_slot.prepare_install());  // the slot keeps its values

  // A failed begin leaves the download as it was.
  EXPECT_EQ(m_slot.begin("x.zip", 5).error(), "unsupported installer kind");
  EXPECT_EQ(m_slot.snapshot().received, 4u);

  // A new begin starts over, the same file emptied.
  ASSERT_TRUE(m_slot.begin("Setup1.2.EXE", 3));
  EXPECT_EQ(read_file(*path), "");
  EXPECT_EQ(m_slot.snapshot().received, 0u);
  EXPECT_EQ(m_slot.snapshot().total, 3u);
}

TEST_F(UpdateSlotTest, AnnouncedTotal) {
  ASSERT_TRUE(m_slot.begin("q.deb", 3));
  auto one = m_slot.append("QQ");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->percent, 33);
  EXPECT_EQ(m_slot.prepare_install().error(), "size mismatch");
  EXPECT_EQ(m_slot.append("QQ")->percent, 67);
  EXPECT_EQ(m_slot.append("QQ")->percent, 100);
  auto prepared = m_slot.prepare_install();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->kind, InstallerKind::Other);
  auto over = m_slot.append("QQ");
  EXPECT_EQ(over->percent, 100);
  EXPECT_EQ(over->total, 3u);
  EXPECT_EQ(m_slot.prepare_install().error(), "size mismatch");
}

TEST_F(UpdateSlotTest, FileChangedBehindTheShellIsIncomplete) {
  auto path = m_slot.begin("q.deb", std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(m_slot.append("QUJD"));
  { std::ofstream(*path, std::ios::app) << "more"; }
  EXPECT_EQ(m_slot.prepare_install().error(), "incomplete download");
  fs::remove(*path);
  EXPECT_EQ(m_slot.prepare_install().error(), "incomplete download");
  EXPECT_FALSE(m_slot.append("QUJD"));  // appending never creates the file
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(UpdateSlotTest, AppImageIsMadeExecutable) {
  auto path = m_slot.begin("Quillet-2.AppImage", 3);
  ASSERT_TRUE(path);
  ASSERT_TRUE(m_slot.append("QUJD"));
  fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write);
  auto prepared = m_slot.prepare_install();
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->kind, InstallerKind::AppImage);
  struct stat info {};
  ASSERT_EQ(stat(path->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(UpdateSlotTest, FolderMustBeTheUsersOwnAndNoLink) {
  // A symbolic link where the folder should be: nothing is written through it.
  const fs::path elsewhere = m_tmp / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, m_folder);
  auto linked = m_slot.begin("q.deb", std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(m_slot.snapshot().path);

  // A plain file in its place.
  fs::remove(m_folder);
  { std::ofstream(m_folder) << "x"; }
  EXPECT_FALSE(m_slot.begin("q.deb", std::nullopt));
  fs::remove(m_folder);

  // A folder of ours with wide rights is narrowed before use.
  fs::create_directory(m_folder);
  chmod(m_folder.c_str(), 0777);
  ASSERT_TRUE(m_slot.begin("q.deb", std::nullopt));
  struct stat info {};
  ASSERT_EQ(lstat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Swapped for a link after begin: chunks and install refuse it.
  ASSERT_TRUE(m_slot.append("QUJD"));
  fs::rename(m_folder, m_tmp / "moved");
  fs::create_directory_symlink(m_tmp / "moved", m_folder);
  EXPECT_FALSE(m_slot.append("QUJD"));
  EXPECT_FALSE(m_slot.prepare_install());
  EXPECT_EQ(read_file(m_tmp / "moved" / "q.deb"), "ABC");
}

TEST_F(UpdateSlotTest, InstallerReplacedByALinkIsNeverFollowed) {
  auto path = m_slot.begin("q.deb", std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(m_slot.append("QUJD"));
  const fs::path target = m_tmp / "target";
  { std::ofstream(target) << "ABC"; }
  fs::remove(*path);
  fs::create_symlink(target, *path);
  EXPECT_FALSE(m_slot.append("QUJD"));
  EXPECT_EQ(read_file(target), "ABC");
  EXPECT_EQ(m_slot.prepare_install().error(), "incomplete download");
  // Nor does begin write through it.
  EXPECT_FALSE(m_slot.begin("q.deb", std::nullopt));
  EXPECT_EQ(read_file(target), "ABC");
}

TEST_F(UpdateSlotTest, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::create_directory(m_folder);
  chmod(m_folder.c_str(), 0777);
  ASSERT_EQ(chown(m_folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto refused = m_slot.begin("q.deb", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(m_folder));
}

// Runs `body` in a child process (another shell of the same user) and gives its exit code.
template <class F>
int in_other_process(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(UpdateSlotTest, AnotherProcessCannotTakeOverADownloadOfTheSameName) {
  ASSERT_TRUE(m_slot.begin("q.deb", 6));
  ASSERT_TRUE(m_slot.append("QUJD"));

  // The other process's begin is refused and leaves the file alone; a download of another
  // name is its own.
  EXPECT_EQ(in_other_process([] {
              UpdateSlot other;
              auto same = other.begin("../q.deb", std::nullopt);
              if (same || same.error() != update_busy) return 1;
              if (other.append("WFla").error() != "no download in progress") return 2;
              return other.begin("other.deb", std::nullopt) ? 0 : 3;
            }),
            0);
  EXPECT_EQ(read_file(m_folder / "q.deb"), "ABC");

  // Its own begin of the same name starts this shell's download over.
  ASSERT_TRUE(m_slot.begin("q.deb", 6));
  ASSERT_TRUE(m_slot.append("QUJD"));
  ASSERT_TRUE(m_slot.append("REVG"));
  EXPECT_EQ(read_file(m_folder / "q.deb"), "ABCDEF");
  EXPECT_TRUE(m_slot.prepare_install());

  // Switching to another name gives the first one up: the other process may take it now.
  ASSERT_TRUE(m_slot.begin("next.deb", std::nullopt));
  EXPECT_EQ(in_other_process([] {
              UpdateSlot other;
              return other.begin("q.deb", std::nullopt) ? 0 : 1;
            }),
            0);
}

TEST_F(UpdateSlotTest, ChunksGoIntoTheFileTheBeginCreated) {
  auto path = m_slot.begin("q.deb", std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(m_slot.append("QUJD"));
  // Another file put in its place by name is neither written nor launched.
  fs::rename(*path, m_tmp / "first.deb");
  { std::ofstream(*path) << "ABC"; }
  auto refused = m_slot.append("QUJD");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("replaced"), std::string::npos) << refused.error();
  EXPECT_EQ(m_slot.prepare_install().error(), "incomplete download");
  EXPECT_EQ(read_file(*path), "ABC");
  EXPECT_EQ(read_file(m_tmp / "first.deb"), "ABC");
}

// A real launch of an AppImage: a script that records that it ran.
constexpr const char* appimage_script = "#!/bin/sh\ntouch \"$0.ran\"\n";

platform::Result<> launch_for_real(const PreparedInstall& prepared) {
  return spawn_detached(installer_command(prepared.path, prepared.kind), SpawnOptions{});
}

TEST_F(UpdateSlotTest, InstallClosesTheDownload) {
  auto path = m_slot.begin("Quillet.AppImage", std::nullopt);
  ASSERT_TRUE(path);
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(appimage_script),
                                   std::strlen(appimage_script));
  ASSERT_TRUE(m_slot.append(encoded));
  g_free(encoded);

  // A failed launch leaves the download open: it may go on and be installed again.
  auto failed = m_slot.install([](const PreparedInstall&) -> platform::Result<> {
    return platform::fail("no such program");
  });
  EXPECT_EQ(failed.error(), "Failed to start installer: no such program");
  ASSERT_TRUE(m_slot.append("Iwo="));  // "#\n", a comment line

  // The file is not held open for writing, or it could not be started.
  auto installed = m_slot.install(launch_for_real);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, *path);
  const std::string launched = read_file(*path);
  EXPECT_EQ(launched, std::string(appimage_script) + "#\n");
  const fs::path ran = *path + ".ran";
  for (int i = 0; i < 1000 && !fs::exists(ran); ++i) g_usleep(10000);
  EXPECT_TRUE(fs::exists(ran));

  // From now on nothing reaches the file until the process ends.
  EXPECT_EQ(m_slot.append("QUJD").error(), "no download in progress");
  EXPECT_EQ(m_slot.begin("Quillet.AppImage", std::nullopt).error(), update_installing);
  EXPECT_EQ(m_slot.begin("other.deb", std::nullopt).error(), update_installing);
  EXPECT_EQ(in_other_process([] {
              UpdateSlot other;
              auto begun = other.begin("Quillet.AppImage", std::nullopt);
              return !begun && begun.error() == update_busy ? 0 : 1;
            }),
            0);
  EXPECT_EQ(read_file(*path), launched);
  EXPECT_FALSE(fs::exists(m_folder / "other.deb"));
}

}  // namespace
