// Self-update: the page streams an installer file to the shell, which writes it into the
// download folder, launches it by kind and then quits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/result.hpp>

#include "dispatch.hpp"

namespace shell {

// The open file of a download (update.cpp).
struct DownloadFile;

// Payload of "ormel://update-progress".
struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

inline constexpr std::string_view update_progress_event = "ormel://update-progress";
inline constexpr std::string_view update_not_own_page = "update: not the application's own page";

// --- The pieces of the commands, each usable on its own.

// The file name kept from the page's `filename`: the part after the last "/" or "\", only
// ASCII letters, digits, ".", "-" and "_", without leading or trailing dots, 1 to 128 bytes,
// ending (in any case) with ".exe", ".msi", ".appimage" or ".deb". Errors "bad installer name"
// and "unsupported installer kind".
platform::Result<std::string> installer_file_name(std::string_view filename);

// The lenient base64 decoder: standard alphabet; tab, line feed, carriage return and space
// skipped anywhere; "=" ends the input; any other byte fails; leftover bits are dropped.
// `out` must hold base64_decoded_capacity(text.size()) bytes. Returns the number written.
inline constexpr std::size_t base64_decoded_capacity(std::size_t text_size) {
  return text_size / 4 * 3 + 3;
}
std::optional<std::size_t> decode_base64_lenient(std::string_view text, std::uint8_t* out);
// The same into a new buffer.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::string_view text);

// -1 when the total is unknown (0); else received / total in percent, rounded half away from
// zero, at most 100.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);
// {"received":..,"total":..,"percent":..} in that order, compact.
std::string update_progress_json(const UpdateProgress& progress);

// The system's temporary folder (TMPDIR, else "/tmp") joined with "ormel-update".
std::filesystem::path update_folder();

enum class InstallerKind { Windows, AppImage, Other };
InstallerKind installer_kind(const std::filesystem::path& path);
// The command line that launches the installer (the program first).
std::vector<std::string> installer_command(const std::filesystem::path& path, InstallerKind kind);

struct PreparedInstall {
  std::filesystem::path path;
  InstallerKind kind;
};

// Starts the installer; a failure is the text after "Failed to start installer: ".
using LaunchInstaller = std::function<platform::Result<>(const PreparedInstall&)>;

// The update download of this process. Every step takes the slot's lock itself and holds it
// across its file work, so that the file and the slot change together and chunks are appended
// one at a time. Each error is the text the page gets.
class UpdateSlot {
 public:
  // Creates (or empties) the download file and restarts the slot; answers the file's path.
  platform::Result<std::string> begin(std::string_view filename, std::optional<std::uint64_t> total);
  // Appends one base64 piece; answers the progress after it.
  platform::Result<UpdateProgress> append(std::string_view data);
  // Checks that the download is complete and whole and that the file at its path is still
  // the one it wrote, and makes an AppImage executable.
  platform::Result<PreparedInstall> prepare_install();
  // prepare_install and the launch under one hold of the slot; once the launch has started,
  // the download is closed. Answers the installer's path.
  platform::Result<std::string> install(const LaunchInstaller& launch);

  // What the slot holds now, for tests.
  struct Snapshot {
    std::optional<std::string> path;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
    bool installed = false;
  };
  Snapshot snapshot() const;

 private:
  platform::Result<PreparedInstall> prepare_locked();

  mutable std::mutex m_mutex;
  std::optional<std::string> m_path;  // absent: no download in progress
  std::uint64_t m_total = 0;          // announced size; 0 means unknown
  std::uint64_t m_received = 0;
  // The file that the begin created, held until the next begin or the end of the process:
  // chunks are written through it, other shells cannot claim it meanwhile, and install
  // launches only this very file.
  std::shared_ptr<DownloadFile> m_file;
  // Set once an installer has been started: the download is over, and nothing may touch the
  // launched file before the shell exits.
  bool m_installed = false;
};

// Begin's answer once an installer has been started.
inline constexpr std::string_view update_installing = "an update is being installed";
// Begin's answer while another process downloads an installer of the same name.
inline constexpr std::string_view update_busy = "another download of that installer is in progress";

CommandResult ormel_update_begin(const platform::Invoke& call);
CommandResult ormel_update_chunk(const platform::Invoke& call);
CommandResult ormel_update_install(const platform::Invoke& call);

}  // namespace shell
