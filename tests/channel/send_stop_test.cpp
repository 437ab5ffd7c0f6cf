// The link's waits against a peer that keeps its end open but reads and
// writes nothing: a send ends at the send limit (on the virtual clock), and
// interruptWaits from another thread ends a send or a receive that has no
// limit.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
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
// The link's send buffer, fixed: one the kernel sizes itself grows as
// acknowledgements come in, late ones included.
const int kSendBuffer = 64 << 10;
// Only a wait that never ends takes this long.
const std::chrono::seconds kGuard(20);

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
    const int descriptor = link.getConnectionSocket().GetSocketDescriptor();
    ASSERT_EQ(0, ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer));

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
    const auto giveUp = std::chrono::steady_clock::now() + kGuard;
    if (c.send && c.limit > 0) {
      while (clock.clock().DescriptorWaitsUnderWay() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (waiting.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < giveUp) {
      if (c.interrupt) {
        // A wait interrupted before it begins is not the case here:
        // interrupt until the call has ended.
        link.interruptWaits();
      } else if (clock.clock().DescriptorWaitsUnderWay() > 0) {
        // The limit passes in each wait for room. An acknowledgement late
        // on a loaded machine may still let a few bytes go, which starts
        // the limit again from the moved clock: that wait's turn comes too.
        clock.clock().Advance(static_cast<int64_t>(c.limit) * 1000);
      }
    }
    if (waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Both ends close: the call returns, and the future's destructor
      // does not wait for ever.
      (void)link.getConnectionSocket().Shutdown(SHUT_RDWR);
      sim.Stop();
      ADD_FAILURE() << "the wait did not end";
    }
    CWqError result = waiting.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, c.errNo)) << result.AsString();
    sim.Stop();
  }
}

}  // namespace
