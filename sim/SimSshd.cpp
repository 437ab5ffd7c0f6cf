#include "SimSshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "FXErrorUtil.h"
#include "SimSshTools.h"

extern char** environ;

namespace {

// The files useradd writes an account into.
const char* const kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                     "/etc/gshadow", "/etc/subuid", "/etc/subgid"};
// useradd's status for a name in use; 1 and 10 for account files it could
// not lock (another process is at them: try again).
const int kNameInUse = 9;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string FindProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string folders = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream list(folders);
  std::string folder;
  while (std::getline(list, folder, ':')) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::string();
}

// Whether a line of `path` is the entry "<name>:...".
bool HasEntry(const std::string& path, const std::string& name) {
  std::istringstream lines(ReadAll(path));
  std::string line;
  while (std::getline(lines, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) return true;
  return false;
}

// A name no account, group or home uses yet.
bool NameFree(const std::string& name) {
  for (const char* file : kAccountFiles)
    if (HasEntry(file, name)) return false;
  struct stat st;
  return !::getpwnam(name.c_str()) && !::getgrnam(name.c_str()) && ::lstat(("/home/" + name).c_str(), &st) != 0 &&
         errno == ENOENT;
}

// Starts `words` with no shell, in a process group of its own (a Ctrl-C at
// the terminal does not reach it) with default signals: stdin from `input`
// (a path, or /dev/null) or, when `stdinFd` >= 0, that descriptor; stdout
// and stderr into `*outFd` (a pipe) or, when `log` is given, that file.
// The pid, or -1.
pid_t Spawn(const std::vector<std::string>& words, const std::string& input, int stdinFd, const std::string& log,
            int* outFd) {
  int out[2] = {-1, -1};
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
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (out[1] >= 0) ::close(out[1]);
  if (spawned != 0) {
    if (out[0] >= 0) ::close(out[0]);
    errno = spawned;
    return -1;
  }
  if (outFd) *outFd = out[0];
  return pid;
}

// Reads a spawned tool's output to its end and waits for it: its exit
// status (128 + the signal when one ended it).
int Collect(pid_t pid, int outFd, std::string* output) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(outFd, buffer, sizeof(buffer))) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(outFd);
  if (output) *output = text;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Whether a user tool that ended with `status` (1 or 10: the account files
// were locked by another tool) is to be tried again: while the deadline is
// ahead, after a pause. Under a loaded machine with many runs adding and
// removing users at once, the lock can stay taken for seconds.
bool TryAgain(int status, std::chrono::steady_clock::time_point deadline) {
  if ((status != 1 && status != 10) || std::chrono::steady_clock::now() >= deadline) return false;
  SleepMs(50);
  return true;
}

std::chrono::steady_clock::time_point LockDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(30);
}

// A tool of no run's own start-up (the undo): tried again while the account
// files are locked.
CWqError RunUserTool(const std::vector<std::string>& words) {
  std::string output;
  int status = -1;
  const auto deadline = LockDeadline();
  do {
    int fd = -1;
    const pid_t pid = Spawn(words, "", -1, "", &fd);
    status = pid < 0 ? -1 : Collect(pid, fd, &output);
    if (status == 0) return CWqError::Success();
  } while (TryAgain(status, deadline));
  return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "[%s] failed with status %d: %s", words[0].c_str(), status,
                                 output.c_str());
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Whether ::1 can be listened on (a host may have no IPv6 at all).
bool LoopbackIpv6Usable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address;
  std::memset(&address, 0, sizeof(address));
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool usable = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return usable;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// sh's single quotes around `value`.
std::string ShellQuote(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Ends the recorded sshd: the process of that pid and start time (of this
// boot: a pid with its start time names one process). True once it is gone.
bool EndSshd(pid_t pid, uint64_t start) {
  if (pid <= 0 || SimSshdRecord::StartTime(pid) != start) return true;
  ::kill(pid, SIGTERM);
  for (int waited = 0; waited <= 5000; waited += 10) {
    ::waitpid(pid, nullptr, WNOHANG);  // when it is this process's child
    if (SimSshdRecord::StartTime(pid) != start) return true;
    if (waited == 2000) ::kill(pid, SIGKILL);
    SleepMs(10);
  }
  return false;
}

// The recorded home: a folder (no link) owned by root (not yet handed over)
// or by the user (or by a uid no account has any more).
bool RemoveHome(const std::string& home, const std::string& user) {
  struct stat st;
  if (::lstat(home.c_str(), &st) != 0) return errno == ENOENT;
  const passwd* account = ::getpwnam(user.c_str());
  const bool owned = st.st_uid == 0 || (account ? st.st_uid == account->pw_uid : !::getpwuid(st.st_uid));
  if (!S_ISDIR(st.st_mode) || !owned) return false;
  SimSshTools::RemoveTree(home);
  return ::lstat(home.c_str(), &st) != 0;
}

// The recorded user, from every file useradd writes (userdel; groupdel for
// a group left without its user).
bool RemoveUser(const std::string& user) {
  if (!SimSshdRecord::IsUserName(user)) return false;
  if (HasEntry("/etc/passwd", user)) {
    const std::string userdel = FindProgram("userdel");
    if (userdel.empty() || RunUserTool({userdel, "-f", "--", user}).IsError()) return false;
  }
  if (HasEntry("/etc/group", user)) {
    const std::string groupdel = FindProgram("groupdel");
    if (groupdel.empty() || RunUserTool({groupdel, "--", user}).IsError()) return false;
  }
  for (const char* file : kAccountFiles)
    if (HasEntry(file, user)) return false;
  return true;
}

// The recorded folder: root's, no link.
bool RemoveFolder(const std::string& folder) {
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (!SimSshdRecord::IsFolder(folder) || !S_ISDIR(st.st_mode) || st.st_uid != 0) return false;
  SimSshTools::RemoveTree(folder);
  return ::lstat(folder.c_str(), &st) != 0;
}

}  // namespace

SimSshd::SimSshd() {}

SimSshd::~SimSshd() { Stop(); }

std::string SimSshd::HostToolsFolder() {
#ifdef SIM_HOST_TOOLS_DIR
  return SIM_HOST_TOOLS_DIR;
#else
  return std::string();
#endif
}

bool SimSshd::MustRun() {
  const char* ci = getenv("CI");
  return ci && std::string(ci) == "true";
}

CWqError SimSshd::CheckPrerequisites() {
  if (::geteuid() != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "sshd and a throwaway user need root (running as uid %d)",
                                   static_cast<int>(::geteuid()));
  std::string userdel, groupdel;
  const struct {
    std::string* path;
    const char* name;
    const char* package;
  } programs[] = {
      {&m_sshd, "sshd", "openssh-server"}, {&m_ssh, "ssh", "openssh-client"},
      {&m_scp, "scp", "openssh-client"},   {&m_keygen, "ssh-keygen", "openssh-client"},
      {&m_useradd, "useradd", "passwd"},   {&userdel, "userdel", "passwd"},
      {&groupdel, "groupdel", "passwd"},   {&m_chpasswd, "chpasswd", "passwd"},
  };
  for (const auto& program : programs) {
    *program.path = FindProgram(program.name);
    if (program.path->empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "%s is missing (package %s)", program.name, program.package);
  }
  if (FindProgram("sshpass").empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "sshpass is missing (package sshpass)");
  const std::string relay = HostToolsFolder() + "/ssh_relay";
  if (HostToolsFolder().empty() || ::access(relay.c_str(), X_OK) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "the ssh relay [%s] was not built", relay.c_str());
  return CWqError::Success();
}

CWqError SimSshd::SaveMade() {
  CWqError result = m_record.Save(m_made);
  if (result.IsError()) return result.Push(FX_HERE, "Recording what the sshd run makes");
  return CWqError::Success();
}

bool SimSshd::Undo(const SimSshdMade& made) {
  bool gone = EndSshd(made.sshd, made.sshdStart);
  if (!made.home.empty()) gone = RemoveHome(made.home, made.user) && gone;
  if (!made.user.empty()) gone = RemoveUser(made.user) && gone;
  if (!made.folder.empty()) gone = RemoveFolder(made.folder) && gone;
  return gone;
}

CWqError SimSshd::Start(const Options& options) {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    if (!m_made.Empty() || !m_folder.empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, EALREADY, "The sshd is started already");
    CWqError result = CheckPrerequisites();
    if (result.IsError()) return result.Push(FX_HERE);
    result = m_record.Open();
    if (result.IsError()) return result.Push(FX_HERE);
  }
  // What runs that are gone recorded and did not remove.
  m_record.SweepDead([](const SimSshdMade& made) { return Undo(made); });

  CWqError result = MakeFolder();
  // sshd refuses to start without its privilege-separation folder.
  if (!result.IsError() && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
    result = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot make /run/sshd");
  std::string output;
  if (!result.IsError() &&
      RunTool({m_keygen, "-q", "-t", "ed25519", "-N", "", "-f", m_folder + "/host_key"}, "", nullptr, nullptr,
              nullptr)
          .IsError())
    result = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "ssh-keygen failed");
  if (!result.IsError() && !SimSshTools::WriteFile(m_folder + "/relay", ReadAll(HostToolsFolder() + "/ssh_relay"), 0755))
    result = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot copy the ssh relay");
  if (!result.IsError()) result = AddUser(options);
  if (!result.IsError()) {
    std::lock_guard<std::mutex> guard(m_lock);
    result = m_stopped ? FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped")
                       : m_machine.Start(m_folder + "/machine.sock");
  }
  if (!result.IsError()) result = StartSshd(options);
  if (!result.IsError()) result = WriteClientSide(m_port, "", "");
  if (result.IsError()) {
    Stop();
    return result.Push(FX_HERE);
  }
  return CWqError::Success();
}

CWqError SimSshd::MakeFolder() {
  static std::atomic<int> s_count(0);
  const std::string pid = std::to_string(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = "/tmp/simsshd." + pid + "." + std::to_string(s_count++);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    m_made.folder = folder;
    CWqError result = SaveMade();
    if (result.IsError()) {
      m_made.folder.clear();
      return result.Push(FX_HERE);
    }
    // Opened to the test user: the relay runs as that user.
    if (::mkdir(folder.c_str(), 0755) == 0 && ::chmod(folder.c_str(), 0755) == 0) {
      m_folder = folder;
      return CWqError::Success();
    }
    const int err = errno;
    if (err != EEXIST) return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot make the sshd folder [%s]", folder.c_str());
    m_made.folder.clear();  // someone else's
    result = SaveMade();
    if (result.IsError()) return result.Push(FX_HERE);
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, EEXIST, "No free name for the sshd folder under /tmp");
}

CWqError SimSshd::AddUser(const Options& options) {
  const std::string pid = std::to_string(::getpid());
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    // The "@" (which a profile may hold) shows that every line splits user
    // and host at the last "@".
    const std::string user = "k@" + pid + letter;
    if (!NameFree(user)) continue;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
      m_made.user = m_user = user;
      CWqError result = SaveMade();
      if (result.IsError()) {
        m_made.user.clear();
        m_user.clear();
        return result.Push(FX_HERE);
      }
    }
    int status = -1;
    CWqError result = RunTool({m_useradd, "--badname", "-M", "-d", "/home/" + user, "-s", "/bin/sh", "--", user}, "", &options,
                              "adding the user", &status);
    if (status == kNameInUse) {
      // Taken since it was found free: not this run's to remove.
      std::lock_guard<std::mutex> guard(m_lock);
      m_made.user.clear();
      m_user.clear();
      result = SaveMade();
      if (result.IsError()) return result.Push(FX_HERE);
      continue;
    }
    if (result.IsError()) return result.Push(FX_HERE);
    return options.homeFolder ? SetHomeFolder(true) : CWqError::Success();
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, EEXIST, "No free user name k@%s<letter>", pid.c_str());
}

CWqError SimSshd::RunTool(const std::vector<std::string>& words, const std::string& input, const Options* options,
                          const char* step, int* status) {
  std::string output;
  int got = -1;
  const auto deadline = LockDeadline();
  for (int attempt = 0; !m_cancel; ++attempt) {
    int fd = -1;
    pid_t pid;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
      pid = Spawn(words, input, -1, "", &fd);
      if (pid < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot start [%s]", words[0].c_str());
      m_toolPid = pid;
    }
    if (attempt == 0 && step && options && options->onStep) options->onStep(step);
    got = Collect(pid, fd, &output);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_toolPid = -1;
    }
    if (status) *status = got;
    if (got == 0) return CWqError::Success();
    if (!TryAgain(got, deadline)) break;
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, m_cancel ? ECANCELED : EIO, "[%s] failed with status %d: %s",
                                 words[0].c_str(), got, output.c_str());
}

CWqError SimSshd::StartSshd(const Options& options) {
  const std::string config = m_folder + "/sshd_config";
  const std::string log = m_folder + "/sshd.log";
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = FreePort();
    m_ipv6 = LoopbackIpv6Usable();
    // AllowUsers reads "a@b" as user a from host b: "?" stands for the "@".
    std::string allowed = m_user;
    for (char& c : allowed)
      if (c == '@') c = '?';
    const std::string text = "Port " + std::to_string(m_port) +
                             "\n"
                             "ListenAddress 127.0.0.1\n" +
                             (m_ipv6 ? "ListenAddress [::1]\n" : "") +
                             "HostKey " + m_folder + "/host_key\n"
                             "PidFile none\n"
                             "UsePAM no\n"
                             "PasswordAuthentication yes\n"
                             "PermitEmptyPasswords no\n"
                             "KbdInteractiveAuthentication no\n"
                             "PubkeyAuthentication no\n"
                             "AuthorizedKeysFile none\n"
                             "PermitRootLogin no\n"
                             "AllowUsers " + allowed + "\n"
                             "ForceCommand " + m_folder + "/relay " + m_folder + "/machine.sock\n"
                             "StrictModes no\n"
                             "UseDNS no\n"
                             "X11Forwarding no\n"
                             "AllowTcpForwarding no\n"
                             "PrintMotd no\n"
                             "MaxStartups 100\n"
                             "LogLevel ERROR\n";
    if (!SimSshTools::WriteFile(config, text, 0644))
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write [%s]", config.c_str());

    // A shell waits for a line before it becomes sshd (exec keeps the pid):
    // the pid is recorded before sshd exists, and a shell whose line never
    // comes (this process ended) ends without starting it. sshd re-executes
    // itself for every connection: it needs its full path.
    pid_t pid = -1;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
      int go[2];
      if (::pipe2(go, O_CLOEXEC) != 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot make a pipe");
      pid = Spawn({"/bin/sh", "-c", "IFS= read -r go || exit 1; exec \"$@\" </dev/null", "sh", m_sshd, "-D", "-e",
                   "-f", config},
                  "", go[0], log, nullptr);
      const int err = errno;
      ::close(go[0]);
      if (pid < 0) {
        ::close(go[1]);
        return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot start [%s]", m_sshd.c_str());
      }
      m_made.sshd = pid;
      m_made.sshdStart = SimSshdRecord::StartTime(pid);
      CWqError result = SaveMade();
      if (!result.IsError() && ::write(go[1], "go\n", 3) != 3)
        result = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot start [%s]", m_sshd.c_str());
      ::close(go[1]);
      if (result.IsError()) {
        ::waitpid(pid, nullptr, 0);  // the shell ends on the closed pipe
        m_made.sshd = -1;
        SaveMade();
        return result.Push(FX_HERE);
      }
      m_sshdPid = pid;
    }
    if (options.onStep) options.onStep("starting sshd");

    bool ended = false;
    for (int waited = 0; waited < 10000 && !m_cancel; waited += 10) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (Accepts(m_port)) return CWqError::Success();
      SleepMs(10);
    }
    if (m_cancel) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    const std::string said = ReadAll(log);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!ended) EndSshd(pid, m_made.sshdStart);
      m_made.sshd = -1;
      m_sshdPid = -1;
      SaveMade();
    }
    if (!ended)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "sshd did not listen within 10 seconds: %s", said.c_str());
    if (said.find("Address already in use") == std::string::npos)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "sshd did not start: %s", said.c_str());
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, EADDRINUSE, "sshd found no free port");
}

CWqError SimSshd::WriteClientSide(int port, const std::string& onlyHost, const std::string& address) {
  // With `onlyHost`, that name alone reaches sshd (at `address`); any other
  // fails at once, as an unreachable host would.
  const std::string route =
      onlyHost.empty() ? "Host *\n"
                         "  HostName 127.0.0.1\n"
                         "  Port " + std::to_string(port) + "\n"
                       : "Host " + onlyHost + "\n"
                         "  HostName " + address + "\n"
                         "  Port " + std::to_string(port) + "\n"
                         "Host * !" + onlyHost + "\n"
                         "  ProxyCommand /bin/false\n";
  const std::string config = route +
                             "Host *\n"
                             "  PreferredAuthentications password\n"
                             "  PubkeyAuthentication no\n"
                             "  KbdInteractiveAuthentication no\n"
                             "  NumberOfPasswordPrompts 1\n"
                             "  UserKnownHostsFile /dev/null\n"
                             "  GlobalKnownHostsFile /dev/null\n"
                             "  StrictHostKeyChecking no\n"
                             "  ConnectTimeout 10\n"
                             "  LogLevel ERROR\n";
  const std::string bin = BinFolder();
  const std::string ssh = "#!/bin/sh\n"
                          "# ssh with the test's client configuration.\n"
                          "if [ -n \"${SIM_SSH_RECORDS-}\" ]; then\n"
                          "  i=0\n"
                          "  while [ -e \"$SIM_SSH_RECORDS/ssh.$i\" ]; do i=$((i+1)); done\n"
                          "  printf '%s\\0' \"${SSHPASS-}\" \"$@\" > \"$SIM_SSH_RECORDS/ssh.$i\"\n"
                          "fi\n" +
                          ShellQuote(m_ssh) + " -F " + ShellQuote(ClientConfig()) +
                          " \"$@\"\n"
                          "rc=$?\n"
                          "[ -n \"${SIM_SSH_STATUS-}\" ] && echo \"$rc\" > \"$SIM_SSH_STATUS\"\n"
                          "exit $rc\n";
  // scp starts /usr/bin/ssh unless told otherwise: -S makes it the wrapper.
  const std::string scp = "#!/bin/sh\n"
                          "# scp with the test's client configuration, through the ssh wrapper.\n"
                          "exec " +
                          ShellQuote(m_scp) + " -F " + ShellQuote(ClientConfig()) + " -S " +
                          ShellQuote(bin + "/ssh") + " \"$@\"\n";
  if ((::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) ||
      !SimSshTools::WriteFile(ClientConfig(), config, 0644) || !SimSshTools::WriteFile(bin + "/ssh", ssh, 0755) ||
      !SimSshTools::WriteFile(bin + "/scp", scp, 0755))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write the ssh client side under [%s]", m_folder.c_str());
  return CWqError::Success();
}

CWqError SimSshd::SetClientPort(int port) { return WriteClientSide(port ? port : m_port, "", ""); }

CWqError SimSshd::ReachOnly(const std::string& host, const std::string& address) {
  if (host.empty() || host.find_first_of(" \t\n*?!,") != std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] cannot be a pattern of its own", host.c_str());
  return WriteClientSide(m_port, host, address);
}

CWqError SimSshd::SetPassword(const std::string& password) {
  std::string user, folder;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    user = m_user;
    folder = m_folder;
  }
  if (user.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No test user");
  if (password.find_first_of("\r\n") != std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "A password cannot hold a line break");
  const std::string input = folder + "/chpasswd.in";
  if (!SimSshTools::WriteFile(input, user + ":" + password + "\n", 0600))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write [%s]", input.c_str());
  CWqError result = RunTool({m_chpasswd}, input, nullptr, nullptr, nullptr);
  ::unlink(input.c_str());
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}

CWqError SimSshd::SetHomeFolder(bool present) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (present && m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
  if (m_user.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No test user");
  const std::string home = HomeFolder();
  if (!present) {
    if (m_made.home.empty()) return CWqError::Success();
    if (!RemoveHome(home, m_user)) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot remove [%s]", home.c_str());
    m_made.home.clear();
    return SaveMade();
  }
  const bool made = !m_made.home.empty();
  if (!made) {
    m_made.home = home;
    CWqError result = SaveMade();
    if (result.IsError()) {
      m_made.home.clear();
      return result.Push(FX_HERE);
    }
  }
  // A home that is there already is someone else's, unless this run made it.
  if (::mkdir(home.c_str(), 0755) != 0 && !(made && errno == EEXIST)) {
    const int err = errno;
    if (!made) {
      m_made.home.clear();
      SaveMade();
    }
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "Cannot make [%s]", home.c_str());
  }
  passwd entry;
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(m_user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No user [%s]", m_user.c_str());
  if (::chown(home.c_str(), found->pw_uid, found->pw_gid) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot hand [%s] to [%s]", home.c_str(), m_user.c_str());
  return CWqError::Success();
}

void SimSshd::Stop() {
  m_cancel = true;
  std::lock_guard<std::mutex> guard(m_lock);
  m_stopped = true;
  // A user tool under way ends first (it is not stopped half-way); its
  // reaping stays with the thread that started it.
  if (m_toolPid > 0) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(m_toolPid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  EndSshd(m_made.sshd, m_made.sshdStart);
  m_sshdPid = -1;
  m_machine.Stop();
  // What is left in the record stays there for a later sweep.
  if (!m_made.Empty() && Undo(m_made)) {
    m_made = SimSshdMade();
    SaveMade();
  }
  m_user.clear();
  m_folder.clear();
  m_port = 0;
}
