/*
 * Finds, runs and collects the output of the system's account tools, and removes test accounts.
 * Spawn starts a program in its own process group with a clean signal state, its output going to a
 * pipe or a log file. Collect reads the pipe until end of file or a deadline, then waits for the
 * exit status. RunAccountTool chains the two and runs again while TryAgain allows. RemoveAccount
 * combines these runs with lookups in the account files to delete a user only when its passwd
 * comment matches the record's, and it reports whatever is left.
 */
#include "SimAccountTools.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "FXErrorUtil.h"
#include "SimSshTools.h"
#include "SimSshdRecord.h"

// Passed to posix_spawn so that each tool inherits this process's environment.
extern char** environ;

namespace {

// The line "<name>:..." of `path`; false when there is none.
bool FindEntry(const std::string& path, const std::string& name, std::string* found) {
  std::istringstream lines(SimSshTools::ReadFile(path));
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      if (found) *found = line;
      return true;
    }
  return false;
}

int MillisecondsTo(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A past deadline gives 0. The cap of 1000 ms fits any deadline into poll's int limit, and
  // Collect's loop simply polls again.
  return left.count() < 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1000));
}

// Runs an account tool to its end within the tools' limit, again while the
// account files are locked; `status` gets its last exit status.
CWqError RunAccountTool(const std::vector<std::string>& words, const SimAccountTools& tools, int* status = nullptr) {
  std::string output;
  int got = -1;
  // This 30-second budget covers the retries only; each run has its own limit of tools.seconds.
  const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    int fd = -1;
    // The child reads /dev/null, and its output and errors arrive on fd.
    const pid_t pid = SimAccounts::Spawn(words, "", -1, "", &fd);
    if (pid < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot start [%s]", words[0].c_str());
    got = SimAccounts::Collect(pid, fd, &output,
                               std::chrono::steady_clock::now() + std::chrono::seconds(tools.seconds));
    if (status) *status = got;
    // A tool past its limit is reported and left running, not killed.
    if (got == SimAccounts::kStillRunning)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "[%s] did not end within %d s (left running)",
                                     words[0].c_str(), tools.seconds);
    if (got == 0) return CWqError::Success();
  } while (SimAccounts::TryAgain(got, lockDeadline));
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] failed with status %d: %s", words[0].c_str(), got,
                                 output.c_str());
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  // {"/etc/passwd", "/etc/group"} gives "/etc/passwd, /etc/group".
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

}  // namespace

CWqError SimAccountTools::Find(const std::string& folder) {
  const struct {
    std::string* path;
    const char* name;
  } programs[] = {{&useradd, "useradd"}, {&userdel, "userdel"}, {&groupdel, "groupdel"}, {&chpasswd, "chpasswd"}};
  for (const auto& program : programs) {
    *program.path = SimAccounts::FindProgram(program.name, folder);
    // The first missing program ends the search with ENOENT; the paths found before it are already
    // set.
    if (program.path->empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "%s is missing (package passwd)", program.name);
  }
  return CWqError::Success();
}

namespace SimAccounts {

const char* const kAccountFiles[6] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                      "/etc/gshadow", "/etc/subuid", "/etc/subgid"};

std::string FindProgram(const std::string& name, const std::string& folder) {
  const char* path = getenv("PATH");
  // Searches the given folder, then PATH, then four fixed folders. Empty entries, as from an empty
  // folder or an unset PATH, are skipped.
  std::string folders = folder + ":" + std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(folders);
  std::string at;
  while (std::getline(list, at, ':')) {
    if (at.empty()) continue;
    const std::string candidate = at + "/" + name;
    struct stat st;
    // A candidate must be a regular file that this process may execute.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

pid_t Spawn(const std::vector<std::string>& words, const std::string& input, int stdinFd, const std::string& log,
            int* outFd) {
  int out[2] = {-1, -1};
  // A pipe is made only when there is no log file. O_CLOEXEC means the child keeps only the copy
  // duplicated onto its stdout.
  if (log.empty() && ::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  if (log.empty())
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Comes after the stdout action, since file actions run in order, so stderr joins whichever
  // stdout was set up.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The child starts with no blocked signals, default handling of the listed signals, and a
  // process group of its own (pgroup 0).
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so words[0] must be a path to the program.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // Closes the parent's write end, so reads see end of file once the child side has closed its
  // copies.
  if (out[1] >= 0) ::close(out[1]);
  if (spawned != 0) {
    if (out[0] >= 0) ::close(out[0]);
    // posix_spawn returns its error instead of setting errno, so the value is copied there for
    // callers.
    errno = spawned;
    return -1;
  }
  // With a log file, out[0] is still -1 and the caller receives that.
  if (outFd) *outFd = out[0];
  return pid;
}

int Collect(pid_t pid, int outFd, std::string* output, std::chrono::steady_clock::time_point deadline, bool reap) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd ready = {outFd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, MillisecondsTo(deadline));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && std::chrono::steady_clock::now() >= deadline) break;
    // A poll that times out before the deadline (each is capped at 1000 ms) goes round again.
    if (polled <= 0) continue;
    const ssize_t n = ::read(outFd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error ends the reading.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(outFd);
  if (output) *output = text;
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOHANG keeps this from blocking. Without reap, WNOWAIT leaves the child waitable so that a
    // later call can reap it.
    const int options = WEXITED | WNOHANG | (reap ? 0 : WNOWAIT);
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, options) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // si_pid stays 0, as set by memset, while the child is still running. A child killed by signal
    // 9 gives 128 + 9 = 137.
    if (info.si_pid == pid) return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // Shares the reading's deadline; a child still running past it is left running.
    if (std::chrono::steady_clock::now() >= deadline) return kStillRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TryAgain(int status, std::chrono::steady_clock::time_point deadline) {
  // Under a loaded machine with many runs adding and removing users at
  // once, the lock can stay taken for seconds.
  if ((status != 1 && status != 10) || std::chrono::steady_clock::now() >= deadline) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return true;
}

std::string Text(const CWqError& error) {
  std::string line;
  const std::vector<FXErrorFrame> frames = error.GetFrames();
  // Walks the frames backwards and keeps the first line of each: frames "A\nmore" then "B" give
  // "B: A".
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const std::string text = it->text.substr(0, it->text.find('\n'));
    if (text.empty()) continue;
    line += (line.empty() ? "" : ": ") + text;
  }
  // When every frame's text is empty, falls back to the error's own one-line form.
  return line.empty() ? error.AsString(ERROR_OUTPUT_ONE_LINE) : line;
}

std::vector<std::string> FilesNaming(const std::string& name) {
  std::vector<std::string> files;
  for (const char* file : kAccountFiles)
    if (FindEntry(file, name, nullptr)) files.push_back(file);
  return files;
}

bool NameFree(const std::string& name) {
  struct stat st;
  // A name is free only with no line in the account files, no user or group known to the system's
  // lookups, and nothing at /home/name, not even a link. A failure of lstat other than ENOENT
  // counts as taken.
  return FilesNaming(name).empty() && !::getpwnam(name.c_str()) && !::getgrnam(name.c_str()) &&
         ::lstat(("/home/" + name).c_str(), &st) != 0 && errno == ENOENT;
}

bool PasswdComment(const std::string& name, std::string* comment) {
  std::string line;
  if (!FindEntry("/etc/passwd", name, &line)) return false;
  // name:password:uid:gid:comment:home:shell
  std::vector<std::string> fields;
  std::istringstream in(line);
  // getline drops an empty last field, and a line with fewer than five fields gives an empty
  // comment.
  for (std::string field; std::getline(in, field, ':');) fields.push_back(field);
  *comment = fields.size() > 4 ? fields[4] : std::string();
  return true;
}

Removal RemoveAccount(const std::string& user, const std::string& tag, const SimAccountTools& tools, std::string* why) {
  const std::string comment = SimSshdRecord::AccountComment(tag);
  std::string found;
  if (PasswdComment(user, &found)) {
    // With an empty tag there is no comment to compare against, so the account is never removed.
    if (tag.empty()) {
      *why = "the record (of an older form) cannot show that the account " + user + " is its own: left as it is";
      return Removal::kLeft;
    }
    if (found != comment) {
      *why = "the account " + user + " is not this record's (its comment is not \"" + comment + "\"): left as it is";
      return Removal::kNotOurs;
    }
    // "--" keeps a user name that starts with "-" from being read as an option.
    const CWqError removed = RunAccountTool({tools.userdel, "-f", "--", user}, tools);
    if (removed.IsError()) {
      *why = "the user " + user + ": " + Text(removed);
      return Removal::kLeft;
    }
  }
  // What is left has no passwd line: the record's own useradd ended half-way.
  // A record of the older form cannot show that a lone group is its own.
  if (!tag.empty() && FindEntry("/etc/group", user, nullptr)) {
    const CWqError removed = RunAccountTool({tools.groupdel, "--", user}, tools);
    if (removed.IsError()) {
      *why = "the group " + user + ": " + Text(removed);
      return Removal::kLeft;
    }
  }
  // Lines still naming the user mean the account was only half made; with an empty tag they are
  // left for the final report.
  if (!FilesNaming(user).empty() && !tag.empty()) {
    // userdel removes every line of an account it knows: it is made whole
    // again first, with the record's comment (a later sweep knows it by
    // that, should this process end in between).
    int status = 0;
    CWqError removed = RunAccountTool(
        {tools.useradd, "--badname", "-M", "-c", comment, "-s", "/bin/sh", "--", user}, tools, &status);
    // useradd ending with kNameInUse is taken to mean that someone else made the name in between.
    if (status == kNameInUse) {
      *why = "the account " + user + " was made by someone else meanwhile: left as it is";
      return Removal::kLeft;
    }
    // userdel runs only after the account has been made whole again.
    if (!removed.IsError()) removed = RunAccountTool({tools.userdel, "-f", "--", user}, tools);
    if (removed.IsError()) {
      *why = "the user " + user + ": " + Text(removed);
      return Removal::kLeft;
    }
  }
  // Whatever any file still names is reported, and the account counts as left.
  const std::vector<std::string> left = FilesNaming(user);
  if (!left.empty()) {
    *why = "lines of " + user + " in " + Joined(left) + " that the account tools did not remove";
    return Removal::kLeft;
  }
  return Removal::kGone;
}

}  // namespace SimAccounts
