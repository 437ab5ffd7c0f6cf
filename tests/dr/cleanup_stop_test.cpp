// The staging cleanup's wait for the client's answer, left without a limit
// by TIMEOUT_DAEMON_REPLY 0: the job's quit flag ends it, the folder stays
// recorded for later, and the link is dropped.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "DRTestUtil.h"
#include "EventJournal.h"

namespace {

using drtest::kJob;

// DRDataPath is set again after the base SetUp sets it to "", so cleanUp has a folder to clean and
// to record.
class DRCleanupStopTest : public drtest::VTLDRTest {
 protected:
  void SetUp() override {
    VTLDRTest::SetUp();
    RecordRegistry::Instance().SetSubclientValue(servicetest::kVellicon, drtest::kApp, "DRDataPath",
                                                 RecordValue("/home/drimage"));
    SetTimeout("TIMEOUT_DAEMON_REPLY", 0);
  }
};

TEST_F(DRCleanupStopTest, QuitFlagEndsTheUnlimitedWait) {
  std::unique_ptr<IBMiDRClientConnectionInterface> connection = Configured(false);
  ASSERT_TRUE(connection->isConnected());
  EventJournal::Instance().Reset();
  FXScopedVirtualClock clock;
  // On the cleanup request the script raises the quit flag, then moves the virtual clock by 2000
  // once the proxy is waiting. That wakes the unlimited wait so it can see the flag. The script
  // never answers.
  daemon.ScriptNext(IBM_DR_BACKUP_CLEAN_MSG, SimScript()
                                                 .Call([](SimPeer&) {
                                                   KXJobControlScript::Instance().RaiseQuitFlag(kJob);
                                                   return CWqError::Success();
                                                 })
                                                 .Call(drtest::AdvanceOnceWaiting(clock.clock(), 2000)));
  IBMiDRClientConnectionInterface& cleaning = *connection;
  std::future<CWqError> cleanup = std::async(std::launch::async, [&cleaning] { return cleaning.cleanUp(); });
  // The 20 real seconds are only a guard: stopping the daemon closes the link, so cleanup.get()
  // below cannot hang.
  if (cleanup.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    daemon.Stop();  // the link closes: the wait returns
    ADD_FAILURE() << "the cleanup did not end at the quit flag";
  }
  CWqError result = cleanup.get();
  // A retry-later code, together with CleanUpFolder recorded as "/home/drimage", leaves the folder
  // for a later cleanup. The loop below checks that the stop raised no EV_DR_CLEANUP_UNREACHABLE
  // event.
  EXPECT_TRUE(FXErrorUtil::IsInt(result, DR_ERROR_RETRY_LATER)) << result.AsString();
  EXPECT_NE(std::string::npos, result.AsString().find("asked to stop while waiting for the cleanup's answer"))
      << result.AsString();
  EXPECT_FALSE(connection->isConnected());
  std::string folder;
  EXPECT_TRUE(KXPlatformInfo().getString("ProxyClients/ibmi5", "CleanUpFolder", &folder));
  EXPECT_EQ("/home/drimage", folder);
  for (const EventJournalEntry& entry : EventJournal::Instance().Entries())
    EXPECT_NE(EV_DR_CLEANUP_UNREACHABLE, entry.eventId);
}

}  // namespace
