/*
 * Opens a download destination folder and walks a client-given relative name inside it through
 * directory descriptors, so that no symbolic link along the name is followed. OpenCallers creates
 * the destination when missing and opens it. OpenInside then takes that descriptor, creates and
 * opens each intermediate folder, checks its owner, and leaves the innermost folder open in
 * `folder`. It also leaves the final component in `last`, for the caller to create relative to
 * `folder`.
 */
#include "DownloadFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXOwnerCheck.h"
#include "FXPath.h"

namespace DownloadFolder {

namespace {

// Repeats `call` while it fails with EINTR and returns the first other result, such as a
// descriptor, or -1 with errno as the call left it.
int Retried(const std::function<int()>& call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

// Checked only after openat has failed, to tell a link, which is refused with EPROTO, from other
// errors; a failing fstatat counts as no link.
bool IsLink(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

CWqError LinkRefused(const std::string& destination, const std::string& name, const std::string& at) {
  return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "The client's log file name [%s] leads through the link [%s] in [%s]",
                                 name.c_str(), at.c_str(), destination.c_str());
}

}  // namespace

CWqError OpenCallers(const std::string& path, ProxyFileUtil::ScopedDescriptor& folder) {
  if (!FXPath::DoesPathExist(path)) {
    FX_LOG(3, "destination folder does not exists. will create %s", path.c_str());
    // Cleared so that a failed create that sets no errno is reported as EIO rather than with a
    // stale errno value.
    errno = 0;
    if (!CWqDirectory::Create(path, true)) {
      const int errNo = errno ? errno : EIO;
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot make the folder [%s]: %s", path.c_str(),
                                     std::strerror(errNo));
    }
  }
  folder.Reset(ProxyFileUtil::OpenForReading(path, O_DIRECTORY));
  if (!folder.IsOpen()) {
    const int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot open the folder [%s]: %s", path.c_str(),
                                   std::strerror(errNo));
  }
  return CWqError::Success();
}

// For "a/b/log.txt" the folders "a" and "b" are made if needed and opened in turn, and `last`
// becomes "log.txt"; a name without "/" opens no folder and `last` is the whole name.
CWqError OpenInside(const std::string& destination, const std::string& name, ProxyFileUtil::ScopedDescriptor& folder,
                    std::string& last) {
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = name.substr(start, slash - start);
    const std::string walked = name.substr(0, slash);
    // A failed mkdirat is not an error, since the folder may already exist; the openat below
    // reports any real problem.
    if (::mkdirat(folder.Get(), part.c_str(), 0755) == 0)
      FX_LOG(3, "destination folder does not exists. will create %s/%s", destination.c_str(), walked.c_str());
    // O_NOFOLLOW makes openat fail on a link, so a part that is a link is never entered.
    const int next =
        Retried([&] { return ::openat(folder.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (next < 0) {
      const int errNo = errno;
      if (IsLink(folder.Get(), part)) return LinkRefused(destination, name, walked);
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot make the folder [%s/%s]: %s", destination.c_str(),
                                     walked.c_str(), std::strerror(errNo));
    }
    // Each step replaces `folder`, so on success it holds the innermost folder and on error the
    // last one opened.
    folder.Reset(next);
    // The file lands where only this user may change it.
    struct stat info;
    CWqError owned = ::fstat(folder.Get(), &info) == 0
                         ? FXOwnerError(info, "download folder", destination + "/" + walked)
                         : FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot examine the folder [%s/%s]",
                                                   destination.c_str(), walked.c_str());
    if (owned.IsError()) return owned.Push(FX_HERE);
  }
  last = name.substr(start);
  struct stat st;
  // A final name that does not exist yet (ENOENT) is accepted for the caller to create, and so is
  // an existing entry that is not a link.
  if (::fstatat(folder.Get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return LinkRefused(destination, name, name);
  } else if (errno != ENOENT) {
    const int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot create [%s/%s]: %s", destination.c_str(), name.c_str(),
                                   std::strerror(errNo));
  }
  return CWqError::Success();
}

}  // namespace DownloadFolder
