// The link's waits against a peer that keeps its end open but reads and
// writes nothing: a send ends at the send limit (on the virtual clock), and
// interruptWaits from another thread ends a send or a receive that has no
// limit.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "ChannelTestUtil.h"
#include "ClProxyConnection.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "KXPlatformInfo.h"
#include "ScopedSettingsRoot.h"
#include "SimDaemon.h"

using namespace channeltest;

namespace {

// Far more than the socket buffers of both ends hold.
const size_t kLargePayload = 32u << 20;

struct StallCase {
  const char* name;
  bool send;            // else a receive of 0 seconds (no limit)
  unsigned long limit;  // TIMEOUT_SEND_PROGRESS
  bool interrupt;       // else the clock is moved past the limit
  int errNo;
};

TEST(SendStopTest, AStalledWaitEndsAtTheLimitOrTheInterruption) {
  const StallCase cases[] = {
      {"send ends at the limit", true, 30, false, ETIMEDOUT},
      {"send without a limit ends at the interruption", true, 0, true, ECANCELED},
      {"send within its limit ends at the interruption", true, 30, true, ECANCELED},
      {"receive of 0 seconds ends at the interruption", false, 30, true, ECANCELED},
  };
  const std::vector<uint8_t> payload = Pattern(kLargePayload, 7);
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSettingsRoot settings;
    KXPlatformInfo info;
    ASSERT_EQ(0, info.setNumber("ProxyTimeouts", "TIMEOUT_SEND_PROGRESS", c.limit));
    FXScopedVirtualClock clock;
    SimDaemon sim;
    sim.AddScript(SimScript().Silent(-1));
    ASSERT_FALSE(sim.Start().IsError());
    ClProxyConnection link;
    ASSERT_FALSE(ConnectLoopback(link, sim.GetPort()).IsError());

    std::future<CWqError> waiting = std::async(std::launch::async, [&] {
      if (c.send) {
        ClBlobMsg blob(FILE_DATA_MSG, ClBlobMsg::Copy, payload.data(), static_cast<uint32_t>(payload.size()));
        return link.sendMessage(&blob);
      }
      ClProxyMsg* raw = nullptr;
      CWqError result = link.recvMessage(raw, 0);
      delete raw;
      return result;
    });
    // Once the wait is under way (a limited one shows on the clock; an open
    // one is interrupted whenever it comes: the interruption is counted).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    if (c.send && c.limit > 0) {
      while (clock.clock().DescriptorWaitsUnderWay() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (c.interrupt) {
      // A wait interrupted before it begins is not the case here: interrupt
      // until the call has ended.
      while (waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < giveUp)
        link.interruptWaits();
    } else {
      clock.clock().Advance(static_cast<int64_t>(c.limit) * 1000);
    }
    ASSERT_EQ(std::future_status::ready, waiting.wait_for(std::chrono::seconds(20)));
    CWqError result = waiting.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, c.errNo)) << result.AsString();
    sim.Stop();
  }
}

}  // namespace
