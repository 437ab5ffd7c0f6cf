#include "KxNamedMutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "FXErrorUtil.h"
#include "FXOwnerCheck.h"
#include "Fnv1a.h"
#include "KXPlatformInfo.h"

namespace {

// A sanitised name longer than this keeps its head and gains a digest of
// the whole name: a file name stays within NAME_MAX.
const size_t kKeptHead = 200;

// Letters, digits, "_" and "-" stay; every other byte becomes "%XX", so any
// name is one file name and two names never share a file. A long name is
// cut to its head, then "+" (which the escaping never yields, so no short
// name can look the same) and a 128-bit digest of the whole name.
std::string Sanitise(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (out.size() <= kKeptHead) return out;
  char digest[40];
  std::snprintf(digest, sizeof(digest), "+%016llx%016llx",
                static_cast<unsigned long long>(Fnv1a64(name, kFnv1aBasis)),
                static_cast<unsigned long long>(Fnv1a64(name, kFnv1aSecondBasis)));
  out.resize(kKeptHead);
  return out + digest;
}

}  // namespace

KxNamedMutex::KxNamedMutex(const std::string& name) : m_iFd(-1) {
  m_sRoot = KXPlatformInfo::RootDirectory();
  m_sName = Sanitise(name) + ".lock";
  m_sPath = m_sRoot + "/locks/" + m_sName;
}

KxNamedMutex::~KxNamedMutex() { unlock(); }

CWqError KxNamedMutex::lockChecked() {
  if (m_iFd >= 0) return CWqError::Success();
  // The settings store's rules: a root and a locks folder of this user that
  // nobody else may write (made when missing), reached without following a
  // link, and a lock file of this user. Another user could otherwise plant
  // a link that this process would create a file through, or hold the lock.
  int root = -1, locks = -1, fd = -1;
  CWqError result = FXOpenOwnFolder(m_sRoot, true, "settings folder", &root);
  if (!result.IsError())
    result = FXOpenOwnSubfolder(root, "locks", m_sRoot + "/locks", true, "lock folder", &locks);
  if (!result.IsError()) result = FXOpenOwnFile(locks, m_sName, m_sPath, O_RDWR | O_CREAT, 0600, "lock file", &fd);
  if (locks >= 0) ::close(locks);
  if (root >= 0) ::close(root);
  if (result.IsError()) return result.Push(FX_HERE, "Cannot take the lock [%s]", m_sPath.c_str());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd);
    return FXErrorUtil::ErrorErrNo(FX_HERE, error, "Cannot take the lock [%s]: %s", m_sPath.c_str(),
                                   std::strerror(error));
  }
  m_iFd = fd;
  return CWqError::Success();
}

int KxNamedMutex::lock() {
  CWqError result = lockChecked();
  if (!result.IsError()) return 0;
  const int error = FXErrorUtil::GetErrNo(result);
  return error ? error : EIO;
}

int KxNamedMutex::unlock() {
  if (m_iFd < 0) return 0;
  ::flock(m_iFd, LOCK_UN);
  ::close(m_iFd);
  m_iFd = -1;
  return 0;
}
