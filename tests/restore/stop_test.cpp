// A restore program that stops reading but keeps its link open: a stop from
// another thread ends the host's blocked send and the receiver's blocked
// answer, the stop and the destructor return, and the completion wait sees
// a stop while the client keeps sending.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FXClock.h"
#include "RestoreTestUtil.h"
#include "core/TestSupport.h"
#include "SimFrames.h"
#include "SimPeer.h"

namespace restoretest {
namespace {

// Only a call that never ends takes this long.
const std::chrono::seconds kGuard(20);

// The link as a program that stopped reading leaves it: bytes until its
// socket takes no more. Its send buffer is fixed first: one the kernel sizes
// itself grows as acknowledgements come in, and on a loaded machine they can
// come after the fill, leaving megabytes of room for the send under test.
// `filled`, when given, is set to the bytes written.
void FillLink(TestRestore& phase, size_t* filled = nullptr) {
  const int descriptor = phase.ProgramLink()->getConnectionSocket().GetSocketDescriptor();
  const int sendBuffer = 64 << 10;
  ASSERT_EQ(::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  std::vector<char> bytes(1 << 16);
  size_t total = 0;
  for (ssize_t n; (n = ::send(descriptor, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
    total += static_cast<size_t>(n);
  if (filled) *filled = total;
}

// A program step that reads and drops `count` raw bytes (what FillLink
// wrote), so that the frames behind them can be read again.
std::function<CWqError(SimPeer&)> SkipBytes(std::shared_ptr<std::atomic<size_t>> count) {
  return [count](SimPeer& peer) {
    const int descriptor = peer.Connection().getConnectionSocket().GetSocketDescriptor();
    std::vector<char> sink(1 << 16);
    const auto giveUp = std::chrono::steady_clock::now() + kGuard;
    for (size_t left = count->load(); left > 0;) {
      if (peer.IsStopping() || std::chrono::steady_clock::now() > giveUp)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "%zu filler bytes still unread", left);
      pollfd ready = {descriptor, POLLIN, 0};
      if (::poll(&ready, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(descriptor, sink.data(), std::min(left, sink.size()), 0);
      if (n <= 0) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "the link ended inside the filler");
      left -= static_cast<size_t>(n);
    }
    return CWqError::Success();
  };
}

// True once a send waits for room (its wait has a limit: it shows on the
// clock); false when `ended` comes first or the guard passes.
bool WaitBlocked(FXVirtualClock& clock, const std::function<bool()>& ended) {
  const auto giveUp = std::chrono::steady_clock::now() + kGuard;
  while (clock.DescriptorWaitsUnderWay() == 0) {
    if (ended() || std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Ready(std::future<CWqError>& call) {
  return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// True when `call` ends within the guard. Otherwise the test fails and the
// program's end is closed, which ends any send or wait on its link: no
// future is left to wait for ever in its destructor.
template <typename T>
bool EndsWithin(std::future<T>& call, SimClientDaemon& daemon, const char* what) {
  if (call.wait_for(kGuard) == std::future_status::ready) return true;
  ADD_FAILURE() << what << " did not end";
  daemon.Stop();
  return false;
}

CXFileHeader Header(const std::string& name) {
  CXFileHeader header;
  std::strncpy(header.name, name.c_str(), CXFileHeader::kNameCapacity - 1);
  header.mode = 0100644;
  return header;
}

// The program's tape request is answered through `handler`, which blocks
// until released and then answers more than a full link has room for; the
// header sent here sets the receiver going.
void StartBlockedBigAnswer(TestRestore& phase, ScriptedHandler& handler) {
  handler.block = true;
  handler.argumentName = "PAD";
  handler.argumentValue.assign(1 << 20, 'a');
  phase.registerVTLDataHandler(&handler);
  CXFileHeader header = Header("/one");
  ASSERT_FALSE(phase.setCxHeader(header).IsError());
  ASSERT_FALSE(phase.sendHeader().IsError());
}

struct SendRow {
  const char* name;
  std::function<CWqError(TestRestore&)> send;
};

TEST_F(RestoreTest, StopFromAnotherThreadEndsABlockedSend) {
  static const std::vector<char> block(1 << 20, 'd');
  const std::vector<SendRow> rows = {
      {"file data",
       [](TestRestore& phase) { return phase.sendData(const_cast<char*>(block.data()), block.size()); }},
      {"file header",
       [](TestRestore& phase) {
         std::vector<char> optional(1 << 20, 'o');
         phase.setOptHeader(optional.data(), static_cast<uint32_t>(optional.size()));
         CXFileHeader header = Header("/big");
         CWqError result = phase.setCxHeader(header);
         return result.IsError() ? result : phase.sendHeader();
       }},
      {"pre-header list",
       [](TestRestore& phase) {
         for (int i = 0; i < 4000; ++i) {
           std::string name = "/LIB/" + std::string(200, 'p') + std::to_string(i);
           phase.registerPreHeader(false, name);
         }
         phase.SetHeadName("/HEAD");
         return phase.pushPreHeadersToClient();
       }},
      {"tape items",
       [](TestRestore& phase) {
         for (int i = 0; i < 8; ++i) {
           CWqError added = phase.tapeRestore({"LIB1"}, {"DEV1"}, {10}, 7, IBMI_SAV_SAVLIB,
                                              std::string(100000, 't'), {"OBJ1"});
           if (added.IsError()) return added;
         }
         return phase.sendTapeRestoreCacheData();
       }},
  };
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 600);
  for (const SendRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<TestRestore> phase = Started(SimRestoreProgram::Scripted(SimScript().Silent(-1)));
    ASSERT_TRUE(phase);
    FXScopedVirtualClock clock;
    ASSERT_NO_FATAL_FAILURE(FillLink(*phase));
    TestRestore& restore = *phase;
    std::future<CWqError> sending = std::async(std::launch::async, [&restore, &row] { return row.send(restore); });
    if (!WaitBlocked(clock.clock(), [&] { return Ready(sending); })) {
      if (!Ready(sending)) daemon.Stop();  // the program's end closes: the send returns
      ADD_FAILURE() << "the send ended before it waited for room: " << sending.get().AsString();
      return;
    }

    std::future<CWqError> stopping =
        std::async(std::launch::async, [&restore] { return restore.stopReceiverThread(); });
    const bool stopped = stopping.wait_for(kGuard) == std::future_status::ready;
    const bool ended = sending.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(stopped && ended) << "stop returned " << stopped << ", send ended " << ended;
    if (!stopped || !ended) daemon.Stop();  // the program's end closes: both return
    CWqError result = sending.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
    EXPECT_FALSE(stopping.get().IsError());
    if (!stopped || !ended) return;
    phase.reset();  // the program, silent, ends with the daemon
  }
}

// The program asks for the next volume once the link is full: the
// receiver's answer blocks, alone or behind the host's blocked send. The
// stop, or the destructor, ends both and returns.
TEST_F(RestoreTest, StopAndDestructorEndTheReceiversBlockedAnswer) {
  struct Row {
    const char* name;
    bool hostSending;
    bool destroy;
  };
  const Row rows[] = {{"stop, host's send blocked too", true, false}, {"destructor", false, true}};
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 600);
  static const std::vector<char> block(1 << 20, 'd');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::shared_ptr<std::promise<void>> askPtr = std::make_shared<std::promise<void>>();
    std::shared_future<void> ask = askPtr->get_future().share();
    SimScript stream;
    stream
        .Call([ask](SimPeer&) {
          ask.wait_for(std::chrono::seconds(30));
          return CWqError::Success();
        })
        .Reply(SimRestoreProgram::TapeInfo("VOL2", "DRV1"))
        .Silent(-1);
    std::unique_ptr<TestRestore> phase = Started(SimRestoreProgram::Scripted(stream));
    ASSERT_TRUE(phase);
    ScriptedHandler handler;
    ASSERT_NO_FATAL_FAILURE(StartBlockedBigAnswer(*phase, handler));

    FXScopedVirtualClock clock;
    ASSERT_NO_FATAL_FAILURE(FillLink(*phase));
    askPtr->set_value();
    if (!handler.WaitEntered()) {
      handler.Release();
      FAIL() << "the next-volume request never reached the handler";
    }
    TestRestore& restore = *phase;
    std::future<CWqError> sending;
    if (row.hostSending) {
      sending = std::async(std::launch::async,
                           [&restore] { return restore.sendData(const_cast<char*>(block.data()), block.size()); });
      if (!WaitBlocked(clock.clock(), [&] { return Ready(sending); })) {
        handler.Release();
        daemon.Stop();  // the program's end closes: the send returns
        ADD_FAILURE() << "the host's send never waited for room: " << sending.get().AsString();
        return;
      }
    }
    handler.Release();
    if (!row.hostSending && !WaitBlocked(clock.clock(), [] { return false; })) {
      daemon.Stop();
      FAIL() << "the receiver's answer never waited for room";
    }

    std::future<void> stopping = std::async(std::launch::async, [&phase, &row] {
      if (row.destroy) {
        phase.reset();
      } else {
        phase->stopReceiverThread();
      }
    });
    const bool stopped = stopping.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(stopped) << "the stop did not return";
    if (!stopped) daemon.Stop();
    stopping.get();
    if (row.hostSending) {
      const bool ended = EndsWithin(sending, daemon, "the host's send");
      CWqError result = sending.get();
      EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
      if (!ended) return;
    }
    EXPECT_EQ(1, handler.calls.load());
    if (!stopped) return;
    phase.reset();  // the program, silent, ends with the daemon
  }
}

// The client sends its reports in one burst after the job completion. The
// host stops the wait while the first is handled (the status list is held
// meanwhile): the wait ends there, the rest of the burst unread.
TEST_F(RestoreTest, CompletionSeesAStopWhileTheClientKeepsSending) {
  const int kReports = 50;
  std::vector<uint8_t> burst;
  for (int i = 0; i < kReports; ++i) {
    const std::vector<uint8_t> frame = SimFrames::Frame(
        ITEM_STATUS_MSG, SimRestoreProgram::ItemStatusBytes({{"/f" + std::to_string(i), "", 5, 0}}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  const std::vector<uint8_t> end = SimFrames::Frame(GOOD_EOF_MSG, {});
  burst.insert(burst.end(), end.begin(), end.end());
  std::unique_ptr<TestRestore> phase =
      Started(SimRestoreProgram::Scripted(SimScript().Expect(JOB_COMPLETE_MSG).SendRaw(burst).Silent(-1)));
  ASSERT_TRUE(phase);
  TestRestore& restore = *phase;
  std::future<CWqError> completion;
  {
    auto_lock held(&restore.StatusLock(), true);
    completion = std::async(std::launch::async, [&restore] { return restore.sendJobComplete(); });
    EXPECT_TRUE(coretest::WaitUntil([this] { return log.Has("Got status message."); }, kGuard.count()))
        << "the first report was never handled";
    EXPECT_FALSE(restore.stopReceiverThread().IsError());
  }
  const bool ended = EndsWithin(completion, daemon, "the completion");
  CWqError result = completion.get();
  if (!ended) return;
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
  EXPECT_EQ(1u, restore.StatusCount());
  phase.reset();  // the program, silent, ends with the daemon
}

// A stop from another thread that lands inside one call of the host's
// thread, between two of its sends, ends the sends that follow: a header
// that waited for the earlier file's answer, and the completion's mount
// reply while the host's handler served the request. Each would otherwise
// wait for a program that reads no more until the send limit.
TEST_F(RestoreTest, AStopInsideACallEndsItsLaterSends) {
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 600);
  coretest::SetTimeout("TIMEOUT_FILE_DATA", 600);
  {
    SCOPED_TRACE("a header after the wait for the earlier file's answer");
    std::unique_ptr<TestRestore> phase = Started(SimRestoreProgram::Scripted(SimScript().Silent(-1)));
    ASSERT_TRUE(phase);
    CXFileHeader header = Header("/a");
    ASSERT_FALSE(phase->setCxHeader(header).IsError());
    ASSERT_FALSE(phase->sendHeader().IsError());
    ASSERT_FALSE(phase->sendGoodEOF().IsError());  // its answer never comes
    FXScopedVirtualClock clock;
    ASSERT_NO_FATAL_FAILURE(FillLink(*phase));
    // Far more than any room the full link may still find: the send waits.
    std::vector<char> optional(1 << 20, 'o');
    phase->setOptHeader(optional.data(), static_cast<uint32_t>(optional.size()));
    ASSERT_FALSE(phase->setCxHeader(header).IsError());
    TestRestore& restore = *phase;
    std::future<CWqError> sending = std::async(std::launch::async, [&restore] { return restore.sendHeader(); });
    EXPECT_TRUE(coretest::WaitUntil([this] { return log.Has("Waiting up to 600 seconds for the answer"); },
                                    kGuard.count()));
    EXPECT_FALSE(restore.stopReceiverThread().IsError());
    const bool ended = EndsWithin(sending, daemon, "the header's send");
    CWqError result = sending.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
    if (!ended) return;
  }
  {
    SCOPED_TRACE("the completion's mount reply");
    std::unique_ptr<TestRestore> phase = Started(SimRestoreProgram::Scripted(
        SimScript().Expect(JOB_COMPLETE_MSG).Reply(SimRestoreProgram::TapeInfo("VOL2", "DRV1")).Silent(-1)));
    ASSERT_TRUE(phase);
    ScriptedHandler handler;
    handler.block = true;
    handler.argumentName = "PAD";  // a reply the full link has no room for
    handler.argumentValue.assign(1 << 20, 'a');
    phase->registerVTLDataHandler(&handler);
    FXScopedVirtualClock clock;
    TestRestore& restore = *phase;
    std::future<CWqError> completion = std::async(std::launch::async, [&restore] { return restore.sendJobComplete(); });
    const bool entered = handler.WaitEntered();
    EXPECT_TRUE(entered) << "the next-volume request never reached the handler";
    if (entered) FillLink(*phase);  // the program reads no more
    EXPECT_FALSE(restore.stopReceiverThread().IsError());
    handler.Release();
    const bool ended = EndsWithin(completion, daemon, "the completion");
    CWqError result = completion.get();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
    EXPECT_EQ(1, handler.calls.load());
    if (!ended) return;
  }
}

// sendJobComplete takes the link over from the receiver while the receiver
// sends a mount reply that waits for room: the reply goes out whole once
// the program reads again, and the completion then ends as usual.
TEST_F(RestoreTest, CompletionLetsTheReceiversReplyGoOutWhole) {
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 600);
  std::shared_ptr<std::promise<void>> askPtr = std::make_shared<std::promise<void>>();
  std::shared_future<void> ask = askPtr->get_future().share();
  std::shared_ptr<std::promise<void>> readPtr = std::make_shared<std::promise<void>>();
  std::shared_future<void> read = readPtr->get_future().share();
  std::shared_ptr<std::atomic<size_t>> filled = std::make_shared<std::atomic<size_t>>(0);
  auto waitFor = [](std::shared_future<void> signal) {
    return [signal](SimPeer&) {
      signal.wait_for(kGuard);
      return CWqError::Success();
    };
  };
  SimScript stream;
  stream.Call(waitFor(ask))
      .Reply(SimRestoreProgram::TapeInfo("VOL2", "DRV1"))
      .Call(waitFor(read))
      .Expect(FILE_HEADER_MSG)
      .Call(SkipBytes(filled))
      .Expect(TAPE_INFO_MSG)
      .Expect(JOB_COMPLETE_MSG)
      .Reply(std::make_shared<ClEmptyMsg>(GOOD_EOF_MSG));
  std::unique_ptr<TestRestore> phase = Started(SimRestoreProgram::Scripted(stream));
  ASSERT_TRUE(phase);
  ScriptedHandler handler;
  ASSERT_NO_FATAL_FAILURE(StartBlockedBigAnswer(*phase, handler));

  FXScopedVirtualClock clock;
  size_t bytes = 0;
  ASSERT_NO_FATAL_FAILURE(FillLink(*phase, &bytes));
  filled->store(bytes);
  askPtr->set_value();
  if (!handler.WaitEntered()) {
    handler.Release();
    readPtr->set_value();
    FAIL() << "the next-volume request never reached the handler";
  }
  const int receiverStop = phase->StopReadEnd();
  TestRestore& restore = *phase;
  std::future<CWqError> completion = std::async(std::launch::async, [&restore] { return restore.sendJobComplete(); });
  // The completion has asked the receiver to end: only then is the reply
  // made, so that the take-over meets it under way.
  EXPECT_TRUE(WaitReadable(receiverStop)) << "the completion never asked the receiver to end";
  handler.Release();
  EXPECT_TRUE(WaitBlocked(clock.clock(), [&] { return Ready(completion); }))
      << "the reply never waited for room";
  readPtr->set_value();  // the program reads again
  const bool ended = EndsWithin(completion, daemon, "the completion");
  CWqError result = completion.get();
  EXPECT_FALSE(result.IsError()) << result.AsString();
  if (!ended) return;
  const SimConnectionRecord record = Finish(phase);
  const std::vector<ClProxyMsgType> types = Types(record);
  const auto reply = std::find(types.begin(), types.end(), TAPE_INFO_MSG);
  EXPECT_NE(types.end(), reply);
  EXPECT_LT(reply - types.begin(), std::find(types.begin(), types.end(), JOB_COMPLETE_MSG) - types.begin());
  EXPECT_EQ(1, handler.calls.load());
}

}  // namespace
}  // namespace restoretest
