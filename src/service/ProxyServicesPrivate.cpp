// A service instance's life and its connection to the client daemon.
#include "ProxyServicesPrivate.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "ClBasicMsgs.h"
#include "ClClientManager.h"
#include "ClLaunchMsgs.h"
#include "ClProxyClientConnection.h"
#include "EvEvent.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "KXClient.h"
#include "KXPI_Focus.h"
#include "ProxyEventIds.h"

namespace {
// Atomic and read on each use, so SetFixedWaits from any thread changes later waits of every
// instance.
std::atomic<int> g_createIndexSeconds(30);
std::atomic<int> g_drainSeconds(5);
}  // namespace

void ProxyServicesPrivate::SetFixedWaits(int createIndexSeconds, int drainSeconds) {
  g_createIndexSeconds.store(createIndexSeconds);
  g_drainSeconds.store(drainSeconds);
}

int ProxyServicesPrivate::CreateIndexSeconds() { return g_createIndexSeconds.load(); }

// Starts with no connection, no handles, release time 0 and not connected; the interrupt object is
// made once and handed to each connection the instance creates.
ProxyServicesPrivate::ProxyServicesPrivate(int32_t shareKey, int32_t clientId)
    : m_iShareKey(shareKey),
      m_iClientId(clientId),
      m_pInterrupts(std::make_shared<ClWaitInterrupts>()),
      m_tReleaseTime(0),
      m_iHandles(0),
      m_bConnected(false) {}

// Takes no lock, so it can reach a wait under way while another thread holds m_mutex.
void ProxyServicesPrivate::interruptWaits() { m_pInterrupts->Interrupt(); }

ProxyServicesPrivate::~ProxyServicesPrivate() { disconnectFromClient(); }

bool ProxyServicesPrivate::linkOpen() { return m_pConnection && m_pConnection->getConnectionSocket().IsValid(); }

// The release store pairs with the acquire in isConnected, so a lock-free reader sees the state as
// of the last change under m_mutex.
void ProxyServicesPrivate::syncConnected() { m_bConnected.store(linkOpen(), std::memory_order_release); }

// Keeps the connection object, so connectToClient can reconnect it in place with its interrupts
// still shared.
void ProxyServicesPrivate::closeLink() {
  if (m_pConnection && m_pConnection->getConnectionSocket().IsValid()) {
    CWqSocket& socket = m_pConnection->getConnectionSocket();
    socket.Shutdown(SHUT_RDWR);
    socket.Close();
  }
  syncConnected();
}

// The next connectToClient makes a new connection object and shares the interrupts with it again.
void ProxyServicesPrivate::deleteLink() {
  m_pConnection.reset();
  syncConnected();
}

CWqError ProxyServicesPrivate::disconnectFromClient() {
  auto_lock lock(&m_mutex);
  if (m_pConnection) {
    CWqSocket& socket = m_pConnection->getConnectionSocket();
    if (socket.IsValid()) {
      socket.Shutdown(0);
      socket.Close();
    }
    deleteLink();
  }
  return CWqError::Success();
}

// Returns false once it has closed the link, so the caller reconnects; returns true with failure
// set when the host name cannot be resolved, leaving the link open.
bool ProxyServicesPrivate::checkOpenLink(uint16_t port, CWqError& failure) {
  CWqSocket& socket = m_pConnection->getConnectionSocket();
  CWqIPAddr peer;
  CWqError result = socket.GetPeerAddress(peer);
  if (result.IsError()) {
    FX_LOG(3, "Closing connect due to error in GetPeerAddress:%s", result.AsString().c_str());
    closeLink();
    return false;
  }

  std::vector<CWqIPAddr> expected;
  // Only addresses in the peer's family are looked up, so they can be compared with the peer.
  result = CWqIPAddr::GetAllByName(m_sHostName, expected, peer.GetAddressFamily());
  if (result.IsError()) {
    failure = result;
    failure.Push(FX_HERE, "Failed to use client's host name '%s' of client ID [%d]:%s", m_sHostName.c_str(),
                 m_iClientId, result.AsString().c_str());
    return true;
  }
  // Any address of the host will do: a host with several addresses may
  // list them in another order each time.
  bool matched = false;
  for (CWqIPAddr& address : expected) {
    // The expected port is set on each address before comparing, so a link to the right host on
    // another port does not match.
    address.SetPortNumber(port);
    if (!(address != peer)) matched = true;
  }
  if (!matched) {
    FX_LOG(3, "Closing connect due to address mismatch: current connection to %s:%d, expected %s:%d",
           peer.AsString().c_str(), static_cast<int>(peer.GetPortNumber()), expected.front().AsString().c_str(),
           static_cast<int>(port));
    closeLink();
    // The daemon on the expected host is stopped; its result is not needed.
    ClClientManager manager(m_sHostName, port, m_iClientId);
    manager.stopClient();
    return false;
  }

  // Drain what the daemon sent while the link was idle, then probe it.
  for (int drained = 0; socket.IsValid(); ++drained) {
    ClProxyMsgHeader header;
    result = m_pConnection->peekMessageHeader(header, -1);
    if (result.IsError() && FXErrorUtil::IsInt(result, 1)) {
      FX_LOG(3, "message check failed:%s", result.AsString().c_str());
      closeLink();
      break;
    }
    if (result.IsError()) {
      ClEmptyMsg probe(SERVICE_CHECK_MSG);
      for (int sent = 0; sent < 2; ++sent) {
        CWqError sendResult = m_pConnection->sendMessage(&probe);
        if (sendResult.IsError()) {
          FX_LOG(3, "Service check message send failed:%s", sendResult.AsString().c_str());
          closeLink();
          break;
        }
      }
      break;
    }
    if (header.getMsgType() == DISCONNECT_MSG) {
      FX_LOG(0, "Received disconnect message. Will reconnect.");
      closeLink();
      break;
    }
    // drained counts messages already read and dropped: after 64 of them, the 65th header found
    // waiting closes the link.
    if (drained == kMaxDrained) {
      FX_LOG(-1, "More than %d messages waiting on the service connection. Will reconnect.", kMaxDrained);
      closeLink();
      break;
    }
    ClProxyMsg* waiting = nullptr;
    // Each waiting message is read whole and discarded; only a time-out closes the link here, and
    // any other receive error goes on to the next peek while the socket stays valid.
    result = m_pConnection->recvMessage(waiting, g_drainSeconds.load());
    delete waiting;
    if (result.IsError() && FXErrorUtil::IsErrNo(result, ETIME)) {
      // Part of a message came and the rest did not: the link is out of step.
      FX_LOG(3, "Waiting message not received:%s. Will reconnect.", result.AsString().c_str());
      closeLink();
      break;
    }
  }
  syncConnected();
  return socket.IsValid();
}

CWqError ProxyServicesPrivate::connectToClient(KXJobID jobId, bool noManage, bool sendCriticalEvent) {
  auto_lock lock(&m_mutex);
  // A stop from now on ends the connect's software check and its launch.
  const uint64_t interruptsSeen = m_pInterrupts->Count();
  if (!m_pConnection) {
    // Made only when none exists; a closed one is reused and reconnects in place.
    m_pConnection.reset(new ClProxyClientConnection());
    m_pConnection->shareInterrupts(m_pInterrupts);
  }

  KXClient client(0, m_iClientId);
  // deleteLink on failure, so isConnected reads false and the next call starts with a new
  // connection.
  if (!client.getClientProperties(nullptr)) {
    deleteLink();
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to get client properties. Client ID [%d]", m_iClientId);
  }
  uint16_t port = kDefaultDaemonPort;
  uint64_t recordPort = 0;
  // Port example: a failed read or a record port of 0 keeps 9401; 70000 is logged and also keeps
  // 9401; 9500 is used as it is.
  if (client.getKXDPort(recordPort, nullptr) == 0 && recordPort != 0) {
    // Cut to 16 bits it would name some other port.
    if (recordPort > 65535)
      FX_LOG(-1, "Port set to %llu, beyond the port range. Using default value %d",
             static_cast<unsigned long long>(recordPort), static_cast<int>(kDefaultDaemonPort));
    else
      port = static_cast<uint16_t>(recordPort);
  }
  // Its failure is not checked; the name appears only in prepareVTLTape's time-out text.
  client.getDisplayName(m_sDisplayName, nullptr);
  std::string hostName;
  if (client.getNetworkHostname(hostName, nullptr) != 0) {
    deleteLink();
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to get proxy host name. Client ID [%d]", m_iClientId);
  }
  m_sHostName = hostName;
  FX_LOG(3, "For clientID:%d hostname is '%s'", m_iClientId, m_sHostName.c_str());

  // An open link is checked first and reused if it still leads to this host and port; if
  // checkOpenLink closed it, the same object reconnects below.
  if (m_pConnection->getConnectionSocket().IsValid()) {
    CWqError failure;
    const bool keep = checkOpenLink(port, failure);
    if (failure.IsError()) return failure;
    if (keep) return CWqError::Success();
  }

  CWqError result = m_pConnection->connectToClient(m_sHostName, port, 0, 0, m_iClientId, noManage, interruptsSeen);
  if (result.IsError()) {
    if (sendCriticalEvent) {
      EvEvent event;
      KXPI_Focus::setFocus(KXPI_Focus::getFocus());
      event << m_sHostName.c_str();
      // The event names the host and is raised against jobId.
      event.CriticalEvent(FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_SERVICES_UNREACHABLE), jobId, 0);
    }
    FX_LOG(-1, "connectToClient failed. %s", result.AsString().c_str());
    deleteLink();
    result.Push(FX_HERE);
    return result;
  }
  // The launch request is sent only on a new connection; a reused link has already returned above.
  ClLaunchCmdMsg launch(0, "SERVICE");
  result = m_pConnection->sendMessage(&launch, interruptsSeen);
  if (result.IsError()) {
    deleteLink();
    result.Push(FX_HERE);
    return result;
  }
  // The lookup failures and a failed launch send delete the link and a failed connect closes it;
  // only here is a newly opened link recorded as connected.
  syncConnected();
  return CWqError::Success();
}
