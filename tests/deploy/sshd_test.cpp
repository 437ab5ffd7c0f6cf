// Remote commands and copies through a real sshd (SimSshd): the password
// reaches sshd exactly whatever a shell would make of it, the client machine
// gets each command whole, copies arrive through scp's legacy protocol, and
// a refused login or a closed port fails the step. One sshd serves the whole
// suite; without root or the ssh packages the tests are skipped (failed
// under CI=true).
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "DeployTestUtil.h"
#include "KxProcess.h"
#include "ProxyEventIds.h"
#include "SimSshd.h"
#include "SimSshdRecord.h"
#include "SshdFixture.h"
#include "core/TestSupport.h"

extern char** environ;

namespace {

using deploytest::kIbmiClient;
using deploytest::kVmsClient;

const long kEvent = 0x060000a5;
const char* const kSshOptions[] = {"-q", "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
                                   "-o", "ConnectTimeout=15"};

// The names in a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bound but not listening: connections to it are refused.
class ClosedPort {
 public:
  ClosedPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      m_port = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int Port() const { return m_port; }

 private:
  int m_fd;
  int m_port = 0;
};

using deploytest::SshdTest;

// Passwords a shell on this host would mangle or run; the last one would
// make `pwned` if it ever ran.
std::vector<std::string> Passwords(const std::string& pwned) {
  return {"pa`id`ss", "it's", "say \"hi\"", "back\\", "$(touch " + pwned + ")", "a;b", "two words"};
}

// Each password logs in, and sshf and the client get exactly what they
// should.
TEST_F(SshdTest, PasswordsLogInExactly) {
  const std::string pwned = "/tmp/simsshd-pwned-" + std::to_string(::getpid());
  ASSERT_FALSE(s_sshd->SetHomeFolder(true).IsError());
  machine().AddHandler([](const SimRemoteCommand& command, SimRemoteReply& reply) {
    if (command.command.compare(0, 1, "@") != 0 || command.command.find("KXOV_START.COM") == std::string::npos)
      return false;
    reply.out = "daemon started\n";
    return true;
  });
  RecordRegistry::Instance().SetClientProperty(kVmsClient, "BaseInstallFolder", RecordValue("SYS$DISK:[APP]"));
  for (const std::string& password : Passwords(pwned)) {
    SCOPED_TRACE(password);
    ASSERT_FALSE(s_sshd->SetPassword(password).IsError());
    RecordRegistry::Instance().SetClientProperty(kVmsClient, "OpenVMSUserPassword",
                                                 RecordValue(KXPassword::encrypt(password)));
    auto m = Loaded(kVmsClient);
    const clientCommand_t start = m->client_start();
    ASSERT_EQ(start.command, "@SYS$DISK:[APP.bin]KXOV_START.COM SYS$DISK:[APP] 9402");
    std::string line, output;
    ASSERT_FALSE(m->remoteShellLine(start.command, line).IsError());
    deploytest::ScopedCapture capture;
    CWqError result = m->executeAndCheck(line.c_str(), start, output, kEvent, "start");
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(output, "daemon started\n");
    EXPECT_FALSE(capture.AnyContains(password));

    std::vector<std::string> expected = {password, "ssh"};
    expected.insert(expected.end(), std::begin(kSshOptions), std::end(kSshOptions));
    expected.push_back("--");
    expected.push_back(target("vms1.example"));
    expected.push_back(start.command);
    EXPECT_EQ(tools.SshfCalls().back(), expected);
    const std::vector<SimRemoteCommand> received = machine().Received();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().command, start.command);
    EXPECT_EQ(received.back().user, s_sshd->User());
  }
  EXPECT_NE(::access(pwned.c_str(), F_OK), 0);
}

// Each password copies: the copy tool alone sees it, in KX_PUTTY_PASS; this
// process's environment never holds it.
TEST_F(SshdTest, PasswordsCopyExactly) {
  const std::string pwned = "/tmp/simsshd-pwned-" + std::to_string(::getpid());
  ASSERT_FALSE(s_sshd->SetHomeFolder(true).IsError());
  RecordRegistry::Instance().SetClientProperty(kVmsClient, "BaseInstallFolder", RecordValue("SYS$DISK:[APP]"));
  const std::string local = tools.Root() + "/KXOV_START.COM";
  ASSERT_TRUE(SimSshTools::WriteFile(local, "$ WRITE SYS$OUTPUT \"started\"\n"));
  for (const std::string& password : Passwords(pwned)) {
    SCOPED_TRACE(password);
    ASSERT_FALSE(s_sshd->SetPassword(password).IsError());
    RecordRegistry::Instance().SetClientProperty(kVmsClient, "OpenVMSUserPassword",
                                                 RecordValue(KXPassword::encrypt(password)));
    auto m = Loaded(kVmsClient);
    const clientCommand_t copy = m->client_copy_file("/bin/KXOV_START.COM");
    ASSERT_EQ(copy.command, "/SYS$DISK/APP/bin/KXOV_START.COM");
    std::string output;
    deploytest::ScopedCapture capture;
    CWqError result = m->executeCopy(local, copy, output, kEvent, "copy");
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_FALSE(capture.AnyContains(password));
    const std::vector<std::string> copyCall = {password, "<unset>", "-q", "--", local,
                                               target("vms1.example") + ":" + copy.command};
    EXPECT_EQ(tools.CopyCalls().back(), copyCall);
    std::string stored;
    ASSERT_TRUE(machine().GetFile(copy.command, stored));
    EXPECT_EQ(stored, "$ WRITE SYS$OUTPUT \"started\"\n");
    EXPECT_EQ(machine().Commands().back(), "scp -t " + copy.command);
    machine().Reset();
    EXPECT_EQ(getenv("KX_PUTTY_PASS"), nullptr);
    EXPECT_EQ(coretest::ReadFile("/proc/self/environ").find("KX_PUTTY_PASS"), std::string::npos);
  }
  EXPECT_NE(::access(pwned.c_str(), F_OK), 0);
}

// The client gets each command as it stands: nothing expanded, globbed or
// split; leading and trailing blanks kept. The remote status stays unused.
TEST_F(SshdTest, CommandsReachTheClientWhole) {
  ASSERT_FALSE(s_sshd->SetHomeFolder(true).IsError());
  machine().SetDefaultReply({"", "some complaint\n", 3});
  auto vms = Loaded(kVmsClient);
  auto ibmi = Loaded(kIbmiClient);
  const struct {
    ClClientManager* manager;
    clientCommand_t command;
    const char* received;
  } cases[] = {
      {vms.get(), vms->client_remove_file("/bin/KXOV_START.COM"), "DELETE DKA0:[APP.CLIENT.bin]KXOV_START.COM;*"},
      {vms.get(), clientCommand_t("DIRECTORY %CLBASEBIN%* %CLBASE%", "", ""),
       "DIRECTORY DKA0:[APP.CLIENT.bin]* DKA0:[APP.CLIENT]"},
      {vms.get(), clientCommand_t("SHOW $HOME `id` \"a  b\" 'c' \\ ;|&", "", ""),
       "SHOW $HOME `id` \"a  b\" 'c' \\ ;|&"},
      {ibmi.get(), ibmi->client_bin_exists(), "system \"CHKOBJ OBJ(KXLIB/PKGINFO) OBJTYPE(*FILE)\""},
      {ibmi.get(), ibmi->client_remove_file(""), " system \"DLTF FILE(QGPL/KXINSTPKG)\"  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    std::string line, output;
    ASSERT_FALSE(c.manager->remoteShellLine(c.command.command, line).IsError());
    CWqError result = c.manager->executeAndCheck(line.c_str(), c.command, output, kEvent, "cmd");
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(machine().Commands().back(), c.received);
  }
  EXPECT_EQ(machine().Commands().size(), 5u);
}

// Without a home folder sshd says so on the error stream: the IBM i copy's
// marker (any blank there) passes once that line is cut. The wrapped copy
// goes through sshf instead, which alone gets the password.
TEST_F(SshdTest, IbmiCopiesThroughScp) {
  const std::string password = "p$`x`'\" \\";
  ASSERT_FALSE(s_sshd->SetPassword(password).IsError());
  RecordRegistry::Instance().SetClientProperty(kIbmiClient, "IBMiUserPassword",
                                               RecordValue(KXPassword::encrypt(password)));
  auto m = Loaded(kIbmiClient);
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>((i * 7919) & 0xff);
  const std::string local = tools.Root() + "/KXINSTPKG.savf";
  ASSERT_TRUE(SimSshTools::WriteFile(local, bytes));

  std::string output;
  CWqError result = m->executeCopy(local, m->client_copy_file(""), output, kEvent, "copy");
  ASSERT_FALSE(result.IsError()) << result.AsString();
  std::string stored;
  ASSERT_TRUE(machine().GetFile("/kxdata/KXINSTPKG.savf", stored));
  EXPECT_TRUE(stored == bytes);

  std::string line;
  ASSERT_FALSE(m->wrappedCopyLine(local, "/kxdata/second.savf", line).IsError());
  result = m->executeAndCheck(line.c_str(), clientCommand_t(), output, kEvent, "copy");
  ASSERT_FALSE(result.IsError()) << result.AsString();
  ASSERT_EQ(tools.CopyCalls().size(), 2u);
  EXPECT_EQ(tools.CopyCalls()[1][0], "<unset>");
  EXPECT_EQ(tools.SshfCalls().back()[0], password);
  EXPECT_EQ(tools.SshfCalls().back()[1], tools.BaseHome() + "/kxpscp.exe");
  ASSERT_TRUE(machine().GetFile("/kxdata/second.savf", stored));
  EXPECT_TRUE(stored == bytes);
  EXPECT_EQ(getenv("KX_PUTTY_PASS"), nullptr);
}

// A refused login and a closed port fail the step, commands and copies
// alike, and the client machine hears nothing.
TEST_F(SshdTest, FailedHopTable) {
  ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  const std::string local = tools.Root() + "/A.EXE";
  ASSERT_TRUE(SimSshTools::WriteFile(local, "x"));
  const struct {
    const char* name;
    std::string password;  // sshd's; the record keeps "secret"
    int port;
  } cases[] = {
      {"wrong password", "other", 0},
      {"closed ssh port", "secret", closed.Port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(s_sshd->SetPassword(c.password).IsError());
    ASSERT_FALSE(s_sshd->SetClientPort(c.port).IsError());
    for (int client : {kVmsClient, kIbmiClient}) {
      auto m = Loaded(client);
      std::string line, output;
      ASSERT_FALSE(m->remoteShellLine("SHOW TIME", line).IsError());
      CWqError result = m->executeAndCheck(line.c_str(), clientCommand_t("SHOW TIME", "", ""), output, kEvent, "t");
      ASSERT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_CONNECT_FAILED)) << result.AsString();
      EXPECT_NE(result.AsString().find("Can't reach the client over ssh"), std::string::npos);
      EXPECT_EQ(result.AsString().find("secret"), std::string::npos);
      result = m->executeCopy(local, clientCommand_t("/kxdata/A.EXE", "", ""), output, kEvent, "copy");
      ASSERT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_CONNECT_FAILED)) << result.AsString();
    }
  }
  EXPECT_TRUE(machine().Received().empty());
  EXPECT_TRUE(machine().Files().empty());
}

// The user holds an "@" (an IBM i profile may); the hosts hold ":". Only
// the client's host reaches sshd, so a line that split user, host and path
// otherwise than ssh does would fail: every line, commands and copies,
// reaches that host and lands where it should.
TEST_F(SshdTest, EveryLineReachesTheClientsHost) {
  ASSERT_NE(s_sshd->User().find('@'), std::string::npos);
  const std::string local = tools.Root() + "/KXINSTPKG.savf";
  ASSERT_TRUE(SimSshTools::WriteFile(local, "package bytes"));
  machine().SetDefaultReply({"done\n", "", 0});
  const struct {
    const char* host;
    const char* address;  // where sshd is reached
  } cases[] = {
      {"ibmi1.example", "127.0.0.1"},
      {"2001:db8::5", "127.0.0.1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (std::string(c.address) == "::1" && !s_sshd->Ipv6()) continue;  // no IPv6 on this host
    ASSERT_FALSE(s_sshd->ReachOnly(c.host, c.address).IsError());
    machine().Reset();
    machine().SetDefaultReply({"done\n", "", 0});
    auto m = Loaded(kIbmiClient, c.host);
    std::string line, output;
    ASSERT_FALSE(m->remoteShellLine("CHKOBJ", line).IsError());
    CWqError result = m->executeAndCheck(line.c_str(), clientCommand_t("CHKOBJ", "done", ""), output, kEvent, "t");
    ASSERT_FALSE(result.IsError()) << result.AsString();
    result = m->executeCopy(local, m->client_copy_file(""), output, kEvent, "copy");
    ASSERT_FALSE(result.IsError()) << result.AsString();
    ASSERT_FALSE(m->wrappedCopyLine(local, "/kxdata/second.savf", line).IsError());
    result = m->executeAndCheck(line.c_str(), clientCommand_t(), output, kEvent, "copy");
    ASSERT_FALSE(result.IsError()) << result.AsString();

    const std::vector<SimRemoteCommand> received = machine().Received();
    ASSERT_EQ(3u, received.size());
    for (const SimRemoteCommand& command : received) EXPECT_EQ(command.user, s_sshd->User());
    EXPECT_EQ(received[0].command, "CHKOBJ");
    std::string stored;
    EXPECT_TRUE(machine().GetFile("/kxdata/KXINSTPKG.savf", stored));
    EXPECT_TRUE(machine().GetFile("/kxdata/second.savf", stored));
    EXPECT_EQ(stored, "package bytes");
  }
  // A host name the route does not know fails: the route is what decides.
  auto m = Loaded(kIbmiClient, "elsewhere");
  std::string line, output;
  ASSERT_FALSE(m->remoteShellLine("CHKOBJ", line).IsError());
  CWqError result = m->executeAndCheck(line.c_str(), clientCommand_t("CHKOBJ", "", ""), output, kEvent, "t");
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_CONNECT_FAILED)) << result.AsString();
}

// The machine's source side: a copy from the client through the wrappers.
TEST_F(SshdTest, CopyFromTheMachine) {
  machine().PutFile("/kxdata/PKGCRC.INFO", "123 A.EXE\n");
  const std::string local = tools.Root() + "/fetched";
  std::string out, err;
  const std::vector<std::string> words = {tools.BaseHome() + "/sshf", "-p", "secret", "--", "scp", "-O", "-q",
                                          target("ibmi1.example") + ":/kxdata/PKGCRC.INFO", local};
  ASSERT_EQ(KxProcess::run(words, KxProcess::Options(), &out, &err), 0) << err;
  EXPECT_EQ(coretest::ReadFile(local), "123 A.EXE\n");
  const std::vector<std::string> missing = {tools.BaseHome() + "/sshf", "-p", "secret", "--", "scp", "-O", "-q",
                                            target("ibmi1.example") + ":/kxdata/none", local};
  EXPECT_EQ(KxProcess::run(missing, KxProcess::Options(), &out, &err), 1);
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
}

// What a run that is gone recorded (its folder and its user) goes at the next
// start; accounts named as a run's own that no record names stay, and so do
// a live run's, and so does an account a dead run's record names but whose
// comment field is not that record's (useradd found the name taken, and the
// run ended before it could drop it from its record).
TEST_F(SshdTest, OnlyWhatADeadRunRecordedGoes) {
  pid_t dead = -1;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  ASSERT_EQ(::posix_spawn(&dead, argv[0], nullptr, nullptr, argv, environ), 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string id = std::to_string(dead);
  const std::string recorded = "k@" + id + "a", taken = "k@" + id + "c", folder = "/tmp/simsshd." + id + ".0";
  // Names of the run's own form, or of the form runs once had.
  const std::vector<std::string> foreign = {"k@" + id + "b", "kx" + id + "b", "kx" + id + "backup", taken};
  // Two records of the dead run: its user and folder; a user it never made.
  const std::string tag = id + ".1.0", takenTag = id + ".1.1";
  const std::string record = std::string(SimSshdRecord::kFolder) + "/" + tag;
  const std::string takenRecord = std::string(SimSshdRecord::kFolder) + "/" + takenTag;
  const std::string draft = std::string(SimSshdRecord::kFolder) + "/draft" + id;
  // The test makes them all, and writes down first what it removes itself
  // (the recorded ones too, should the sweep miss them).
  ASSERT_EQ(::getpwnam(recorded.c_str()), nullptr) << recorded << " is there already";
  std::vector<std::string> made = {recorded};
  struct Cleanup {
    std::vector<std::string>* users;
    std::string folder, record, takenRecord, draft;
    ~Cleanup() {
      std::string out, err;
      for (const std::string& user : *users)
        if (::getpwnam(user.c_str())) KxProcess::run({"/usr/sbin/userdel", "--", user}, KxProcess::Options(), &out, &err);
      ::rmdir(folder.c_str());
      ::unlink(record.c_str());
      ::unlink(takenRecord.c_str());
      ::unlink(draft.c_str());
    }
  } cleanup{&made, folder, record, takenRecord, draft};
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string out, err;
  ASSERT_EQ(KxProcess::run({"/usr/sbin/useradd", "--badname", "-M", "-c", SimSshdRecord::AccountComment(tag), "-s",
                            "/bin/sh", "--", recorded},
                           KxProcess::Options(), &out, &err),
            0)
      << err;
  for (const std::string& user : foreign) {
    ASSERT_EQ(::getpwnam(user.c_str()), nullptr) << user << " is there already";
    made.push_back(user);
    ASSERT_EQ(KxProcess::run({"/usr/sbin/useradd", "--badname", "-M", "-s", "/bin/sh", "--", user}, KxProcess::Options(), &out, &err), 0) << err;
  }
  // The dead run's records appear whole and only once what they name is
  // there: a SimSshd of another test program may sweep them the moment they
  // do (a name of no record's form until the rename).
  std::ofstream(draft) << "user " << recorded << "\ntag " << tag << "\nfolder " << folder << "\n";
  ASSERT_EQ(::rename(draft.c_str(), record.c_str()), 0);
  std::ofstream(draft) << "user " << taken << "\ntag " << takenTag << "\n";
  ASSERT_EQ(::rename(draft.c_str(), takenRecord.c_str()), 0);

  SimSshd second;
  std::vector<std::string> said;
  SimSshd::Options options;
  options.onReport = [&said](const std::string& line) { said.push_back(line); };
  ASSERT_FALSE(second.Start(options).IsError());
  // This start, or another program's, has taken the records over; its sweep
  // removes a record once what it names is gone or shown not to be its own.
  for (int waited = 0; waited < 60000; waited += 20) {
    bool held = false;
    for (const std::string& name : ListFolder(SimSshdRecord::kFolder)) {
      const std::string text = coretest::ReadFile(std::string(SimSshdRecord::kFolder) + "/" + name);
      held = held || text.find("user " + recorded + "\n") != std::string::npos ||
             text.find("user " + taken + "\n") != std::string::npos;
    }
    if (!held) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(::access(folder.c_str(), F_OK), 0);
  EXPECT_NE(::access(record.c_str(), F_OK), 0);
  EXPECT_NE(::access(takenRecord.c_str(), F_OK), 0);
  for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/subuid"})
    EXPECT_EQ(coretest::ReadFile(file).find("\n" + recorded + ":"), std::string::npos) << file;
  for (const std::string& user : foreign) EXPECT_NE(coretest::ReadFile("/etc/passwd").find("\n" + user + ":"), std::string::npos) << user;
  EXPECT_NE(coretest::ReadFile("/etc/passwd").find(s_sshd->User() + ":"), std::string::npos);
  EXPECT_EQ(::access(s_sshd->Folder().c_str(), F_OK), 0);
  // Whichever record this start swept, it said so; another program's start
  // may have swept the other one.
  std::string lines;
  for (const std::string& line : said) lines += line + "\n";
  if (lines.find(recorded) != std::string::npos)
    EXPECT_NE(lines.find("of an earlier run: removed the throwaway user " + recorded), std::string::npos) << lines;
  if (lines.find(taken) != std::string::npos)
    EXPECT_NE(lines.find("of an earlier run: the account " + taken + " is not this record's"), std::string::npos)
        << lines;
  const std::string secondFolder = second.Folder();
  const std::string secondUser = second.User();
  EXPECT_FALSE(second.Stop().IsError());
  EXPECT_NE(::access(secondFolder.c_str(), F_OK), 0);
  EXPECT_EQ(coretest::ReadFile("/etc/passwd").find(secondUser + ":"), std::string::npos);
}

// The records of this process's SimSshds ("<pid>.<start>.<n>"): other test
// programs and example runs write theirs in the same folder meanwhile.
std::vector<std::string> OwnRecords() {
  const std::string prefix = std::to_string(::getpid()) + ".";
  std::vector<std::string> own;
  for (const std::string& name : ListFolder(SimSshdRecord::kFolder))
    // "<pid>.<start>.s<n>": a dead run's record this process took over to
    // sweep it, there only while the sweep runs.
    if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".s") == std::string::npos) own.push_back(name);
  return own;
}

// Stopped from another thread at a point of its start-up (as the example
// host's Ctrl-C does), a SimSshd lets the tool under way end, makes nothing
// more and leaves nothing: no folder, no line of its user in any account
// file, no home, no sshd, no record.
TEST_F(SshdTest, StopDuringStartLeavesNothing) {
  for (const std::string point : {"adding the user", "starting sshd"}) {
    SCOPED_TRACE(point);
    const std::vector<std::string> recordsBefore = OwnRecords();
    SimSshd sshd;
    std::string folder, user;
    SimSshd::Options options;
    options.homeFolder = true;
    options.onStep = [&](const std::string& step) {
      if (step != point) return;
      folder = sshd.Folder();
      user = sshd.User();
      std::thread([&] { sshd.Stop(); }).join();
    };
    const CWqError result = sshd.Start(options);
    ASSERT_TRUE(result.IsError());
    EXPECT_NE(result.AsString().find("stopped"), std::string::npos) << result.AsString();
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(user.empty());
    EXPECT_NE(::access(folder.c_str(), F_OK), 0);
    EXPECT_NE(::access(("/home/" + user).c_str(), F_OK), 0);
    for (const char* file : {"/etc/passwd", "/etc/group", "/etc/shadow", "/etc/gshadow", "/etc/subuid", "/etc/subgid"})
      EXPECT_EQ(("\n" + coretest::ReadFile(file)).find("\n" + user + ":"), std::string::npos) << file;
    std::string commandLines;
    for (const std::string& pid : ListFolder("/proc"))
      if (pid.find_first_not_of("0123456789") == std::string::npos) commandLines += coretest::ReadFile("/proc/" + pid + "/cmdline");
    EXPECT_EQ(commandLines.find(folder + "/"), std::string::npos);
    EXPECT_EQ(OwnRecords(), recordsBefore);
  }
}

}  // namespace
