// The backed-up files list end to end over loopback: the phase sends
// "BackedUpFiles.kxf" to the simulated "PST.EXE", which checks the header,
// the blocks and the end marker and keeps the bytes. Sizes around the block
// size, a missing list, a list that is no plain file of ours, a read that
// fails part way, a link reset in the middle of the transfer, a client that
// stops reading, and a stop from another thread.
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <thread>

#include "ClBasicMsgs.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "PostOpsTestUtil.h"
#include "ProxyEventIds.h"
#include "SimPeer.h"

using namespace postopstest;
using coretest::Texts;

namespace {

const size_t kBlock = 65536;

struct SizeCase {
  const char* name;
  size_t size;
  const char* dirEnd;  // appended to the folder the host names
  std::vector<uint32_t> blocks;
};

// Test names show the case's name, not its bytes.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class TransferSizeTest : public PostOpsTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(TransferSizeTest, WholeListInBlocksOfAtMost65536ThenGoodEof) {
  const SizeCase& c = GetParam();
  const std::vector<uint8_t> content = Pattern(c.size);
  ASSERT_TRUE(list.Write(content));
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));
  EXPECT_EQ("PST.EXE", phase->ClientProgram());

  CWqError result = phase->sendVMSBackedUpFilesList(list.path() + c.dirEnd);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(log.Has("file transfered eof:1 good:0"));
  result = phase->sendJobComplete();
  ASSERT_FALSE(result.IsError()) << result.AsString();

  SimConnectionRecord record;
  SimPostOpsProgram::Result got = Finish(phase, &record);
  EXPECT_EQ("", got.fault);
  ASSERT_EQ(1u, got.transfers.size());
  const SimPostOpsProgram::Transfer& transfer = got.transfers[0];
  EXPECT_EQ(list.ListPath(), transfer.path);
  EXPECT_EQ(c.blocks, transfer.blockSizes);
  EXPECT_TRUE(content == transfer.data) << "the bytes differ";
  EXPECT_EQ(SimPostOpsProgram::kGoodEof, transfer.end);
  EXPECT_TRUE(got.jobComplete);

  // On the wire: the job start, the header (path and NUL), the blocks, the
  // end marker and the job complete; nothing else.
  std::vector<ClProxyMsgType> expected{JOB_START_MSG, FILE_HEADER_MSG};
  expected.insert(expected.end(), c.blocks.size(), FILE_DATA_MSG);
  expected.push_back(GOOD_EOF_MSG);
  expected.push_back(JOB_COMPLETE_MSG);
  EXPECT_EQ(expected, Types(record));
  const ClBlobMsg* header = dynamic_cast<const ClBlobMsg*>(record.received.at(1).get());
  ASSERT_NE(nullptr, header);
  EXPECT_EQ(list.ListPath().size() + 1, header->getBlobSize());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TransferSizeTest,
    ::testing::Values(SizeCase{"Empty", 0, "", {}}, SizeCase{"OneByte", 1, "/", {1}},
                      SizeCase{"ExactlyOneBlock", kBlock, "", {65536}},
                      SizeCase{"OneByteMore", kBlock + 1, "/", {65536, 1}},
                      SizeCase{"SeveralBlocks", 3 * kBlock + 100, "", {65536, 65536, 65536, 100}}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST_F(PostOpsTest, MissingListFailsAndSendsNothing) {
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));
  CWqError result = phase->sendVMSBackedUpFilesList(list.path());
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos, Texts(result).find("failed to open the PostOps file")) << Texts(result);
  EXPECT_NE(std::string::npos, Texts(result).find(list.ListPath())) << Texts(result);
  ASSERT_FALSE(phase->sendJobComplete().IsError());

  SimConnectionRecord record;
  SimPostOpsProgram::Result got = Finish(phase, &record);
  EXPECT_EQ("", got.fault);
  EXPECT_TRUE(got.transfers.empty());
  EXPECT_EQ((std::vector<ClProxyMsgType>{JOB_START_MSG, JOB_COMPLETE_MSG}), Types(record));
}

// What stands at the list's name is sent only when it is a regular file of
// this user or root that no one else may write, opened without following a
// link and without waiting on it; anything else is refused before a byte
// goes out.
TEST_F(PostOpsTest, ListThatIsNoPlainFileOfOursIsRefused) {
  coretest::ScopedTempFolder elsewhere;
  const std::string secret = elsewhere.Path("secret");
  {
    FILE* file = std::fopen(secret.c_str(), "w");
    ASSERT_NE(nullptr, file);
    std::fputs("not for the client", file);
    std::fclose(file);
  }
  struct Case {
    const char* name;
    std::function<bool()> plant;
    const char* why;  // a fragment of the error's text
  } cases[] = {
      {"link to another file", [&] { return ::symlink(secret.c_str(), list.ListPath().c_str()) == 0; },
       std::strerror(ELOOP)},
      {"FIFO that nobody writes", [&] { return ::mkfifo(list.ListPath().c_str(), 0600) == 0; }, "not a regular file"},
      {"folder", [&] { return ::mkdir(list.ListPath().c_str(), 0700) == 0; }, "not a regular file"},
      {"file of another user",
       [&] { return list.Write(Pattern(10)) && ::chown(list.ListPath().c_str(), 65534, 65534) == 0; },
       "owned by user 65534"},
      {"file its group may write", [&] { return list.Write(Pattern(10)) && ::chmod(list.ListPath().c_str(), 0620) == 0; },
       "writable by others than its owner"},
      {"file anyone may write", [&] { return list.Write(Pattern(10)) && ::chmod(list.ListPath().c_str(), 0606) == 0; },
       "writable by others than its owner"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ::unlink(list.ListPath().c_str());
    ::rmdir(list.ListPath().c_str());
    if (!c.plant()) {
      ASSERT_NE(0u, ::geteuid()) << "only a user who cannot give a file away skips a case";
      continue;
    }
    std::unique_ptr<TestPostOps> phase(new TestPostOps);
    ASSERT_NO_FATAL_FAILURE(Start(*phase));
    CWqError result = phase->sendVMSBackedUpFilesList(list.path());
    EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
    EXPECT_NE(std::string::npos, Texts(result).find("failed to open the PostOps file")) << Texts(result);
    EXPECT_NE(std::string::npos, Texts(result).find(c.why)) << Texts(result);
    ASSERT_FALSE(phase->sendJobComplete().IsError());
    phase.reset();
    ASSERT_TRUE(daemon.WaitForProgram(i, 20));
    EXPECT_EQ((std::vector<ClProxyMsgType>{JOB_START_MSG, JOB_COMPLETE_MSG}), Types(daemon.GetProgramRecord(i)));
  }
  ::rmdir(list.ListPath().c_str());
}

// The phase reads a block and a short piece, then its next read fails.
TEST_F(PostOpsTest, ReadFailurePartWaySendsBadEofAndFailsTheCall) {
  const std::vector<uint8_t> content = Pattern(3 * kBlock);
  ASSERT_TRUE(list.Write(content));
  const std::vector<uint8_t> fed(content.begin(), content.begin() + kBlock + 1000);
  ScopedListReads reads([](int call, int descriptor, uint8_t* buffer, size_t size) -> ssize_t {
    if (call == 2) {
      errno = EIO;
      return -1;
    }
    return ::read(descriptor, buffer, call == 1 ? std::min<size_t>(size, 1000) : size);
  });
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));

  CWqError result = phase->sendVMSBackedUpFilesList(list.path());
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos, Texts(result).find("failed to read the PostOps file")) << Texts(result);
  EXPECT_NE(std::string::npos, Texts(result).find(std::strerror(EIO))) << Texts(result);
  EXPECT_TRUE(log.Has("failure while transferring file eof:0 good:0"));
  EXPECT_FALSE(log.Has("file transfered"));
  // The link is intact: the phase goes on to its end.
  ASSERT_FALSE(phase->sendJobComplete().IsError());

  SimPostOpsProgram::Result got = Finish(phase);
  EXPECT_EQ("", got.fault);
  ASSERT_EQ(1u, got.transfers.size());
  const SimPostOpsProgram::Transfer& transfer = got.transfers[0];
  EXPECT_EQ((std::vector<uint32_t>{65536, 1000}), transfer.blockSizes);
  EXPECT_TRUE(fed == transfer.data) << "the bytes differ";
  EXPECT_EQ(SimPostOpsProgram::kBadEof, transfer.end);
  EXPECT_EQ("failed to send PostOps file", transfer.badEofText);
  EXPECT_TRUE(got.jobComplete);
}

// The client resets the link after the first two blocks; the phase's third
// read waits until its end of the link has taken the reset. The send of
// that block fails and the call ends without another message.
TEST_F(PostOpsTest, LinkResetInTheMiddleFailsTheCall) {
  const std::vector<uint8_t> content = Pattern(kBlock + 4464 + 5000);
  ASSERT_TRUE(list.Write(content));
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));
  const int socket = phase->ProgramLink()->getConnectionSocket().GetSocketDescriptor();

  std::atomic<int> resetTaken{0};  // 1 taken, -1 not seen
  program->SetBlockHook([&](SimPeer& peer, size_t, uint64_t bytes) {
    if (bytes < kBlock + 4464) return true;
    peer.Abort();
    pollfd link;
    link.fd = socket;
    link.events = 0;  // the reset shows as an error or a hang-up
    link.revents = 0;
    for (int tries = 0; tries < 100 && !(link.revents & (POLLERR | POLLHUP)); ++tries) poll(&link, 1, 100);
    resetTaken = (link.revents & (POLLERR | POLLHUP)) != 0 ? 1 : -1;
    return false;
  });
  ScopedListReads reads([&](int call, int descriptor, uint8_t* buffer, size_t size) -> ssize_t {
    if (call == 1) size = std::min<size_t>(size, 4464);
    if (call == 2) coretest::WaitUntil([&] { return resetTaken.load() != 0; }, 30);
    return ::read(descriptor, buffer, size);
  });

  CWqError result = phase->sendVMSBackedUpFilesList(list.path());
  ASSERT_EQ(1, resetTaken.load());
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
  EXPECT_NE(std::string::npos, Texts(result).find("message send failed")) << Texts(result);
  // The send's own failure is in the log.
  EXPECT_TRUE(log.Has("message type 0x400a"));
  EXPECT_FALSE(log.Has("file transfered"));
  EXPECT_FALSE(log.Has("failure while transferring"));

  SimPostOpsProgram::Result got = Finish(phase);
  EXPECT_EQ("", got.fault);
  ASSERT_EQ(1u, got.transfers.size());
  EXPECT_EQ((std::vector<uint32_t>{65536, 4464}), got.transfers[0].blockSizes);
  EXPECT_EQ(SimPostOpsProgram::kNoEnd, got.transfers[0].end);
  EXPECT_FALSE(got.jobComplete);
}

// The client takes the first block and then reads nothing, its link left
// open: the phase's send ends at the send limit, on the virtual clock, and
// the call fails. An acknowledgement that comes late can still give the send
// room after the clock was moved, and the limit then starts again from the
// moved time: the clock is moved past the limit each time a new wait begins,
// until the send ends.
TEST_F(PostOpsTest, ListToAClientThatStopsReadingEndsAtTheSendLimit) {
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 60);
  ASSERT_TRUE(list.Write(Pattern(32u << 20)));
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));
  program->SetBlockHook([](SimPeer& peer, size_t, uint64_t) { return peer.WaitSilently(-1) && false; });

  FXScopedVirtualClock scoped;
  FXVirtualClock& clock = scoped.clock();
  std::future<CWqError> sending =
      std::async(std::launch::async, [&phase, this] { return phase->sendVMSBackedUpFilesList(list.path()); });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t waitsMoved = 0;  // waits begun before the last move
  while (sending.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < giveUp) {
    const size_t begun = clock.DescriptorWaits();
    if (begun == waitsMoved || clock.DescriptorWaitsUnderWay() == 0) continue;
    waitsMoved = begun;
    clock.Advance(60 * 1000);
  }
  if (sending.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "the send did not end at its limit";
    daemon.Stop();  // closes the client's end, which ends the send
  }
  CWqError result = sending.get();
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsEventMessage(result, EV_CLIENT_OPERATION_FAILED)) << result.AsString();
  EXPECT_TRUE(log.Has("TIMEOUT_SEND_PROGRESS"));
  phase.reset();  // the client, silent, ends with the daemon
}

// A stop from another thread ends the transfer wherever it finds it: a send
// waiting (without a send limit) for a client that reads no more, or the
// phase between two blocks. Nothing goes out after it, and the call says it
// was stopped.
struct StopCase {
  const char* name;
  bool clientStopsReading;  // after the first block; else the stop comes before the third read
  std::vector<uint32_t> blocks;  // what the client took
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class TransferStopTest : public PostOpsTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(TransferStopTest, StopFromAnotherThreadEndsTheTransfer) {
  const StopCase& c = GetParam();
  coretest::SetTimeout("TIMEOUT_SEND_PROGRESS", 0);
  ASSERT_TRUE(list.Write(Pattern(32u << 20)));
  std::unique_ptr<TestPostOps> phase(new TestPostOps);
  ASSERT_NO_FATAL_FAILURE(Start(*phase));
  TestPostOps& postOps = *phase;

  std::atomic<bool> firstBlock{false}, ended{false};
  if (c.clientStopsReading)
    program->SetBlockHook([&](SimPeer&, size_t, uint64_t) {
      firstBlock = true;
      coretest::WaitUntil([&] { return ended.load(); }, 30);
      return false;
    });
  ScopedListReads reads([&](int call, int descriptor, uint8_t* buffer, size_t size) -> ssize_t {
    if (call == 2 && !c.clientStopsReading) std::thread([&postOps] { postOps.interruptWaits(); }).join();
    return ::read(descriptor, buffer, size);
  });

  std::future<CWqError> sending =
      std::async(std::launch::async, [&postOps, this] { return postOps.sendVMSBackedUpFilesList(list.path()); });
  if (c.clientStopsReading) {
    ASSERT_TRUE(coretest::WaitUntil([&] { return firstBlock.load(); }, 20));
    postOps.interruptWaits();
  }
  if (sending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the stop did not end the transfer";
    daemon.Stop();  // closes the client's end, which ends the send
  }
  CWqError result = sending.get();
  ended = true;
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ECANCELED)) << result.AsString();
  EXPECT_NE(std::string::npos, Texts(result).find("stopped")) << Texts(result);
  EXPECT_FALSE(log.Has("file transfered"));
  EXPECT_FALSE(log.Has("failure while transferring"));

  SimPostOpsProgram::Result got = Finish(phase);
  EXPECT_EQ("", got.fault);
  ASSERT_EQ(1u, got.transfers.size());
  EXPECT_EQ(c.blocks, got.transfers[0].blockSizes);
  EXPECT_EQ(SimPostOpsProgram::kNoEnd, got.transfers[0].end);
  EXPECT_FALSE(got.jobComplete);
}

INSTANTIATE_TEST_SUITE_P(Stops, TransferStopTest,
                         ::testing::Values(StopCase{"ClientStopsReading", true, {65536}},
                                           StopCase{"BetweenTwoBlocks", false, {65536, 65536}}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
