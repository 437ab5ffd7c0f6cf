#include "SimTreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

struct Walk {
  SimRemoval result;
  uid_t self = ::geteuid();

  void Leave(const std::string& path, const std::string& why) {
    ++result.left;
    if (result.firstLeft.empty()) result.firstLeft = path + ": " + why;
  }
  void Leave(const std::string& path, int err) { Leave(path, std::strerror(err)); }
  // Whether a folder of this user's lacks its user's read, write or entry.
  bool Closed(const struct stat& st) const { return st.st_uid == self && (st.st_mode & S_IRWXU) != S_IRWXU; }
};

// Opens the folder `name` of `parent` for listing, never through a link:
// `accept` is asked about it before anything changes, and a folder of this
// user's that it may not read is opened up first, through an O_PATH
// descriptor of that same folder (fchmod takes none; its /proc name is the
// folder itself). `original`, when given, gets the mode the folder had
// before. -1 with errno when it cannot be.
int OpenFolder(int parent, const std::string& name, struct stat& st, const Walk& walk,
               const std::function<bool(const struct stat&)>& accept, mode_t* original = nullptr) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool opened = false;
  if (fd < 0 && errno == EACCES) {
    const int handle = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0) return -1;
    if (::fstat(handle, &st) == 0 && (!accept || accept(st)) && walk.Closed(st)) {
      if (original) *original = st.st_mode & 07777;
      opened = true;
      const std::string self = "/proc/self/fd/" + std::to_string(handle);
      if (::chmod(self.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0)
        fd = ::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    const int err = errno;
    ::close(handle);
    if (fd < 0) {
      errno = fd < 0 && err == 0 ? EACCES : err;
      return -1;
    }
  }
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (fd >= 0 && original && !opened) *original = st.st_mode & 07777;
  return fd;
}

void RemoveEntry(int parent, const std::string& name, const std::string& path, Walk& walk);

// Removes what is in the folder `fd` (which it closes).
void EmptyFolder(int fd, const std::string& path, Walk& walk) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    walk.Leave(path, errno);
    ::close(fd);
    return;
  }
  // All names first: removing while reading may skip some.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) RemoveEntry(::dirfd(dir), name, path + "/" + name, walk);
  ::closedir(dir);
}

void RemoveEntry(int parent, const std::string& name, const std::string& path, Walk& walk) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.Leave(path, errno);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) walk.Leave(path, errno);
    return;
  }
  const int fd = OpenFolder(parent, name, st, walk, nullptr);
  if (fd < 0) {
    const int err = errno;
    // Swapped for something else since: removed as that, never entered.
    if ((err == ELOOP || err == ENOTDIR) && ::unlinkat(parent, name.c_str(), 0) == 0) return;
    walk.Leave(path, err);
    return;
  }
  if (walk.Closed(st)) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
  EmptyFolder(fd, path, walk);
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) walk.Leave(path, errno);
}

}  // namespace

std::string SimRemoval::Describe() const {
  if (Done()) return std::string();
  if (left == 1) return "left " + firstLeft;
  return std::to_string(left) + " entries left, among them " + firstLeft;
}

SimRemoval SimRemoveTree(const std::string& path, const SimRemoveOptions& options) {
  Walk walk;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const size_t slash = trimmed.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
  const std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") {
    walk.Leave(path, "not a name a removal can take");
    return walk.result;
  }
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    if (errno != ENOENT) walk.Leave(path, errno);
    return walk.result;
  }
  struct stat st;
  if (::fstatat(parentFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) walk.Leave(path, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    if ((options.acceptTop && !options.acceptTop(st)) || options.keepTop)
      walk.Leave(path, "not a folder");
    else if (::unlinkat(parentFd, base.c_str(), 0) != 0 && errno != ENOENT)
      walk.Leave(path, errno);
  } else {
    mode_t original = 0;
    const int fd = OpenFolder(parentFd, base, st, walk, options.acceptTop, &original);
    if (fd < 0) {
      walk.Leave(path, errno);
    } else if (options.acceptTop && !options.acceptTop(st)) {
      walk.Leave(path, "not the folder it should be (owner or kind)");
      ::close(fd);
    } else {
      if (walk.Closed(st)) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
      const int listing = ::dup(fd);
      if (listing < 0)
        walk.Leave(path, errno);
      else
        EmptyFolder(listing, trimmed, walk);
      if (options.keepTop) {
        struct stat now;
        if (::fstat(fd, &now) != 0 || (now.st_mode & 07777) != original) ::fchmod(fd, original);
      } else if (::unlinkat(parentFd, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        walk.Leave(path, errno);
      }
      ::close(fd);
    }
  }
  ::close(parentFd);
  return walk.result;
}
