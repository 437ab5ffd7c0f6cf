/*
 * Wraps one socket descriptor in CWqSocket and turns each failing system call into a CWqError
 * carrying errno and a message. Create, Accept and AttachConnectedSocket all reach Adopt, which
 * stores the descriptor and gives it a fresh open serial; Close clears both before it closes.
 * Connect and Accept switch off Nagle's delay on the connections they produce. Connect can bound
 * its wait on the platform clock by making the socket non-blocking for the call and restoring its
 * flags afterwards.
 */
#include "CWqSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "FXClock.h"
#include "FXErrorUtil.h"

namespace {

// Pre-increment makes the first serial 1, leaving 0 to mark a closed socket, as Close sets it. The
// atomic keeps serials distinct across threads.
uint64_t NextOpenSerial() {
  static std::atomic<uint64_t> s_uSerial(0);
  return ++s_uSerial;
}

CWqError NotOpen(const FXCodeLocation& location) {
  return FXErrorUtil::ErrorErrNo(location, EBADF, "Socket is not open");
}

// A connect interrupted by a signal goes on in the background; wait for it
// to finish and collect its outcome.
int FinishInterruptedConnect(int descriptor) {
  pollfd entry;
  entry.fd = descriptor;
  entry.events = POLLOUT;
  entry.revents = 0;
  for (;;) {
    // With no limit, the loop ends only when the socket turns writable, which marks the connect as
    // finished, or when poll fails other than by EINTR.
    int rc = poll(&entry, 1, -1);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) return errno;
  }
  int error = 0;
  socklen_t length = sizeof error;
  // SO_ERROR holds the finished connect's outcome: 0 on success, else its errno.
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

// A non-blocking connect under way: waits until it is done or `limitMs`
// pass on the platform clock (ETIMEDOUT), and gives its outcome.
int FinishConnectWithin(int descriptor, int64_t limitMs) {
  FXClock& clock = FXGetClock();
  const int64_t deadlineMs = clock.MonotonicMs() + limitMs;
  for (;;) {
    const int64_t leftMs = deadlineMs - clock.MonotonicMs();
    if (leftMs <= 0) return ETIMEDOUT;
    // Example: a limit of 3,000,000,000 ms first waits INT_MAX (2,147,483,647) ms. That wait
    // ending empty is not yet the deadline, so the loop waits again for the remaining 852,516,353
    // ms.
    const int waitMs = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    const int ready = clock.WaitForDescriptor(descriptor, POLLOUT, waitMs);
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return errno;
    if (ready == 0 && waitMs < INT_MAX) return ETIMEDOUT;  // else a limit longer than one wait
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

}  // namespace

// Messages are written whole, one call each: holding a small one back for
// the acknowledgement of a large one only adds delay.
void CWqSocket::DisableNagle(int descriptor) {
  int on = 1;
  // A failure here is not reported.
  setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

CWqError CWqSocket::Adopt(int descriptor) {
  // The old descriptor is overwritten, not closed, so Create and AttachConnectedSocket refuse with
  // EBUSY while IsValid holds.
  m_descriptor = CWqSocketDescriptor(descriptor);
  m_uOpenSerial = NextOpenSerial();
  return CWqError::Success();
}

CWqError CWqSocket::Create(int family, int type) {
  if (IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "Socket %s is already open",
                                   m_descriptor.AsString().c_str());
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  int descriptor = socket(family, type | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "socket(%d, %d) failed: %s", family, type,
                                   std::strerror(errNo));
  }
  return Adopt(descriptor);
}

CWqError CWqSocket::AttachConnectedSocket(CWqSocketDescriptor descriptor) {
  if (IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "Socket %s is already open",
                                   m_descriptor.AsString().c_str());
  if (static_cast<int>(descriptor) < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "Cannot attach descriptor %d",
                                   static_cast<int>(descriptor));
  // Unlike Accept and Connect, this leaves Nagle's delay as the descriptor has it.
  return Adopt(descriptor);
}

CWqError CWqSocket::Bind(const CWqIPAddr& address) {
  if (!IsValid()) return NotOpen(FX_HERE);
  sockaddr_storage record = address.GetSockAddr();
  if (bind(m_descriptor, reinterpret_cast<const sockaddr*>(&record), address.GetSockAddrLength()) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "bind to %s:%u failed: %s",
                                   address.AsString().c_str(), address.GetPortNumber(),
                                   std::strerror(errNo));
  }
  return CWqError::Success();
}

CWqError CWqSocket::Listen(int backlog) {
  if (!IsValid()) return NotOpen(FX_HERE);
  if (listen(m_descriptor, backlog) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "listen failed: %s", std::strerror(errNo));
  }
  return CWqError::Success();
}

CWqError CWqSocket::Accept(CWqSocket& connection) {
  if (!IsValid()) return NotOpen(FX_HERE);
  if (connection.IsValid())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBUSY, "Target socket %s is already open",
                                   connection.m_descriptor.AsString().c_str());
  for (;;) {
    int descriptor = accept4(m_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor >= 0) {
      DisableNagle(descriptor);
      return connection.Adopt(descriptor);
    }
    int errNo = errno;
    // A signal, or a connection dropped before it was taken, is not a failure of the listener, so
    // accept is tried again for the next one.
    if (errNo == EINTR || errNo == ECONNABORTED) continue;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "accept failed: %s", std::strerror(errNo));
  }
}

CWqError CWqSocket::Connect(const CWqIPAddr& address, int64_t limitMs) {
  if (!IsValid()) return NotOpen(FX_HERE);
  sockaddr_storage record = address.GetSockAddr();
  const int descriptor = m_descriptor;
  // A negative limit skips non-blocking mode. So does a failing fcntl, and the connect then blocks
  // without a limit.
  const int flags = limitMs >= 0 ? fcntl(descriptor, F_GETFL) : -1;
  const bool limited = flags >= 0 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
  int errNo = 0;
  if (connect(descriptor, reinterpret_cast<const sockaddr*>(&record), address.GetSockAddrLength()) != 0) {
    errNo = errno;
    // In non-blocking mode EINPROGRESS is the usual answer, and the limit then applies. In
    // blocking mode an EINTR leaves the connect going on, so its end is awaited without limit.
    if (limited && (errNo == EINPROGRESS || errNo == EINTR)) errNo = FinishConnectWithin(descriptor, limitMs);
    else if (errNo == EINTR) errNo = FinishInterruptedConnect(descriptor);
  }
  // The original flags go back in every limited case. A failure to restore them is reported only
  // when the connect itself succeeded.
  if (limited && fcntl(descriptor, F_SETFL, flags) != 0 && errNo == 0) errNo = errno;
  // Example: with limitMs 5000 and a silent peer, FinishConnectWithin returns ETIMEDOUT after 5000
  // ms on the clock, and the message says no answer came within 5000 ms.
  if (errNo == ETIMEDOUT && limited)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "connect to %s:%u got no answer within %lld ms",
                                   address.AsString().c_str(), address.GetPortNumber(),
                                   static_cast<long long>(limitMs));
  if (errNo != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "connect to %s:%u failed: %s",
                                   address.AsString().c_str(), address.GetPortNumber(),
                                   std::strerror(errNo));
  DisableNagle(descriptor);
  return CWqError::Success();
}

CWqError CWqSocket::SetSockOpt(int level, int option, int value) {
  if (!IsValid()) return NotOpen(FX_HERE);
  if (setsockopt(m_descriptor, level, option, &value, sizeof value) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "setsockopt(%d, %d) failed: %s", level, option,
                                   std::strerror(errNo));
  }
  return CWqError::Success();
}

CWqError CWqSocket::GetLocalAddress(CWqIPAddr& address) const {
  if (!IsValid()) return NotOpen(FX_HERE);
  sockaddr_storage record;
  // length goes in as the buffer's size and comes back as the address's own size, which
  // SetSockAddr is given.
  socklen_t length = sizeof record;
  if (getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&record), &length) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "getsockname failed: %s", std::strerror(errNo));
  }
  return address.SetSockAddr(reinterpret_cast<const sockaddr*>(&record), length);
}

CWqError CWqSocket::GetPeerAddress(CWqIPAddr& address) const {
  if (!IsValid()) return NotOpen(FX_HERE);
  sockaddr_storage record;
  socklen_t length = sizeof record;
  if (getpeername(m_descriptor, reinterpret_cast<sockaddr*>(&record), &length) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "getpeername failed: %s", std::strerror(errNo));
  }
  return address.SetSockAddr(reinterpret_cast<const sockaddr*>(&record), length);
}

CWqError CWqSocket::Shutdown(int how) {
  if (!IsValid()) return NotOpen(FX_HERE);
  // The descriptor stays open after shutdown; only Close gives it back.
  if (shutdown(m_descriptor, how) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "shutdown(%d) failed: %s", how, std::strerror(errNo));
  }
  return CWqError::Success();
}

CWqError CWqSocket::Close() {
  if (!IsValid()) return CWqError::Success();
  int descriptor = m_descriptor;
  // The object is marked closed before close is called, so it reads as closed even when close
  // fails. On a socket already closed, Close returns success and does nothing.
  m_descriptor = CWqSocketDescriptor();
  m_uOpenSerial = 0;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  if (close(descriptor) != 0) {
    int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "close(%d) failed: %s", descriptor,
                                   std::strerror(errNo));
  }
  return CWqError::Success();
}

void CWqSocket::Clear() {
  // Clear is the quiet form: the descriptor is gone either way.
  (void)Close();
}
