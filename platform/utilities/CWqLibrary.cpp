#include "CWqLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "FXErrorUtil.h"
#include "FXOwnerCheck.h"
#include "KXPlatformInfo.h"

CWqLibrary::CWqLibrary(bool unload) : m_pHandle(nullptr) {}

CWqLibrary::~CWqLibrary() {}

std::string CWqLibrary::GetLibraryNameForName(const std::string& base) const {
  std::string folder;
  const char* fromEnvironment = std::getenv("PROXY_LIBRARY_DIR");
  if (fromEnvironment && *fromEnvironment)
    folder = fromEnvironment;
  else if (!KXPlatformInfo().getString("ProductPaths", "sLibraryDirectory", &folder) || folder.empty())
    folder = "/opt/proxyagent/lib";
  return folder + "/lib" + base + ".so";
}

namespace {

// Whether the code open as `fd` may run in this process: owned by root or
// this user, and writable by nobody else.
CWqError Trusted(int fd, const std::string& path, const char* what) {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int err = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot check the library %s [%s]: %s", what, path.c_str(),
                                   std::strerror(err));
  }
  if (std::strcmp(what, "file") == 0 && !S_ISREG(info.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EACCES, "The library file [%s] is not a regular file", path.c_str());
  const FXOwnerFault fault = FXCheckOwner(info, true);
  if (fault == FXOwnerFault::kOtherOwner)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EACCES, "The library %s [%s] is owned by user %u, not by root or this user",
                                   what, path.c_str(), static_cast<unsigned>(info.st_uid));
  if (fault == FXOwnerFault::kWritableByOthers)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EACCES, "The library %s [%s] is writable by %s", what, path.c_str(),
                                   (info.st_mode & S_IWOTH) ? "others" : "its group");
  return CWqError::Success();
}

CWqError OpenFailed(const FXCodeLocation& location, const char* what, const std::string& path) {
  const int err = errno;
  return FXErrorUtil::ErrorErrNo(location, err, "Cannot open the library %s [%s]: %s", what, path.c_str(),
                                 err == ELOOP || err == ENOTDIR ? "it is a symbolic link or not a folder"
                                                                : std::strerror(err));
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  ~Descriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// The loader knows an object by the name it was loaded under before it
// looks at the file: a name "/proc/self/fd/N" once used must never stand
// for another file. Each file loaded keeps its descriptor (libraries are
// never unloaded), so its number is never reused, and a file loaded before
// is loaded again through its first descriptor.
struct LoadedFiles {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> descriptors;
};

LoadedFiles& Loaded() {
  static LoadedFiles* loaded = new LoadedFiles;  // outlives every caller
  return *loaded;
}

std::function<void(const std::string&)>& CheckedHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

}  // namespace

void CWqLibrary::SetCheckedHookForTest(std::function<void(const std::string&)> hook) {
  CheckedHook() = std::move(hook);
}

CWqError CWqLibrary::Load(const std::string& file, bool now) {
  // The library runs in this process: a folder resolved against the working
  // directory, or one that others could write to, could hand it any code.
  const size_t slash = file.rfind('/');
  if (file.empty() || file[0] != '/' || slash == std::string::npos || slash + 1 == file.size())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Cannot load [%s]: the library folder is not an absolute path",
                                   file.c_str());
  // What is checked is what is loaded: the folder and the file are opened
  // without following a link, checked through their descriptors, and the
  // loader reads the file through its descriptor, so a name swapped after
  // the check changes nothing.
  const std::string folderPath = slash == 0 ? "/" : file.substr(0, slash);
  const Descriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return OpenFailed(FX_HERE, "folder", folderPath).Push(FX_HERE, "Cannot load [%s]", file.c_str());
  CWqError trusted = Trusted(folder.get(), folderPath, "folder");
  if (trusted.IsError()) return trusted.Push(FX_HERE, "Cannot load [%s]", file.c_str());
  Descriptor code(::openat(folder.get(), file.c_str() + slash + 1,
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (code.get() < 0) return OpenFailed(FX_HERE, "file", file).Push(FX_HERE, "Cannot load [%s]", file.c_str());
  trusted = Trusted(code.get(), file, "file");
  if (trusted.IsError()) return trusted.Push(FX_HERE, "Cannot load [%s]", file.c_str());
  if (CheckedHook()) CheckedHook()(file);
  struct stat info;
  if (::fstat(code.get(), &info) != 0) return OpenFailed(FX_HERE, "file", file);
  const std::pair<dev_t, ino_t> key(info.st_dev, info.st_ino);
  std::lock_guard<std::mutex> lock(Loaded().mutex);
  const auto known = Loaded().descriptors.find(key);
  const int fd = known == Loaded().descriptors.end() ? code.get() : known->second;
  ::dlerror();
  const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
  void* handle = ::dlopen(byDescriptor.c_str(), (now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
  if (!handle) {
    const char* text = ::dlerror();
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "Cannot load [%s]: %s", file.c_str(), text ? text : "");
  }
  if (known == Loaded().descriptors.end()) Loaded().descriptors[key] = code.release();
  m_pHandle = handle;
  m_sFile = file;
  return CWqError::Success();
}

CWqError CWqLibrary::GetAddress(const std::string& symbol, void*& address) {
  address = nullptr;
  if (!m_pHandle) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No library loaded to find [%s] in", symbol.c_str());
  ::dlerror();
  void* found = ::dlsym(m_pHandle, symbol.c_str());
  if (!found)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "[%s] not found in [%s]", symbol.c_str(), m_sFile.c_str());
  address = found;
  return CWqError::Success();
}
