// A folder of this user's own, opened for the *at calls. Folders that other users can write
// to (a shared temporary folder, say) could otherwise hold a link or a folder of theirs under
// the name, and whatever is read or written through it would be theirs to swap.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>

#include "base/fd.hpp"

namespace base {

struct PrivateDirError {
  enum class Kind {
    os,               // the folder could not be opened or read; `error` says why
    symbolic_link,    // the name is a symbolic link
    not_directory,    // the name is something other than a folder
    foreign_owner,    // the folder belongs to another user
    cannot_protect,   // its mode could not be narrowed to 0700; `error` says why
  };
  Kind kind;
  int error = 0;
};

// Opens `path` without following a link and checks that it is a folder of this user; a
// folder left with other rights than 0700 (by an earlier run, or by hand) is set to 0700, so
// that nobody else can replace a file inside it.
inline std::expected<UniqueFd, PrivateDirError> open_private_dir(const char* path) noexcept {
  using Kind = PrivateDirError::Kind;
  UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    const int error = errno;
    if (error != ELOOP && error != ENOTDIR) return std::unexpected(PrivateDirError{Kind::os, error});
    // Refused as a link or as no folder (Linux says ENOTDIR for a link to a folder too); the
    // name's own status only tells the reader which, since nothing was opened through it.
    struct stat seen {};
    const bool link = ::lstat(path, &seen) == 0 && S_ISLNK(seen.st_mode);
    return std::unexpected(PrivateDirError{link ? Kind::symbolic_link : Kind::not_directory, error});
  }
  struct stat status {};
  if (::fstat(dir.get(), &status) != 0) return std::unexpected(PrivateDirError{Kind::os, errno});
  if (!S_ISDIR(status.st_mode)) return std::unexpected(PrivateDirError{Kind::not_directory});
  if (status.st_uid != ::geteuid()) return std::unexpected(PrivateDirError{Kind::foreign_owner});
  if ((status.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) {
    return std::unexpected(PrivateDirError{Kind::cannot_protect, errno});
  }
  return dir;
}

}  // namespace base
