// Small file helpers shared by the phases that read local files (the
// post-operations list, the backup's collect files): a descriptor owner and
// open/read calls that retry an interrupted system call. Errors come back as
// the system calls give them (-1 with errno set).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace ProxyFileUtil {

// The file as the host names it: `name` as the last component of `dir`.
inline std::string AppendPath(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Owns an open descriptor; closes it at the end of the scope.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int descriptor) : m_iDescriptor(descriptor) {}
  ~ScopedDescriptor() { Close(); }
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

  int Get() const { return m_iDescriptor; }
  bool IsOpen() const { return m_iDescriptor >= 0; }
  void Close() {
    if (m_iDescriptor >= 0) ::close(m_iDescriptor);
    m_iDescriptor = -1;
  }
  // Closes the one held and takes `descriptor`.
  void Reset(int descriptor) {
    Close();
    m_iDescriptor = descriptor;
  }

 private:
  int m_iDescriptor;
};

// open(2) for reading, close-on-exec, retried while interrupted;
// `extraFlags` (O_DIRECTORY, O_NOFOLLOW, O_NONBLOCK, ...) are added.
inline int OpenForReading(const std::string& path, int extraFlags = 0) {
  int descriptor;
  do {
    descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | extraFlags);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

// Opens `path` for reading only when it is a regular file owned by this
// process's user or by root that no one else may write (what another user
// could change is not ours to send): a link at its name is not followed,
// and a FIFO or device is neither waited on nor read. -1 when refused or not
// opened, with `why` saying which.
inline int OpenOwnRegularFile(const std::string& path, std::string& why) {
  const int descriptor = OpenForReading(path, O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat info;
  if (::fstat(descriptor, &info) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    why = "owned by user " + std::to_string(info.st_uid);
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    why = std::string("writable by others than its owner (mode ") + mode + ")";
  } else {
    return descriptor;
  }
  ::close(descriptor);
  return -1;
}

// read(2) retried while interrupted: bytes read, 0 at the end, -1 with errno.
inline ssize_t ReadSome(int descriptor, uint8_t* buffer, size_t size) {
  ssize_t got;
  do {
    got = ::read(descriptor, buffer, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

}  // namespace ProxyFileUtil
