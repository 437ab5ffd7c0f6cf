/*
 * Keeps, in a folder only root may write, one record file per SimSshd listing what it made, so the
 * process itself or a later sweep can undo exactly that. Open walks kFolder one descriptor at a
 * time from the first folder below "/", checks each with Trusted, and names this object's record
 * from the pid, its start time and a serial. Save and Write replace a record whole through a
 * temporary file and a rename. DeadRecords picks out records whose owner process or boot has
 * passed, TakeOver renames one into this process's names and parses its well-formed values, and
 * Remove deletes it. Every call after Open relies on m_dirFd, so Open must succeed first.
 */
#include "SimSshdRecord.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FXErrorUtil.h"

// Open drops the first character and splits the rest on '/', so this must be an absolute path with
// at least one folder below "/".
const char SimSshdRecord::kFolder[] = "/var/lib/proxy-simsshd";

namespace {

// Bounds both the bytes read from a /proc stat file and the size of record Read accepts.
const size_t kMaxRecord = 4096;

// Shared by all objects in the process; Open and TakeOver each take the next value, so one process
// never reuses a record name.
std::atomic<unsigned> g_serial(0);

// Accepts 1 to 20 ASCII digits only: no sign, space or empty text.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty pieces between two separators are kept, but a trailing separator adds none, and empty text
// gives no pieces: "1..2." gives {"1", "", "2"}.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Only root may write the folder, and it is no link.
bool Trusted(int fd) {
  struct stat st;
  // The mode test rejects any group or other write bit: 0755 passes, 0775 fails.
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// DeadRecords later compares these same two fields against /proc to decide whether this process
// still lives.
std::string OwnPrefix() {
  const pid_t self = ::getpid();
  return std::to_string(self) + "." + std::to_string(SimSshdRecord::StartTime(self)) + ".";
}

}  // namespace

SimSshdRecord::~SimSshdRecord() {
  if (m_dirFd >= 0) ::close(m_dirFd);
}

std::string SimSshdRecord::BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// Returns 0 for a pid of 0 or below and on any open or parse failure, so an unreadable process
// looks like a gone one.
uint64_t SimSshdRecord::StartTime(pid_t pid) {
  if (pid <= 0) return 0;
  // Read from /proc's descriptor: the PowerPC emulator answers
  // "/proc/<own pid>/stat" with a start time of its own making, which no
  // other process would read for this one.
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const int fd = ::openat(proc, (std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ::close(proc);
  if (fd < 0) return 0;
  std::string text;
  char buffer[1024];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof(buffer))) > 0 && text.size() < kMaxRecord;)
    text.append(buffer, static_cast<size_t>(got));
  ::close(fd);
  // The process name in parentheses may hold spaces or ')', so fields are counted from after the
  // last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the name: state is the 3rd field, the start time the 22nd.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The first token after ')' is field 3. If the tokens run out before field 22, the result is 0.
  for (int index = 3; index <= 22 && fields >> field; ++index)
    if (index == 22) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

// For example "k@12a" passes: length 5, digits "12", last letter 'a'. A length of at least 4
// forces one digit or more.
bool SimSshdRecord::IsUserName(const std::string& name) {
  // k@, the pid, one letter: an IBM i profile's 10 characters at most.
  return name.size() >= 4 && name.size() <= 10 && name.compare(0, 2, "k@") == 0 &&
         AllDigits(name.substr(2, name.size() - 3)) && name.back() >= 'a' && name.back() <= 'z';
}

bool SimSshdRecord::IsTag(const std::string& tag) {
  // The first name of a record: <pid>.<start>.<serial>.
  const std::vector<std::string> parts = Split(tag, '.');
  return parts.size() == 3 && AllDigits(parts[0]) && AllDigits(parts[1]) && AllDigits(parts[2]);
}

// "/tmp/simsshd.12.34" passes, while "/tmp/simsshd.12.34/x" fails because "34/x" is not all
// digits.
bool SimSshdRecord::IsFolder(const std::string& path) {
  const std::string prefix = "/tmp/simsshd.";
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  const std::vector<std::string> parts = Split(path.substr(prefix.size()), '.');
  return parts.size() == 2 && AllDigits(parts[0]) && AllDigits(parts[1]);
}

CWqError SimSshdRecord::Open() {
  // A repeat call keeps the folder and the record name from the first call.
  if (m_dirFd >= 0) return CWqError::Success();
  // The walk starts at the first folder below "/", not at "/" itself: under
  // the PowerPC emulator "/" names the emulator's library root, while paths
  // it does not hold (/var) reach the host's own.
  const std::vector<std::string> names = Split(std::string(kFolder).substr(1), '/');
  std::string path = "/" + names[0];
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !Trusted(fd)) {
    if (fd >= 0) ::close(fd);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "[%s] is not a folder only root writes", path.c_str());
  }
  for (size_t i = 1; i < names.size(); ++i) {
    path += "/" + names[i];
    int next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Only the last folder is made when missing; each one above must already exist.
    if (next < 0 && errno == ENOENT && i + 1 == names.size()) {
      // EEXIST covers a concurrent maker; the reopen below still checks the result with O_NOFOLLOW
      // and Trusted.
      if (::mkdirat(fd, names[i].c_str(), 0700) != 0 && errno != EEXIST) {
        const int err = errno;
        ::close(fd);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot make the record folder [%s]", path.c_str());
      }
      next = ::openat(fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    // Saved before close, so the error reported is the open's.
    const int err = errno;
    ::close(fd);
    if (next < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot open [%s] without following a link", path.c_str());
    if (!Trusted(next)) {
      ::close(next);
      return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "[%s] is not a folder only root writes", path.c_str());
    }
    fd = next;
  }
  m_dirFd = fd;
  // For example, pid 4321 started at tick 98765 with serial 0 gives "4321.98765.0".
  m_name = OwnPrefix() + std::to_string(g_serial++);
  m_tag = m_name;
  return CWqError::Success();
}

CWqError SimSshdRecord::Save(const SimSshdMade& made) {
  if (m_dirFd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "The record folder is not open");
  // Nothing left to undo, so the file goes; ENOENT means it was never written and counts as done.
  if (made.Empty()) {
    if (::unlinkat(m_dirFd, m_name.c_str(), 0) != 0 && errno != ENOENT)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot remove the record [%s/%s]", kFolder, m_name.c_str());
    ::fsync(m_dirFd);
    return CWqError::Success();
  }
  return Write(m_name, made);
}

CWqError SimSshdRecord::Write(const std::string& name, const SimSshdMade& made) {
  // boot comes first because DeadRecords matches "boot <id>\n" at offset 0.
  std::string text = "boot " + BootId() + "\n";
  if (!made.user.empty()) text += "user " + made.user + "\n";
  if (!made.user.empty() && !made.userTag.empty()) text += "tag " + made.userTag + "\n";
  if (!made.home.empty()) text += "home " + made.home + "\n";
  if (!made.folder.empty()) text += "folder " + made.folder + "\n";
  if (made.sshd > 0) text += "sshd " + std::to_string(made.sshd) + " " + std::to_string(made.sshdStart) + "\n";
  // "<name>.tmp" has four dot-separated parts, the form DeadRecords deletes once its owner is
  // gone.
  const std::string temporary = name + ".tmp";
  const int fd = ::openat(m_dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot write the record [%s/%s]", kFolder, temporary.c_str());
  // A short write counts as a failure; err keeps the write or fsync errno before close can change
  // it.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::renameat(m_dirFd, temporary.c_str(), m_dirFd, name.c_str()) != 0) {
    // Reports the write's errno when it failed, otherwise the rename's.
    const int saved = written ? errno : err;
    ::unlinkat(m_dirFd, temporary.c_str(), 0);
    return FXErrorUtil::ErrorErrNo(FX_HERE, saved, "Cannot write the record [%s/%s]", kFolder, name.c_str());
  }
  // Syncing the folder makes the rename itself durable.
  if (::fsync(m_dirFd) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot sync the record folder [%s]", kFolder);
  return CWqError::Success();
}

std::vector<std::string> SimSshdRecord::DeadRecords() {
  std::vector<std::string> dead;
  if (m_dirFd < 0) return dead;
  // A fresh descriptor is needed because closedir closes the one fdopendir takes, and m_dirFd must
  // stay open.
  const int listing = ::openat(m_dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!dir) {
    if (listing >= 0) ::close(listing);
    return dead;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::vector<std::string> parts = Split(name, '.');
    // <pid>.<start>.<serial>, or its temporary file (.tmp).
    const bool temporary = parts.size() == 4 && parts[3] == "tmp";
    if ((parts.size() != 3 && !temporary) || !AllDigits(parts[0]) || !AllDigits(parts[1]) || parts[2].empty())
      continue;
    const pid_t owner = static_cast<pid_t>(std::strtol(parts[0].c_str(), nullptr, 10));
    // A record stays only when its owner's current start time matches its name and its text begins
    // with this boot's id. A reused pid has another start time, and a record Read rejects gives
    // empty text, so both count as dead.
    if (StartTime(owner) == std::strtoull(parts[1].c_str(), nullptr, 10) &&
        Read(name).find("boot " + BootId() + "\n") == 0)
      continue;  // alive
    if (temporary)
      ::unlinkat(m_dirFd, name.c_str(), 0);
    else
      dead.push_back(name);
  }
  ::closedir(dir);
  return dead;
}

std::string SimSshdRecord::Read(const std::string& name) const {
  // O_NONBLOCK keeps a FIFO from holding up the open; fstat then rejects anything but a regular
  // file.
  const int fd = ::openat(m_dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && static_cast<size_t>(st.st_size) <= kMaxRecord) {
    text.resize(kMaxRecord);
    // A single read; a short read keeps only the bytes that came.
    const ssize_t got = ::read(fd, &text[0], text.size());
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  return text;
}

bool SimSshdRecord::TakeOver(const std::string& name, std::string* taken, SimSshdMade* made) {
  *taken = OwnPrefix() + "s" + std::to_string(g_serial++);
  // The rename is atomic: of two sweeps only one gets the record.
  if (::renameat(m_dirFd, name.c_str(), m_dirFd, taken->c_str()) != 0) return false;
  // Only values of the exact forms the SimSshd writes are acted on.
  bool thisBoot = false;
  // When a key appears on several lines, the last valid line wins.
  for (const std::string& line : Split(Read(*taken), '\n')) {
    const std::vector<std::string> words = Split(line, ' ');
    if (words.size() == 2 && words[0] == "boot") thisBoot = words[1] == BootId();
    if (words.size() == 2 && words[0] == "user" && IsUserName(words[1])) made->user = words[1];
    if (words.size() == 2 && words[0] == "tag" && IsTag(words[1])) made->userTag = words[1];
    if (words.size() == 2 && words[0] == "home") made->home = words[1];
    if (words.size() == 2 && words[0] == "folder" && IsFolder(words[1])) made->folder = words[1];
    if (words.size() == 3 && words[0] == "sshd" && AllDigits(words[1]) && AllDigits(words[2])) {
      made->sshd = static_cast<pid_t>(std::strtol(words[1].c_str(), nullptr, 10));
      made->sshdStart = std::strtoull(words[2].c_str(), nullptr, 10);
    }
  }
  // For user k@12a, home survives only as exactly /home/k@12a.
  if (made->home != "/home/" + made->user) made->home.clear();
  if (made->user.empty()) made->userTag.clear();
  // -1 makes Empty ignore the sshd entry.
  if (!thisBoot) made->sshd = -1;
  return true;
}

// Errors are ignored. A record left behind keeps this process's name and is seen as dead once this
// process is gone.
void SimSshdRecord::Remove(const std::string& name) {
  ::unlinkat(m_dirFd, name.c_str(), 0);
  ::fsync(m_dirFd);
}
