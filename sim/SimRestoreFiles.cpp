/*
 * Restores the proxy's file stream into a root folder that is opened once as a descriptor, and
 * resolves every name against it with the *at system calls. Handle routes each message: a header
 * goes to Open, which resolves the parent through ParentOf and makes the folder or creates the
 * file; data goes to Write; a good end goes to Finish, which sets the mode and time and reports
 * the item. Drop and Fail clear the item's state. The item's kind, descriptors, leaf, link target
 * and byte count are members shared by these methods, so only one item is open at a time.
 * SetFolders applies the folders' modes and times last.
 */
#include "SimRestoreFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "ClBasicMsgs.h"
#include "ClFileStreamMsgs.h"
#include "SimRestoreProgram.h"

namespace {

const uint32_t kStatusRestored = 5;
// The longest link target taken; a longer one fails the item.
const size_t kMaxLinkTarget = PATH_MAX;

// Resets to -1, so a later call (Drop after Fail, or the destructor after Drop) closes nothing
// twice.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whole seconds only. Callers put the same value in both slots, so the restored access time equals
// the mtime.
timespec TimeOf(uint64_t seconds) {
  timespec t;
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = 0;
  return t;
}

}  // namespace

// A failed open is kept as its errno instead of being thrown; ParentOf and Open then fail every
// item with that error.
SimRestoreFiles::SimRestoreFiles(const std::string& root) : m_rootFd(-1), m_rootErrno(0) {
  m_rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (m_rootFd < 0) m_rootErrno = errno;
}

SimRestoreFiles::~SimRestoreFiles() {
  Drop();
  CloseFd(m_rootFd);
}

void SimRestoreFiles::Handle(const ClProxyMsg& message, std::vector<std::shared_ptr<ClProxyMsg>>& replies,
                             bool& done) {
  // Null for a message of another class; each case that needs the blob checks it first.
  const ClBlobMsg* blob = dynamic_cast<const ClBlobMsg*>(&message);
  switch (message.getMsgType()) {
    case FILE_HEADER_MSG: {
      Drop();
      ClProxyFileHeaderSerializer serializer;
      uint32_t used = 0;
      // After Drop the kind is kNone. Fail turns it into a failed kFile, so this header's data is
      // ignored and its GOOD_EOF_MSG drops it instead of being read as the end of the source
      // filters. The cleared header makes the failure report an empty name.
      if (!blob || serializer.deserialize(blob->getBlob(), blob->getBlobSize(), used) != 0) {
        m_header = ClProxyFileHeader();
        m_failed = true;
        Fail(EPROTO, "the file header does not decode", replies);
        return;
      }
      ClProxyFileHeader header;
      serializer.getHeader(header);
      Open(header, replies);
      return;
    }
    case FILE_DATA_MSG:
      if (blob) Write(blob->getBlob(), blob->getBlobSize(), replies);
      return;
    case GOOD_EOF_MSG:
      Finish(replies);
      return;
    case BAD_EOF_MSG:
      Drop();
      return;
    case SOURCE_FILTERS_MSG: {
      if (!blob) return;
      const std::string chunk(reinterpret_cast<const char*>(blob->getBlob()), blob->getBlobSize());
      size_t from = 0;
      // Example: "a;b;" gives "a" (at 1), then "b" (at 3), then "" after the last ';'. A chunk
      // with no ';' gives one filter, and an empty chunk gives one empty filter. Filters from
      // several messages accumulate.
      for (size_t at = chunk.find(';');; at = chunk.find(';', from)) {
        m_filters.push_back(chunk.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
      }
      return;
    }
    case JOB_COMPLETE_MSG:
      // The open item is dropped before the folders are set, so no item descriptor is left open.
      Drop();
      SetFolders();
      replies.push_back(SimRestoreProgram::Empty(GOOD_EOF_MSG));
      done = true;
      return;
    default:
      return;
  }
}

// Empty components from leading, doubled or trailing slashes are skipped: "/x//y/z/" gives parts
// x, y, z with leaf z. Each folder on the way is made 0755 when missing and opened in turn. The
// caller owns the returned descriptor.
int SimRestoreFiles::ParentOf(const std::string& name, std::string& leaf) {
  if (m_rootFd < 0) {
    errno = m_rootErrno ? m_rootErrno : EBADF;
    return -1;
  }
  if (name.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // Uses <= so the text after the last slash is visited too, even when it is empty.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    // ".." could climb out of the root, and "." could make a name stand for its own parent folder.
    if (part == "." || part == "..") {
      errno = EACCES;
      return -1;
    }
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) {  // the root itself
    errno = EISDIR;
    return -1;
  }
  leaf = parts.back();
  parts.pop_back();
  // A duplicate lets the loop close each step's descriptor the same way, the first one included,
  // without closing m_rootFd.
  int fd = ::dup(m_rootFd);
  if (fd < 0) return -1;
  for (const std::string& part : parts) {
    // EEXIST is accepted for anything of that name; if it is not a folder, the O_DIRECTORY open
    // below fails instead.
    if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
      const int errNo = errno;
      ::close(fd);
      errno = errNo;
      return -1;
    }
    // Never through a link: a folder on the way must be a real folder, so
    // nothing is written outside the root.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which can change errno.
    const int errNo = errno;
    ::close(fd);
    if (next < 0) {
      errno = errNo;
      return -1;
    }
    fd = next;
  }
  return fd;
}

// Resets the item's state. Every type other than a folder or a link (a device or fifo included) is
// handled as a file. Example: mode 040755 gives kFolder.
void SimRestoreFiles::Open(const ClProxyFileHeader& header, std::vector<std::shared_ptr<ClProxyMsg>>& replies) {
  m_header = header;
  m_failed = false;
  m_created = false;
  m_written = 0;
  m_linkTarget.clear();
  const mode_t type = static_cast<mode_t>(header.mode) & S_IFMT;
  m_kind = type == S_IFDIR ? kFolder : type == S_IFLNK ? kLink : kFile;
  // A name made only of slashes ("/" or "//") is the root. An empty name goes to ParentOf, which
  // fails it with EISDIR.
  if (m_kind == kFolder && header.name.find_first_not_of('/') == std::string::npos && !header.name.empty()) {
    // m_parentFd stays -1 here, so neither Drop nor Fail can unlink anything for the root item.
    m_itemFd = ::dup(m_rootFd);  // the root itself: only its mode and mtime
    if (m_itemFd < 0) Fail(m_rootFd < 0 ? (m_rootErrno ? m_rootErrno : EBADF) : errno, "open the root", replies);
    return;
  }
  // A link only gets its parent here; nothing is made until Finish has its target.
  m_parentFd = ParentOf(header.name, m_leaf);
  if (m_parentFd < 0) {
    Fail(errno, "resolve the name inside the root", replies);
    return;
  }
  if (m_kind == kFolder) {
    // The folder is made 0700 for now. An existing folder is reused, and Finish then sets its
    // mode.
    if (::mkdirat(m_parentFd, m_leaf.c_str(), 0700) != 0 && errno != EEXIST) {
      Fail(errno, "make the folder", replies);
      return;
    }
    // With O_NOFOLLOW, a symbolic link at the leaf fails the open instead of being followed out of
    // the root.
    m_itemFd = ::openat(m_parentFd, m_leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_itemFd < 0) Fail(errno, "open the folder", replies);
  } else if (m_kind == kFile) {
    // O_TRUNC empties an existing file. Because m_created is set even then, a later failure
    // unlinks a file that was already there.
    m_itemFd = ::openat(m_parentFd, m_leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_itemFd < 0)
      Fail(errno, "create the file", replies);
    else
      m_created = true;
  }
}

// Link data accumulates as the target, folder data is discarded, and file data is written in a
// loop over short writes. EINTR is retried, and a zero-byte write is taken as EIO.
void SimRestoreFiles::Write(const uint8_t* data, uint32_t size, std::vector<std::shared_ptr<ClProxyMsg>>& replies) {
  if (m_kind == kNone || m_failed) return;
  if (m_kind == kLink) {
    // Checked before the append, so the target never grows past kMaxLinkTarget bytes.
    if (m_linkTarget.size() + size > kMaxLinkTarget) {
      Fail(ENAMETOOLONG, "take the link's target", replies);
      return;
    }
    m_linkTarget.append(reinterpret_cast<const char*>(data), size);
    // Link bytes count in the reported value but not in m_totals.bytes.
    m_written += size;
    return;
  }
  if (m_kind != kFile) return;  // a folder has no data
  uint32_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(m_itemFd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(n < 0 ? errno : EIO, "write the file", replies);
      return;
    }
    done += static_cast<uint32_t>(n);
    m_written += static_cast<uint64_t>(n);
    m_totals.bytes += static_cast<uint64_t>(n);
  }
}

void SimRestoreFiles::Finish(std::vector<std::shared_ptr<ClProxyMsg>>& replies) {
  if (m_kind == kNone) return;  // the end of the source filters
  // Fail has already answered for this item, so it is only dropped.
  if (m_failed) {
    Drop();
    return;
  }
  const timespec times[2] = {TimeOf(m_header.mtime), TimeOf(m_header.mtime)};
  const mode_t permissions = static_cast<mode_t>(m_header.mode) & 07777;
  if (m_kind == kLink) {
    // symlinkat takes a C string, so an empty target or one holding a NUL cannot be made.
    if (m_linkTarget.empty() || m_linkTarget.find('\0') != std::string::npos) {
      Fail(EINVAL, "make the link", replies);
      return;
    }
    struct stat st;
    // A file or an older link at the leaf is removed so that symlinkat does not fail with EEXIST.
    // A folder there stays, and symlinkat then fails the item.
    if (::fstatat(m_parentFd, m_leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      ::unlinkat(m_parentFd, m_leaf.c_str(), 0);
    if (::symlinkat(m_linkTarget.c_str(), m_parentFd, m_leaf.c_str()) != 0) {
      Fail(errno, "make the link", replies);
      return;
    }
    ::utimensat(m_parentFd, m_leaf.c_str(), times, AT_SYMLINK_NOFOLLOW);
    ++m_totals.links;
  } else {
    // A folder keeps its owner's way in: the items below it come later.
    const mode_t mode = m_kind == kFolder ? (permissions | S_IRWXU) : permissions;
    // Both changes go through the open descriptor, so no path lookup is made again. Example: a
    // folder with mode 0555 becomes 0755 here and 0555 in SetFolders.
    if (::fchmod(m_itemFd, mode) != 0 || ::futimens(m_itemFd, times) != 0) {
      Fail(errno, "set the mode and modification time", replies);
      return;
    }
    if (::close(m_itemFd) != 0) {  // a late write error shows here
      m_itemFd = -1;
      Fail(errno, "close the file", replies);
      return;
    }
    m_itemFd = -1;
    ++(m_kind == kFolder ? m_totals.folders : m_totals.files);
    // Only the permission bits are stored. The root is stored too, under its slash-only name.
    if (m_kind == kFolder) m_folders.push_back(Folder{m_header.name, permissions, m_header.mtime});
  }
  SimRestoreProgram::StatusEntry entry;
  entry.name = m_header.name;
  entry.status = kStatusRestored;
  // The file's bytes or the link target's length; a folder reports 0.
  entry.value = m_written;
  replies.push_back(SimRestoreProgram::ItemStatus({entry}));
  // Cleared so that Drop keeps the finished file.
  m_created = false;  // complete: nothing to remove
  Drop();
}

// Going in reverse sets a folder received after its parent first, so the parent's mtime is set
// after its contents can no longer change it. Names are resolved again through ParentOf, which
// makes any missing folders on the way. Each folder counts at most once in foldersNotSet.
void SimRestoreFiles::SetFolders() {
  for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it) {
    int fd = -1;
    if (it->name.find_first_not_of('/') == std::string::npos) {
      fd = m_rootFd >= 0 ? ::dup(m_rootFd) : -1;
    } else {
      std::string leaf;
      const int parent = ParentOf(it->name, leaf);
      if (parent >= 0) {
        fd = ::openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(parent);
      }
    }
    const timespec times[2] = {TimeOf(it->mtime), TimeOf(it->mtime)};
    if (fd < 0 || ::futimens(fd, times) != 0 || ::fchmod(fd, it->mode) != 0) ++m_totals.foldersNotSet;
    if (fd >= 0) ::close(fd);
  }
  m_folders.clear();
}

void SimRestoreFiles::Drop() {
  CloseFd(m_itemFd);
  // Only an unfinished file this item created is removed; the root item has no parent descriptor.
  // m_header and m_written stay until the next Open.
  if (m_created && m_parentFd >= 0) ::unlinkat(m_parentFd, m_leaf.c_str(), 0);
  CloseFd(m_parentFd);
  m_kind = kNone;
  m_failed = false;
  m_created = false;
  m_linkTarget.clear();
}

void SimRestoreFiles::Fail(int errNo, const std::string& what, std::vector<std::shared_ptr<ClProxyMsg>>& replies) {
  ++m_totals.failed;
  if (errNo == ENOSPC) {
    replies.push_back(SimRestoreProgram::Empty(DISK_FULL_MSG));
  } else {
    replies.push_back(SimRestoreProgram::FailedFile(m_header.name, errNo,
                                                    "Cannot " + what + ": " + std::strerror(errNo)));
  }
  // The partial file goes now; the item stays open (failed) so that its
  // later data and its end are ignored.
  CloseFd(m_itemFd);
  if (m_created && m_parentFd >= 0) ::unlinkat(m_parentFd, m_leaf.c_str(), 0);
  m_created = false;
  CloseFd(m_parentFd);
  // A header that failed to decode leaves kNone; kFile makes Finish drop the failed item instead
  // of reading the end as the close of the source filters.
  if (m_kind == kNone) m_kind = kFile;
  m_failed = true;
}
