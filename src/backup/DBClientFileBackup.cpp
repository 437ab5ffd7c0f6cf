// The local file reader of the database file-backup phase.
#include "DBClientFileBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "CxHeaderConversion.h"
#include "FXLogWriter.h"

namespace {

// Maps a file mode to the phrase that ends the "Not a regular file" message. The tests run in a
// fixed order. Any mode that matches none of them, a regular file included, gets the generic
// phrase.
const char* TypeName(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

}  // namespace

// Starts with no descriptor (-1) and not initialized. init must succeed before getHeader or
// getData, which assume it.
DBClientFileBackup::DBClientFileBackup()
    : m_bInitialized(false),
      m_ullFileSize(0),
      m_ullStartOffset(0),
      m_iFileErrno(0),
      m_bDirectory(false),
      m_iFd(-1) {
  FX_LOG(65, "#~~+ DBClientFileBackup %p", static_cast<void*>(this));
}

// Closes the descriptor only when init left one open. Every failing path of init leaves m_iFd at
// -1, so a refused file closes nothing here.
DBClientFileBackup::~DBClientFileBackup() {
  m_headerSerializer.clearHeader();
  if (m_iFd >= 0) ::close(m_iFd);
  FX_LOG(65, "#~~- DBClientFileBackup %p", static_cast<void*>(this));
}

// Common failure exit. It logs the file and returns 1, which init and getHeader's allocation
// failure pass on as their status.
int DBClientFileBackup::failed() {
  FX_LOG(-1, "Failed, file=%s", ShownClientName(m_sFileName).c_str());
  return 1;
}

// Sets EINVAL and a message naming the kind of entry, so the error number and text describe why
// the file was refused rather than an errno from a system call.
int DBClientFileBackup::notReadable(mode_t mode) {
  m_iFileErrno = EINVAL;
  m_sFileErrorText = "Not a regular file: " + ShownClientName(m_sFileName) + " is " + TypeName(mode);
  FX_LOG(-1, "%s", m_sFileErrorText.c_str());
  return failed();
}

// Prepares one file for reading. lstat describes the entry itself, and its metadata fills the
// header. The path to open, a directory's ".DIR" twin or a link's target, is stat'ed and refused
// unless regular (or a directory while backing up one). It is then opened nonblocking, re-checked
// with fstat and switched back to blocking. On success the header goes to the serializer and the
// object is initialized. On any failure it returns 1 with m_iFileErrno set and stays
// uninitialized.
int DBClientFileBackup::init(const std::string& fileName, uint64_t startOffset) {
  FX_ASSUME(m_bInitialized == false);
  // Drops any descriptor from an earlier attempt and resets it to -1, so the destructor never
  // closes a stale number.
  if (m_iFd >= 0) ::close(m_iFd);
  m_iFd = -1;
  m_sFileName = fileName;
  m_ullStartOffset = startOffset;
  m_sFileErrorText.clear();

  struct stat64 st;
  // lstat64 does not follow a symbolic link, so a link's own mode, owner and times go into the
  // header. The link is followed only in the check further down.
  if (::lstat64(fileName.c_str(), &st) != 0) {
    m_iFileErrno = errno;
    FX_LOG(-1, "Failed to stat file, status=%d, errno=%d", 1, m_iFileErrno);
    return failed();
  }
  ClProxyFileHeader header;
  // The header keeps the name as given and the caller's offset, even when a ".DIR" path is what
  // gets opened.
  header.name = fileName;
  header.mode = st.st_mode;
  header.uid = st.st_uid;
  header.gid = st.st_gid;
  header.size = static_cast<uint64_t>(st.st_size);
  header.ctime = static_cast<uint64_t>(st.st_ctime);
  header.mtime = static_cast<uint64_t>(st.st_mtime);
  header.atime = static_cast<uint64_t>(st.st_atime);
  header.offset = startOffset;
  // A directory is read through a sibling entry with ".DIR" appended. For example, "/db/arch" is
  // opened as "/db/arch.DIR" while the header still names "/db/arch".
  if (S_ISDIR(st.st_mode)) {
    FX_LOG(4, "Backing up directory=%s\n", ShownClientName(fileName).c_str());
    m_bDirectory = true;
    m_sFileName += ".DIR";
  }
  m_ullFileSize = static_cast<uint64_t>(st.st_size);

  // Refused before any open: opening a tape device can rewind it, a
  // terminal can become the controlling terminal. What is judged is the
  // path opened (a directory's .DIR twin), a link by what it leads to now;
  // the check after the open still catches a swap.
  const auto readable = [this](mode_t mode) { return S_ISREG(mode) || (m_bDirectory && S_ISDIR(mode)); };
  // target starts as the lstat result, so a plain regular file needs no second stat. Only a ".DIR"
  // path or a link is stat'ed again, and stat64 follows the link to whatever it names at that
  // moment.
  struct stat64 target = st;
  if ((m_bDirectory || S_ISLNK(st.st_mode)) && ::stat64(m_sFileName.c_str(), &target) != 0) {
    m_iFileErrno = errno;
    FX_LOG(-1, "Failed to stat the file to open, errno=%d", m_iFileErrno);
    return failed();
  }
  if (!readable(target.st_mode)) return notReadable(target.st_mode);

  // Without blocking and without a controlling terminal, should the entry
  // have changed since the check.
  const int fd = ::open(m_sFileName.c_str(), O_RDONLY | O_LARGEFILE | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // errno is kept from the open, for example ENOENT if the ".DIR" entry vanished between the stat
  // and the open.
  if (fd < 0) {
    m_iFileErrno = errno;
    FX_LOG(-1, "Failed to open file, status=%d, errno=%d\n", 1, m_iFileErrno);
    return failed();
  }
  struct stat64 opened;
  // fstat describes what was actually opened, not what the path named a moment earlier.
  if (::fstat64(fd, &opened) != 0) {
    m_iFileErrno = errno;
    ::close(fd);
    FX_LOG(-1, "Failed to stat the opened file, errno=%d", m_iFileErrno);
    return failed();
  }
  // The descriptor is closed before refusing, so a swapped entry leaves m_iFd at -1 and nothing
  // open.
  if (!readable(opened.st_mode)) {
    ::close(fd);
    return notReadable(opened.st_mode);
  }
  // Reads of a regular file block as usual from here on.
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is cleared only when F_GETFL succeeds.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  m_iFd = fd;
  // The serializer receives the header only after every check has passed, so getHeader never
  // serializes a refused file.
  m_headerSerializer.setHeader(header);
  m_bInitialized = true;
  return 0;
}

// Returns a malloc'd buffer holding exactly the serialized header, which the caller then owns. On
// any failure buf is null, bufSize is 0 and nothing needs freeing.
int DBClientFileBackup::getHeader(char*& buf, uint32_t& bufSize) {
  FX_ASSUME(m_bInitialized == true);
  buf = nullptr;
  bufSize = 0;
  const uint32_t size = m_headerSerializer.getBufSize();
  // A size of 0 still allocates one byte, so a null result always means out of memory.
  char* bytes = static_cast<char*>(std::malloc(size ? size : 1));
  if (!bytes) {
    m_iFileErrno = ENOMEM;
    FX_LOG(-1, "No memory for a header of %u bytes for file %s", size, ShownClientName(m_sFileName).c_str());
    return failed();
  }
  FX_LOG(4, "Serializing header for file=%s, common header size=%d, optional header size=%d",
         ShownClientName(m_sFileName).c_str(), static_cast<int>(size),
         static_cast<int>(m_optHeaderSerializer.getBufSize()));
  uint32_t used = 0;
  int status = m_headerSerializer.serialize(bytes, size, used);
  // A serializer that succeeds but fills fewer bytes than its own size is treated as failure 1.
  // For example, size 120 and used 112 would leave 8 unwritten bytes.
  if (status == 0 && used != size) {
    // Bytes left unwritten would go to the archive as part of the header.
    FX_LOG(-1, "The buf size %d is not equal the usedBufSize %d for file %s\n", static_cast<int>(size),
           static_cast<int>(used), ShownClientName(m_sFileName).c_str());
    FX_ASSUME(size == used);
    status = 1;
  }
  if (status != 0) {
    FX_LOG(-1, "Failed to serialize common header, status=%d\n", status);
    FX_LOG(-1, "Failed, file=%s", ShownClientName(m_sFileName).c_str());
    // The buffer is freed and buf stays null, so the caller has nothing to release.
    std::free(bytes);
    return status;
  }
  buf = bytes;
  bufSize = size;
  return 0;
}

// Reads up to bufSize bytes from the current position into the caller's buffer, and sets bufSize
// to the count read. Returns 0 with data. Returns 10 with bufSize 0 at end of file, or at once for
// a directory, which is never read. Returns 11 with bufSize 0 and m_iFileErrno set when there is
// no buffer or descriptor (EBADF) or the read fails.
int DBClientFileBackup::getData(char*& buf, uint32_t& bufSize) {
  FX_ASSUME(buf != nullptr);
  FX_ASSUME(bufSize != 0);
  FX_ASSUME(m_bInitialized == true);
  if (m_bDirectory) {
    bufSize = 0;
    FX_LOG(4, "Not returning any data for directory, %s", ShownClientName(m_sFileName).c_str());
    return 10;
  }
  if (!buf || bufSize == 0 || m_iFd < 0) {
    bufSize = 0;
    m_iFileErrno = EBADF;
    return 11;
  }
  ssize_t n;
  // A read interrupted by a signal is retried, so EINTR never reaches the caller as a failure.
  do {
    n = ::read(m_iFd, buf, bufSize);
  } while (n < 0 && errno == EINTR);
  FX_LOG(4, "fileName [%s], readBytes [%d]", ShownClientName(m_sFileName).c_str(), static_cast<int>(n));
  if (n < 0) {
    m_iFileErrno = errno;
    FX_LOG(-1, "Failed to read, readBytes=%d, errno=%d, error=%s", -1, m_iFileErrno, std::strerror(m_iFileErrno));
    FX_LOG(-1, "Failed to get next data, status=%d, errno=%d", 11, m_iFileErrno);
    bufSize = 0;
    return 11;
  }
  // End of file. For example, a 10000-byte file read in 4096-byte requests returns 4096, 4096,
  // 1808 and then 10.
  if (n == 0) {
    bufSize = 0;
    return 10;
  }
  // n is at most the requested bufSize, so it fits in uint32_t.
  bufSize = static_cast<uint32_t>(n);
  return 0;
}
