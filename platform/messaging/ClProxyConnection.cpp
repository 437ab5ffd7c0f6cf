/*
 * Carries framed messages over one connected socket. sendMessage encodes a message into a reused
 * scratch buffer, and WriteFrame pushes header and payload out with non-blocking sendmsg calls,
 * waiting for room through the clock or the shared interrupts. Receiving is incremental: fillFrame
 * reads into the persistent RecvState, takeHeader checks the header and allocates a first payload
 * piece, growPayload enlarges it, and recvAccepted hands a whole frame to ClProxyMsgFactory. Sends
 * are serialised by m_sendMutex and receives by m_recvMutex; breakLink clears the socket under the
 * send lock. Each wait compares against an interrupt count captured by its caller, so an
 * interruptWaits after that capture ends it.
 */
#include "ClProxyConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ClProxyMsgFactory.h"
#include "ClProxyTimeouts.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"

// Has nothing to set up: fillFrame and WriteFrame each bound their own waits from the caller's
// seconds or TIMEOUT_SEND_PROGRESS.
void initUseRecvWithTimeout() {}

namespace {

// The first piece of a payload's block; it doubles as the bytes arrive.
constexpr uint32_t kFirstPayloadPiece = 1u << 20;

// A null list accepts every type; the accept-all receive forms pass null with count 0 for that.
bool Accepts(const ClProxyMsgType* types, size_t count, uint16_t type) {
  if (!types) return true;
  for (size_t i = 0; i < count; ++i)
    if (types[i] == type) return true;
  return false;
}

// Builds the accepted-type text for log and error messages, e.g. {0x12, 0x340} gives "0x0012,
// 0x0340"; a null list with count 0 gives an empty string.
std::string TypeList(const ClProxyMsgType* types, size_t count) {
  std::string text;
  char one[16];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(one, sizeof one, "%s0x%04x", i ? ", " : "", static_cast<unsigned>(types[i]));
    text += one;
  }
  return text;
}

}  // namespace

ClProxyConnection::ClProxyConnection()
    : m_bPrePipelineEnabled(false),
      m_bDisconnectOnDelete(true),
      m_uMaxPayload(ClProxyWire::kDefaultMaxPayload),
      m_interrupts(std::make_shared<ClWaitInterrupts>()) {}

ClProxyConnection::~ClProxyConnection() {
  // Only a valid socket is closed; a close failure can only be logged, since a destructor cannot
  // return it.
  if (m_bDisconnectOnDelete && m_connectionSocket.IsValid()) {
    CWqError closed = m_connectionSocket.Close();
    if (closed.IsError())
      FX_LOG_CAT(1, FX_LOG_CATEGORY_CONNECTION, "Closing the connection failed: %s",
                 closed.AsString().c_str());
  }
}

std::string ClProxyConnection::remoteHost() const { return m_sRemoteHost; }

void ClProxyConnection::setRemoteHost(const std::string& host) { m_sRemoteHost = host; }

// ---------------------------------------------------------------- sending

namespace {

// Writes one frame; `sent` tells how much of it went out, also on failure.
// The socket is never left to block: each wait for room goes through the
// clock, bounded by the send limit and, given `interrupts`, ended by an
// interruption after `interruptsSeen`.
CWqError WriteFrame(int descriptor, uint16_t type, const uint8_t* payload, uint32_t length, size_t& sent,
                    ClWaitInterrupts* interrupts, uint64_t interruptsSeen) {
  uint8_t header[ClProxyWire::kHeaderSize];
  ClProxyWire::EncodeHeader(type, length, header);

  // Header and payload go out in one sendmsg as two iovec entries; a zero-length payload uses only
  // the header entry.
  iovec parts[2];
  parts[0].iov_base = header;
  parts[0].iov_len = sizeof header;
  parts[1].iov_base = const_cast<uint8_t*>(payload);
  parts[1].iov_len = length;
  msghdr message;
  std::memset(&message, 0, sizeof message);
  message.msg_iov = parts;
  message.msg_iovlen = length ? 2 : 1;

  const size_t total = sizeof header + static_cast<size_t>(length);
  sent = 0;
  // Read only once the peer lags: a send the socket takes at once costs no
  // lookup.
  int limitSeconds = -1;
  // Time of the last progress once the limit is known; the limit counts from it, so a slow peer
  // that keeps taking bytes is not timed out.
  int64_t progressMs = 0;
  // After a short send the socket is most likely full: wait before the next
  // try instead of spending a call on EAGAIN.
  bool full = false;
  while (sent < total) {
    ssize_t n = -1;
    // errno is preset so that a skipped sendmsg (the full case) is handled as EAGAIN and goes
    // straight to the wait.
    errno = EAGAIN;
    if (!full) n = sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    full = false;
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // Only a short send sets full; a send that finishes the frame ends the loop.
      full = sent < total;
      if (limitSeconds >= 0) progressMs = FXGetClock().MonotonicMs();
      // Step over what went out.
      size_t done = static_cast<size_t>(n);
      // Drops fully sent entries and trims the first remaining one, e.g. n covering the header and
      // 10 payload bytes removes the header entry and starts the payload entry 10 bytes in.
      while (message.msg_iovlen > 0 && done >= message.msg_iov[0].iov_len) {
        done -= message.msg_iov[0].iov_len;
        ++message.msg_iov;
        --message.msg_iovlen;
      }
      if (message.msg_iovlen > 0) {
        message.msg_iov[0].iov_base = static_cast<uint8_t*>(message.msg_iov[0].iov_base) + done;
        message.msg_iov[0].iov_len -= done;
      }
      continue;
    }
    // A zero return with bytes still to send is handled as EIO.
    int errNo = n < 0 ? errno : EIO;
    if (errNo == EINTR) continue;
    if (errNo == EAGAIN || errNo == EWOULDBLOCK) {
      // The peer takes no more for now: wait for room, within the limit.
      if (limitSeconds < 0) {
        // The limit is looked up only on the first EAGAIN, and progress is timed from that moment.
        limitSeconds = getTimeOutValue(TIMEOUT_SEND_PROGRESS);
        progressMs = FXGetClock().MonotonicMs();
      }
      int waitMs = -1;
      if (limitSeconds > 0) {
        // Example: a 30 s limit and last progress 12 s ago give 18000 ms; a limit already passed
        // gives 0, which skips the wait and reports ETIMEDOUT. A limit of 0 leaves waitMs at -1,
        // an unbounded wait.
        const int64_t leftMs = progressMs + static_cast<int64_t>(limitSeconds) * 1000 - FXGetClock().MonotonicMs();
        waitMs = leftMs <= 0 ? 0 : leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
      }
      // With interrupts, the wait also ends on an interruption newer than interruptsSeen;
      // writeFrame passes none, so only the clock waits.
      const int ready = waitMs == 0 ? 0
                        : interrupts ? interrupts->Wait(descriptor, POLLOUT, waitMs, interruptsSeen)
                                     : FXGetClock().WaitForDescriptor(descriptor, POLLOUT, waitMs);
      if (ready == ClWaitInterrupts::kInterrupted)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "Send of message type 0x%04x stopped after %zu of %zu bytes",
                                       static_cast<unsigned>(type), sent, total);
      // A zero result after a wait clamped to INT_MAX is not a timeout; it loops and recomputes
      // the time left.
      if (ready == 0 && waitMs != INT_MAX)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIMEDOUT,
                                       "The peer took nothing for %d seconds (TIMEOUT_SEND_PROGRESS): sent %zu of %zu "
                                       "bytes of message type 0x%04x",
                                       limitSeconds, sent, total, static_cast<unsigned>(type));
      // A ready descriptor, an elapsed clamped wait or a signal retries the send; any other wait
      // failure falls through with its errno.
      if (ready >= 0 || errno == EINTR) continue;
      errNo = errno;
    }
    if (errNo == EPIPE || errNo == ECONNRESET)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo,
                                     "Peer has closed the connection (sent %zu of %zu bytes of message type 0x%04x)",
                                     sent, total, static_cast<unsigned>(type));
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Send failed after %zu of %zu bytes of message type 0x%04x: %s",
                                   sent, total, static_cast<unsigned>(type), std::strerror(errNo));
  }
  return CWqError::Success();
}

}  // namespace

CWqError ClProxyConnection::writeFrame(CWqSocket& socket, uint16_t type, const uint8_t* payload,
                                       uint32_t length) {
  if (!socket.IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Connection socket is not open");
  size_t sent = 0;
  // Uses no interrupts and a seen count of 0, so only the send limit ends its waits; the partial
  // count is not used.
  return WriteFrame(socket.GetSocketDescriptor(), type, payload, length, sent, nullptr, 0);
}

// Captures the count at entry, so only an interruptWaits made after this call began cancels it.
CWqError ClProxyConnection::sendMessage(ClProxyMsg* msg) { return sendMessage(msg, m_interrupts->Count()); }

CWqError ClProxyConnection::sendMessage(ClProxyMsg* msg, uint64_t interruptsSeen) {
  if (!msg) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No message to send");
  // Held across encoding and writing, so frames from several threads never interleave and
  // m_sendScratch has one user at a time.
  std::lock_guard<std::mutex> lock(m_sendMutex);
  if (!m_connectionSocket.IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Connection socket is not open");

  const uint16_t type = msg->getMsgType();
  ClProxyPayloadView view;
  CWqError result = msg->encodePayload(m_sendScratch, view);
  if (result.IsError()) {
    result.Push(FX_HERE, "Cannot encode message type 0x%04x", static_cast<unsigned>(type));
    return result;
  }
  // Loaded once so the check and the error text use the same value if setMaxPayload runs
  // meanwhile.
  const uint32_t maxPayload = m_uMaxPayload;
  if (view.size > maxPayload)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE, "Message type 0x%04x has %u payload bytes, above the maximum %u",
                                   static_cast<unsigned>(type), view.size, maxPayload);

  size_t sent = 0;
  result = WriteFrame(m_connectionSocket.GetSocketDescriptor(), type, view.data, view.size, sent, m_interrupts.get(),
                      interruptsSeen);
  if (result.IsError()) {
    // A frame cut short leaves the stream unframeable: end it, so that the
    // peer sees a truncated frame rather than garbage.
    if (sent > 0) (void)m_connectionSocket.Shutdown(SHUT_RDWR);
    FX_LOG_CAT(1, FX_LOG_CATEGORY_CONNECTION, "Send of message type 0x%04x failed: %s",
               static_cast<unsigned>(type), result.AsString().c_str());
  }
  return result;
}

// ---------------------------------------------------------------- receiving

void ClProxyConnection::breakLink() {
  // Wake a sender that may be blocked on this socket, then close it under
  // the send lock so that no sender still uses the descriptor.
  (void)m_connectionSocket.Shutdown(SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_connectionSocket.Clear();
  }
  // Dropping the state discards any partial header and payload block; the next fillFrame
  // resynchronises to whatever socket is opened next.
  m_recv = RecvState();
}

CWqError ClProxyConnection::takeHeader() {
  RecvState& state = m_recv;
  // A wrong marker fails decoding; the marker is read out before breakLink wipes state.header.
  if (!ClProxyWire::DecodeHeader(state.header, state.frame)) {
    uint32_t marker = ClProxyWire::GetU32(state.header);
    breakLink();
    FX_LOG(-1, "Bad frame marker 0x%08x; connection closed", marker);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Bad frame: marker 0x%08x instead of 0x%08x; connection closed",
                                   marker, ClProxyWire::kMarker);
  }
  const uint32_t maxPayload = m_uMaxPayload;
  // Checked before any allocation, so an oversized announcement costs no memory; the frame is
  // copied because breakLink resets the state.
  if (state.frame.length > maxPayload) {
    ClProxyWire::FrameHeader frame = state.frame;
    breakLink();
    FX_LOG(-1, "Frame of message type 0x%04x announces %u bytes, above the maximum %u; connection closed",
           static_cast<unsigned>(frame.type), frame.length, maxPayload);
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO,
                                   "Bad frame: message type 0x%04x announces %u payload bytes, above the maximum %u; "
                                   "connection closed",
                                   static_cast<unsigned>(frame.type), frame.length, maxPayload);
  }
  if (state.frame.length > 0) {
    // The block grows as the bytes come, so that a header alone never costs
    // more than the first piece, whatever length it announces.
    state.uPayloadRoom = std::min(state.frame.length, kFirstPayloadPiece);
    // Example: a 3 MiB announcement starts with a 1 MiB block, while a 200-byte one gets exactly
    // 200.
    state.payload = ClMallocBlockOf(state.uPayloadRoom);
    if (!state.payload) {
      ClProxyWire::FrameHeader frame = state.frame;
      breakLink();
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No memory for %u payload bytes of message type 0x%04x; connection closed",
                                     frame.length, static_cast<unsigned>(frame.type));
    }
  }
  // A header-only state is complete at once for a zero-length payload, since uPayloadGot equals
  // the length.
  state.uPayloadGot = 0;
  state.bHaveHeader = true;
  return CWqError::Success();
}

CWqError ClProxyConnection::growPayload() {
  RecvState& state = m_recv;
  // Computed in 64 bits so doubling cannot wrap, then capped at the frame length: a 3 MiB frame
  // grows 1 MiB, 2 MiB, then 3 MiB.
  const uint64_t doubled = static_cast<uint64_t>(state.uPayloadRoom) * 2;
  const uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(doubled, state.frame.length));
  // realloc keeps the bytes already received; on failure the old block stays owned by
  // state.payload and goes with breakLink's reset.
  uint8_t* grown = static_cast<uint8_t*>(std::realloc(state.payload.get(), room));
  if (!grown) {
    ClProxyWire::FrameHeader frame = state.frame;
    breakLink();
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM,
                                   "No memory for %u payload bytes of message type 0x%04x; connection closed",
                                   frame.length, static_cast<unsigned>(frame.type));
  }
  (void)state.payload.release();
  state.payload.reset(grown);
  state.uPayloadRoom = room;
  return CWqError::Success();
}

CWqError ClProxyConnection::fillFrame(int seconds, bool headerOnly, uint64_t interruptsSeen) {
  if (!m_connectionSocket.IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Connection socket is not open");
  RecvState& state = m_recv;
  // The socket's open serial tells a new connection apart, so bytes of a previous connection are
  // never joined to the new stream.
  if (state.uSocketSerial != m_connectionSocket.GetOpenSerial()) {
    // A new connection on this link: nothing of the old one applies.
    state = RecvState();
    state.uSocketSerial = m_connectionSocket.GetOpenSerial();
  }

  const int descriptor = m_connectionSocket.GetSocketDescriptor();
  // Zero means no deadline, negative means take only what is already buffered, and a positive
  // value sets one deadline for the whole call, however many reads it takes.
  const bool unlimited = seconds == 0;
  const bool noWait = seconds < 0;
  const int64_t deadlineMs = seconds > 0 ? FXGetClock().MonotonicMs() + static_cast<int64_t>(seconds) * 1000 : 0;

  bool drained = false;
  for (;;) {
    // Checked first, so a frame completed or a header taken by an earlier call returns without
    // another read.
    if (state.bHaveHeader && (headerOnly || state.uPayloadGot == state.frame.length))
      return CWqError::Success();

    uint8_t* into;
    size_t want;
    // Each read asks for no more than the current header or payload still needs, so bytes of the
    // next frame stay in the socket for a wait on it to see.
    if (!state.bHaveHeader) {
      into = state.header + state.uHeaderGot;
      want = ClProxyWire::kHeaderSize - state.uHeaderGot;
    } else {
      if (state.uPayloadGot == state.uPayloadRoom) {
        CWqError grown = growPayload();
        if (grown.IsError()) return grown;
      }
      into = state.payload.get() + state.uPayloadGot;
      want = state.uPayloadRoom - state.uPayloadGot;
    }
    // After a short read the socket is most likely drained: wait before the
    // next receive instead of spending a call on EAGAIN.
    ssize_t n = -1;
    errno = EAGAIN;
    // errno is preset so that a skipped recv after a short read goes straight to the wait.
    if (!drained) n = recv(descriptor, into, want, MSG_DONTWAIT);
    drained = false;
    if (n > 0) {
      drained = static_cast<size_t>(n) < want;
      if (!state.bHaveHeader) {
        state.uHeaderGot += static_cast<size_t>(n);
        // takeHeader runs when the last header byte arrives; on a bad header it has already closed
        // the link.
        if (state.uHeaderGot == ClProxyWire::kHeaderSize) {
          CWqError header = takeHeader();
          if (header.IsError()) return header;
        }
      } else {
        // n is at most the room left, which fits in 32 bits, so the cast keeps its value.
        state.uPayloadGot += static_cast<uint32_t>(n);
      }
      continue;
    }
    // A zero read is end of stream; the text tells whether it came inside a payload, inside a
    // header, or between frames.
    if (n == 0) {
      if (state.bHaveHeader)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN,
                                       "End of stream: peer closed the connection after %u of %u payload bytes of "
                                       "message type 0x%04x",
                                       state.uPayloadGot, state.frame.length, static_cast<unsigned>(state.frame.type));
      if (state.uHeaderGot > 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN,
                                       "End of stream: peer closed the connection after %zu of %zu header bytes",
                                       state.uHeaderGot, ClProxyWire::kHeaderSize);
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "End of stream: peer closed the connection");
    }
    int errNo = errno;
    if (errNo == EINTR) continue;
    if (errNo == ECONNRESET)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ECONNRESET, "Connection reset by the peer");
    if (errNo != EAGAIN && errNo != EWOULDBLOCK)
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Receive failed: %s", std::strerror(errNo));

    // Nothing more yet: wait for it.
    int waitMs = -1;
    // noWait and an expired deadline both make a zero wait, which skips the poll and ends as ETIME
    // below.
    if (noWait) {
      waitMs = 0;
    } else if (!unlimited) {
      int64_t leftMs = deadlineMs - FXGetClock().MonotonicMs();
      if (leftMs <= 0) waitMs = 0;
      else waitMs = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    }
    // A time-out keeps the partial header or payload in m_recv for the next call.
    int ready = waitMs == 0 ? 0 : m_interrupts->Wait(descriptor, POLLIN, waitMs, interruptsSeen);
    if (ready == ClWaitInterrupts::kInterrupted)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The wait for a message was stopped");
    if (ready > 0) continue;
    if (ready < 0) {
      errNo = errno;
      if (errNo == EINTR) continue;
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Wait for data failed: %s", std::strerror(errNo));
    }
    if (waitMs == INT_MAX) continue;  // a limit longer than one poll
    // A negative seconds is reported as 0 seconds.
    return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "No message within %d seconds", seconds < 0 ? 0 : seconds);
  }
}

CWqError ClProxyConnection::recvAccepted(ClProxyMsg*& msg, const ClProxyMsgType* types, size_t count,
                                         int seconds, uint64_t interruptsSeen, bool* dropped,
                                         ClProxyMsgHeader* droppedHeader) {
  msg = nullptr;
  if (dropped) *dropped = false;
  // Held for the whole call, so a peek and a receive never fill the state at once.
  std::lock_guard<std::mutex> lock(m_recvMutex);
  CWqError result = fillFrame(seconds, false, interruptsSeen);
  if (result.IsError()) return result;

  // The frame is whole: take it out of the receive state.
  const uint16_t type = m_recv.frame.type;
  const uint32_t length = m_recv.frame.length;
  ClMallocBlock payload = std::move(m_recv.payload);
  const uint64_t serial = m_recv.uSocketSerial;
  m_recv = RecvState();
  m_recv.uSocketSerial = serial;

  // A refused type is reported through dropped and droppedHeader and ends as EPROTO with the link
  // open.
  if (!Accepts(types, count, type)) {
    if (dropped) *dropped = true;
    if (droppedHeader) *droppedHeader = ClProxyMsgHeader(type, length);
    FX_LOG_CAT(1, FX_LOG_CATEGORY_CONNECTION, "Unexpected message type 0x%04x (expected %s) dropped",
               static_cast<unsigned>(type), TypeList(types, count).c_str());
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Unexpected message type 0x%04x (%u bytes), expected %s",
                                   static_cast<unsigned>(type), length, TypeList(types, count).c_str());
  }
  ClProxyMsg* built = nullptr;
  // The payload block passes to the factory; on failure anything it built is deleted here and the
  // link stays open.
  result = ClProxyMsgFactory::Create(type, std::move(payload), length, built);
  if (result.IsError()) {
    delete built;
    if (dropped) *dropped = true;
    if (droppedHeader) *droppedHeader = ClProxyMsgHeader(type, length);
    result.Push(FX_HERE, "Received message type 0x%04x (%u bytes) dropped", static_cast<unsigned>(type), length);
    return result;
  }
  msg = built;
  return CWqError::Success();
}

CWqError ClProxyConnection::recvMessage(ClProxyMsg*& msg, ClProxyMsgType type, int seconds) {
  return recvMessage(msg, type, seconds, m_interrupts->Count());
}

CWqError ClProxyConnection::recvMessage(ClProxyMsg*& msg, ClProxyMsgType type, int seconds, uint64_t interruptsSeen) {
  // The single type becomes a one-element list pointing at the parameter.
  return recvAccepted(msg, &type, 1, seconds, interruptsSeen);
}

CWqError ClProxyConnection::recvMessage(ClProxyMsg*& msg, const std::vector<ClProxyMsgType>& types, int seconds) {
  return recvMessage(msg, types, seconds, m_interrupts->Count());
}

CWqError ClProxyConnection::recvMessage(ClProxyMsg*& msg, const std::vector<ClProxyMsgType>& types, int seconds,
                                        uint64_t interruptsSeen) {
  // An empty vector is refused before any read, because its data() may be null, which recvAccepted
  // takes as accept-all.
  if (types.empty()) {
    msg = nullptr;
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No accepted message type given");
  }
  return recvAccepted(msg, types.data(), types.size(), seconds, interruptsSeen);
}

// Every type is accepted; the interrupt count is captured at entry.
CWqError ClProxyConnection::recvMessage(ClProxyMsg*& msg, int seconds) {
  return recvAccepted(msg, nullptr, 0, seconds, m_interrupts->Count());
}

CWqError ClProxyConnection::recvAnyMessage(ClProxyMsg*& msg, int seconds, uint64_t interruptsSeen) {
  return recvAccepted(msg, nullptr, 0, seconds, interruptsSeen);
}

CWqError ClProxyConnection::recvAnyMessage(ClProxyMsg*& msg, int seconds, bool& dropped, ClProxyMsgHeader& header) {
  return recvAccepted(msg, nullptr, 0, seconds, m_interrupts->Count(), &dropped, &header);
}

CWqError ClProxyConnection::recvAnyMessage(ClProxyMsg*& msg, int seconds, bool& dropped, ClProxyMsgHeader& header,
                                           uint64_t interruptsSeen) {
  return recvAccepted(msg, nullptr, 0, seconds, interruptsSeen, &dropped, &header);
}

CWqError ClProxyConnection::peekMessageHeader(ClProxyMsgHeader& header, int seconds) {
  // Taken before the lock, so an interruption made while another thread holds the receive lock
  // still ends this wait.
  const uint64_t interruptsSeen = m_interrupts->Count();
  std::lock_guard<std::mutex> lock(m_recvMutex);
  CWqError result = fillFrame(seconds, true, interruptsSeen);
  if (result.IsError()) {
    // Only a time-out keeps its errno; every other failure, ECANCELED included, becomes integer
    // error 1 carrying the errno and the first frame's text.
    if (FXErrorUtil::IsErrNo(result, ETIME)) return result;
    std::vector<FXErrorFrame> frames = result.GetFrames();
    return FXErrorUtil::ErrorInt(FX_HERE, 1, "Message check failed (errno %d): %s", FXErrorUtil::GetErrNo(result),
                                 frames.empty() ? "" : frames.front().text.c_str());
  }
  // The frame stays in m_recv with its header taken, so the next receive continues with its
  // payload.
  header = ClProxyMsgHeader(m_recv.frame.type, m_recv.frame.length);
  return CWqError::Success();
}
