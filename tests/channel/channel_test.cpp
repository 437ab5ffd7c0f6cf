// The message channel end to end over loopback against the simulated client
// side: whole messages both ways, every way a link can fail, and the
// guarantees that callers build on (nothing lost on a time-out, frames never
// interleaved, a rejected type does not end the link).
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AllocProbe.h"
#include "ChannelTestUtil.h"
#include "ClBasicMsgs.h"
#include "ClLaunchMsgs.h"
#include "ClProxyConnection.h"
#include "ClProxyWire.h"
#include "ClScanMsgs.h"
#include "FXErrorUtil.h"
#include "SimDaemon.h"
#include "SimFrames.h"

using namespace channeltest;

namespace {

// Each test queues scripts on m_sim and then connects; in the loops, pass i queues one script,
// makes one connection and reads back record i.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CWqError started = m_sim.Start();
    ASSERT_FALSE(started.IsError()) << started.AsString();
  }

  // EXPECT rather than ASSERT because gtest's ASSERT needs a void function; the connection is
  // returned even after a failed connect, so later calls show the real failure.
  std::unique_ptr<ClProxyConnection> Connect() {
    std::unique_ptr<ClProxyConnection> connection(new ClProxyConnection());
    CWqError result = ConnectLoopback(*connection, m_sim.GetPort());
    EXPECT_FALSE(result.IsError()) << result.AsString();
    return connection;
  }

  SimDaemon m_sim;
};

// recvMessage into an owner.
CWqError Receive(ClProxyConnection& connection, std::unique_ptr<ClProxyMsg>& out, int seconds,
                 std::vector<ClProxyMsgType> types = {}) {
  ClProxyMsg* raw = nullptr;
  // An empty type list picks the overload without a filter; an empty list passed to the filtered
  // overload is refused with EINVAL, as a later test checks.
  CWqError result = types.empty() ? connection.recvMessage(raw, seconds) : connection.recvMessage(raw, types, seconds);
  // The owner takes raw before the error check, so a message handed out alongside an error is
  // still freed.
  out.reset(raw);
  if (result.IsError()) {
    EXPECT_EQ(raw, nullptr) << "a failed receive hands out no message";
  }
  return result;
}

// The proxy sends each message, the sim checks its type and replies with the same message, then
// both the reply and what the sim recorded are compared byte for byte.
TEST_F(ChannelTest, MessagesArriveWholeInBothDirections) {
  struct Case {
    const char* name;
    std::shared_ptr<ClProxyMsg> message;
    std::vector<uint8_t> bytes;
  };
  // 5u << 20 is 5,242,880 bytes, the largest case both ways.
  const std::vector<uint8_t> big = Pattern(5u << 20, 7);
  const std::vector<Case> cases = {
      {"empty message", std::make_shared<ClEmptyMsg>(JOB_COMPLETE_MSG), {}},
      {"0-byte blob", Blob(FILE_DATA_MSG, {}), {}},
      {"5 MiB blob", Blob(FILE_DATA_MSG, big), big},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const ClProxyMsgType type = cases[i].message->getMsgType();
    m_sim.AddScript(SimScript().Expect(type).Reply(cases[i].message));
    std::unique_ptr<ClProxyConnection> connection = Connect();

    CWqError result = connection->sendMessage(cases[i].message.get());
    ASSERT_FALSE(result.IsError()) << result.AsString();
    std::unique_ptr<ClProxyMsg> reply;
    result = Receive(*connection, reply, 30, {type});
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(reply->getMsgType(), type);
    // Only blob types carry bytes to compare; the empty message carries just its type.
    if (ClProxyMsg::isBlobMsg(type)) {
      EXPECT_TRUE(BlobBytes(reply.get()) == cases[i].bytes);
    }

    // Record i belongs to the connection made in pass i.
    SimConnectionRecord record = m_sim.GetRecord(i);
    ASSERT_EQ(record.received.size(), 1u);
    EXPECT_EQ(record.received[0]->getMsgType(), type);
    if (ClProxyMsg::isBlobMsg(type)) {
      EXPECT_TRUE(BlobBytes(record.received[0].get()) == cases[i].bytes);
    }
  }
}

// Each case sends one raw header or frame; the receive must fail with EPROTO naming a bad frame,
// make no block of 1 MiB or more, close its own socket, and report EBADF afterwards.
TEST_F(ChannelTest, BadFrameIsRefusedBeforeAllocatingAndClosesTheLink) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t maxPayload;
  };
  // A header announcing a 4-byte payload, built with a wrong marker word; the four bytes that
  // follow fill that payload.
  std::vector<uint8_t> wrongMarker = SimFrames::Header(FILE_DATA_MSG, 4, 0x47455420u);  // "GET "
  wrongMarker.insert(wrongMarker.end(), {'/', ' ', 'H', 'T'});
  // The last case shows that the limit comes from setMaxPayload: 1025 is one above the 1024 set.
  const std::vector<Case> cases = {
      {"length 0xFFFFFFF0", SimFrames::Header(FILE_DATA_MSG, 0xFFFFFFF0u), ClProxyWire::kDefaultMaxPayload},
      {"length one above the default maximum", SimFrames::Header(FILE_DATA_MSG, ClProxyWire::kDefaultMaxPayload + 1),
       ClProxyWire::kDefaultMaxPayload},
      {"wrong marker", wrongMarker, ClProxyWire::kDefaultMaxPayload},
      {"length above a configured maximum", SimFrames::Header(FILE_DATA_MSG, 1025), 1024},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    m_sim.AddScript(SimScript().SendRaw(cases[i].bytes));
    std::unique_ptr<ClProxyConnection> connection = Connect();
    connection->setMaxPayload(cases[i].maxPayload);

    std::unique_ptr<ClProxyMsg> message;
    // Armed only around the receive, so Largest covers just its allocations; the bound checked is
    // 1u << 20, 1 MiB, against an announced length of up to 0xFFFFFFF0.
    AllocProbe::Arm();
    CWqError result = Receive(*connection, message, 10);
    AllocProbe::Disarm();
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPROTO)) << result.AsString();
    EXPECT_NE(result.AsString().find("Bad frame"), std::string::npos) << result.AsString();
    EXPECT_LT(AllocProbe::Largest(), 1u << 20);
    // An invalid socket here means the proxy closed its own end on the bad frame.
    EXPECT_FALSE(connection->getConnectionSocket().IsValid());
    // The peer sees the link end.
    EXPECT_TRUE(m_sim.WaitForConnection(i, 10));
    // A receive on the closed link fails at once with EBADF; it neither reconnects nor waits.
    result = Receive(*connection, message, 1);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EBADF)) << result.AsString();
  }
}

// Heap bytes in use by the process, as the C library counts them.
size_t HeapInUse() {
  // uordblks counts bytes in use in the heap arenas and hblkhd bytes in separately mapped blocks,
  // so the sum also covers large buffers glibc maps on their own.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A header that announces the largest payload and sends ten bytes of it
// costs little more than what arrived, not what was announced.
TEST_F(ChannelTest, AnnouncedLengthIsNotAllocatedBeforeItsBytesCome) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own counts";
#endif
  // The header announces kDefaultMaxPayload but only ten bytes follow; the sim then waits for
  // JOB_COMPLETE_MSG, keeping the link open.
  std::vector<uint8_t> bytes = SimFrames::Header(FILE_DATA_MSG, ClProxyWire::kDefaultMaxPayload);
  bytes.insert(bytes.end(), 10, 'x');
  m_sim.AddScript(SimScript().SendRaw(bytes).Expect(JOB_COMPLETE_MSG));
  std::unique_ptr<ClProxyConnection> connection = Connect();
  // Wait until the sim's bytes are here, then take only what has arrived.
  pollfd link = {connection->getConnectionSocket().GetSocketDescriptor(), POLLIN, 0};
  // Waits up to 10000 ms until bytes are readable, so the measured receive sees the header and the
  // ten bytes.
  ASSERT_EQ(1, ::poll(&link, 1, 10000));
  const size_t before = HeapInUse();
  std::unique_ptr<ClProxyMsg> message;
  // With -1 seconds the receive takes what has come and, as checked below, ends with ETIME instead
  // of waiting for the rest.
  CWqError result = Receive(*connection, message, -1);
  const size_t grew = HeapInUse() - before;
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ETIME)) << result.AsString();
  // Growth must stay under 4u << 20, 4 MiB, however much the header announced.
  EXPECT_LT(grew, 4u << 20);
}

// A scan status whose failure list holds `count` strings of `text`.
std::vector<uint8_t> StatusPayload(uint32_t count, const std::string& text) {
  // Twenty-four fixed bytes, then per string a 4-byte length and its bytes: count 2 with text "ab"
  // gives 24 + 2 * 6 = 36 bytes.
  std::vector<uint8_t> payload(24 + static_cast<size_t>(count) * (4 + text.size()));
  uint8_t* at = payload.data();
  ClProxyWire::PutU32(at, 1);                   // status
  ClProxyWire::PutU64(at + 4, 0);               // time
  ClProxyWire::PutU32(at + 12, 0);              // failed to back up
  ClProxyWire::PutU32(at + 16, 0);              // collect count
  ClProxyWire::PutU32(at + 20, count);          // failure list
  at += 24;
  // at moves one whole entry per pass; the strings carry no terminator.
  for (uint32_t i = 0; i < count; ++i, at += 4 + text.size()) {
    ClProxyWire::PutU32(at, static_cast<uint32_t>(text.size()));
    std::copy(text.begin(), text.end(), at + 4);
  }
  return payload;
}

// What a peer can make a received string list cost in memory is bounded,
// not only its bytes on the wire; a list within the bound is built once and
// handed out, never copied on the way.
TEST_F(ChannelTest, StringListsCostBoundedMemory) {
  struct Case {
    const char* name;
    uint32_t count;
    std::string text;
    bool accepted;
  } cases[] = {
      {"16 MiB of empty strings", (16u << 20) / 4, "", false},
      {"a list within the bound", 100000, "/QSYS.LIB/A.FILE", true},
  };
  // The first case costs four bytes per string on the wire, (16u << 20) / 4 = 4,194,304 empty
  // strings, and must be refused; the second holds 100000 strings of 16 bytes and must be
  // accepted.
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    m_sim.AddScript(SimScript().SendRaw(SimFrames::Frame(SCAN_RESULT_MSG, StatusPayload(c.count, c.text))));
    std::unique_ptr<ClProxyConnection> connection = Connect();
    std::unique_ptr<ClProxyMsg> message;
    AllocProbe::Arm();
    CWqError result = Receive(*connection, message, 30);
    // Live and the peak are read before Disarm, so they cover the receive; Live is then what the
    // returned message holds.
    const long long live = AllocProbe::Live();
    const long long peak = AllocProbe::PeakLive();
    AllocProbe::Disarm();
    if (!c.accepted) {
      EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPROTO)) << result.AsString();
      EXPECT_LT(peak, 1 << 20);
      // Unlike a bad frame, a refused payload leaves the socket open.
      EXPECT_TRUE(connection->getConnectionSocket().IsValid()) << "the frame is dropped, the link stays";
      continue;
    }
    ASSERT_FALSE(result.IsError()) << result.AsString();
    const ClScanResultMsg* status = dynamic_cast<const ClScanResultMsg*>(message.get());
    ASSERT_NE(nullptr, status);
    int64_t time = 0;
    uint32_t failedToBackup = 0, numCollect = 0;
    std::list<std::string> failures;
    status->get(time, failures, failedToBackup, numCollect);
    EXPECT_EQ(c.count, failures.size());
    // What the message holds, and little more at any moment on the way.
    EXPECT_LT(peak, live + live / 8) << "live " << live;
  }
}

// Each way the stream can end gets its own errno and text naming how far it got.
TEST_F(ChannelTest, EndOfStreamResetAndTimeoutAreDistinct) {
  struct Case {
    const char* name;
    SimScript script;
    int seconds;
    int errNo;
    const char* text;
  };
  const std::vector<uint8_t> frame = SimFrames::Frame(FILE_DATA_MSG, Pattern(100, 1));
  // Per the texts, a header is 12 bytes: a 40-byte slice is 12 header bytes plus 28 of the 100
  // payload bytes, and a 5-byte slice stops inside the header.
  const std::vector<Case> cases = {
      {"close between frames", SimScript().Close(), 10, ENOTCONN, "End of stream"},
      {"close inside a header", SimScript().SendRaw(SimFrames::Slice(frame, 0, 5)).Close(), 10, ENOTCONN,
       "after 5 of 12 header bytes"},
      {"close inside a payload", SimScript().SendRaw(SimFrames::Slice(frame, 0, 40)).Close(), 10, ENOTCONN,
       "after 28 of 100 payload bytes"},
      {"reset", SimScript().Reset(), 10, ECONNRESET, "reset"},
      {"silence", SimScript().Silent(-1), 1, ETIME, "within 1 seconds"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    m_sim.AddScript(cases[i].script);
    std::unique_ptr<ClProxyConnection> connection = Connect();
    std::unique_ptr<ClProxyMsg> message;
    CWqError result = Receive(*connection, message, cases[i].seconds);
    EXPECT_TRUE(FXErrorUtil::IsErrNo(result, cases[i].errNo)) << result.AsString();
    EXPECT_NE(result.AsString().find(cases[i].text), std::string::npos) << result.AsString();
  }
}

// The frame comes in three slices with 1-second receives between them; each time-out must keep the
// bytes already read, so the last receive returns all 1000.
TEST_F(ChannelTest, TimeoutInsideAFrameLosesNothing) {
  const std::vector<uint8_t> payload = Pattern(1000, 3);
  const std::vector<uint8_t> frame = SimFrames::Frame(FILE_DATA_MSG, payload);
  // Each part follows a ping that the proxy sends after its receive timed out.
  m_sim.AddScript(SimScript()
                      .SendRaw(SimFrames::Slice(frame, 0, 6))
                      .Expect(SERVICE_CHECK_MSG)
                      .SendRaw(SimFrames::Slice(frame, 6, 500))
                      .Expect(SERVICE_CHECK_MSG)
                      .SendRaw(SimFrames::Slice(frame, 500, frame.size())));
  std::unique_ptr<ClProxyConnection> connection = Connect();
  ClEmptyMsg ping(SERVICE_CHECK_MSG);
  std::unique_ptr<ClProxyMsg> message;

  // Two time-outs, one after each of the first two slices, each followed by the ping the sim waits
  // for before its next slice.
  for (int part = 0; part < 2; ++part) {
    CWqError result = Receive(*connection, message, 1, {FILE_DATA_MSG});
    ASSERT_TRUE(FXErrorUtil::IsErrNo(result, ETIME)) << result.AsString();
    result = connection->sendMessage(&ping);
    ASSERT_FALSE(result.IsError()) << result.AsString();
  }
  CWqError result = Receive(*connection, message, 10, {FILE_DATA_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(BlobBytes(message.get()) == payload);
}

// The first connection gets 7 bytes of a frame and then silence; after a reconnect the receive
// must start clean with the second script's frame, not finish the old one.
TEST_F(ChannelTest, NewConnectionOnTheLinkDropsAPartialFrameOfTheOldOne) {
  const std::vector<uint8_t> payload = Pattern(64, 4);
  m_sim.AddScript(SimScript().SendRaw(SimFrames::Slice(SimFrames::Frame(FILE_DATA_MSG, Pattern(64, 9)), 0, 7)).Silent(-1));
  m_sim.AddScript(SimScript().Reply(Blob(FILE_DATA_MSG, payload)));
  std::unique_ptr<ClProxyConnection> connection = Connect();
  std::unique_ptr<ClProxyMsg> message;
  CWqError result = Receive(*connection, message, 1);
  ASSERT_TRUE(FXErrorUtil::IsErrNo(result, ETIME)) << result.AsString();

  // Closes the socket itself, not the connection object, and then reconnects that same object.
  ASSERT_FALSE(connection->getConnectionSocket().Close().IsError());
  result = ConnectLoopback(*connection, m_sim.GetPort());
  ASSERT_FALSE(result.IsError()) << result.AsString();
  result = Receive(*connection, message, 10);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(BlobBytes(message.get()) == payload);
}

// DISCONNECT_MSG arrives while only FILE_DATA_MSG is accepted: EPROTO, the frame is dropped and
// the socket kept, so the blob and then JOB_COMPLETE_MSG still arrive.
TEST_F(ChannelTest, UnacceptedTypeIsDroppedAndTheLinkGoesOn) {
  const std::vector<uint8_t> payload = Pattern(100, 5);
  m_sim.AddScript(SimScript()
                      .Reply(std::make_shared<ClEmptyMsg>(DISCONNECT_MSG))
                      .Reply(Blob(FILE_DATA_MSG, payload))
                      .Reply(std::make_shared<ClEmptyMsg>(JOB_COMPLETE_MSG)));
  std::unique_ptr<ClProxyConnection> connection = Connect();
  std::unique_ptr<ClProxyMsg> message;

  CWqError result = Receive(*connection, message, 10, {FILE_DATA_MSG});
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPROTO)) << result.AsString();
  EXPECT_NE(result.AsString().find("Unexpected message type 0x8007"), std::string::npos) << result.AsString();
  EXPECT_TRUE(connection->getConnectionSocket().IsValid());

  result = Receive(*connection, message, 10, {FILE_DATA_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(BlobBytes(message.get()) == payload);

  // Any type in the list is accepted; the sim sends JOB_COMPLETE_MSG, not GOOD_EOF_MSG.
  result = Receive(*connection, message, 10, {GOOD_EOF_MSG, JOB_COMPLETE_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_EQ(message->getMsgType(), JOB_COMPLETE_MSG);

  ClProxyMsg* raw = nullptr;
  // recvMessage is called directly so the empty list reaches the filtered overload; Receive would
  // choose the unfiltered one.
  result = connection->recvMessage(raw, std::vector<ClProxyMsgType>(), 1);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EINVAL)) << result.AsString();
  EXPECT_EQ(raw, nullptr);
}

// The sim waits for one launch, replies 77, sends a response payload of two bytes, then replies
// 78.
TEST_F(ChannelTest, TypedMessagesTravelAndAnUndecodablePayloadKeepsTheLink) {
  m_sim.AddScript(SimScript()
                      .Expect(LAUNCH_CMD_MSG)
                      .Reply(std::make_shared<ClLaunchCmdResponseMsg>(77))
                      .SendRaw(SimFrames::Frame(LAUNCH_RESPONSE_MSG, {0, 1}))  // an i32 needs 4 bytes
                      .Reply(std::make_shared<ClLaunchCmdResponseMsg>(78)));
  std::unique_ptr<ClProxyConnection> connection = Connect();
  for (int i = 0; i < 2; ++i) {  // the second send reuses the encoding buffer
    ClLaunchCmdMsg launch(4321, "SCN.EXE");
    ASSERT_FALSE(connection->sendMessage(&launch).IsError());
  }
  std::unique_ptr<ClProxyMsg> message;
  CWqError result = Receive(*connection, message, 10, {LAUNCH_RESPONSE_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  int32_t processId = 0;
  static_cast<ClLaunchCmdResponseMsg*>(message.get())->get(processId);
  EXPECT_EQ(processId, 77);

  result = Receive(*connection, message, 10, {LAUNCH_RESPONSE_MSG});
  // A payload too short to decode gives EPROTO but keeps the socket, so the 78 reply behind it
  // still arrives.
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPROTO)) << result.AsString();
  EXPECT_TRUE(connection->getConnectionSocket().IsValid());
  result = Receive(*connection, message, 10, {LAUNCH_RESPONSE_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  static_cast<ClLaunchCmdResponseMsg*>(message.get())->get(processId);
  EXPECT_EQ(processId, 78);

  // Only the first recorded launch is checked; ASSERT_GE because the second send may be recorded
  // as well.
  SimConnectionRecord record = m_sim.GetRecord(0);
  ASSERT_GE(record.received.size(), 1u);
  const ClLaunchCmdMsg* launch = dynamic_cast<const ClLaunchCmdMsg*>(record.received[0].get());
  ASSERT_NE(launch, nullptr);
  EXPECT_EQ(launch->getPort(), 4321);
  EXPECT_EQ(launch->getCommand(), "SCN.EXE");
}

TEST_F(ChannelTest, PeekShowsTheNextMessageWithoutTakingIt) {
  const std::vector<uint8_t> payload = Pattern(300, 6);
  m_sim.AddScript(SimScript().Reply(Blob(FILE_HEADER_MSG, payload)).Expect(SERVICE_CHECK_MSG).Close());
  std::unique_ptr<ClProxyConnection> connection = Connect();

  // Two peeks in a row must show the same header, so a peek takes nothing from the stream.
  for (int look = 0; look < 2; ++look) {
    ClProxyMsgHeader header;
    CWqError result = connection->peekMessageHeader(header, 10);
    ASSERT_FALSE(result.IsError()) << result.AsString();
    EXPECT_EQ(header.getMsgType(), FILE_HEADER_MSG);
    EXPECT_EQ(header.getPayloadLength(), 300u);
  }
  std::unique_ptr<ClProxyMsg> message;
  CWqError result = Receive(*connection, message, 10, {FILE_HEADER_MSG});
  ASSERT_FALSE(result.IsError()) << result.AsString();
  EXPECT_TRUE(BlobBytes(message.get()) == payload);

  // Nothing waiting: a time-out, which callers read as "nothing to see".
  ClProxyMsgHeader header;
  result = connection->peekMessageHeader(header, -1);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, ETIME)) << result.AsString();

  // A link that has ended: the integer error 1 that means "check failed".
  ClEmptyMsg ping(SERVICE_CHECK_MSG);
  // Following the script, the sim closes once it gets this ping, so the next peek meets the end of
  // the stream.
  ASSERT_FALSE(connection->sendMessage(&ping).IsError());
  result = connection->peekMessageHeader(header, 10);
  EXPECT_TRUE(FXErrorUtil::IsInt(result, 1)) << result.AsString();
  EXPECT_NE(result.AsString().find("End of stream"), std::string::npos) << result.AsString();
}

// Two threads send 60 blobs each, of different types and sizes; the sim must record 120 whole
// messages, each sender's in order.
TEST_F(ChannelTest, ConcurrentSendersNeverInterleaveFrames) {
  const int kPerSender = 60;
  const ClProxyMsgType types[2] = {FILE_DATA_MSG, FILE_HEADER_MSG};
  // Sizes differ per sender and message: sender 1 message 2 is 65536 + 1954 + 131 = 67621 bytes,
  // so frames mixed together would fail on length or content.
  auto size = [](int sender, int n) { return static_cast<size_t>(64 * 1024 + 977 * n + 131 * sender); };
  std::unique_ptr<ClProxyConnection> connection = Connect();

  std::vector<CWqError> failures(2);
  std::vector<std::thread> senders;
  for (int sender = 0; sender < 2; ++sender) {
    senders.emplace_back([&, sender] {
      // Each thread writes only its own slot of failures, so no lock is needed; a sender stops at
      // its first error.
      for (int n = 0; n < kPerSender && !failures[sender].IsError(); ++n) {
        std::vector<uint8_t> bytes = Pattern(size(sender, n), static_cast<uint32_t>(sender * 1000 + n));
        ClBlobMsg message(types[sender], ClBlobMsg::Copy, bytes.data(), static_cast<uint32_t>(bytes.size()));
        failures[sender] = connection->sendMessage(&message);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (const CWqError& failure : failures) ASSERT_FALSE(failure.IsError()) << failure.AsString();
  // Destroying the connection ends the link, so WaitForConnection can see this connection finish.
  connection.reset();

  ASSERT_TRUE(m_sim.WaitForConnection(0, 60));
  SimConnectionRecord record = m_sim.GetRecord(0);
  EXPECT_FALSE(record.failure.IsError()) << record.failure.AsString();
  ASSERT_EQ(record.received.size(), static_cast<size_t>(2 * kPerSender));
  int next[2] = {0, 0};
  for (const std::shared_ptr<ClProxyMsg>& message : record.received) {
    // The type tells which sender wrote the message, and that sender's counter gives n to rebuild
    // the expected pattern.
    int sender = message->getMsgType() == types[0] ? 0 : 1;
    ASSERT_EQ(message->getMsgType(), types[sender]);
    int n = next[sender]++;
    ASSERT_TRUE(BlobBytes(message.get()) == Pattern(size(sender, n), static_cast<uint32_t>(sender * 1000 + n)))
        << "sender " << sender << " message " << n;
  }
}

TEST_F(ChannelTest, SendToAClosedPeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE ends the process: the test would die.
  signal(SIGPIPE, SIG_DFL);
  m_sim.AddScript(SimScript().Close());
  std::unique_ptr<ClProxyConnection> connection = Connect();
  std::unique_ptr<ClProxyMsg> message;
  CWqError result = Receive(*connection, message, 10);
  // The first receive confirms that the sim has closed its end before any send.
  ASSERT_TRUE(FXErrorUtil::IsErrNo(result, ENOTCONN)) << result.AsString();

  // The first write after the peer's close may still be taken by the kernel;
  // the peer answers it with a reset, and a later one fails.
  std::vector<uint8_t> bytes = Pattern(64 * 1024, 8);
  ClBlobMsg blob(FILE_DATA_MSG, ClBlobMsg::Copy, bytes.data(), static_cast<uint32_t>(bytes.size()));
  result = CWqError();
  // Up to 1000 sends of 64 KiB until one fails; reaching the checks with the process alive shows
  // the send raised no SIGPIPE.
  for (int attempt = 0; attempt < 1000 && !result.IsError(); ++attempt) result = connection->sendMessage(&blob);
  ASSERT_TRUE(result.IsError());
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EPIPE) || FXErrorUtil::IsErrNo(result, ECONNRESET)) << result.AsString();
}

// A 101-byte payload over a limit of 100 must fail with EMSGSIZE without ending the link; a
// 100-byte blob then goes through.
TEST_F(ChannelTest, PayloadAboveTheMaximumIsNotSentAndTheLinkGoesOn) {
  std::unique_ptr<ClProxyConnection> connection = Connect();
  connection->setMaxPayload(100);
  ClBlobMsg tooBig(FILE_DATA_MSG, ClBlobMsg::Copy, Pattern(101, 1).data(), 101);
  CWqError result = connection->sendMessage(&tooBig);
  EXPECT_TRUE(FXErrorUtil::IsErrNo(result, EMSGSIZE)) << result.AsString();
  const std::vector<uint8_t> payload = Pattern(100, 2);
  ClBlobMsg fits(FILE_DATA_MSG, ClBlobMsg::Copy, payload.data(), 100);
  result = connection->sendMessage(&fits);
  ASSERT_FALSE(result.IsError()) << result.AsString();
  connection.reset();

  ASSERT_TRUE(m_sim.WaitForConnection(0, 10));
  SimConnectionRecord record = m_sim.GetRecord(0);
  // Only the fitting blob reached the sim, so the refused one put no bytes on the wire.
  ASSERT_EQ(record.received.size(), 1u);
  EXPECT_TRUE(BlobBytes(record.received[0].get()) == payload);
}

}  // namespace
