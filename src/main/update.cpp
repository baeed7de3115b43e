#include "update.hpp"

#include <fcntl.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <variant>

#include <base/cpu.hpp>
#include <base/fd.hpp>
#include <base/os_error.hpp>
#include <base/private_dir.hpp>
#include <platform/app.hpp>
#include <platform/main_thread.hpp>

#include "spawn.hpp"

namespace shell {
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------------ base64

constexpr std::uint8_t b64_skip = 0x40;  // white space, ignored
constexpr std::uint8_t b64_end = 0x41;   // "=": the rest of the text is ignored
constexpr std::uint8_t b64_bad = 0x80;   // fails the chunk

constexpr std::array<std::uint8_t, 256> b64_table = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(b64_bad);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::uint8_t>(i);
    table['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::uint8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  table['\t'] = table['\n'] = table['\r'] = table[' '] = b64_skip;
  table['='] = b64_end;
  return table;
}();

#if defined(__x86_64__)
// 32 characters at a time while all of them are of the alphabet: each byte's high nibble and
// low nibble pick two bit masks that share a bit only for bytes outside it, and the high
// nibble (with "/" set apart) picks what to add to the character to get its value. Returns
// the characters consumed; it stops at the first block with anything else in it (white space,
// "=", a bad byte), which the byte-wise loop then deals with.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* in,
                                                               std::size_t size,
                                                               std::uint8_t* out,
                                                               std::size_t capacity) {
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_add = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Four 6-bit values to one 24-bit group, then the group's three bytes in order.
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

  std::size_t i = 0;
  std::size_t o = 0;
  while (i + 32 <= size && o + 32 <= capacity) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lut_lo, lo), _mm256_shuffle_epi8(lut_hi, hi))) break;
    const __m256i index = _mm256_add_epi8(_mm256_cmpeq_epi8(text, slash), hi);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(lut_add, index));
    const __m256i pairs = _mm256_maddubs_epi16(values, merge_pairs);
    const __m256i groups = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), bytes);  // 24 bytes kept
    i += 32;
    o += 24;
  }
  return i;
}
#endif

// ------------------------------------------------------------------ files

std::string os_error(std::string_view what, const fs::path& path, int error) {
  std::string text(what);
  text += ' ';
  text += path.string();
  text += ": ";
  text += base::errno_message(error);
  return text;
}

// Opens the download folder for the *at calls, after checking that it is a folder of this
// user and not a symbolic link. On a shared temporary folder another user could otherwise
// own "ormel-update" (or plant a link there) and swap the installer before it is launched.
platform::Result<base::UniqueFd> open_update_folder(const fs::path& folder) {
  using Kind = base::PrivateDirError::Kind;
  auto dir = base::open_private_dir(folder.c_str());
  if (dir) return std::move(*dir);
  const std::string named = "the update folder " + folder.string();
  switch (dir.error().kind) {
    case Kind::symbolic_link: return platform::fail(named + " is a symbolic link");
    case Kind::not_directory: return platform::fail(named + " is not a folder");
    case Kind::foreign_owner: return platform::fail(named + " belongs to another user");
    case Kind::cannot_protect: return platform::fail(os_error("cannot protect", folder, dir.error().error));
    case Kind::os: break;
  }
  return platform::fail(os_error("cannot open", folder, dir.error().error));
}

platform::Result<> create_update_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), ec);
    if (ec) return platform::fail("cannot create " + folder.parent_path().string() + ": " + ec.message());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return platform::fail(os_error("cannot create", folder, errno));
  }
  return {};
}

platform::Result<> write_all(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  if (const int error = base::write_all(fd, data, size); error != 0) {
    return platform::fail(os_error("cannot write", path, error));
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

struct DownloadFile {
  // Read-only, and the holder of the claim (an exclusive flock) that keeps every other
  // process's begin off the file. Open until the next begin or the end of the process, also
  // after the launch, so that no other shell empties the installer while it starts.
  base::UniqueFd claim;
  // Where the chunks go, appending. Closed before the launch: a file that is open for
  // writing cannot be executed ("text file busy"); a chunk after a failed launch reopens it.
  base::UniqueFd writer;
  struct stat id {};      // the file: device and inode
  struct stat folder {};  // the folder it was created in
};

namespace {

// Opens the folder again by its name and checks that it is still the begin's folder and that
// the download's name still leads to the download's own file: nobody swapped either of them.
struct StillOurs {
  platform::Result<base::UniqueFd> dir;    // the folder, or what is wrong
  bool file_replaced = false;  // the folder is right; the name leads elsewhere or nowhere
};
StillOurs check_still_ours(const DownloadFile& file, const fs::path& path) {
  auto dir = open_update_folder(path.parent_path());
  if (!dir) return {platform::fail(dir.error())};
  struct stat folder {};
  if (::fstat(dir->get(), &folder) != 0 || !same_file(folder, file.folder)) {
    return {platform::fail("the update folder " + path.parent_path().string() + " was replaced")};
  }
  struct stat seen {};
  if (::fstatat(dir->get(), path.filename().c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_file(seen, file.id)) {
    return {platform::fail("the download file " + path.string() + " was replaced or removed"), true};
  }
  return {std::move(dir)};
}

// Opens the download's file for appending by its name, and only if it is the very file.
platform::Result<base::UniqueFd> open_writer(int dir, const DownloadFile& file, const fs::path& path) {
  base::UniqueFd writer(::openat(dir, path.filename().c_str(),
                                O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (writer.get() < 0) return platform::fail(os_error("cannot open", path, errno));
  struct stat seen {};
  if (::fstat(writer.get(), &seen) != 0 || !same_file(seen, file.id)) {
    return platform::fail("the download file " + path.string() + " was replaced or removed");
  }
  return writer;
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

bool is_installer_kind(std::string_view name) {
  for (std::string_view suffix : {".exe", ".msi", ".appimage", ".deb"}) {
    if (ends_with_ascii_ci(name, suffix)) return true;
  }
  return false;
}

std::shared_ptr<UpdateSlot> slot_of(const platform::Invoke& call) {
  if (!call.app_state) return nullptr;
  return call.app().state<UpdateSlot>();
}

constexpr const char* no_slot = "the update state is not available";

// A text argument read in place: a chunk is a MiB of text, not worth a copy. Nothing when
// the argument is not a text; the platform's decoder then gives the error.
std::optional<std::string_view> text_in_place(const platform::Invoke& call, std::string_view key) {
  const auto* object = std::get_if<nlohmann::json>(&call.payload);
  if (!object || !object->is_object()) return std::nullopt;
  const auto found = object->find(key);
  if (found == object->end() || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_ref<const std::string&>());
}

// Gives the installer a moment to start before the shell's windows go.
void exit_after_installer(platform::App app) {
  auto posted = platform::post_after(std::chrono::milliseconds(900), [app] {
    if (!app.request_exit(0)) app.exit_now(0);
  });
  if (!posted) app.exit_now(0);  // the loop has ended already: nothing is left to wait for
}

}  // namespace

// ------------------------------------------------------------------ pieces

platform::Result<std::string> installer_file_name(std::string_view filename) {
  if (const auto cut = filename.find_last_of("/\\"); cut != std::string_view::npos) {
    filename.remove_prefix(cut + 1);
  }
  std::string name;
  for (char c : filename) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (keep) name.push_back(c);
  }
  const auto first = name.find_first_not_of('.');
  if (first == std::string::npos) return platform::fail("bad installer name");
  name = name.substr(first, name.find_last_not_of('.') - first + 1);
  if (name.size() > 128) return platform::fail("bad installer name");
  if (!is_installer_kind(name)) return platform::fail("unsupported installer kind");
  return name;
}

std::optional<std::size_t> decode_base64_lenient(std::string_view text, std::uint8_t* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  std::size_t o = 0;
  std::uint32_t bits = 0;  // gathered, not yet output
  int count = 0;           // how many of them
  for (;;) {
    // Whenever no bits are pending, take plain characters in blocks: 32 (24 bytes) where the
    // processor can, then eight (six bytes) at a time.
    if (count == 0) {
#if defined(__x86_64__)
      if (base::have_avx2) {
        const std::size_t taken = decode_blocks_avx2(in + i, size - i, out + o,
                                                     base64_decoded_capacity(size) - o);
        i += taken;
        o += taken / 4 * 3;
      }
#endif
      while (i + 8 <= size) {
        const std::uint64_t v0 = b64_table[in[i]], v1 = b64_table[in[i + 1]],
                            v2 = b64_table[in[i + 2]], v3 = b64_table[in[i + 3]],
                            v4 = b64_table[in[i + 4]], v5 = b64_table[in[i + 5]],
                            v6 = b64_table[in[i + 6]], v7 = b64_table[in[i + 7]];
        if ((v0 | v1 | v2 | v3 | v4 | v5 | v6 | v7) & 0xC0) break;
        const std::uint64_t word = v0 << 42 | v1 << 36 | v2 << 30 | v3 << 24 | v4 << 18 |
                                   v5 << 12 | v6 << 6 | v7;
        out[o] = static_cast<std::uint8_t>(word >> 40);
        out[o + 1] = static_cast<std::uint8_t>(word >> 32);
        out[o + 2] = static_cast<std::uint8_t>(word >> 24);
        out[o + 3] = static_cast<std::uint8_t>(word >> 16);
        out[o + 4] = static_cast<std::uint8_t>(word >> 8);
        out[o + 5] = static_cast<std::uint8_t>(word);
        i += 8;
        o += 6;
      }
    }
    if (i >= size) break;
    const std::uint8_t value = b64_table[in[i++]];
    if (value < 64) {
      bits = bits << 6 | value;
      count += 6;
      if (count >= 8) {
        count -= 8;
        out[o++] = static_cast<std::uint8_t>(bits >> count);
        bits &= (1u << count) - 1;
      }
    } else if (value == b64_skip) {
      continue;
    } else if (value == b64_end) {
      break;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text) {
  std::vector<std::uint8_t> out(base64_decoded_capacity(text.size()));
  auto size = decode_base64_lenient(text, out.data());
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

std::int32_t update_percent(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return -1;
  const double percent =
      std::round(static_cast<double>(received) / static_cast<double>(total) * 100.0);
  return static_cast<std::int32_t>(std::min(percent, 100.0));
}

std::string update_progress_json(const UpdateProgress& progress) {
  return "{\"received\":" + std::to_string(progress.received) +
         ",\"total\":" + std::to_string(progress.total) +
         ",\"percent\":" + std::to_string(progress.percent) + "}";
}

fs::path update_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR names no folder; it is taken as unset.
  const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  return base / "ormel-update";
}

InstallerKind installer_kind(const fs::path& path) {
  const std::string name = path.filename().string();
  if (ends_with_ascii_ci(name, ".exe") || ends_with_ascii_ci(name, ".msi")) {
    return InstallerKind::Windows;
  }
  if (ends_with_ascii_ci(name, ".appimage")) return InstallerKind::AppImage;
  return InstallerKind::Other;
}

std::vector<std::string> installer_command(const fs::path& path, InstallerKind kind) {
  switch (kind) {
    case InstallerKind::Windows:
      return {path.string(), "/S", "/UPDATE", "/R"};
    case InstallerKind::AppImage:
      return {path.string()};
    case InstallerKind::Other:
      break;
  }
  return {"xdg-open", path.string()};
}

// ------------------------------------------------------------------ steps

platform::Result<std::string> UpdateSlot::begin(std::string_view filename,
                                               std::optional<std::uint64_t> total) {
  ASSIGN_OR_RETURN(const std::string name, installer_file_name(filename));

  // Held across the file work, so that the file and the slot change together. Every failure
  // below comes before the slot is touched: the download in progress stays as it was.
  std::lock_guard lock(m_mutex);
  if (m_installed) return platform::fail(std::string(update_installing));

  const fs::path folder = update_folder();
  RETURN_IF_ERROR(create_update_folder(folder));
  ASSIGN_OR_RETURN(const base::UniqueFd dir, open_update_folder(folder));
  struct stat folder_id {};
  if (::fstat(dir.get(), &folder_id) != 0) return platform::fail(os_error("cannot read", folder, errno));
  const fs::path path = folder / name;

  // Created if missing, never emptied here: while another shell downloads an installer of
  // the same name, this begin must leave its file alone.
  base::UniqueFd claim(::openat(dir.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                    0666));
  if (claim.get() < 0) return platform::fail(os_error("cannot create", path, errno));
  struct stat id {};
  if (::fstat(claim.get(), &id) != 0) return platform::fail(os_error("cannot read", path, errno));
  if (!S_ISREG(id.st_mode)) return platform::fail("cannot create " + path.string() + ": not a regular file");

  std::shared_ptr<DownloadFile> file;
  if (m_file && same_file(m_file->id, id)) {
    // This shell's own download of that name: it holds the claim already, and starts over.
    file = m_file;
  } else {
    if (::flock(claim.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return platform::fail(std::string(update_busy));
      return platform::fail(os_error("cannot lock", path, errno));
    }
    // The name could have been given to another file between the open and the lock.
    struct stat now {};
    if (::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, id)) {
      return platform::fail("the download file " + path.string() + " was replaced while it was opened");
    }
    file = std::make_shared<DownloadFile>();
    file->claim = std::move(claim);
    file->id = id;
  }
  file->folder = folder_id;
  ASSIGN_OR_RETURN(base::UniqueFd writer, open_writer(dir.get(), *file, path));
  if (::ftruncate(writer.get(), 0) != 0) return platform::fail(os_error("cannot empty", path, errno));
  file->writer = std::move(writer);

  // A download of another name that was in progress ends here, its claim given up.
  m_file = std::move(file);
  m_path = path.string();
  m_total = total.value_or(0);
  m_received = 0;
  return path.string();
}

platform::Result<UpdateProgress> UpdateSlot::append(std::string_view data) {
  // One buffer of the decoded size, not initialised: the decoder writes every byte it keeps.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(base64_decoded_capacity(data.size()));
  const auto size = decode_base64_lenient(data, buffer.get());
  if (!size) return platform::fail("bad base64");

  UpdateProgress progress;
  {
    // Held across the checks and the write, so that chunks are appended one at a time.
    std::lock_guard lock(m_mutex);
    if (!m_path || !m_file || m_installed) return platform::fail("no download in progress");
    const fs::path path(*m_path);
    DownloadFile& file = *m_file;
    auto ours = check_still_ours(file, path);
    if (!ours.dir) return platform::fail(ours.dir.error());
    if (file.writer.get() < 0) {
      ASSIGN_OR_RETURN(file.writer, open_writer(ours.dir->get(), file, path));
    }
    RETURN_IF_ERROR(write_all(file.writer.get(), buffer.get(), *size, path));
    m_received += *size;
    progress.received = m_received;
    progress.total = m_total;
  }
  progress.percent = update_percent(progress.received, progress.total);
  return progress;
}

// prepare_install with the slot held.
platform::Result<PreparedInstall> UpdateSlot::prepare_locked() {
  if (!m_path || !m_file) return platform::fail("no download in progress");
  const fs::path path(*m_path);
  DownloadFile& file = *m_file;
  auto ours = check_still_ours(file, path);
  if (!ours.dir) {
    if (ours.file_replaced) return platform::fail("incomplete download");
    return platform::fail(ours.dir.error());
  }
  struct stat info {};
  if (::fstat(file.claim.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0 ||
      static_cast<std::uint64_t>(info.st_size) != m_received) {
    return platform::fail("incomplete download");
  }
  if (m_total != 0 && m_total != m_received) return platform::fail("size mismatch");

  const InstallerKind kind = installer_kind(path);
  // Made executable through the checked file itself; a failure shows up as the launch's error.
  if (kind == InstallerKind::AppImage) (void)::fchmod(file.claim.get(), 0755);
  file.writer.reset();
  return PreparedInstall{path, kind};
}

platform::Result<PreparedInstall> UpdateSlot::prepare_install() {
  std::lock_guard lock(m_mutex);
  return prepare_locked();
}

UpdateSlot::Snapshot UpdateSlot::snapshot() const {
  std::lock_guard lock(m_mutex);
  return Snapshot{m_path, m_total, m_received, m_installed};
}

platform::Result<std::string> UpdateSlot::install(const LaunchInstaller& launch) {
  // Held from the checks to the launch: nothing changes the file in between.
  std::lock_guard lock(m_mutex);
  ASSIGN_OR_RETURN(const PreparedInstall prepared, prepare_locked());
  if (auto started = launch(prepared); !started) {
    return platform::fail("Failed to start installer: " + started.error());
  }
  m_installed = true;
  return prepared.path.string();
}

// ------------------------------------------------------------------ commands

CommandResult ormel_update_begin(const platform::Invoke& call) {
  ASSIGN_OR_RETURN(const std::string filename, platform::args::text(call, "filename"));
  ASSIGN_OR_RETURN(const std::optional<std::uint64_t> total, platform::args::optional_u64(call, "total"));
  // The update ends in running the downloaded file: only the application's own page may
  // start one.
  if (!is_own_page(call)) return platform::fail(std::string(update_not_own_page));
  auto slot = slot_of(call);
  if (!slot) return platform::fail(no_slot);
  ASSIGN_OR_RETURN(std::string path, slot->begin(filename, total));
  return path;
}

CommandResult ormel_update_chunk(const platform::Invoke& call) {
  std::string copied;
  auto data = text_in_place(call, "data");
  if (!data) {
    ASSIGN_OR_RETURN(copied, platform::args::text(call, "data"));
    data = copied;
  }
  if (!is_own_page(call)) return platform::fail(std::string(update_not_own_page));
  auto slot = slot_of(call);
  if (!slot) return platform::fail(no_slot);
  ASSIGN_OR_RETURN(const UpdateProgress progress, slot->append(*data));
  // Sent after the slot is released; a failed broadcast does not fail the chunk.
  (void)call.app().emit_json_text(update_progress_event, update_progress_json(progress));
  return progress.received;
}

CommandResult ormel_update_install(const platform::Invoke& call) {
  if (!is_own_page(call)) return platform::fail(std::string(update_not_own_page));
  auto slot = slot_of(call);
  if (!slot) return platform::fail(no_slot);
  const auto launch = [](const PreparedInstall& prepared) -> platform::Result<> {
    return spawn_detached(installer_command(prepared.path, prepared.kind),
                          SpawnOptions{.search_path = prepared.kind == InstallerKind::Other,
                                       .discard_output = true});
  };
  ASSIGN_OR_RETURN(std::string path, slot->install(launch));

  exit_after_installer(call.app());
  return path;
}

}  // namespace shell
