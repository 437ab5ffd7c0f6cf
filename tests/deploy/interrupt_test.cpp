// The deployment manager's exchanges with an IBM i daemon that keeps its link
// open and never answers, each wait left without a limit by its setting of 0:
// interruptWaits from another thread ends the call with ECANCELED, and a
// stopped command says so instead of passing for a failed receive.
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "DeployTestUtil.h"
#include "KXJobQuery.h"
#include "SimServiceDaemon.h"
#include "core/TestSupport.h"

namespace {

using deploytest::DeployTest;
using deploytest::kIbmiClient;

class InterruptTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    ClClientManager::ResetVersionCheckState();
    KXJobQueryScript::Instance().Reset();
    ASSERT_FALSE(daemon.Start().IsError());
    RecordRegistry::Instance().SetClientValue(kIbmiClient, "KXDPort", RecordValue(daemon.GetPort()));
    KXPlatformInfo settings;
    for (const char* kind : {"TIMEOUT_VERSION_REPLY", "TIMEOUT_UPDATE_ACK", "TIMEOUT_DAEMON_REPLY"})
      settings.setNumber("ProxyTimeouts", kind, 0);
  }
  void TearDown() override {
    daemon.Stop();
    KXJobQueryScript::Instance().Reset();
    ClClientManager::ResetVersionCheckState();
    DeployTest::TearDown();
  }
  size_t Requests(ClProxyMsgType type) const { return daemon.CountRequests(type); }

  deploytest::ScopedCapture capture;
  SimServiceDaemon daemon;
};

TEST_F(InterruptTest, AStopEndsAWaitWithoutALimit) {
  const std::string package = tools.PackageFolder("iSeries");
  ASSERT_TRUE(SimSshTools::WriteFile(package + "/KXINSTPKG.savf", "package-bytes"));
  daemon.SetExecuteAnswer(SimServiceDaemon::kExecuteSilent);
  daemon.SetUpdateAck(SimServiceDaemon::kAckSilent);
  std::string result = "left as it was";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::function<CWqError(ClClientManager&)> call;
    std::function<bool()> waiting;  // the daemon has what the call waits on the answer to
    const char* text;               // a part of the error's text
  } rows[] = {
      {"a command's answer", [] {},
       [&result](ClClientManager& m) { return m.executeOnClient("DSPLIB KXLIB", result); },
       [this] { return Requests(EXECUTE_COMMAND_MSG) == 1; },
       "The wait for the answer of the command [DSPLIB KXLIB] on client 127.0.0.1 was stopped"},
      {"the version query", [] {},
       [](ClClientManager& m) {
         bool reached = false, equal = false;
         std::string version;
         return m.quickVersionCheck("5:21:", reached, equal, version);
       },
       [this] { return Requests(VERSION_REQUEST_MSG) == 1; }, nullptr},
      {"the update's acknowledgement", [] {}, [](ClClientManager& m) { return m.updateIBMI(0); },
       [this] { return daemon.GetPackageEnd() == GOOD_EOF_MSG; }, "The wait for the update's acknowledgement"},
      {"the DR staging cleanup's answer",
       [this] {
         KXPlatformInfo settings;
         settings.setString("ProxyClients/ibmi1", "CleanUpFolder", "/kxdr", 5);
         settings.setString("ProxyClients/ibmi1", "CleanUpFolderJob", "12", 2);
         KXJobQueryScript::Instance().SetJobState(12, 4);
         daemon.ScriptNext(IBM_DR_BACKUP_CLEAN_MSG, SimScript().Silent(-1));
       },
       [](ClClientManager& m) { return m.CheckAndCleanupDRFolder(true); },
       [this] { return Requests(IBM_DR_BACKUP_CLEAN_MSG) == 1; }, nullptr},
      // The check of the command's connect asks for the version: the stop
      // ends the check, with no further try and no command sent.
      {"a command's connect check",
       [&package] { ASSERT_TRUE(SimSshTools::WriteFile(package + "/pkginfo.dat", "5:21:\n")); },
       [&result](ClClientManager& m) { return m.executeOnClient("DSPLIB KXLIB", result); },
       [this] { return Requests(VERSION_REQUEST_MSG) == 2; }, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_NO_FATAL_FAILURE(row.prepare());
    std::unique_ptr<ClClientManager> manager = Loaded(kIbmiClient, "127.0.0.1");
    ClClientManager& stopped = *manager;
    std::future<CWqError> call = std::async(std::launch::async, [&row, &stopped] { return row.call(stopped); });
    EXPECT_TRUE(coretest::WaitUntil(row.waiting, 20)) << "the request never came";
    manager->interruptWaits();
    if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      daemon.Stop();  // the links close: the call returns
      ADD_FAILURE() << "the call did not end at the stop";
      call.get();
      return;
    }
    CWqError outcome = call.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(outcome, ECANCELED)) << outcome.AsString();
    if (row.text) {
      EXPECT_NE(std::string::npos, outcome.AsString().find(row.text)) << outcome.AsString();
    }
  }
  EXPECT_EQ("left as it was", result);
  EXPECT_EQ(1u, Requests(EXECUTE_COMMAND_MSG));
  EXPECT_EQ(1u, Requests(CLIENT_UPDATE_MSG));
}

}  // namespace
