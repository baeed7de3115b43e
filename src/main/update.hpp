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

struct UpdateSlot {
  std::mutex mutex;
  std::optional<std::string> path;  // absent: no download in progress
  std::uint64_t total = 0;          // announced size; 0 means unknown
  std::uint64_t received = 0;
  // The file that the begin created, held until the next begin or the end of the process:
  // chunks are written through it, other shells cannot claim it meanwhile, and install
  // launches only this very file.
  std::shared_ptr<DownloadFile> file;
  // Set once an installer has been started: the download is over, and nothing may touch the
  // launched file before the shell exits.
  bool installed = false;
};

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

// --- The steps on the slot. Each error is the text the page gets.

// Creates (or empties) the download file and restarts the slot; answers the file's path.
platform::Result<std::string> begin_update(UpdateSlot& slot, std::string_view filename,
                                           std::optional<std::uint64_t> total);
// Appends one base64 piece; answers the progress after it.
platform::Result<UpdateProgress> append_update_chunk(UpdateSlot& slot, std::string_view data);

struct PreparedInstall {
  std::filesystem::path path;
  InstallerKind kind;
};
// Checks that the download is complete and whole and that the file at its path is still the
// one it wrote, and makes an AppImage executable.
platform::Result<PreparedInstall> prepare_install(UpdateSlot& slot);

// Starts the installer; a failure is the text after "Failed to start installer: ".
using LaunchInstaller = std::function<platform::Result<>(const PreparedInstall&)>;
// prepare_install and the launch under one hold of the slot; once the launch has started,
// the download is closed (UpdateSlot::installed). Answers the installer's path.
platform::Result<std::string> install_update(UpdateSlot& slot, const LaunchInstaller& launch);

// Begin's answer once an installer has been started.
inline constexpr std::string_view update_installing = "an update is being installed";
// Begin's answer while another process downloads an installer of the same name.
inline constexpr std::string_view update_busy = "another download of that installer is in progress";

CommandResult ormel_update_begin(const platform::Invoke& call);
CommandResult ormel_update_chunk(const platform::Invoke& call);
CommandResult ormel_update_install(const platform::Invoke& call);

}  // namespace shell
