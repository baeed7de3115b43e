#include <gtest/gtest.h>

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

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
    char pattern[] = "/tmp/update-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    m_tmp = pattern;
    if (const char* old = std::getenv("TMPDIR")) m_old_tmpdir = old;
    setenv("TMPDIR", m_tmp.c_str(), 1);
    m_folder = m_tmp / "ormel-update";
  }
  void TearDown() override {
    if (m_old_tmpdir) {
      setenv("TMPDIR", m_old_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(m_tmp, ec);
  }

  fs::path m_tmp, m_folder;
  std::optional<std::string> m_old_tmpdir;
  UpdateSlot m_slot;
};

TEST_F(UpdateSlotTest, NothingBeforeBegin) {
  EXPECT_EQ(append_update_chunk(m_slot, "QUJD").error(), "no download in progress");
  EXPECT_EQ(prepare_install(m_slot).error(), "no download in progress");
  // A bad chunk is refused before the slot is looked at.
  EXPECT_EQ(append_update_chunk(m_slot, "QU*D").error(), "bad base64");
  EXPECT_FALSE(fs::exists(m_folder));
}

TEST_F(UpdateSlotTest, BeginChunksInstallAndRestart) {
  auto path = begin_update(m_slot, "C:\\Downloads\\Setup 1.2.EXE", std::nullopt);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, (m_folder / "Setup1.2.EXE").string());
  EXPECT_EQ(read_file(*path), "");
  struct stat info {};
  ASSERT_EQ(lstat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  EXPECT_EQ(prepare_install(m_slot).error(), "incomplete download");  // nothing received yet

  auto first = append_update_chunk(m_slot, "QUJD");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->received, 3u);
  EXPECT_EQ(first->percent, -1);
  EXPECT_EQ(append_update_chunk(m_slot, "QU*D").error(), "bad base64");
  auto empty = append_update_chunk(m_slot, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->received, 3u);
  auto second = append_update_chunk(m_slot, "RA==");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->received, 4u);
  EXPECT_EQ(read_file(*path), "ABCD");

  auto prepared = prepare_install(m_slot);  // total unknown: the size received is enough
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->path, fs::path(*path));
  EXPECT_EQ(prepared->kind, InstallerKind::Windows);
  EXPECT_TRUE(prepare_install(m_slot));  // the slot keeps its values

  // A failed begin leaves the download as it was.
  EXPECT_EQ(begin_update(m_slot, "x.zip", 5).error(), "unsupported installer kind");
  EXPECT_EQ(m_slot.received, 4u);

  // A new begin starts over, the same file emptied.
  ASSERT_TRUE(begin_update(m_slot, "Setup1.2.EXE", 3));
  EXPECT_EQ(read_file(*path), "");
  EXPECT_EQ(m_slot.received, 0u);
  EXPECT_EQ(m_slot.total, 3u);
}

TEST_F(UpdateSlotTest, AnnouncedTotal) {
  ASSERT_TRUE(begin_update(m_slot, "q.deb", 3));
  auto one = append_update_chunk(m_slot, "QQ");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->percent, 33);
  EXPECT_EQ(prepare_install(m_slot).error(), "size mismatch");
  EXPECT_EQ(append_update_chunk(m_slot, "QQ")->percent, 67);
  EXPECT_EQ(append_update_chunk(m_slot, "QQ")->percent, 100);
  auto prepared = prepare_install(m_slot);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->kind, InstallerKind::Other);
  auto over = append_update_chunk(m_slot, "QQ");
  EXPECT_EQ(over->percent, 100);
  EXPECT_EQ(over->total, 3u);
  EXPECT_EQ(prepare_install(m_slot).error(), "size mismatch");
}

TEST_F(UpdateSlotTest, FileChangedBehindTheShellIsIncomplete) {
  auto path = begin_update(m_slot, "q.deb", std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(append_update_chunk(m_slot, "QUJD"));
  { std::ofstream(*path, std::ios::app) << "more"; }
  EXPECT_EQ(prepare_install(m_slot).error(), "incomplete download");
  fs::remove(*path);
  EXPECT_EQ(prepare_install(m_slot).error(), "incomplete download");
  EXPECT_FALSE(append_update_chunk(m_slot, "QUJD"));  // appending never creates the file
  EXPECT_FALSE(fs::exists(*path));
}

TEST_F(UpdateSlotTest, AppImageIsMadeExecutable) {
  auto path = begin_update(m_slot, "Quillet-2.AppImage", 3);
  ASSERT_TRUE(path);
  ASSERT_TRUE(append_update_chunk(m_slot, "QUJD"));
  fs::permissions(*path, fs::perms::owner_read | fs::perms::owner_write);
  auto prepared = prepare_install(m_slot);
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
  auto linked = begin_update(m_slot, "q.deb", std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("symbolic link"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(m_slot.path);

  // A plain file in its place.
  fs::remove(m_folder);
  { std::ofstream(m_folder) << "x"; }
  EXPECT_FALSE(begin_update(m_slot, "q.deb", std::nullopt));
  fs::remove(m_folder);

  // A folder of ours with wide rights is narrowed before use.
  fs::create_directory(m_folder);
  chmod(m_folder.c_str(), 0777);
  ASSERT_TRUE(begin_update(m_slot, "q.deb", std::nullopt));
  struct stat info {};
  ASSERT_EQ(lstat(m_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Swapped for a link after begin: chunks and install refuse it.
  ASSERT_TRUE(append_update_chunk(m_slot, "QUJD"));
  fs::rename(m_folder, m_tmp / "moved");
  fs::create_directory_symlink(m_tmp / "moved", m_folder);
  EXPECT_FALSE(append_update_chunk(m_slot, "QUJD"));
  EXPECT_FALSE(prepare_install(m_slot));
  EXPECT_EQ(read_file(m_tmp / "moved" / "q.deb"), "ABC");
}

TEST_F(UpdateSlotTest, InstallerReplacedByALinkIsNeverFollowed) {
  auto path = begin_update(m_slot, "q.deb", std::nullopt);
  ASSERT_TRUE(path);
  ASSERT_TRUE(append_update_chunk(m_slot, "QUJD"));
  const fs::path target = m_tmp / "target";
  { std::ofstream(target) << "ABC"; }
  fs::remove(*path);
  fs::create_symlink(target, *path);
  EXPECT_FALSE(append_update_chunk(m_slot, "QUJD"));
  EXPECT_EQ(read_file(target), "ABC");
  EXPECT_EQ(prepare_install(m_slot).error(), "incomplete download");
  // Nor does begin write through it.
  EXPECT_FALSE(begin_update(m_slot, "q.deb", std::nullopt));
  EXPECT_EQ(read_file(target), "ABC");
}

TEST_F(UpdateSlotTest, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::create_directory(m_folder);
  chmod(m_folder.c_str(), 0777);
  ASSERT_EQ(chown(m_folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  auto refused = begin_update(m_slot, "q.deb", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("another user"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(m_folder));
}

}  // namespace
