/*
 * Provides the listening side of the proxy's links. initServer binds proxyListenSocket, and
 * listens on it unless the backlog is 0, at a fixed port or at ports drawn at random from the
 * dynamicPortRange setting. acceptClient waits on that socket for one peer and puts it in the
 * connection socket. setAllowedPeers turns on a filter that acceptClient applies to each accepted
 * peer. Its waits are timed on the monotonic clock and can be ended by interruptWaits.
 */
#include "ClProxySrvConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "CWqSocketSelector.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "KXPlatformInfo.h"

namespace {

// The candidate ports of the configured range: from, from + 1, ..., to - 1.
// An empty table when no valid range is configured; errno 12 when the table
// cannot be allocated.
CWqError ReadPortRange(std::unique_ptr<uint16_t[]>& table, uint32_t& count) {
  table.reset();
  count = 0;
  std::string range;
  KXPlatformInfo settings;
  if (!settings.getString("ProxyClients", "dynamicPortRange", &range) || range.empty())
    return CWqError::Success();
  unsigned from = 0, to = 0;
  // Example: "50000-50010" gives from 50000 and to 50010, which makes a table of 10 ports, 50000
  // to 50009.
  if (std::sscanf(range.c_str(), "%u-%u", &from, &to) < 2) {
    FX_LOG(-1, "Port range value for dynamicPortRange is invalid. Use <from>-<to>.");
    // An unreadable or out-of-range value is only logged; with the table left empty, the caller
    // binds port 0.
    return CWqError::Success();
  }
  if (!(1 <= from && from < to && to <= 65535)) {
    FX_LOG(-1,
           "Port range value for dynamicPortRange is invalid. Use <from>-<to>. From minimal is 1, and To maximum "
           "is 65535.");
    return CWqError::Success();
  }
  const uint32_t size = to - from;
  // The nothrow new lets a failed allocation come back as an ENOMEM error instead of an exception.
  table.reset(new (std::nothrow) uint16_t[size]);
  if (!table) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "Memory allocation error");
  for (uint32_t i = 0; i < size; ++i) table[i] = static_cast<uint16_t>(from + i);
  count = size;
  FX_LOG_CAT(2, FX_LOG_CATEGORY_CONNECTION, "Using ports %d-%d to establish connection from client.",
             static_cast<int>(from), static_cast<int>(to));
  return CWqError::Success();
}

}  // namespace

ClProxySrvConnection::ClProxySrvConnection() {}

ClProxySrvConnection::~ClProxySrvConnection() {
  if (proxyListenSocket.IsValid()) proxyListenSocket.Clear();
}

// The shorter forms default to all interfaces (an empty host) and a backlog of 5.
CWqError ClProxySrvConnection::initServer(uint16_t port) { return initServer("", 5, port); }

CWqError ClProxySrvConnection::initServer(const std::string& host, uint16_t port) {
  return initServer(host, 5, port);
}

CWqError ClProxySrvConnection::initServer(uint16_t backlog, uint16_t port) { return initServer("", backlog, port); }

CWqError ClProxySrvConnection::initServer(const std::string& host, uint16_t backlog, uint16_t port) {
  initUseRecvWithTimeout();

  std::unique_ptr<uint16_t[]> candidates;
  uint32_t candidateCount = 0;
  // The range is read only for port 0; a nonzero port is bound as given.
  if (port == 0) {
    CWqError result = ReadPortRange(candidates, candidateCount);
    if (result.IsError()) {
      result.Push(FX_HERE);
      return result;
    }
  }

  CWqIPAddr listenAddress = CWqIPAddr::AnyAddress(AF_INET);
  // A host that does not resolve is logged, and the socket then listens on all interfaces.
  if (!host.empty()) {
    CWqIPAddr resolved;
    CWqError result = CWqIPAddr::GetByName(host, resolved, AF_INET);
    if (result.IsError())
      FX_LOG(-1,
             "Failed resolve host name '%s'. Will use all interfaces to listed on incoming connection from proxy. "
             "(%s)",
             host.c_str(), result.AsString().c_str());
    else
      listenAddress = resolved;
  }
  // SO_REUSEADDR is set only for a fixed port, never for a port from the range or one chosen by
  // the system.
  const bool reuseAddress = port != 0;

  for (uint32_t attempt = 1;; ++attempt) {
    // Each attempt uses up one candidate, so a range of N ports allows N attempts. The Nth
    // attempt, made with the one candidate left, returns its failure.
    const bool lastAttempt = candidateCount == 0 || attempt >= candidateCount;
    uint16_t tryPort = port;
    if (candidateCount != 0) {
      uint32_t index;
      do {
        // Picks a random index and skips entries already tried; 0 marks those, since no port in
        // the range is 0.
        index = static_cast<uint32_t>(std::rand()) % candidateCount;
      } while (candidates[index] == 0);
      tryPort = candidates[index];
      FX_LOG_CAT(3, FX_LOG_CATEGORY_CONNECTION, "Peek port %d", static_cast<int>(tryPort));
      candidates[index] = 0;
    }

    CWqIPAddr address = listenAddress;
    CWqError result = address.SetPortNumber(tryPort);
    // A failed port setting, socket option or listen returns at once, even with candidates left.
    // Only create and bind failures move on to the next port.
    if (result.IsError()) {
      result.Push(FX_HERE);
      return result;
    }

    // A socket of a failed attempt is closed here before the next one.
    proxyListenSocket.Clear();
    result = proxyListenSocket.Create(address.GetAddressFamily());
    if (result.IsError()) {
      if (lastAttempt) {
        result.Push(FX_HERE, "Failed create socket");
        return result;
      }
      FX_LOG_CAT(3, FX_LOG_CATEGORY_CONNECTION, "failed to use port %d", static_cast<int>(tryPort));
      continue;
    }
    if (reuseAddress) {
      result = proxyListenSocket.SetSockOpt(SOL_SOCKET, SO_REUSEADDR, 1);
      if (result.IsError()) {
        result.Push(FX_HERE, "Failed to set socket option");
        return result;
      }
    }
    FX_LOG_CAT(3, FX_LOG_CATEGORY_CONNECTION, "Calling bind for port %d", static_cast<int>(tryPort));
    result = proxyListenSocket.Bind(address);
    if (result.IsError()) {
      if (lastAttempt) {
        result.Push(FX_HERE, "Failed to bind socket");
        return result;
      }
      proxyListenSocket.Clear();
      continue;
    }
    if (tryPort != 0)
      FX_LOG_CAT(2, FX_LOG_CATEGORY_CONNECTION, "Using port %d to establish connection.", static_cast<int>(tryPort));
    // With a backlog of 0 the socket is bound but not listening.
    if (backlog != 0) {
      result = proxyListenSocket.Listen(backlog);
      if (result.IsError()) {
        result.Push(FX_HERE, "Listen() call failed");
        return result;
      }
    }
    return CWqError::Success();
  }
}

void ClProxySrvConnection::setAllowedPeers(const std::vector<CWqIPAddr>& addresses, const std::string& who) {
  // Once set, the filter stays on; an empty list then refuses every peer.
  m_bPeersLimited = true;
  m_allowedPeers = addresses;
  m_sAllowedWho = who;
}

bool ClProxySrvConnection::isAllowed(const CWqIPAddr& peer) const {
  if (!m_bPeersLimited) return true;
  // A peer matches on its address family and its AsString text.
  for (const CWqIPAddr& allowed : m_allowedPeers)
    if (allowed.GetAddressFamily() == peer.GetAddressFamily() && allowed.AsString() == peer.AsString()) return true;
  return false;
}

CWqError ClProxySrvConnection::acceptClient(int seconds) {
  // The assumption is backed by a runtime check, so a missing listening socket gives EBADF.
  FX_ASSUME(proxyListenSocket.GetSocketDescriptor() >= 0);
  if (proxyListenSocket.GetSocketDescriptor() < 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EBADF, "No listening socket to accept a connection on");
  const int listenDescriptor = proxyListenSocket.GetSocketDescriptor();

  // Every wait of this call, also one without a limit and those after a
  // refused peer, ends at an interruptWaits made from here on.
  ClWaitInterrupts& interrupts = waitInterrupts();
  const uint64_t interruptsSeen = interrupts.Count();
  // accept itself never blocks: a caller that went between the wait and the
  // accept sends us back to the wait, where a stop can still end it.
  const int flags = ::fcntl(listenDescriptor, F_GETFL);
  // O_NONBLOCK stays set on the listening socket after the call returns.
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(listenDescriptor, F_SETFL, flags | O_NONBLOCK) != 0)) {
    const int errNo = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot make the listening socket non-blocking: %s",
                                   std::strerror(errNo));
  }

  // A seconds value below 1 means no limit: the wait gets -1 and the deadline is never checked.
  const int64_t limitMs = static_cast<int64_t>(seconds) * 1000;
  int64_t deadlineMs = FXGetClock().MonotonicMs() + limitMs;
  CWqSocket& connection = getConnectionSocket();
  for (;;) {
    int waitMs = -1;
    if (seconds >= 1) {
      const int64_t leftMs = deadlineMs - FXGetClock().MonotonicMs();
      if (leftMs <= 0)
        return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "no connection request received from the client");
      // The value is clamped so that a very long limit still fits the wait's int milliseconds.
      waitMs = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    }
    const int ready = interrupts.Wait(listenDescriptor, POLLIN | POLLPRI, waitMs, interruptsSeen);
    if (ready == ClWaitInterrupts::kInterrupted)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "The wait for a connection from the client was stopped");
    if (ready < 0) {
      const int errNo = errno;
      if (errNo == EINTR) {
        // Example: with a 30 s limit, a signal at 25 s gives a fresh 30 s from that point.
        deadlineMs = FXGetClock().MonotonicMs() + limitMs;  // a signal starts the wait afresh
        continue;
      }
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "select call failed: %s", std::strerror(errNo));
    }
    if (ready == 0) continue;  // the top of the loop tells whether the limit passed

    // With a limit, a zero-time select tells whether the socket had an exception, which ends the
    // call with EIO.
    if (seconds >= 1) {
      // What the wait found: a peer to accept, or an exception on the socket.
      CWqSocketSelector selector;
      selector.SetReadSocket(proxyListenSocket);
      selector.SetExceptionSocket(proxyListenSocket);
      bool timedOut = false;
      CWqError result = selector.Select(0, &timedOut);
      if (result.IsError()) {
        result.Push(FX_HERE, "select call failed");
        return result;
      }
      if (selector.IsExceptionSelected(proxyListenSocket))
        return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "exception detected on socket %s",
                                       proxyListenSocket.GetSocketDescriptor().AsString().c_str());
    }

    // Clear runs before each accept, so the accepted socket replaces whatever the connection held.
    connection.Clear();
    CWqError result = proxyListenSocket.Accept(connection);
    // EAGAIN or EWOULDBLOCK sends the loop back to the wait and keeps the deadline.
    if (FXErrorUtil::IsErrNo(result, EAGAIN) || FXErrorUtil::IsErrNo(result, EWOULDBLOCK)) continue;
    if (result.IsError()) {
      result.Push(FX_HERE, "Failed to accept connection on socket");
      return result;
    }
    CWqIPAddr peer, local;
    const CWqError peerRead = connection.GetPeerAddress(peer);
    (void)proxyListenSocket.GetLocalAddress(local);
    // A peer whose address cannot be read is refused only while the filter is on; without the
    // filter the peer is accepted.
    if (peerRead.IsError() && m_bPeersLimited) {
      FX_LOG(-1, "Refused connection on port %ld: its address cannot be read (%s)",
             static_cast<long>(local.GetPortNumber()), peerRead.AsString().c_str());
      connection.Clear();
      continue;
    }
    if (!isAllowed(peer)) {
      // Whoever else reached the port learns nothing: not even the job start.
      FX_LOG(-1, "Refused connection from %s:%d on port %ld: not %s", peer.AsString().c_str(),
             static_cast<int>(peer.GetPortNumber()), static_cast<long>(local.GetPortNumber()), m_sAllowedWho.c_str());
      connection.Clear();
      // Refused peers do not reset the deadline, so a stream of them still ends in ETIME at the
      // limit.
      continue;
    }
    FX_LOG_CAT(2, FX_LOG_CATEGORY_CONNECTION, "Connected from client:%s:%d on port %ld socket:%s",
               peer.AsString().c_str(), static_cast<int>(peer.GetPortNumber()),
               static_cast<long>(local.GetPortNumber()), connection.GetSocketDescriptor().AsString().c_str());
    return CWqError::Success();
  }
}
