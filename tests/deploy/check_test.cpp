// The installation check: the gate on "checkBinary" with the settings on
// disk, the OpenVMS list through the ssh stand-ins, the IBM i version through
// the simulated daemon, and the IBM i first installation on the virtual clock.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "ClProxyClientConnection.h"
#include "DeployFixtures.h"
#include "DeployTestUtil.h"
#include "FXThread.h"
#include "KxProcess.h"
#include "ProxyEventIds.h"
#include "SimServiceDaemon.h"

namespace {

using namespace deploytest;

const char kVmsSection[] = "ProxyClients/vms1";
const char kIbmiSection[] = "ProxyClients/ibmi1";

// Counts a field as present when it reads back either as a number or as a string, so the tests
// need not know which type the code under test stored it as.
bool Has(KXPlatformInfo& settings, const std::string& section, const std::string& name) {
  unsigned long value = 0;
  std::string text;
  return settings.getNumber(section, name, &value) != 0 || settings.getString(section, name, &text) != 0;
}

// Reads through a new settings object, so it sees what the code under test wrote. The value starts
// at 0, so a field that is not there reads as 0; the tests use 0 to mean "not written".
unsigned long Number(const std::string& section, const std::string& name) {
  unsigned long value = 0;
  KXPlatformInfo().getNumber(section, name, &value);
  return value;
}

// A Unix socket at `path`: there, but no file to open.
bool BoundSocket(const std::string& path) {
  // The descriptor is only needed to create the socket node. After close the node stays at `path`,
  // and opening it fails with ENXIO, which UnreadableDescriptionTable expects.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path of exactly its size is refused rather
  // than cut short.
  if (path.size() >= sizeof(address.sun_path)) {
    ::close(fd);
    return false;
  }
  // Copies size()+1 bytes so the NUL comes along; the address was zeroed above, but this does not
  // depend on that.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind is what creates the file-system entry; the result says whether a socket now sits at
  // `path`.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return bound;
}

// Substring match over the recorded remote commands; an empty list gives false.
bool AnyCommandHas(const std::vector<std::string>& commands, const std::string& text) {
  return std::any_of(commands.begin(), commands.end(),
                     [&](const std::string& c) { return c.find(text) != std::string::npos; });
}

// Each test gets a fresh CheckSurroundings. Its clock records and drives the sleeps of the code
// under test, and its sender keeps the ids of the events that were sent.
class CheckTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    // Cached copies of the shared pointers let tests reach the clock and the sender directly. The
    // surroundings are rebuilt on every SetUp, which FailingStepTable and the other tables rely on
    // when they call TearDown and SetUp per case.
    surroundings.reset(new CheckSurroundings);
    clock = surroundings->clock;
    sender = surroundings->sender;
  }
  void TearDown() override {
    // Dropped before the base TearDown, the reverse of the order SetUp built them in.
    surroundings.reset();
    DeployTest::TearDown();
  }
  // An OpenVMS package and a client that lists exactly it.
  void CurrentVmsClient() {
    // Both files go into the local package folder, and the reply to the remote crc command is the
    // local tool's own list, so the remote and local lists match.
    const std::string folder = tools.PackageFolder("OpenVMS");
    ASSERT_TRUE(SimSshTools::WriteFile(folder + "/KXOV_PKGCRC32.EXE", "tool"));
    ASSERT_TRUE(SimSshTools::WriteFile(folder + "/KXOV_START.COM", "start"));
    tools.AddCommandReply("KXOV_PKGCRC32.COM", LocalList());
  }
  // Runs the local pkgcrc32 tool in the package folder over the two package files and returns its
  // standard output. It uses EXPECT_EQ because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::string LocalList() {
    const std::string folder = tools.PackageFolder("OpenVMS");
    KxProcess::Options options;
    options.workingFolder = folder;
    std::string out, err;
    EXPECT_EQ(0, KxProcess::run({tools.BaseHome() + "/pkgcrc32", "KXOV_PKGCRC32.EXE", "KXOV_START.COM"}, options,
                                &out, &err));
    return out;
  }
  // Seconds as FXTime gives them; every expected checkBinary value is computed from this.
  uint64_t Now() const { return static_cast<uint64_t>(FXTime()); }

  std::unique_ptr<CheckSurroundings> surroundings;
  std::shared_ptr<HookClock> clock;
  boost::shared_ptr<KeepingSender> sender;
};

// The gate on an OpenVMS client whose software is current.
TEST_F(CheckTest, GateTable) {
  // checkOffset 0 means the field is absent, so "reached" uses -1, one second in the past. The
  // limit row is 48*3600+1800 = 174600 s ahead and does not run. "Far ahead" is 49*3600+1801 =
  // 178201 s ahead and runs, because a date that far out is taken as a clock that went back. A
  // forced run clears updateBinary when checkBinary was closing the gate. With checkBinary absent,
  // the flag stays.
  struct Case {
    const char* name;
    long long checkOffset;  // seconds from now; 0: absent
    bool updateBinary;
    bool runs;
    bool updateBinaryAfter;
  } cases[] = {
      {"absent", 0, false, true, false},
      {"one hour ahead", 3600, false, false, false},
      {"one hour ahead, forced", 3600, true, true, false},
      {"absent, forced stays", 0, true, true, true},
      {"reached", -1, false, true, false},
      {"far ahead (clock went back)", 49LL * 3600 + 1801, false, true, false},
      {"at the limit", 48LL * 3600 + 1800, false, false, false},
  };
  // Set up once: the package files and the crc reply stay in place for every case.
  CurrentVmsClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KXPlatformInfo settings;
    // Deleting the section means no checkBinary or updateBinary from the previous case carries
    // over.
    settings.deleteSection(kVmsSection);
    if (c.checkOffset != 0)
      settings.setNumber(kVmsSection, "checkBinary", static_cast<unsigned long>(Now() + c.checkOffset));
    if (c.updateBinary) settings.setNumber(kVmsSection, "updateBinary", 1);
    // Only ssh calls made after this point count toward `runs`.
    const size_t before = tools.SshCalls().size();
    std::unique_ptr<ClClientManager> manager = Loaded(kVmsClient, "127.0.0.1");
    CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
    EXPECT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(c.runs, tools.SshCalls().size() > before);
    EXPECT_EQ(c.updateBinaryAfter, Has(settings, kVmsSection, "updateBinary"));
    if (c.runs) {
      // Each run moves the next check to five hours past now and records the client name.
      EXPECT_EQ(Now() + 5 * 3600, Number(kVmsSection, "checkBinary"));
      std::string name;
      settings.getString(kVmsSection, "sCLIENTNAME", &name);
      EXPECT_EQ("vms1:7", name);
    } else {
      // When the gate stays shut, the check writes nothing, not even the base home.
      EXPECT_FALSE(Has(settings, kVmsSection, "dBASEHOME"));
    }
  }
}

TEST_F(CheckTest, IntervalTable) {
  struct Case {
    // Rows show the clamp to 1..48 hours: 0 and -5 become 1, and 100 becomes 48. The absent row
    // (-2) expects 3 because the static value keeps the 3 set by the row before it.
    long long setting;  // -2: absent
    int hours;
  } cases[] = {{0, 1}, {100, 48}, {48, 48}, {-5, 1}, {3, 3}, {-2, 3}};
  CurrentVmsClient();
  // One capture for the whole table, so the count below covers all six loads.
  ScopedCapture capture(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    KXPlatformInfo settings;
    settings.deleteSection(kVmsSection);
    if (c.setting == -2)
      settings.deleteField("FileSystemAgent", "iProxyIntervalBetweenVersionCheck");
    else
      settings.setNumber("FileSystemAgent", "iProxyIntervalBetweenVersionCheck",
                         static_cast<unsigned long>(static_cast<uint32_t>(static_cast<int32_t>(c.setting))));
    std::unique_ptr<ClClientManager> manager = Loaded(kVmsClient, "127.0.0.1");
    ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
    // The interval is a static shared by all managers, not a per-client value.
    EXPECT_EQ(c.hours, ClClientManager::s_iHourBetweenVersionCheck);
    EXPECT_EQ(Now() + c.hours * 3600ULL, Number(kVmsSection, "checkBinary"));
  }
  // Logged once for the table, although the interval changes several times.
  EXPECT_EQ(1u, capture.Count("Registry set to change version check interval"));
}

TEST_F(CheckTest, OpenVmsListTable) {
  struct Case {
    const char* name;
    // An empty list means "use the local list", so the "empty list" row uses "\n" to send a list
    // with nothing in it.
    std::string list;  // empty: the local list
    const char* directoryErr;
    uint32_t event;  // 0: success
    const char* text;
  } cases[] = {
      {"current", "", "", 0, ""},
      {"no folder", "", "%DIRECT-E-OPENIN, no such file", EV_CLIENT_NOT_INSTALLED, "Client's base folder not found"},
      {"empty list", "\n", "", EV_CLIENT_NOT_INSTALLED, "KXPKGCHK failed"},
      {"no crc tool", "1 KXOV_START.COM\n", "", EV_CLIENT_NOT_INSTALLED, "KXPKGCHK failed"},
      {"other crc", "1 kxov_start.com\n2 KXOV_PKGCRC32.EXE\n", "", EV_CLIENT_OUT_OF_DATE,
       "Client binaries are not up-to-date."},
      {"bad name skipped", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the previous case's DIRECTORY and crc replies would answer this case too.
    tools.ClearCommandReplies();
    KXPlatformInfo().deleteSection(kVmsSection);
    const std::string folder = tools.PackageFolder("OpenVMS");
    ASSERT_TRUE(SimSshTools::WriteFile(folder + "/KXOV_PKGCRC32.EXE", "tool"));
    ASSERT_TRUE(SimSshTools::WriteFile(folder + "/KXOV_START.COM", "start"));
    // "Bad name skipped" starts from the matching local list and appends an entry named "[-]X.EXE"
    // and a line with an extra field. The check must still succeed and must not keep "[-]X.EXE".
    std::string list = c.list.empty() ? LocalList() : c.list;
    if (std::string(c.name) == "bad name skipped") list += "3 [-]X.EXE\n4 a b\n";
    // Error output that starts with "%DIRECT-" contains the OpenVMS existence check's failure
    // marker, so the "no folder" row reports the base folder as missing.
    tools.AddCommandReply("DIRECTORY", "", c.directoryErr);
    tools.AddCommandReply("KXOV_PKGCRC32.COM", list);
    std::unique_ptr<ClClientManager> manager = Loaded(kVmsClient, "127.0.0.1");
    CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
    if (c.event == 0) {
      EXPECT_FALSE(result.IsError()) << result.AsString();
      // A skipped entry never reaches the binaries map; for the other success rows the count is 0
      // anyway.
      EXPECT_EQ(0u, manager->getBinaries().count("[-]X.EXE"));
    } else {
      EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, c.event)) << result.AsString();
      EXPECT_NE(std::string::npos, result.AsString().find(c.text)) << result.AsString();
      // A failed check leaves checkBinary unwritten, so the next call checks again.
      EXPECT_EQ(0u, Number(kVmsSection, "checkBinary"));
    }
  }
}

// Checks of two clients at once both store the interval and the once-only
// log line's flag: the race checker sees them (the deploy suite runs under
// it). Neither check is due, so nothing remote runs.
TEST_F(CheckTest, TwoClientsCheckAtOnce) {
  // The IBM i description must exist, and its mtime is stored below as packageTime, so a changed
  // description cannot reopen the gate during this test.
  const std::string description = tools.PackageFolder("iSeries") + "/pkginfo.dat";
  ASSERT_TRUE(SimSshTools::WriteFile(description, "5:20:\n"));
  struct stat st;
  ASSERT_EQ(0, ::stat(description.c_str(), &st));
  KXPlatformInfo settings;
  // Seven hours; the static is read back after both threads finish.
  settings.setNumber("FileSystemAgent", "iProxyIntervalBetweenVersionCheck", 7);
  // Both checks are an hour away, which keeps each gate shut and everything local.
  const unsigned long ahead = static_cast<unsigned long>(Now() + 3600);
  settings.setNumber(kVmsSection, "checkBinary", ahead);
  settings.setNumber(kIbmiSection, "checkBinary", ahead);
  // The description was examined already.
  settings.setNumber(kIbmiSection, "packageTime", static_cast<unsigned long>(st.st_mtime));
  std::unique_ptr<ClClientManager> vms = Loaded(kVmsClient, "127.0.0.1");
  std::unique_ptr<ClClientManager> ibmi = Loaded(kIbmiClient, "127.0.0.1");
  ScopedCapture capture(0);
  // Twenty rounds per thread make the two threads' reads and writes of the interval and the log
  // flag overlap.
  auto checks = [](ClClientManager* manager) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
  };
  std::thread first(checks, vms.get());
  std::thread second(checks, ibmi.get());
  first.join();
  second.join();
  EXPECT_EQ(7, ClClientManager::s_iHourBetweenVersionCheck);
  EXPECT_EQ(1u, capture.Count("Registry set to change version check interval to 7 hours."));
  EXPECT_TRUE(tools.SshCalls().empty());
}

// SetUp reserves a port for the daemon, gives it a matching version reply and points the client's
// KXDPort at it. Tests call Start where the daemon must answer; without Start the connection
// fails, as UnreachableWithSoftwarePresent shows.
class IbmiCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    KXPlatformInfo().deleteSection(kIbmiSection);
    daemon.reset(new SimServiceDaemon);
    daemon->SetVersionReply("5:20:OSVERSION=V7R4M0");
    ASSERT_FALSE(daemon->Reserve().IsError());
    RecordRegistry::Instance().SetClientValue(kIbmiClient, "KXDPort", RecordValue(daemon->GetPort()));
    // "5:20:" matches the daemon's version reply, so a started daemon makes the client current.
    Describe("5:20:\n");
    ASSERT_TRUE(SimSshTools::WriteFile(tools.PackageFolder("iSeries") + "/KXINSTPKG.savf", "savf-bytes"));
  }
  void Describe(const std::string& text) {
    ASSERT_TRUE(SimSshTools::WriteFile(tools.PackageFolder("iSeries") + "/pkginfo.dat", text));
  }
  // The replies of an installation that goes through.
  void InstallReplies() {
    // The probe's error output carries the existence check's "CPF9" failure marker, so the client
    // counts as not installed. The next two replies let the restore and install steps succeed.
    tools.AddCommandReply("CHKOBJ OBJ(KXLIB/PKGINFO)", "", "CPF9801: Object PKGINFO in library KXLIB not found.");
    tools.AddCommandReply("RSTLIB", "CPC3703: 12 objects restored from KXSTAGE to KXINST.");
    tools.AddCommandReply("INSKXTEL", "Zorvanta client is successfully Installed");
  }
  // The installed daemon accepts from the pause `after` on (0: never).
  void DaemonStartsAfter(int pauses) {
    // Starts the daemon on the `pauses`-th 30 s sleep, so the connection attempt after that sleep
    // succeeds. For example, 3 gives three recorded sleeps and success at the fourth attempt.
    clock->onSleep = [this, pauses](int64_t ms, int seen) {
      if (ms == 30000 && seen == pauses) { EXPECT_FALSE(daemon->Start().IsError()); }
    };
  }

  std::unique_ptr<SimServiceDaemon> daemon;
};

TEST_F(IbmiCheckTest, CurrentClientCompletes) {
  ASSERT_FALSE(daemon->Start().IsError());
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  // Version and description agree, so the check completes through the daemon alone, without ssh.
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(Now() + 5 * 3600, Number(kIbmiSection, "checkBinary"));
  std::string checked;
  KXPlatformInfo().getString(kIbmiSection, "packageChecked", &checked);
  // The description text that was compared is stored, so an unchanged file need not be parsed
  // again.
  EXPECT_EQ("5:20:", checked);
  EXPECT_TRUE(tools.SshCalls().empty());
}

// Unusable descriptions (no file, empty, no colon) give no remote connection and a retry in 120 s.
// A trailing blank and CR are trimmed, so the last row is checked remotely and gets the full five
// hours.
TEST_F(IbmiCheckTest, PackageDescriptionTable) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool remote;
  } cases[] = {
      {"missing", nullptr, false},
      {"empty", "", false},
      {"no colon", "5.20\n", false},
      {"trailing CR and blanks", "5:20: \r\n", true},
  };
  // Started once; GetConnectionCount, taken per case, shows whether the daemon was asked.
  ASSERT_FALSE(daemon->Start().IsError());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KXPlatformInfo().deleteSection(kIbmiSection);
    const std::string path = tools.PackageFolder("iSeries") + "/pkginfo.dat";
    if (c.content)
      Describe(c.content);
    else
      ::unlink(path.c_str());
    const size_t links = daemon->GetConnectionCount();
    std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
    ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
    EXPECT_EQ(c.remote, daemon->GetConnectionCount() > links);
    EXPECT_EQ(c.remote ? Now() + 5 * 3600 : Now() + 120, Number(kIbmiSection, "checkBinary"));
  }
}

TEST_F(IbmiCheckTest, UpdateBlockedAndBackOff) {
  ASSERT_FALSE(daemon->Start().IsError());
  // The description "5:21:" differs from the daemon's "5:20", so an update is due, and the
  // property set below blocks it.
  Describe("5:21:\n");
  RecordRegistry::Instance().SetClientProperty(kIbmiClient, "IsUpdateInstallBlocked", RecordValue(true));
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
  // Blocked, the check backs off 1800 s, sends only the blocked event and sends no package blocks
  // to the daemon.
  EXPECT_EQ(Now() + 1800, Number(kIbmiSection, "checkBinary"));
  EXPECT_EQ(std::vector<uint32_t>{EV_CLIENT_UPDATE_BLOCKED}, sender->Ids());
  EXPECT_EQ(0u, daemon->GetPackageBlocks());

  // Within the 30 minutes the same package does not reopen the gate, even
  // though it is newer than "checkBinary" minus the interval.
  const size_t links = daemon->GetConnectionCount();
  // Ten minutes on the virtual clock, still inside the 30-minute back-off.
  clock->Advance(600 * 1000);
  std::unique_ptr<ClClientManager> again = Loaded(kIbmiClient, "127.0.0.1");
  ASSERT_FALSE(again->isClientInstalledAndUptodate(nullptr, 0).IsError());
  EXPECT_EQ(links, daemon->GetConnectionCount());

  // A package replaced after that check does.
  const std::string path = tools.PackageFolder("iSeries") + "/pkginfo.dat";
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  // Moving the mtime 10 s later makes the description newer than the last check, which reopens the
  // gate.
  struct timespec times[2] = {{st.st_mtime + 10, 0}, {st.st_mtime + 10, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  std::unique_ptr<ClClientManager> third = Loaded(kIbmiClient, "127.0.0.1");
  ASSERT_FALSE(third->isClientInstalledAndUptodate(nullptr, 0).IsError());
  EXPECT_GT(daemon->GetConnectionCount(), links);
}

TEST_F(IbmiCheckTest, SilentDaemonFailsWithoutWriting) {
  // The fixture's daemon is no longer the one KXDPort names; the client is pointed at `silent`
  // below.
  daemon->SetVersionReply("");
  SimServiceDaemon silent;
  silent.SetBindAddress("127.0.0.1");
  ASSERT_FALSE(silent.Start().IsError());
  RecordRegistry::Instance().SetClientValue(kIbmiClient, "KXDPort", RecordValue(silent.GetPort()));
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos, result.AsString().find("Version message receive failed"));
  EXPECT_EQ(0u, Number(kIbmiSection, "checkBinary"));
  // Three connections: the version exchange is tried three times before the check fails, and
  // checkBinary stays unwritten.
  EXPECT_EQ(3u, silent.GetConnectionCount());
}

TEST_F(IbmiCheckTest, UnreachableWithSoftwarePresent) {
  // The daemon was reserved but never started, and no probe reply was set up, so the probe does
  // not find the software missing and only the connection fails.
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_CONNECT_FAILED)) << result.AsString();
  EXPECT_EQ(std::vector<std::string>{"system \"CHKOBJ OBJ(KXLIB/PKGINFO) OBJTYPE(*FILE)\""}, tools.Commands());
  KXPlatformInfo settings;
  // The base home is recorded even though the check fails; checkBinary is not.
  EXPECT_TRUE(Has(settings, kIbmiSection, "dBASEHOME"));
  EXPECT_FALSE(Has(settings, kIbmiSection, "checkBinary"));
}

TEST_F(IbmiCheckTest, FirstInstallationRunsEachCommand) {
  InstallReplies();
  DaemonStartsAfter(1);
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  // Taken before the call, because the 30 s wait advances the clock and Now() afterward would be
  // 30 s later.
  const uint64_t due = Now();
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  const std::vector<std::string> expected = IbmiInstallCommands("QSECOFR", daemon->GetPort());
  EXPECT_EQ(expected, tools.Commands());
  EXPECT_EQ("savf-bytes", tools.CopiedFile("/kxdata/KXINSTPKG.savf"));
  ASSERT_EQ(1u, tools.CopyCalls().size());
  EXPECT_EQ("secret", tools.CopyCalls()[0][0]);  // KX_PUTTY_PASS, for the copy alone
  // The copy gets the password only for itself; it must not remain in this process's environment.
  EXPECT_EQ(nullptr, std::getenv("KX_PUTTY_PASS"));
  EXPECT_EQ((std::vector<uint32_t>{EV_CLIENT_NOT_INSTALLED, EV_CLIENT_INSTALL_STARTED, EV_CLIENT_INSTALL_SUCCEEDED}),
            sender->Ids());
  // One 30 s pause, because DaemonStartsAfter(1) starts the daemon at the first pause.
  EXPECT_EQ(std::vector<int64_t>{30000}, clock->Sleeps());
  EXPECT_EQ(due + 5 * 3600, Number(kIbmiSection, "checkBinary"));
  KXPlatformInfo settings;
  // An installation does not record packageChecked; only a version comparison does.
  EXPECT_FALSE(Has(settings, kIbmiSection, "packageChecked"));
}

TEST_F(IbmiCheckTest, CreatedJobQueueSkipsItsCheck) {
  RecordRegistry::Instance().SetClientProperty(kIbmiClient, "CreateJobQueue", RecordValue(true));
  InstallReplies();
  DaemonStartsAfter(1);
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
  const std::vector<std::string> commands = tools.Commands();
  // With CreateJobQueue set, the installation creates the queue, so the existence check for the
  // queue is not run.
  EXPECT_FALSE(AnyCommandHas(commands, "OBJTYPE(*JOBQ)"));
  EXPECT_TRUE(AnyCommandHas(commands, "JOBQ(*CREATE)"));
}

TEST_F(IbmiCheckTest, FailingStepTable) {
  struct Case {
    const char* pattern;
    const char* out;
    const char* err;
    const char* text;
    // notRun names a command that comes after the failing step; "~" in the last row, whose step is
    // the last one, is a text no command contains.
    const char* notRun;  // a later command that must not run
  } cases[] = {
      {"OBJTYPE(*SBSD)", "", "CPF9801: Object KXSBS not found.", "Subsystem description not present.", "DLTF"},
      {"OBJTYPE(*JOBQ)", "", "CPF9801: Object KXJOBQ not found.", "Job Queue not present.", "DLTF"},
      {"CPYFRMSTMF", "", "CPFA095: Stream file not copied", "Can't copy the KXINSTPKG.savf file", "RSTLIB"},
      {"RSTLIB", "CPF3780: nothing", "", "Can't restore the installation data to KXINST", "SNDMSG"},
      {"INSKXTEL", "install ended", "", "Can't install the binaries on the client.", "RMVLNK"},
      {"RMVLNK", "", "CPFA0A7: Path name not found.", "Can't cleanup after install", "~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    // TearDown and SetUp reset the recorded commands, the replies, the clock hook and the daemon
    // between cases.
    TearDown();
    SetUp();
    // Added before InstallReplies, which registers its own RSTLIB and INSKXTEL replies; the rows
    // expect this failing reply to be the one used.
    tools.AddCommandReply(c.pattern, c.out, c.err);
    InstallReplies();
    DaemonStartsAfter(1);
    std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
    CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_INSTALL_FAILED)) << result.AsString();
    EXPECT_NE(std::string::npos, result.AsString().find(c.text)) << result.AsString();
    EXPECT_FALSE(AnyCommandHas(tools.Commands(), c.notRun));
    // A failed installation leaves checkBinary unwritten, so the next call tries again.
    EXPECT_EQ(0u, Number(kIbmiSection, "checkBinary"));
  }
}

// A copy whose hop failed says so, though its error output also trips the
// copy's own marker (any blank).
TEST_F(IbmiCheckTest, CopyHopFailureIsReportedAsSuch) {
  InstallReplies();
  // The copy tool is replaced by a script that writes an ssh connection error and exits with 255.
  ASSERT_TRUE(SimSshTools::WriteFile(tools.BaseHome() + "/kxpscp.exe",
                                     "#!/bin/sh\necho 'ssh: connect to host ibmi1 port 22: Connection refused' >&2\n"
                                     "echo 'lost connection' >&2\nexit 255\n",
                                     0755));
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_INSTALL_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos, result.AsString().find("Can't reach the client over ssh")) << result.AsString();
  // The hop message replaces the copy's own failure text, and the installation stops before
  // CPYFRMSTMF.
  EXPECT_EQ(std::string::npos, result.AsString().find("Can't copy package")) << result.AsString();
  EXPECT_FALSE(AnyCommandHas(tools.Commands(), "CPYFRMSTMF"));
}

// Values CL or the client's shell would misread end the installation after
// the probe, before an installation command runs. A user profile is never
// library-qualified: as the ssh user as well, it is refused before even the
// probe runs.
TEST_F(IbmiCheckTest, BadValueTable) {
  // `probed` false means the value also serves as the ssh user, so it is refused with EINVAL
  // before any command runs.
  struct Case {
    const char* property;
    RecordValue value;
    const char* text;
    bool probed;  // false: refused (EINVAL) before the probe
  } cases[] = {
      {"IBMiUserProfile", RecordValue("QSEC;rm"), "user profile", true},
      {"SubsystemDesc", RecordValue("KX SBS"), "subsystem description", true},
      {"SubsystemDesc", RecordValue("ABCDEFGHIJK"), "subsystem description", true},
      {"JobQueue", RecordValue("KX\"Q"), "job queue", true},
      {"IBMiUserProfile", RecordValue("QSYS/KXUSER"), "user name [QSYS/KXUSER]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TearDown();
    SetUp();
    RecordRegistry::Instance().SetClientProperty(kIbmiClient, c.property, c.value);
    InstallReplies();
    // Built directly rather than through Loaded, so a manager whose data was refused while loading
    // still exists and can be skipped below.
    std::unique_ptr<ClClientManager> manager(new ClClientManager("127.0.0.1", 1, kIbmiClient));
    CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
    if (!manager->isInitialized()) continue;  // refused when the data loaded
    if (c.probed)
      EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_INSTALL_FAILED)) << result.AsString();
    else
      EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EINVAL)) << result.AsString();
    EXPECT_NE(std::string::npos, result.AsString().find(c.text)) << result.AsString();
    // A probed row runs only the existence probe; a refused row runs nothing.
    EXPECT_EQ(c.probed ? 1u : 0u, tools.Commands().size());  // the probe alone, or nothing
    EXPECT_TRUE(tools.CopyCalls().empty());
  }
}

TEST_F(IbmiCheckTest, DaemonThatNeverStarts) {
  InstallReplies();
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
  // No DaemonStartsAfter is set, so the daemon never starts, and the failure names the host and
  // the reserved port.
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_INSTALL_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos,
            result.AsString().find("Can't connect to the remote client using host name '127.0.0.1' and port '" +
                                   std::to_string(daemon->GetPort()) + "'."));
  // Five 30 s waits are made before the installation gives up.
  EXPECT_EQ(std::vector<int64_t>(5, 30000), clock->Sleeps());
}

TEST_F(IbmiCheckTest, DaemonReachedAtTheFourthAttempt) {
  InstallReplies();
  DaemonStartsAfter(3);
  std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
  ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
  // Three waits: the daemon starts at the third, and the fourth connection attempt succeeds.
  EXPECT_EQ(std::vector<int64_t>(3, 30000), clock->Sleeps());
}

// A data folder goes unquoted into the client's shell (mkdir) and into the
// copy destination that scp's remote side reads: anything but letters,
// digits, "_", ".", "/" and "-" is refused before an installation command
// runs, with the folder named.
TEST_F(IbmiCheckTest, DataFolderMetacharacterTable) {
  // Besides the shell and glob characters, "kxdata", which is not absolute, and the empty folder
  // are refused as well.
  const std::string folders[] = {"/kxdata;reboot", "/kx&data", "/kx|data", "/kx<data", "/kx>data", "/kx*",
                                 "/kx(data)",      "/kx`id`",  "/kx$HOME", "/kx'a'",   "/kx\"a\"", "/kx\\a",
                                 "/kx data",       "/kx\tdata", "/kx\ndata", "/kx?",   "/kx[a]",   "/kx{a,b}",
                                 "/kx~",           "/kx!",     "/kx#a",    "/kx=a",    "/kx%a",    "/kx^a",
                                 "/kx:a",          "/kx@a",    "/kx+a",    "/kx,a",    "kxdata",   ""};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    TearDown();
    SetUp();
    RecordRegistry::Instance().SetClientProperty(kIbmiClient, "IBMiDataFolder", RecordValue(folder));
    InstallReplies();
    std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
    CWqError result = manager->isClientInstalledAndUptodate(nullptr, 0);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EINVAL)) << result.AsString();
    EXPECT_NE(std::string::npos, result.AsString().find("data folder [" + folder + "]")) << result.AsString();
    // Only the probe ran before the folder was refused, and nothing was copied or scheduled.
    EXPECT_EQ(1u, tools.Commands().size());  // the probe alone
    EXPECT_TRUE(tools.CopyCalls().empty());
    EXPECT_EQ(0u, Number(kIbmiSection, "checkBinary"));
  }
}

// A description that exists but cannot be read is no version: no remote
// call, a retry soon, and a log line naming the file and the reason.
TEST_F(IbmiCheckTest, UnreadableDescriptionTable) {
  ASSERT_FALSE(daemon->Start().IsError());
  const std::string path = tools.PackageFolder("iSeries") + "/pkginfo.dat";
  struct Case {
    const char* name;
    // Each `make` puts a non-regular file at the description's path and reports whether that
    // worked.
    std::function<bool()> make;
    const char* reason;
  } cases[] = {
      {"socket", [&] { return BoundSocket(path); }, "No such device or address"},
      {"pipe without a writer", [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, "not a regular file"},
      {"folder", [&] { return ::mkdir(path.c_str(), 0700) == 0; }, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KXPlatformInfo().deleteSection(kIbmiSection);
    // Clears whatever the previous case left; a folder needs removal as a tree.
    SimSshTools::RemoveTree(path);
    ASSERT_TRUE(c.make());
    const size_t links = daemon->GetConnectionCount();
    ScopedCapture capture(-1);
    std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
    ASSERT_FALSE(manager->isClientInstalledAndUptodate(nullptr, 0).IsError());
    EXPECT_EQ(links, daemon->GetConnectionCount());
    EXPECT_TRUE(tools.SshCalls().empty());
    // An unreadable description gives the same short retry as a missing one: 120 s.
    EXPECT_EQ(Now() + 120, Number(kIbmiSection, "checkBinary"));
    EXPECT_TRUE(capture.Has(path)) << c.name;
    EXPECT_TRUE(capture.Has(c.reason)) << c.name;
  }
  // Removes the last case's folder so it does not stay at the description's path.
  SimSshTools::RemoveTree(path);
}

}  // namespace
