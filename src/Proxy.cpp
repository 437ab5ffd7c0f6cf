/*
 * Implements the base job-phase object. init stores the job fields, resolves the client and its
 * records, picks a data-interface pair, connects the daemon link and opens a client-program
 * listener that admits only the client's addresses. Each later step first checks that the link it
 * needs exists, and returns ENOTCONN otherwise. launchClientProcess, getClientProcessStatus and
 * sendJobStart read the link's interrupt count before sending and pass that count to both the send
 * and the receive, so one interruptWaits ends the whole exchange. sendJobStart lets a subclass add
 * its options through the virtual setJobOptions before the message leaves. IsVTLBackup is static
 * and asks the central server through a stored procedure.
 */
#include "Proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "App_ExecuteSP.h"
#include "ApplicationId.h"
#include "ArMgrClientAPI.h"
#include "ClBasicMsgs.h"
#include "ClLaunchMsgs.h"
#include "ClProxyTimeouts.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "KXClient.h"
#include "KXPlatformInfo.h"
#include "ProxyEventIds.h"
#include "ProxyHookFile.h"

namespace {

const uint16_t kDefaultDaemonPort = 9401;

// Builds the ENOTCONN error that a step returns when init has not created the link named by
// `link`.
CWqError NotConnected(const FXCodeLocation& location, const char* link) {
  return FXErrorUtil::ErrorErrNo(location, ENOTCONN, "No %s: init has not set it up", link);
}

}  // namespace

// These values hold until init. An m_iSocket of -1 makes the destructor skip the close, and
// m_iClientProcessId stays -1 until a launch records a process id.
Proxy::Proxy()
    : m_iVelliconId(2),
      m_iAppId(0),
      m_iClientId(0),
      m_ullJobId(0),
      m_eBackupLevel(1),
      m_llJobStartValue(0),
      m_iClientOSId(0),
      m_iSocket(-1),
      m_uListenPort(0),
      m_iClientProcessId(-1),
      m_iProcessStatus(-1) {}

// Both links are released before the raw socket is shut down and closed. The socket is closed only
// when it holds a descriptor, meaning a value of 0 or above.
Proxy::~Proxy() {
  m_pClientConnection.reset();
  m_pSrvConnection.reset();
  if (m_iSocket >= 0) {
    ::shutdown(m_iSocket, SHUT_RDWR);
    ::close(m_iSocket);
  }
}

// The fields are overwritten before any lookup, so a failed init leaves them set. It may also
// leave the daemon link created without the listener, and a later step that needs the listener
// then fails with ENOTCONN.
CWqError Proxy::init(int32_t velliconId, int32_t appId, int32_t clientId, uint64_t jobId, KXBkpLevel level,
                     int64_t jobStartValue, const std::string& clientProgram, const std::string& host,
                     uint16_t port) {
  m_iVelliconId = velliconId;
  m_iAppId = appId;
  m_iClientId = clientId;
  m_ullJobId = jobId;
  m_sClientProgram = clientProgram;
  m_sClientHost = host;
  m_uListenPort = port;
  m_eBackupLevel = level;
  m_llJobStartValue = jobStartValue;
  m_sProxyClientName.clear();
  m_sListenInterface.clear();

  m_pClientConnection.reset(new ClProxyClientConnection());

  int32_t resolvedClientId = clientId;
  // A clientId of 0 means the client is looked up from the application record instead of being
  // given.
  if (clientId == 0) {
    ApplicationId application(velliconId, appId);
    KXClient* client = application.getClient(NULL);
    if (!client)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT,
                                     "Failed to get client information [getClient] for Application ID [%d] Error [%d]",
                                     static_cast<int>(appId), application.getLastError());
    uint64_t id = 0;
    std::string text;
    int rc = client->getClientId(id, &text);
    if (rc != 0)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT,
                                     "Failed to get client information (getClientId) for Application ID [%d]: %s",
                                     static_cast<int>(appId), text.c_str());
    // Keeps the low 32 bits of the 64-bit id, read as signed. For example, an id of 7 gives 7.
    resolvedClientId = static_cast<int32_t>(static_cast<uint32_t>(id));
  }

  uint16_t daemonPort = kDefaultDaemonPort;
  int32_t proxyClientId = -1;
  // Fills in the daemon port and the proxy client id, and sets m_sClientName and m_sClientOSId as
  // side effects. Any failure stops init before a connection is made.
  CWqError result = readClientRecords(resolvedClientId, daemonPort, proxyClientId);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  // A name is looked up only for a positive proxy client id. Otherwise m_sProxyClientName stays
  // empty, pickListenInterface then matches no pair, and the listener uses all interfaces.
  if (proxyClientId > 0) {
    KXClient proxyClient(velliconId, proxyClientId);
    proxyClient.getName(m_sProxyClientName);
  }
  const std::string dataInterfaceClientEnd = pickListenInterface();

  result = m_pClientConnection->connectToClient(host, daemonPort, velliconId, appId, resolvedClientId, false);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }

  m_pSrvConnection.reset(new ClProxySrvConnection());
  result = m_pSrvConnection->initServer(m_sListenInterface, 0);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  m_pSrvConnection->setRemoteHost(host);
  // Must come after connectToClient, because it reads the peer address of the daemon link.
  limitCallers(dataInterfaceClientEnd);
  CWqIPAddr local;
  // When the local address cannot be read, m_uListenPort keeps the port argument, and the launch
  // request carries that value.
  if (!m_pSrvConnection->getProxySocket().GetLocalAddress(local).IsError()) m_uListenPort = local.GetPortNumber();

  FX_LOG(4, "Launching cmd=%s on client=%s and listening on %s:%d", m_sClientProgram.c_str(), m_sClientHost.c_str(),
         m_sListenInterface.empty() ? "*" : m_sListenInterface.c_str(), static_cast<int>(m_uListenPort));
  return CWqError::Success();
}

// daemonPort is reset to the default first. A failed read, a stored 0 or a value above 65535 keeps
// the default. For example, 70000 is logged and the default is kept, while 9500 is used as it
// stands.
CWqError Proxy::readClientRecords(int32_t clientId, uint16_t& daemonPort, int32_t& proxyClientId) {
  KXClient client(m_iVelliconId, clientId);
  uint64_t port = 0;
  daemonPort = kDefaultDaemonPort;
  if (client.getKXDPort(port) == 0 && port != 0) {
    // A value that does not fit a port would otherwise reach some other port.
    if (port > 65535)
      FX_LOG(-1, "Port set to %llu. Using default value %d", static_cast<unsigned long long>(port),
             static_cast<int>(kDefaultDaemonPort));
    else
      daemonPort = static_cast<uint16_t>(port);
  }
  // Cleared first, so that a failed getName leaves the name empty rather than holding the one from
  // a previous client.
  m_sClientName.clear();
  client.getName(m_sClientName);

  std::string text;
  ClientProperties* properties = client.getClientProperties(&text);
  if (!properties)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT,
                                   "Failed to get client information [getClientProperties] for client ID [%d]: %s",
                                   static_cast<int>(clientId), text.c_str());
  // A failed read of the proxy client id is only logged: the id stays -1 and init goes on.
  proxyClientId = -1;
  if (properties->getOpenVMSProxyClientId(proxyClientId, NULL) != 0)
    FX_LOG(-1, "Failed to get proxy ID for client '%s'", m_sClientName.c_str());

  int osId = 0;
  int rc = client.getOperatingSystemId(osId, &text);
  if (rc != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT,
                                   "Failed to get client information (getOperatingSystemId) for client ID [%d]: %s",
                                   static_cast<int>(clientId), text.c_str());
  // The OS id is stored only when its lookup succeeded. On failure, the earlier value or 0 stays.
  m_iClientOSId = osId;
  return CWqError::Success();
}

// Asks for the client's data-interface pairs and demangles each side into a host and a client
// name. The first pair whose second side names the proxy client wins: its second host becomes the
// listen interface, and its first host is returned. ARMGR_NO_DIPS, an error, or no match all
// return an empty string and leave m_sListenInterface as init cleared it.
std::string Proxy::pickListenInterface() {
  GetMangledDIPListArgs_t args;
  args.selector = 0;
  args.clientName = m_sClientName;
  GetMangledDIPListRet_t pairs;
  int rc = ArMgrClientAPI::getMangledDIPList(&args, &pairs);
  if (rc == ARMGR_NO_DIPS) return std::string();
  if (rc != ARMGR_SUCCESS) {
    FX_LOG(-1, "Failed to retrieve the list of Data Interface Pairs for client %s", m_sClientName.c_str());
    return std::string();
  }
  FX_LOG(0, "Found %d DIPs for client %s", static_cast<int>(pairs.dipList.size()), m_sClientName.c_str());
  for (const DIP_t& pair : pairs.dipList) {
    std::string firstHost, firstName, secondHost, secondName;
    int number1 = 0, number2 = 0;
    DemangleHostName(pair.first, firstHost, firstName, number1, number2);
    DemangleHostName(pair.second, secondHost, secondName, number1, number2);
    // Without a proxy client no pair is ours, not even one naming no client.
    if (m_sProxyClientName.empty() || secondName != m_sProxyClientName) continue;
    m_sListenInterface = secondHost;
    FX_LOG(0, " Client will be using '%s' interface to connect to proxy", m_sListenInterface.c_str());
    return firstHost;
  }
  return std::string();
}

// Collects the peers the listener accepts: the daemon link's peer address when it can be read,
// plus every IPv4 address of the client host name and of the data-interface client end. A name
// that fails to resolve is logged, and the loop goes on.
void Proxy::limitCallers(const std::string& dataInterfaceClientEnd) {
  std::vector<CWqIPAddr> allowed;
  CWqIPAddr daemonPeer;
  if (!m_pClientConnection->getConnectionSocket().GetPeerAddress(daemonPeer).IsError()) allowed.push_back(daemonPeer);
  for (const std::string& name : {m_sClientHost, dataInterfaceClientEnd}) {
    if (name.empty()) continue;
    std::vector<CWqIPAddr> addresses;
    CWqError result = CWqIPAddr::GetAllByName(name, addresses, AF_INET);
    if (result.IsError())
      FX_LOG(2, "Client host name '%s' does not resolve: %s", name.c_str(), result.AsString().c_str());
    allowed.insert(allowed.end(), addresses.begin(), addresses.end());
  }
  m_pSrvConnection->setAllowedPeers(allowed, "the client host " + m_sClientHost);
}

// Sends the DIP form of the launch request, with the interface and port, when an interface was
// picked, and the port-only form otherwise. It then waits TIMEOUT_DAEMON_REPLY for
// LAUNCH_RESPONSE_MSG.
CWqError Proxy::launchClientProcess() {
  if (!m_pClientConnection) return NotConnected(FX_HERE, "connection to the client daemon");
  std::unique_ptr<ClProxyMsg> request;
  if (!m_sListenInterface.empty())
    request.reset(new ClLaunchCmdDIPMsg(m_sListenInterface, m_uListenPort, m_sClientProgram));
  else
    request.reset(new ClLaunchCmdMsg(m_uListenPort, m_sClientProgram));
  // One stop ends the exchange, also one that comes between its two halves.
  const uint64_t interruptsSeen = m_pClientConnection->interruptCount();
  CWqError result = m_pClientConnection->sendMessage(request.get(), interruptsSeen);
  // The request is freed as soon as it is sent, because nothing after the send reads it.
  request.reset();
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }

  ClProxyMsg* raw = nullptr;
  result = m_pClientConnection->recvMessage(raw, LAUNCH_RESPONSE_MSG, getTimeOutValue(TIMEOUT_DAEMON_REPLY),
                                            interruptsSeen);
  // The reply is taken into ownership before the result is checked, so one handed back together
  // with an error is still freed.
  std::unique_ptr<ClProxyMsg> reply(raw);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  // A reply that carries the expected id but has another class is refused with EPROTO instead of
  // being read.
  const ClLaunchCmdResponseMsg* response = dynamic_cast<const ClLaunchCmdResponseMsg*>(reply.get());
  if (!response) return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Launch reply of an unexpected class");
  int32_t processId = -1;
  response->get(processId);
  // The id is stored even when it is invalid. For example, a reply of 0 is stored as 0 and the
  // launch still fails below.
  m_iClientProcessId = processId;
  reply.reset();

  if (processId < 1) {
    FX_LOG(-1, "Client return invalid process id [%ld]. Failing launch call.", static_cast<long>(processId));
    // The event id EV_CLIENT_PROCESS_FAILED is carried as the error number of the result.
    return FXErrorUtil::ErrorErrNo(FX_HERE, static_cast<int>(EV_CLIENT_PROCESS_FAILED),
                                   "Failed to launch client process");
  }
  return CWqError::Success();
}

CWqError Proxy::getClientProcessStatus(int& status) {
  // status is -1 on every path that fails.
  status = -1;
  if (!m_pClientConnection) return NotConnected(FX_HERE, "connection to the client daemon");
  // One stop ends the whole wait, whichever of its receives it meets.
  const uint64_t interruptsSeen = m_pClientConnection->interruptCount();
  ClGetProcessStatusMsg request(m_iClientProcessId);
  CWqError result = m_pClientConnection->sendMessage(&request, interruptsSeen);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }

  std::unique_ptr<ClProxyMsg> reply;
  // Each receive waits TIMEOUT_PROCESS_STATUS. An ETIME timeout starts another receive without
  // resending the request, and any other error ends the wait.
  for (;;) {
    ClProxyMsg* raw = nullptr;
    result = m_pClientConnection->recvMessage(raw, PROCESS_STATUS_RESPONSE_MSG,
                                              getTimeOutValue(TIMEOUT_PROCESS_STATUS), interruptsSeen);
    reply.reset(raw);
    if (!result.IsError()) break;
    // The daemon answers when it can: only a broken link ends the wait.
    if (!FXErrorUtil::IsErrNo(result, ETIME)) {
      result.Push(FX_HERE);
      return result;
    }
  }
  const ClProcessStatusResponseMsg* response = dynamic_cast<const ClProcessStatusResponseMsg*>(reply.get());
  if (!response) return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Process status reply of an unexpected class");
  int32_t processStatus = -1;
  response->get(processStatus);
  // The last status is kept in m_iProcessStatus and also handed back through `status`.
  m_iProcessStatus = processStatus;
  FX_LOG(2, "processStatus = %d", static_cast<int>(m_iProcessStatus));
  reply.reset();
  status = m_iProcessStatus;
  return CWqError::Success();
}

void Proxy::interruptWaits() {
  // Either link may be missing, for example before init or after a failed init. Only the links
  // that exist are interrupted.
  if (m_pSrvConnection) m_pSrvConnection->interruptWaits();
  if (m_pClientConnection) m_pClientConnection->interruptWaits();
}

CWqError Proxy::acceptClientProcessConnection() {
  // The hook is checked before the link test, so it ends the process with status 1 even when init
  // did not build the listener.
  if (ProxyHookFile::IsHonoured(ProxyHookFile::Path("failAccept"))) {
    FX_LOG(0, "file /tmp/failAccept exists. exiting...");
    m_pSrvConnection.reset();
    std::exit(1);
  }
  if (!m_pSrvConnection) return NotConnected(FX_HERE, "listener for the client program");
  // Waits up to TIMEOUT_CLIENT_CONNECT for a peer that limitCallers admitted.
  CWqError result = m_pSrvConnection->acceptClient(getTimeOutValue(TIMEOUT_CLIENT_CONNECT));
  if (result.IsError()) result.Push(FX_HERE);
  return result;
}

CWqError Proxy::sendJobStart() {
  if (!m_pSrvConnection) return NotConnected(FX_HERE, "connection to the client program");
  std::unique_ptr<ClJobStartMsg> request(
      new ClJobStartMsg(m_iVelliconId, m_iAppId, m_eBackupLevel, m_llJobStartValue, m_ullJobId));
  // A virtual call, so the subclass adds its own options, and a failure there sends nothing to the
  // client program.
  CWqError result = setJobOptions(request.get());
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  // One stop ends the exchange, also one that comes between its two halves.
  const uint64_t interruptsSeen = m_pSrvConnection->interruptCount();
  result = m_pSrvConnection->sendMessage(request.get(), interruptsSeen);
  request.reset();
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  FX_LOG(4, "Sent job start message");

  ClProxyMsg* raw = nullptr;
  // Expects CLIENT_BASE_DIR_MSG within TIMEOUT_JOB_START_REPLY, counted from the moment the send
  // finished.
  result = m_pSrvConnection->recvMessage(raw, CLIENT_BASE_DIR_MSG, getTimeOutValue(TIMEOUT_JOB_START_REPLY),
                                         interruptsSeen);
  std::unique_ptr<ClProxyMsg> reply(raw);
  if (result.IsError()) {
    result.Push(FX_HERE);
    return result;
  }
  const ClBlobMsg* blob = dynamic_cast<const ClBlobMsg*>(reply.get());
  if (!blob) return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Base directory reply of an unexpected class");
  // The string is built from the full blob size, so any trailing NULs come with it and are
  // stripped next. For example, "/data\0\0" becomes "/data" and then "/data/".
  std::string baseDir(reinterpret_cast<const char*>(blob->getBlob()), blob->getBlobSize());
  reply.reset();

  while (!baseDir.empty() && baseDir.back() == '\0') baseDir.pop_back();
  // A blob that held only NULs is empty at this point and is refused.
  if (baseDir.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "The client program reported an empty base directory");
  // A trailing slash is added only when missing. For example, "/data" becomes "/data/", while
  // "/data/" is left as it is.
  if (baseDir.back() != '/') baseDir += '/';
  m_sClientBaseDir = baseDir;
  FX_LOG(2, "Client's base directory reported [%s]", m_sClientBaseDir.c_str());
  return CWqError::Success();
}

// DISCONNECT_MSG is sent without an interrupt count, and no reply is awaited.
CWqError Proxy::sendSuspendJob() {
  if (!m_pSrvConnection) return NotConnected(FX_HERE, "connection to the client program");
  ClEmptyMsg request(DISCONNECT_MSG);
  CWqError result = m_pSrvConnection->sendMessage(&request);
  if (result.IsError()) {
    result.Push(FX_HERE, "Failed to send suspend request message");
    return result;
  }
  FX_LOG(0, "Sent job suspend message");
  return CWqError::Success();
}

// When the ProxyClients/nMLBMode setting cannot be read, isMLBMode goes out as false.
// JO_ClientName carries the name that readClientRecords found, which is empty before init.
CWqError Proxy::setJobOptions(ClJobStartMsg* msg) {
  if (!msg) return CWqError::Success();
  bool mlbMode = false;
  KXPlatformInfo settings;
  settings.getBoolean("ProxyClients", "nMLBMode", &mlbMode);
  msg->setOptionValue("isMLBMode", mlbMode);
  msg->setOptionValue("JO_ClientName", m_sClientName);
  return CWqError::Success();
}

// Same query, with the queryFailed flag discarded.
bool Proxy::IsVTLBackup(int subclientId, std::vector<MediaManager::LibraryInfo>& libraries) {
  bool queryFailed = false;
  return IsVTLBackup(subclientId, libraries, queryFailed);
}

bool Proxy::IsVTLBackup(int subclientId, std::vector<MediaManager::LibraryInfo>& libraries, bool& queryFailed) {
  queryFailed = false;
  MediaManager::GetLibInfoForSubClientReq request;
  MediaManager::GetLibInfoForSubClientResp response;
  request.setint64(1, 1, static_cast<int64_t>(subclientId));
  std::string inXML, outXML;
  request.serialize(inXML, false);
  FX_LOG(4, "inXML is %s", inXML.c_str());
  int rc = App_ExecuteSP::executeStoredProcedure(Tag_GetLibInfoForSubClientReq, inXML, outXML, NULL);
  FX_LOG(4, "outXML is is %s", outXML.c_str());
  // A failed stored-procedure call sets queryFailed and returns before `libraries` is touched.
  if (rc != 0) {
    FX_LOG(-1, "Error [%d] returned from App_ExecuteSP::executeStoredProcedure(Tag_GetLibInfoForSubClientReq).", rc);
    queryFailed = true;
    return false;
  }

  response.unserialize(outXML);
  // The list is read only when field 1 is set. Otherwise entries is null and the query counts as
  // failed.
  std::vector<CNMessageBase>* entries = response.isSet(1) ? response.getlistobject(1, 1, 0, 0, false) : nullptr;
  if (!entries) {
    FX_LOG(-1, "No library information provided for subclient %d", subclientId);
    queryFailed = true;
    return false;
  }

  // The caller's vector is cleared only once an answer has been parsed, so a failed query leaves
  // its old contents in place.
  libraries.clear();
  bool vtlFound = false, nonVtlFound = false;
  for (const CNMessageBase& entry : *entries) {
    const int64_t libraryId = entry.getint64(1);
    const int64_t libraryType = entry.getint64(4);
    FX_LOG(3, "%d:%d", static_cast<int>(libraryId), static_cast<int>(libraryType));
    // Uses the low 32 bits of the library id, read as signed. An entry at 0 or below is skipped:
    // it is neither listed nor counted. Type 4 sets the VTL flag and type 0 the non-VTL flag,
    // while other types are listed without setting either flag.
    if (static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(libraryId))) <= 0) continue;
    if (libraryType == 4) vtlFound = true;
    if (libraryType == 0) nonVtlFound = true;
    libraries.push_back(MediaManager::LibraryInfo(entry));
  }
  FX_LOG(0, "In %zu data path listed: VTL Library %s, Non-VTL Library %s", libraries.size(),
         vtlFound ? "found" : "not found", nonVtlFound ? "found" : "not found");
  // True only when both kinds were found. For example, libraries of type 4 alone give false unless
  // the hook file is honoured.
  if (vtlFound && nonVtlFound) return true;
  // The hook is reached only after a successful answer, so a failed query returns false even when
  // the hook file is present.
  if (ProxyHookFile::IsHonoured(ProxyHookFile::Path("vtl"))) {
    FX_LOG(-1, "hook file /tmp/vtl found");
    return true;
  }
  return false;
}
