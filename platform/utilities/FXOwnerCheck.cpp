/*
 * Opens folders and files for the caller and refuses any that another user could have planted or
 * changed. Each opener retries its open on EINTR, then hands the descriptor to CheckOpened, which
 * runs fstat on the descriptor, requires a folder or a regular file, and applies FXOwnerError. On
 * a refusal it closes the descriptor and sets the caller's variable to -1, so after any error the
 * caller holds no descriptor. FXOwnerError turns FXCheckOwner's fault into an errno error whose
 * message names what was checked and its path.
 */
#include "FXOwnerCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FXErrorUtil.h"

namespace {

CWqError Failed(const FXCodeLocation& location, int error, const char* doing, const std::string& what,
                const std::string& path) {
  // ELOOP gets its own wording because O_NOFOLLOW reports a link in the last place with that
  // error.
  return FXErrorUtil::ErrorErrNo(location, error, "Cannot %s the %s [%s]: %s", doing, what.c_str(), path.c_str(),
                                 error == ELOOP ? "it is a symbolic link" : std::strerror(error));
}

// Checks what `fd` holds; closes it and clears `*fd` when it is refused.
CWqError CheckOpened(int* fd, bool folder, const std::string& what, const std::string& path) {
  struct stat info;
  CWqError result;
  // Checks the descriptor itself, so a name swapped after the open changes nothing.
  if (::fstat(*fd, &info) != 0)
    result = Failed(FX_HERE, errno, "examine", what, path);
  else if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))
    result = FXErrorUtil::ErrorErrNo(FX_HERE, folder ? ENOTDIR : EPERM, "The %s [%s] is not a %s", what.c_str(),
                                     path.c_str(), folder ? "folder" : "regular file");
  else
    result = FXOwnerError(info, what, path);
  if (result.IsError()) {
    ::close(*fd);
    *fd = -1;
  }
  return result;
}

int OpenFolderAt(int parent, const std::string& name) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

FXOwnerFault FXCheckOwner(const struct stat& info, bool rootMayOwn) {
  // Compares against the effective user ID. A file owned by uid 0 counts as another owner unless
  // rootMayOwn is true.
  if (info.st_uid != ::geteuid() && !(rootMayOwn && info.st_uid == 0)) return FXOwnerFault::kOtherOwner;
  // The owner is tested first, so a file of another user that others can also write reports
  // kOtherOwner.
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return FXOwnerFault::kWritableByOthers;
  return FXOwnerFault::kNone;
}

CWqError FXOwnerError(const struct stat& info, const std::string& what, const std::string& path) {
  switch (FXCheckOwner(info, false)) {
    case FXOwnerFault::kOtherOwner:
      return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "The %s [%s] belongs to user %lu, not to this user (%lu)",
                                     what.c_str(), path.c_str(), static_cast<unsigned long>(info.st_uid),
                                     static_cast<unsigned long>(::geteuid()));
    case FXOwnerFault::kWritableByOthers:
      return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "The %s [%s] is writable by group or others (mode %04o)",
                                     what.c_str(), path.c_str(), static_cast<unsigned>(info.st_mode & 07777));
    case FXOwnerFault::kNone:
      break;
  }
  return CWqError::Success();
}

CWqError FXOpenOwnFolder(const std::string& path, bool create, const std::string& what, int* fd) {
  *fd = -1;
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No %s is named", what.c_str());
  // Makes each prefix that ends before a '/' or at the end of the path; at starts at 1, so a
  // leading '/' is skipped. For "/a/b" this makes "/a", then "/a/b". EEXIST is accepted, and only
  // the final folder is checked below.
  for (size_t at = 1; create && at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return Failed(FX_HERE, errno, "make", what, prefix);
  }
  do {
    *fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return Failed(FX_HERE, errno, "open", what, path);
  return CheckOpened(fd, true, what, path);
}

CWqError FXOpenOwnSubfolder(int parent, const std::string& name, const std::string& path, bool create,
                            const std::string& what, int* fd) {
  *fd = OpenFolderAt(parent, name);
  // Only a missing name leads to mkdirat. EEXIST means the folder appeared in between, and it is
  // then opened again and checked like any other.
  if (*fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return Failed(FX_HERE, errno, "make", what, path);
    *fd = OpenFolderAt(parent, name);
  }
  // A link to a folder fails O_DIRECTORY | O_NOFOLLOW with ENOTDIR on some
  // systems: say what it is.
  if (*fd < 0) {
    int error = errno;
    struct stat seen;
    // Turns ENOTDIR into ELOOP only when lstat-style fstatat shows a link at the name.
    if (error == ENOTDIR && ::fstatat(parent, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(seen.st_mode))
      error = ELOOP;
    return Failed(FX_HERE, error, "open", what, path);
  }
  return CheckOpened(fd, true, what, path);
}

CWqError FXOpenOwnFile(int parent, const std::string& name, const std::string& path, int flags, mode_t mode,
                       const std::string& what, int* fd) {
  do {
    *fd = ::openat(parent, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, mode);
  } while (*fd < 0 && errno == EINTR);
  if (*fd < 0) return Failed(FX_HERE, errno, "open", what, path);
  CWqError result = CheckOpened(fd, false, what, path);
  // CheckOpened has already closed the descriptor and cleared it.
  if (result.IsError()) return result;
  // Opened without waiting (a FIFO would have blocked); reads wait again.
  const int status = ::fcntl(*fd, F_GETFL);
  // Clears O_NONBLOCK unless the caller's flags asked for it. errno is saved before close so that
  // the error reports the fcntl failure.
  if (status < 0 || (!(flags & O_NONBLOCK) && ::fcntl(*fd, F_SETFL, status & ~O_NONBLOCK) != 0)) {
    const int error = errno;
    ::close(*fd);
    *fd = -1;
    return Failed(FX_HERE, error, "set up", what, path);
  }
  return CWqError::Success();
}
