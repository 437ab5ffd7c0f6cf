// ClProxySrvConnection: a message link opened by listening. initServer binds
// (and listens); acceptClient takes one peer into the connection socket, over
// which messages then flow like on any ClProxyConnection. The listening
// socket stays open until the object goes.
//
// Port 0 means a random free port of the range "ProxyClients" /
// "dynamicPortRange" ("<from>-<to>", the upper bound excluded, each port
// tried at most once), or a port the system chooses when no valid range is
// configured. An empty host means all interfaces, as does a host that does
// not resolve. Backlog 0 binds without listening. Only a fixed port is bound
// with SO_REUSEADDR.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CWqError.h"
#include "CWqIPAddr.h"
#include "CWqSocket.h"
#include "ClProxyConnection.h"

class ClProxySrvConnection : public ClProxyConnection {
 public:
  ClProxySrvConnection();
  ~ClProxySrvConnection() override;

  virtual CWqError initServer(uint16_t port);
  virtual CWqError initServer(const std::string& host, uint16_t port);
  virtual CWqError initServer(uint16_t backlog, uint16_t port);
  // The full form; the three short ones call it through the virtual table.
  virtual CWqError initServer(const std::string& host, uint16_t backlog, uint16_t port);
  // Waits up to `seconds` (below 1: without limit) for one peer. No peer in
  // time: errno 62. interruptWaits, from any thread, ends a wait under way
  // (either kind) with ECANCELED (125). A connection accepted before is
  // replaced. Once peers are limited (setAllowedPeers), a connection from
  // any other address is closed at once with a level -1 line naming it, and
  // the wait goes on until its end. The listening socket is non-blocking
  // from the first call on.
  virtual CWqError acceptClient(int seconds);

  // Limits acceptClient to peers at these addresses (the port is not
  // compared); `who` names them in the refusal. An empty list admits none.
  void setAllowedPeers(const std::vector<CWqIPAddr>& addresses, const std::string& who);

  // The listening socket, so that the owner can read the bound port.
  CWqSocket& getProxySocket() { return proxyListenSocket; }

 private:
  // Whether a connection from `peer` may be served.
  bool isAllowed(const CWqIPAddr& peer) const;

  CWqSocket proxyListenSocket;
  bool m_bPeersLimited = false;
  std::vector<CWqIPAddr> m_allowedPeers;
  std::string m_sAllowedWho;
};
