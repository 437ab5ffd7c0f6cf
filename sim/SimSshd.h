// SimSshd: a real OpenSSH server on loopback whose one user's logins end in
// an emulated client machine (SimClientMachine) in this process.
//
// Start() makes, under /tmp/simsshd.<pid>.<n> (opened to the test user):
//   host_key        an ed25519 host key from ssh-keygen
//   relay           the ssh relay (sim/hosttools), sshd's ForceCommand
//   machine.sock    the machine's socket, which the relay connects to
//   sshd_config     127.0.0.1 (and ::1 where it can) and a free port,
//                   UsePAM no, password login only, AllowUsers the test user, ForceCommand the relay
//   ssh_config      the client side: every host goes to 127.0.0.1 and the
//                   port, password login, no known-hosts file, no host key
//                   check, one password prompt (a wrong one fails at once)
//   bin/ssh, bin/scp  wrappers that add "-F ssh_config" (scp also makes ssh
//                   the wrapper): put bin first on PATH. When SIM_SSH_RECORDS
//                   names a folder, bin/ssh records its call there
//                   (ssh.<n>: SSHPASS and the arguments, NUL-separated);
//                   when SIM_SSH_STATUS names a file, it writes ssh's exit
//                   status there (a tool tells a failed hop by it: 255).
// and a throwaway user k@<pid><letter> (at most 10 characters, an IBM i
// profile's length, with the "@" a profile may hold; shell /bin/sh, home /home/<user>,
// made only on request: an OpenVMS machine has one, an IBM i profile has
// none, so sshd's "Could not chdir to home directory" line appears), whose
// password SetPassword() sets with chpasswd. sshd's privilege-separation
// folder /run/sshd is made when missing and left: every sshd on the machine
// shares it (the system's own service makes it too), and /run is emptied at
// the next boot.
//
// Whatever it makes (folder, user, home, sshd) is written down first in a
// record of its own (SimSshdRecord), and only what the record names is ever
// removed: a name is taken only when it is free, and the account only when
// its comment field shows it is the record's (SimAccountTools.h). useradd,
// chpasswd, userdel and sshd run in process groups of their own, so a
// Ctrl-C at the terminal does not stop them half-way; a wait for an account
// tool has a limit (Options::toolSeconds), after which the tool is left
// running and the account kept in the record.
//
// Stop() (and the destructor) may be called from another thread while
// Start() runs: a user tool under way ends first, nothing more is made, and
// all the record names goes (sshd by its pid, the user with the account
// tools, the home and the folder, never through a link); the object then
// starts nothing more. Stop() tells a report a line for each thing it
// removed and returns an error naming what it had to leave, which its
// record keeps for a later start. Start() first removes what the records of
// processes that are gone name, telling Options::onReport what it removed
// and what it had to leave.
//
// Start() fails, saying why, where sshd cannot run: not root, a program
// missing (openssh-server, openssh-client, sshpass, the user tools), the
// relay not built, the record folder not root's alone, or sshd not starting. Tests skip on that, and fail under
// CI=true (SimSshd::MustRun()).
//
// The example host uses it the same way: Start(), SetPassword(), client
// records with host anything, user User() and that password, bin first on
// the tools' PATH, then answer on Machine().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "CWqError.h"
#include "SimAccountTools.h"
#include "SimClientMachine.h"
#include "SimSshdRecord.h"

class SimSshd {
 public:
  // Told a line for each thing removed ("removed the throwaway user ...").
  using Report = std::function<void(const std::string& line)>;

  struct Options {
    bool homeFolder = false;  // make /home/<user>
    // Called at points of start-up while a step is under way ("adding the
    // user" while useradd runs, "starting sshd" before sshd listens).
    std::function<void(const std::string& step)> onStep;
    // What the sweep of earlier runs' records removed and left, and what a
    // failed start removed.
    Report onReport;
    // How long one run of an account tool may take.
    int toolSeconds = 60;
    // Searched first for the account tools (a test's stand-ins).
    std::string toolFolder;
  };

  SimSshd();
  ~SimSshd();
  SimSshd(const SimSshd&) = delete;
  SimSshd& operator=(const SimSshd&) = delete;

  CWqError Start(const Options& options);
  // An error names what is left on the machine (kept in the record).
  CWqError Stop(const Report& report = Report());
  bool Running() const { return m_sshdPid > 0; }

  // The test user's password, as chpasswd takes it (no newline).
  CWqError SetPassword(const std::string& password);
  CWqError SetHomeFolder(bool present);
  // Points the client configuration at `port` (0: sshd's own), e.g. a
  // closed port for the failure cases; every host name goes there.
  CWqError SetClientPort(int port);
  // Only the host name `host` reaches sshd, at `address` ("127.0.0.1", or
  // "::1" where Ipv6() is true); ssh to any other name fails as an
  // unreachable host does. SetClientPort brings every name back.
  CWqError ReachOnly(const std::string& host, const std::string& address);
  // Whether sshd also listens on ::1.
  bool Ipv6() const { return m_ipv6; }

  const std::string& User() const { return m_user; }
  int Port() const { return m_port; }
  const std::string& Folder() const { return m_folder; }
  std::string BinFolder() const { return m_folder + "/bin"; }
  std::string ClientConfig() const { return m_folder + "/ssh_config"; }
  std::string HomeFolder() const { return "/home/" + m_user; }
  SimClientMachine& Machine() { return m_machine; }

  // Where the host tools (ssh_relay, pkgcrc32) were built; empty if unknown.
  static std::string HostToolsFolder();
  // Whether a failure to start must fail the test rather than skip it.
  static bool MustRun();

 private:
  CWqError CheckPrerequisites(const Options& options);
  CWqError MakeFolder();
  CWqError AddUser(const Options& options);
  CWqError StartSshd(const Options& options);
  CWqError WriteClientSide(int port, const std::string& onlyHost, const std::string& address);
  // Runs a user tool in its own process group (unless Stop() came first);
  // tries again while the account files are locked. `step` is announced
  // while the first try runs. A tool past the limit is left running.
  CWqError RunTool(const std::vector<std::string>& words, const std::string& input, const Options* options,
                   const char* step, int* status);
  // Writes m_made down (under the lock).
  CWqError SaveMade();
  // Removes what `made` names and leaves in it what is left, with why in
  // `left`; a line to `report` for each thing removed.
  static void Undo(SimSshdMade& made, const SimAccountTools& tools, const Report& report,
                   std::vector<std::string>* left);
  static void EndRecordedSshd(SimSshdMade& made, const Report& report, std::vector<std::string>* left);

  SimClientMachine m_machine;
  std::mutex m_lock;  // what is made, the record, the steps that make things
  bool m_stopped = false;
  std::atomic<bool> m_cancel{false};  // Stop() was called: waits end early
  pid_t m_toolPid = -1;               // a user tool under way
  std::string m_toolName;             // its program
  bool m_toolAbandoned = false;       // past its limit: Stop() reaps it
  SimSshdRecord m_record;
  SimSshdMade m_made;
  std::string m_folder;
  std::string m_user;
  int m_port = 0;
  bool m_ipv6 = false;
  std::atomic<pid_t> m_sshdPid{-1};
  std::string m_sshd, m_ssh, m_scp, m_keygen;
  SimAccountTools m_tools;
};
