/*
 * Small file-system helpers for the example host, built on POSIX calls, where each failure becomes
 * an errno error whose text names the path through SystemError. Folders are made one level at a
 * time, temporary folders come from mkdtemp, whole files are written with stdio and read through a
 * raw descriptor, and a file's size and first lines are gathered with an ifstream. CountTree and
 * its nftw callback share two file-scope counters, so only one count may run at a time. RemoveTree
 * retries SimRemoveTree for a few passes.
 */
#include "ExampleFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "FXErrorUtil.h"

namespace {

// The message reads "WHAT [PATH]: strerror text".
CWqError SystemError(const FXCodeLocation& location, int errNo, const char* what, const std::string& path) {
  return FXErrorUtil::ErrorErrNo(location, errNo, "%s [%s]: %s", what, path.c_str(), std::strerror(errNo));
}

// Filled by CountOne, because nftw passes the callback no context of its own.
uint64_t g_countFiles = 0, g_countBytes = 0;

// Only regular files count. With FTW_PHYS a link arrives as FTW_SL and is skipped. Returning 0
// keeps the walk going.
int CountOne(const char*, const struct stat* info, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(info->st_mode)) {
    ++g_countFiles;
    g_countBytes += static_cast<uint64_t>(info->st_size);
  }
  return 0;
}

}  // namespace

CWqError MakeTempFolder(const std::string& prefix, std::string& path) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated as unset. mkdtemp rewrites the six trailing X's in place, so it
  // needs a writable NUL-terminated copy.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    const int errNo = errno;
    return SystemError(FX_HERE, errNo, "Cannot make a temporary folder", pattern);
  }
  path = buffer.data();
  return CWqError::Success();
}

CWqError MakeFolders(const std::string& path) {
  if (path.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Empty folder name");
  // The search starts at index 1 so that a leading "/" never yields an empty or root-only part.
  // For "/a/b/c" it makes "/a", then "/a/b", then the whole path, since substr with npos takes it
  // all. EEXIST is tolerated so that existing parents pass.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0) {
      const int errNo = errno;
      if (errNo != EEXIST) return SystemError(FX_HERE, errNo, "Cannot make the folder", part);
    }
    if (slash == std::string::npos) break;
  }
  // EEXIST is also what a plain file at that name gives, so the result is checked as a folder.
  if (!IsFolder(path)) return SystemError(FX_HERE, ENOTDIR, "Not a folder", path);
  return CWqError::Success();
}

std::string FirstMissingFolder(const std::string& path) {
  std::string absolute = path;
  if (path.empty() || path[0] != '/') {
    char here[PATH_MAX];
    // When getcwd fails this returns "", the same as for a path that exists.
    if (!::getcwd(here, sizeof here)) return std::string();
    absolute = std::string(here) + "/" + path;
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  std::string missing;
  // Drops the last component while the path is missing and keeps the last one still missing, which
  // is the topmost. With /tmp existing, "/tmp/a/b" gives "/tmp/a/b", then "/tmp/a", then stops at
  // /tmp, so the result is "/tmp/a".
  for (std::string at = absolute; at.size() > 1 && !PathExists(at); at = at.substr(0, at.rfind('/'))) missing = at;
  return missing;
}

SimRemoval RemoveTree(const std::string& path, bool keepTop) {
  SimRemoval removal;
  if (path.empty()) return removal;
  SimRemoveOptions options;
  options.keepTop = keepTop;
  // At most five passes with a 20 ms pause before each retry, about 80 ms of sleep in all. An
  // empty path returns an empty removal.
  for (int pass = 0; pass < 5; ++pass) {
    if (pass > 0) ::usleep(20000);
    removal = SimRemoveTree(path, options);
    if (removal.Done()) break;
  }
  return removal;
}

std::string RemovalLine(const std::string& path, bool contentsOnly, const std::string& what,
                        const SimRemoval& removal) {
  // With "/tmp/x", contentsOnly set and an empty `what`, a done removal reads "removed what the
  // run wrote in /tmp/x".
  const std::string named = (contentsOnly ? "what the run wrote in " : "") + path + what;
  if (removal.Done()) return "removed " + named;
  return "could NOT remove all of " + named + ": " + removal.Describe();
}

void CountTree(const std::string& path, uint64_t& files, uint64_t& bytes) {
  // nftw takes no context: one count at a time, from the main thread.
  g_countFiles = g_countBytes = 0;
  ::nftw(path.c_str(), CountOne, 16, FTW_PHYS);
  files = g_countFiles;
  bytes = g_countBytes;
}

bool IsNewOrEmptyFolder(const std::string& path) {
  struct stat info;
  // lstat is used, so a missing path counts as new, while a link, even one to a folder, or any
  // other lstat failure gives false.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return false;
  DIR* folder = ::opendir(path.c_str());
  if (!folder) return false;
  bool empty = true;
  while (struct dirent* entry = ::readdir(folder)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(folder);
  return empty;
}

CWqError AbsoluteFolder(const std::string& path, std::string& absolute) {
  char resolved[PATH_MAX];
  // realpath resolves links and relative parts, and it fails with errno when the path does not
  // exist.
  if (!::realpath(path.c_str(), resolved)) {
    const int errNo = errno;
    return SystemError(FX_HERE, errNo, "Cannot resolve the folder", path);
  }
  if (!IsFolder(resolved)) return SystemError(FX_HERE, ENOTDIR, "Not a folder", path);
  absolute = resolved;
  return CWqError::Success();
}

CWqError WriteWholeFile(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) {
    const int errNo = errno;
    return SystemError(FX_HERE, errNo, "Cannot create", path);
  }
  // errno is cleared first so that a short write with no errno set falls back to EIO. fclose runs
  // even after a short write, and its result is checked because buffered bytes are flushed there.
  errno = 0;
  const size_t written = std::fwrite(text.data(), 1, text.size(), file);
  const int writeErrNo = errno;
  const bool closed = std::fclose(file) == 0;
  const int closeErrNo = errno;
  if (written != text.size()) return SystemError(FX_HERE, writeErrNo ? writeErrNo : EIO, "Cannot write", path);
  if (!closed) return SystemError(FX_HERE, closeErrNo ? closeErrNo : EIO, "Cannot write", path);
  return CWqError::Success();
}

CWqError ReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  // Opened without waiting and checked before a read: a FIFO would wait for
  // a writer for ever, a device may act on being opened or read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int errNo = errno;
    return SystemError(FX_HERE, errNo, "Cannot open", path);
  }
  struct stat info;
  // fstat on the open descriptor checks the very file that was opened, not whatever the name
  // points to later.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return SystemError(FX_HERE, EINVAL, "Not a regular file", path);
  }
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    // A read interrupted by a signal is retried rather than reported.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int errNo = errno;
      ::close(fd);
      return SystemError(FX_HERE, errNo, "Cannot read", path);
    }
    if (got == 0) break;
    text.append(block, static_cast<size_t>(got));
  }
  ::close(fd);
  return CWqError::Success();
}

// Uses lstat, so a dangling link still exists.
bool PathExists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Uses stat, so a link to a folder counts as a folder.
bool IsFolder(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

CWqError GlanceAtFile(const std::string& path, size_t count, FileGlance& glance) {
  glance = FileGlance();
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int errNo = errno;
    return SystemError(FX_HERE, errNo, "Cannot read", path);
  }
  // The size comes from stat, separately from the line count. An empty file gives 0 bytes and 0
  // lines.
  glance.bytes = static_cast<uint64_t>(info.st_size);
  std::ifstream in(path, std::ios::binary);
  if (!in) return SystemError(FX_HERE, EIO, "Cannot open", path);
  std::string line;
  // A last line without a trailing newline still counts.
  while (std::getline(in, line)) {
    ++glance.lineCount;
    if (glance.firstLines.size() < count) glance.firstLines.push_back(line);
  }
  // Only bad() is checked, because reaching the end of the file sets failbit as well.
  if (in.bad()) return SystemError(FX_HERE, EIO, "Cannot read", path);
  return CWqError::Success();
}
