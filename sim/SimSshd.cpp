/*
 * Runs a real sshd on loopback for one throwaway user, and removes what it makes only by what its
 * record names. Start() takes this path under m_lock where state is shared: it checks the
 * prerequisites, opens the record, sweeps earlier dead runs, makes the folder, host key and relay,
 * adds the user, starts the machine and sshd, then writes the client side. Each made thing goes
 * into m_made and is saved before it exists, so a crash still leaves a record. Stop() may run from
 * another thread at any point: it sets m_cancel, waits for a running account tool, ends sshd,
 * undoes the rest and saves what is left.
 */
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
#include "SimTreeRemoval.h"

namespace {

using SimAccounts::Spawn;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Binding port 0 lets the kernel pick a free loopback port; 0 comes back on any failure. The port
// is released on close, so another process can take it before sshd binds it, which is why
// StartSshd retries on "Address already in use".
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
  // Only whether ::1 can be bound matters here; the zeroed port lets the kernel pick any port.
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
  // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : value) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Ends the recorded sshd: the process of that pid and start time (of this
// boot: a pid with its start time names one process). True once it is gone.
bool EndSshd(pid_t pid, uint64_t start) {
  // A pid that is unset, or whose start time no longer matches, does not name the recorded sshd
  // any more; nothing is signalled and it counts as gone.
  if (pid <= 0 || SimSshdRecord::StartTime(pid) != start) return true;
  ::kill(pid, SIGTERM);
  // Polls every 10 ms: SIGTERM at 0, SIGKILL at 2000 ms, and false after about 5 s if the same
  // process is still there.
  for (int waited = 0; waited <= 5000; waited += 10) {
    ::waitpid(pid, nullptr, WNOHANG);  // when it is this process's child
    if (SimSshdRecord::StartTime(pid) != start) return true;
    if (waited == 2000) ::kill(pid, SIGKILL);
    SleepMs(10);
  }
  return false;
}

// Waits until the tool `pid` has ended, without reaping it (its starter
// does), until `deadline`: its exit status in `status` (-1 unknown).
bool WaitForTool(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    // WNOWAIT leaves the ended child unreaped, so RunTool's own waitpid can still collect it;
    // WNOHANG makes each check return at once.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) < 0) {
      if (errno == EINTR) continue;
      // Any error but EINTR, such as no such child, is taken as the tool having ended, with the
      // status left as it was.
      return true;  // no such child any more
    }
    // info was zeroed, so si_pid stays 0 when no child has ended yet.
    if (info.si_pid == pid) {
      *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMs(10);
  }
}

// The recorded home: a folder (no link) owned by root (not yet handed over)
// or by the user (or by a uid no account has any more), removed without
// following a link: the user may write in it.
bool RemoveHome(const std::string& home, const std::string& user, std::string* why) {
  SimRemoveOptions options;
  // The account is looked up when the removal runs, so a home whose account is already gone is
  // still accepted if its uid belongs to no account.
  options.acceptTop = [user](const struct stat& st) {
    const passwd* account = ::getpwnam(user.c_str());
    return S_ISDIR(st.st_mode) &&
           (st.st_uid == 0 || (account ? st.st_uid == account->pw_uid : !::getpwuid(st.st_uid)));
  };
  const SimRemoval removal = SimRemoveTree(home, options);
  if (!removal.Done()) *why = "the home " + home + ": " + removal.Describe();
  return removal.Done();
}

// The recorded folder: root's, no link.
bool RemoveFolder(const std::string& folder, std::string* why) {
  // A record entry that does not have the form of an sshd folder name is never removed.
  if (!SimSshdRecord::IsFolder(folder)) {
    *why = "[" + folder + "] is not a folder name of sshd's";
    return false;
  }
  SimRemoveOptions options;
  options.acceptTop = [](const struct stat& st) { return S_ISDIR(st.st_mode) && st.st_uid == 0; };
  const SimRemoval removal = SimRemoveTree(folder, options);
  if (!removal.Done()) *why = "sshd's folder " + folder + ": " + removal.Describe();
  return removal.Done();
}

}  // namespace

SimSshd::SimSshd() {}

// Anything still made is removed when the object goes; the error Stop returns is dropped here.
SimSshd::~SimSshd() { Stop(); }

// Empty when the build did not define the folder, which makes CheckPrerequisites fail.
std::string SimSshd::HostToolsFolder() {
#ifdef SIM_HOST_TOOLS_DIR
  return SIM_HOST_TOOLS_DIR;
#else
  return std::string();
#endif
}

bool SimSshd::MustRun() {
  // Only the exact value "true" counts; "1" or "yes" does not.
  const char* ci = getenv("CI");
  return ci && std::string(ci) == "true";
}

// Besides checking, this fills m_sshd, m_ssh, m_scp, m_keygen and m_tools, which every later step
// uses, so it must run before any of them. It stops at the first missing piece.
CWqError SimSshd::CheckPrerequisites(const Options& options) {
  if (::geteuid() != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "sshd and a throwaway user need root (running as uid %d)",
                                   static_cast<int>(::geteuid()));
  const struct {
    std::string* path;
    const char* name;
    const char* package;
  } programs[] = {
      {&m_sshd, "sshd", "openssh-server"}, {&m_ssh, "ssh", "openssh-client"},
      {&m_scp, "scp", "openssh-client"},   {&m_keygen, "ssh-keygen", "openssh-client"},
  };
  for (const auto& program : programs) {
    *program.path = SimAccounts::FindProgram(program.name);
    if (program.path->empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "%s is missing (package %s)", program.name, program.package);
  }
  CWqError result = m_tools.Find(options.toolFolder);
  if (result.IsError()) return result.Push(FX_HERE);
  // This limit bounds each account tool run in RunTool, and Stop's wait for a tool under way.
  m_tools.seconds = options.toolSeconds;
  // sshpass is only checked for here; the client side uses it.
  if (SimAccounts::FindProgram("sshpass").empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "sshpass is missing (package sshpass)");
  const std::string relay = HostToolsFolder() + "/ssh_relay";
  // Without the empty check, an unknown folder would test the path "/ssh_relay".
  if (HostToolsFolder().empty() || ::access(relay.c_str(), X_OK) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "the ssh relay [%s] was not built", relay.c_str());
  return CWqError::Success();
}

// Callers hold m_lock, which also guards the m_made it writes.
CWqError SimSshd::SaveMade() {
  CWqError result = m_record.Save(m_made);
  if (result.IsError()) return result.Push(FX_HERE, "Recording what the sshd run makes");
  return CWqError::Success();
}

// running is read before the sshd is ended, so a line is reported only when a live process was
// removed. If it will not end, its pid stays in made and so in the record.
void SimSshd::EndRecordedSshd(SimSshdMade& made, const Report& report, std::vector<std::string>* left) {
  if (made.sshd <= 0) return;
  const bool running = SimSshdRecord::StartTime(made.sshd) == made.sshdStart;
  if (!EndSshd(made.sshd, made.sshdStart)) {
    left->push_back("sshd (pid " + std::to_string(made.sshd) + ") did not end");
    return;
  }
  if (running && report) report("removed sshd (pid " + std::to_string(made.sshd) + ")");
  made.sshd = -1;
  made.sshdStart = 0;
}

void SimSshd::Undo(SimSshdMade& made, const SimAccountTools& tools, const Report& report,
                   std::vector<std::string>* left) {
  const auto say = [&report](const std::string& line) {
    if (report) report(line);
  };
  // sshd goes first, so no login is still using the relay or the home while they are removed.
  EndRecordedSshd(made, report, left);
  std::string why;
  if (!made.home.empty()) {
    struct stat st;
    // there is checked only to decide whether a "removed" line is reported.
    const bool there = ::lstat(made.home.c_str(), &st) == 0;
    if (RemoveHome(made.home, made.user, &why)) {
      if (there) say("removed " + made.home + " (the throwaway user's home)");
      made.home.clear();
    } else {
      left->push_back(why);
    }
  }
  if (!made.user.empty()) {
    const bool there = !SimAccounts::FilesNaming(made.user).empty();
    // kNotOurs drops the name from the record without removing the account and tells why; kLeft
    // keeps it in made for a later start.
    switch (SimAccounts::RemoveAccount(made.user, made.userTag, tools, &why)) {
      case SimAccounts::Removal::kGone:
        if (there) say("removed the throwaway user " + made.user);
        made.user.clear();
        made.userTag.clear();
        break;
      case SimAccounts::Removal::kNotOurs:
        say(why);
        made.user.clear();
        made.userTag.clear();
        break;
      case SimAccounts::Removal::kLeft:
        left->push_back(why);
        break;
    }
  }
  if (!made.folder.empty()) {
    struct stat st;
    const bool there = ::lstat(made.folder.c_str(), &st) == 0;
    if (RemoveFolder(made.folder, &why)) {
      if (there) say("removed " + made.folder + " (sshd's folder)");
      made.folder.clear();
    } else {
      left->push_back(why);
    }
  }
}

CWqError SimSshd::Start(const Options& options) {
  {
    // This first block refuses a start after Stop() or a second start, and runs the checks under
    // the lock.
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    if (!m_made.Empty() || !m_folder.empty())
      return FXErrorUtil::ErrorErrNo(FX_HERE, EALREADY, "The sshd is started already");
    CWqError result = CheckPrerequisites(options);
    if (result.IsError()) return result.Push(FX_HERE);
    result = m_record.Open();
    if (result.IsError()) return result.Push(FX_HERE);
  }
  // What runs that are gone recorded and did not remove.
  const Report& report = options.onReport;
  // Runs without the lock: each dead run's entry is undone with this run's tools, and its lines
  // are prefixed so they are not read as this run's.
  m_record.SweepDead([this, &report](SimSshdMade& made, const std::string& record) {
    std::vector<std::string> left;
    Undo(made, m_tools, [&report](const std::string& line) {
      if (report) report("of an earlier run: " + line);
    }, &left);
    for (const std::string& why : left)
      if (report) report("left by an earlier run (kept in its record " + record + "): " + why);
  });

  CWqError result = MakeFolder();
  // sshd refuses to start without its privilege-separation folder. It is
  // every sshd's on this machine (the system's own service makes it too,
  // and /run goes at the next boot): made when missing, and left.
  if (!result.IsError() && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
    result = FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot make /run/sshd");
  std::string output;
  // Run through RunTool so that Stop() can cancel it between tries and sees its pid.
  if (!result.IsError() &&
      RunTool({m_keygen, "-q", "-t", "ed25519", "-N", "", "-f", m_folder + "/host_key"}, "", nullptr, nullptr,
              nullptr)
          .IsError())
    result = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "ssh-keygen failed");
  // The relay is copied into the folder, which is opened 0755 to the test user, because sshd runs
  // it as that user through ForceCommand.
  if (!result.IsError() && !SimSshTools::WriteFile(m_folder + "/relay", SimSshTools::ReadFile(HostToolsFolder() + "/ssh_relay"), 0755))
    result = FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot copy the ssh relay");
  if (!result.IsError()) result = AddUser(options);
  if (!result.IsError()) {
    // m_stopped is checked again because Stop() may have run on another thread since the first
    // check.
    std::lock_guard<std::mutex> guard(m_lock);
    result = m_stopped ? FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped")
                       : m_machine.Start(m_folder + "/machine.sock");
  }
  if (!result.IsError()) result = StartSshd(options);
  // At first every host name routes to sshd's own port.
  if (!result.IsError()) result = WriteClientSide(m_port, "", "");
  if (result.IsError()) {
    // Stop() removes whatever the record names and sets m_stopped, so this object refuses any
    // later Start().
    const CWqError stopped = Stop(options.onReport);
    if (stopped.IsError()) result.Push(FX_HERE, "%s", SimAccounts::Text(stopped).c_str());
    return result.Push(FX_HERE);
  }
  return CWqError::Success();
}

CWqError SimSshd::MakeFolder() {
  // The counter is shared by every instance in the process, so two objects never try the same
  // name: pid 4242 tries /tmp/simsshd.4242.0, then .1, and so on, for up to 100 names.
  static std::atomic<int> s_count(0);
  const std::string pid = std::to_string(::getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string folder = "/tmp/simsshd." + pid + "." + std::to_string(s_count++);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    // The name is saved in the record before mkdir, so a crash in between still leaves it named
    // for removal.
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
    // EEXIST means the name was already taken, so it must leave the record before the next name is
    // tried.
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
    if (!SimAccounts::NameFree(user)) continue;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
      // The user is recorded before useradd runs, so an account made just before a crash is still
      // swept later.
      m_made.user = m_user = user;
      m_made.userTag = m_record.Tag();
      CWqError result = SaveMade();
      if (result.IsError()) {
        m_made.user.clear();
        m_made.userTag.clear();
        m_user.clear();
        return result.Push(FX_HERE);
      }
    }
    int status = -1;
    // The comment shows the account is this record's (SimAccountTools.h).
    CWqError result = RunTool({m_tools.useradd, "--badname", "-M", "-c", SimSshdRecord::AccountComment(m_record.Tag()),
                               "-d", "/home/" + user, "-s", "/bin/sh", "--", user},
                              "", &options, "adding the user", &status);
    if (status == SimAccounts::kNameInUse) {
      // Taken since it was found free: someone else's, never removed. Its
      // passwd line (if it has one yet) must not be this record's.
      std::lock_guard<std::mutex> guard(m_lock);
      std::string comment;
      // A passwd comment that matches this record's cannot be told apart from this run's own
      // account, so the start fails instead of guessing.
      if (SimAccounts::PasswdComment(user, &comment) && comment == SimSshdRecord::AccountComment(m_record.Tag()))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EEXIST, "useradd found [%s] taken, yet its account is this run's",
                                       user.c_str());
      if (m_made.user == user) {
        m_made.user.clear();
        m_made.userTag.clear();
        result = SaveMade();
        if (result.IsError()) return result.Push(FX_HERE);
      }
      m_user.clear();
      continue;
    }
    if (result.IsError()) return result.Push(FX_HERE);
    // The home is made only when Options::homeFolder asks for it.
    return options.homeFolder ? SetHomeFolder(true) : CWqError::Success();
  }
  return FXErrorUtil::ErrorErrNo(FX_HERE, EEXIST, "No free user name k@%s<letter>", pid.c_str());
}

CWqError SimSshd::RunTool(const std::vector<std::string>& words, const std::string& input, const Options* options,
                          const char* step, int* status) {
  std::string output;
  int got = -1;
  // TryAgain gets this deadline, so retries on locked account files stop 30 s after the first try.
  const auto lockDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int attempt = 0; !m_cancel; ++attempt) {
    int fd = -1;
    pid_t pid;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
      // The pid and name are set under the lock, so Stop() always sees the tool that is running.
      pid = Spawn(words, input, -1, "", &fd);
      if (pid < 0) return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot start [%s]", words[0].c_str());
      m_toolPid = pid;
      m_toolName = words[0];
      m_toolAbandoned = false;
    }
    if (attempt == 0 && step && options && options->onStep) options->onStep(step);
    // Reaped under the lock: Stop() may be waiting for it meanwhile, and
    // reads its status.
    got = SimAccounts::Collect(pid, fd, &output,
                               std::chrono::steady_clock::now() + std::chrono::seconds(m_tools.seconds), false);
    if (status) *status = got;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (got == SimAccounts::kStillRunning) {
        // Never killed half-way: Stop() reaps it once it has ended, and
        // keeps what it works on in the record until then.
        m_toolAbandoned = true;
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "[%s] did not end within %d s (left running)",
                                       words[0].c_str(), m_tools.seconds);
      }
      ::waitpid(pid, nullptr, 0);
      m_toolPid = -1;
    }
    if (got == 0) return CWqError::Success();
    if (!SimAccounts::TryAgain(got, lockDeadline)) break;
  }
  // The loop ends with m_cancel set or with a failure that is not a lock, which decides the errno.
  // got stays -1 when the cancel came before the first try.
  return FXErrorUtil::ErrorErrNo(FX_HERE, m_cancel ? ECANCELED : EIO, "[%s] failed with status %d: %s",
                                 words[0].c_str(), got, output.c_str());
}

CWqError SimSshd::StartSshd(const Options& options) {
  const std::string config = m_folder + "/sshd_config";
  const std::string log = m_folder + "/sshd.log";
  // Each of the three attempts picks a new free port; only a port clash leads to another attempt.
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
      // Here "sh" is $0, and "$@" is sshd -D -e -f config. The shell's stdin is the pipe's read
      // end, so read returns only when "go" is written or fails when the write end closes.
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
      // exec keeps both the pid and the start time, so the start time read from the waiting shell
      // also names the sshd it becomes.
      m_made.sshdStart = SimSshdRecord::StartTime(pid);
      CWqError result = SaveMade();
      // "go" is written only after the record holds the pid, so sshd never runs unrecorded.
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
    // Polls every 10 ms for up to 10 s: sshd exiting ends the wait, and a successful connect means
    // success.
    for (int waited = 0; waited < 10000 && !m_cancel; waited += 10) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (Accepts(m_port)) return CWqError::Success();
      SleepMs(10);
    }
    if (m_cancel) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
    const std::string said = SimSshTools::ReadFile(log);
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // A process that has ended was already reaped by the WNOHANG waitpid; only a live one has to
      // be ended.
      if (!ended) EndSshd(pid, m_made.sshdStart);
      m_made.sshd = -1;
      m_sshdPid = -1;
      SaveMade();
    }
    if (!ended)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT, "sshd did not listen within 10 seconds: %s", said.c_str());
    // Only a port clash is retried; any other message in the log fails the start.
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
  // ssh takes the first value it obtains for each option, so the route comes first and the shared
  // settings follow under a second Host * block.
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
  // With SIM_SSH_RECORDS set, the wrapper takes the first free ssh.N and writes SSHPASS and each
  // argument there, each ended by a NUL. With SIM_SSH_STATUS set, it writes ssh's exit status
  // there.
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
  // bin may exist already, since this is rewritten by SetClientPort and ReachOnly.
  if ((::mkdir(bin.c_str(), 0755) != 0 && errno != EEXIST) ||
      !SimSshTools::WriteFile(ClientConfig(), config, 0644) || !SimSshTools::WriteFile(bin + "/ssh", ssh, 0755) ||
      !SimSshTools::WriteFile(bin + "/scp", scp, 0755))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write the ssh client side under [%s]", m_folder.c_str());
  return CWqError::Success();
}

// 0 means sshd's own port.
CWqError SimSshd::SetClientPort(int port) { return WriteClientSide(port ? port : m_port, "", ""); }

CWqError SimSshd::ReachOnly(const std::string& host, const std::string& address) {
  // These characters would make the name a pattern, a negation or a list in a Host line.
  if (host.empty() || host.find_first_of(" \t\n*?!,") != std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "[%s] cannot be a pattern of its own", host.c_str());
  return WriteClientSide(m_port, host, address);
}

CWqError SimSshd::SetPassword(const std::string& password) {
  // The names are copied under the lock, so chpasswd runs without holding it.
  std::string user, folder;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    user = m_user;
    folder = m_folder;
  }
  if (user.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No test user");
  // chpasswd reads one "user:password" per line, so a line break would add another line.
  if (password.find_first_of("\r\n") != std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "A password cannot hold a line break");
  const std::string input = folder + "/chpasswd.in";
  // The file is 0600, and it is unlinked whatever chpasswd does.
  if (!SimSshTools::WriteFile(input, user + ":" + password + "\n", 0600))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write [%s]", input.c_str());
  CWqError result = RunTool({m_tools.chpasswd}, input, nullptr, nullptr, nullptr);
  ::unlink(input.c_str());
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}

CWqError SimSshd::SetHomeFolder(bool present) {
  // The whole body runs under the lock. Removing the home is still allowed after Stop(); making
  // one is not.
  std::lock_guard<std::mutex> guard(m_lock);
  if (present && m_stopped) return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The sshd was stopped");
  if (m_user.empty()) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No test user");
  const std::string home = HomeFolder();
  if (!present) {
    if (m_made.home.empty()) return CWqError::Success();
    std::string why;
    if (!RemoveHome(home, m_user, &why)) return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot remove %s", why.c_str());
    m_made.home.clear();
    return SaveMade();
  }
  const bool made = !m_made.home.empty();
  if (!made) {
    // The home is recorded before mkdir, as every made thing is.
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
  // getpwnam_r fills entry from the 16384-byte buffer; a missing user gives found null.
  if (::getpwnam_r(m_user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No user [%s]", m_user.c_str());
  // Handing the home to the user matches what RemoveHome accepts: a folder owned by root or by the
  // user.
  if (::chown(home.c_str(), found->pw_uid, found->pw_gid) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errno, "Cannot hand [%s] to [%s]", home.c_str(), m_user.c_str());
  return CWqError::Success();
}

CWqError SimSshd::Stop(const Report& report) {
  // m_cancel is set before the lock is taken, so waits running without the lock (RunTool's tries,
  // StartSshd's polling) end early.
  m_cancel = true;
  std::lock_guard<std::mutex> guard(m_lock);
  m_stopped = true;
  // The record is saved at the end only when this run had recorded anything.
  const bool recorded = !m_made.Empty();
  std::vector<std::string> left;
  SimSshdMade kept;  // what a user tool still at work keeps in the record
  if (m_toolPid > 0) {
    // A user tool under way ends first (it is not stopped half-way).
    int status = -1;
    // A tool still running past the limit may still be making the user. The user and home move to
    // kept, so Undo leaves them, and are put back afterwards so the record keeps them.
    if (!WaitForTool(m_toolPid, std::chrono::steady_clock::now() + std::chrono::seconds(m_tools.seconds), &status)) {
      left.push_back("[" + m_toolName + "] is still running after " + std::to_string(m_tools.seconds) +
                     " s: the user " + (m_made.user.empty() ? std::string("it adds") : m_made.user) + " stays");
      kept.user = m_made.user;
      kept.userTag = m_made.userTag;
      kept.home = m_made.home;
      m_made.user.clear();
      m_made.home.clear();
    } else {
      std::string comment;
      if (m_toolName == m_tools.useradd && status == SimAccounts::kNameInUse && !m_made.user.empty() &&
          !(SimAccounts::PasswdComment(m_made.user, &comment) &&
            comment == SimSshdRecord::AccountComment(m_made.userTag))) {
        // useradd found the name taken: someone else's, never removed.
        if (report) report("the name " + m_made.user + " was taken by someone else meanwhile: left as it is");
        m_made.user.clear();
        m_made.userTag.clear();
      }
      // An abandoned tool was returned from without a waitpid, so it is reaped here. A tool that
      // is not abandoned is reaped by RunTool itself once the lock is free.
      if (m_toolAbandoned) {
        ::waitpid(m_toolPid, nullptr, 0);
        m_toolPid = -1;
        m_toolAbandoned = false;
      }
    }
  }
  EndRecordedSshd(m_made, report, &left);
  // An sshd that would not end is kept out of Undo, which would try to end it again, and is
  // restored so the record keeps it.
  if (m_made.sshd > 0) {
    kept.sshd = m_made.sshd;
    kept.sshdStart = m_made.sshdStart;
    m_made.sshd = -1;
  }
  m_sshdPid = -1;
  // The machine stops before Undo removes the folder that holds its socket.
  m_machine.Stop();
  Undo(m_made, m_tools, report, &left);
  if (!kept.user.empty()) {
    m_made.user = kept.user;
    m_made.userTag = kept.userTag;
  }
  if (!kept.home.empty()) m_made.home = kept.home;
  if (kept.sshd > 0) {
    m_made.sshd = kept.sshd;
    m_made.sshdStart = kept.sshdStart;
  }
  if (recorded) {
    const CWqError saved = SaveMade();
    if (saved.IsError()) left.push_back(SimAccounts::Text(saved));
  }
  // m_sshdPid was already set to -1 above, so Running() now reports false.
  m_user.clear();
  m_folder.clear();
  m_port = 0;
  if (left.empty()) return CWqError::Success();
  std::string text;
  // Each reason for what was left is joined with "; " into the one error.
  for (const std::string& why : left) text += (text.empty() ? "" : "; ") + why;
  return FXErrorUtil::ErrorErrNo(FX_HERE, EIO,
                                 "Left on this machine (kept in the record %s for a later start to remove): %s",
                                 m_record.Path().c_str(), text.c_str());
}
