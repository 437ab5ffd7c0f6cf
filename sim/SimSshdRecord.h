// SimSshdRecord: what one SimSshd made on this machine, written down before
// it is made, so that the SimSshd's own Stop() or, once its process is gone,
// a later Start() removes exactly that and nothing else.
//
// Records live in kFolder, a folder only root writes: every folder on the
// way below / is opened with O_NOFOLLOW and must be owned by root and
// writable by no one else. A record is a file "<pid>.<start>.<n>" (the
// owner process, its start time in clock ticks since boot, a serial), with
// the boot it was written in (pids and start times hold for one boot only)
// and one line per thing made:
//   boot <id>            /proc/sys/kernel/random/boot_id
//   user <name>          an account k@<digits><letter>, at most 10 characters
//   tag <tag>            the comment field useradd gave that account is
//                        "simsshd <tag>" (the tag: the name the record was
//                        first given), so that an account of that name is
//                        removed only when its comment shows it is this
//                        record's (a record without it is of an older form)
//   home <path>          /home/<user>, made by mkdir
//   folder <path>        /tmp/simsshd.<digits>.<digits>, made by mkdir
//   sshd <pid> <start>   the sshd started with that folder's configuration
//                        (a process of an earlier boot is gone: ignored)
// Every change rewrites the file whole (temporary file, fsync, rename, fsync
// of the folder). Values are checked for their exact form when read back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CWqError.h"

struct SimSshdMade {
  std::string user;
  std::string userTag;  // empty in a record of the older form: the account is never removed then
  std::string home;
  std::string folder;
  pid_t sshd = -1;
  uint64_t sshdStart = 0;

  bool Empty() const { return user.empty() && home.empty() && folder.empty() && sshd <= 0; }
};

class SimSshdRecord {
 public:
  static const char kFolder[];

  SimSshdRecord() = default;
  ~SimSshdRecord();
  SimSshdRecord(const SimSshdRecord&) = delete;
  SimSshdRecord& operator=(const SimSshdRecord&) = delete;

  // Opens the record folder (made when missing) and names this object's
  // record; an error when the folder cannot be trusted.
  CWqError Open();
  // Writes `made` as this object's record (removes it when empty).
  CWqError Save(const SimSshdMade& made);

  // The records whose owner process is gone, each taken over first (renamed
  // into this process's names, so that two sweeps never share one): `undo`
  // gets what it made and leaves in it what it could not remove; the record
  // goes when nothing is left, and keeps what is otherwise. `undo` also
  // gets the record's path, for what it says.
  template <typename Undo>
  void SweepDead(Undo undo);

  // This object's record: its path, and the tag of the account it names.
  std::string Path() const { return std::string(kFolder) + "/" + m_name; }
  const std::string& Tag() const { return m_tag; }
  // The comment field useradd gives an account of the record tagged `tag`.
  static std::string AccountComment(const std::string& tag) { return "simsshd " + tag; }

  // A process's start time (clock ticks since boot), 0 when it is gone.
  static uint64_t StartTime(pid_t pid);
  // This boot's id.
  static std::string BootId();
  // Whether a name or path has the exact form the SimSshd gives it.
  static bool IsUserName(const std::string& name);
  static bool IsFolder(const std::string& path);
  static bool IsTag(const std::string& tag);

 private:
  CWqError Write(const std::string& name, const SimSshdMade& made);
  std::vector<std::string> DeadRecords();
  // A record's text (at most a few KiB of a regular file of root's).
  std::string Read(const std::string& name) const;
  bool TakeOver(const std::string& name, std::string* taken, SimSshdMade* made);
  void Remove(const std::string& name);

  int m_dirFd = -1;
  std::string m_name;
  std::string m_tag;
};

template <typename Undo>
void SimSshdRecord::SweepDead(Undo undo) {
  for (const std::string& name : DeadRecords()) {
    std::string taken;
    SimSshdMade made;
    if (!TakeOver(name, &taken, &made)) continue;
    undo(made, std::string(kFolder) + "/" + taken);
    if (made.Empty())
      Remove(taken);
    else
      Write(taken, made);
  }
}
