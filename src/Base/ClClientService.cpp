// The daemon's "SERVICE" connection: the version query, the stored
// operating-system version and a fresh daemon link for hosts.
#include <list>
#include <memory>

#include "ClBasicMsgs.h"
#include "ClClientManager.h"
#include "ClLaunchMsgs.h"
#include "ClProxyClientConnection.h"
#include "ClProxyTimeouts.h"
#include "ClientProperties.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXString.h"
#include "ISendEventInterface.h"
#include "KXPlatformInfo.h"

// Reports how far it got through three outputs: reached is set once the connect succeeds, and
// clientVersion and equal only when a CLIENT_VERSION_MSG arrives. A BAD_EOF_MSG reply still
// returns success, with equal false and clientVersion empty.
CWqError ClClientManager::quickVersionCheck(const std::string& expectedVersion, bool& reached, bool& equal,
                                            std::string& clientVersion) {
  // The outputs are reset first, so an early error return leaves each of them false or empty.
  reached = false;
  equal = false;
  clientVersion.clear();
  // A stop from the call's start on (the connect's, for its check) ends the
  // query; a setting of 0 leaves the wait for the reply without a limit.
  const Operation operation(*this);
  const uint64_t interruptsSeen = operation.since();

  ClProxyClientConnectionPtr link = newDaemonLink();
  link->setDisconnectOnDelete(true);
  // With noManage true the connect makes one attempt and runs no software check, so a daemon that
  // is down ends the query here with reached still false.
  CWqError result = link->connectToClient(host, port, velliconId, appId, clientId, true, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);
  reached = true;

  ClLaunchCmdMsg launch(0, "SERVICE");
  result = link->sendMessage(&launch, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);
  ClEmptyMsg request(VERSION_REQUEST_MSG);
  result = link->sendMessage(&request, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);

  ClProxyMsg* received = nullptr;
  result = link->recvMessage(received, {CLIENT_VERSION_MSG, BAD_EOF_MSG}, getTimeOutValue(TIMEOUT_VERSION_REPLY),
                             interruptsSeen);
  // Ownership is taken before the error check, so a message handed back along with an error is
  // still freed.
  std::unique_ptr<ClProxyMsg> reply(received);
  if (result.IsError()) return result.Push(FX_HERE);
  if (!reply) return FXErrorUtil::ErrorInt(FX_HERE, 1, "Empty message");

  if (reply->getMsgType() == CLIENT_VERSION_MSG) {
    const ClBlobMsg* blob = dynamic_cast<const ClBlobMsg*>(reply.get());
    // A reply that is not a blob message, or that carries no data, gives empty text, which the
    // field check below rejects.
    const std::string text = blob && blob->getBlob()
                                 ? std::string(reinterpret_cast<const char*>(blob->getBlob()), blob->getBlobSize())
                                 : std::string();
    std::list<std::string> fields;
    // Example: the text 7:2:OSVERSION=V7R4 splits into 7, 2 and OSVERSION=V7R4, which gives
    // clientVersion 7:2: and an OS version of V7R4.
    FXString::Split(text, ":", fields, 0);
    // A version needs both of its numbers: an empty one would pass for a
    // version that no package ever has.
    if (fields.size() < 2 || fields.front().empty() || std::next(fields.begin())->empty())
      return FXErrorUtil::ErrorWin32(FX_HERE, 13, "Unexpected data [%s]", text.c_str());
    auto field = fields.begin();
    clientVersion = *field++;
    // The trailing colon is part of clientVersion, so expectedVersion must also end in one to
    // compare equal.
    clientVersion += ":" + *field++ + ":";
    bool osReported = false;
    for (; field != fields.end(); ++field) {
      const size_t eq = field->find('=');
      // A field without '=' gets itself as both key and value, so a bare OSVERSION field stores
      // the text OSVERSION.
      const std::string key = eq == std::string::npos ? *field : field->substr(0, eq);
      const std::string value = eq == std::string::npos ? *field : field->substr(eq + 1);
      if (key != "OSVERSION") continue;
      // updateOSVersion runs once for each OSVERSION field, in order, so with duplicates the last
      // one is what stays stored.
      osReported = true;
      CWqError stored = updateOSVersion(value);
      if (stored.IsError()) FX_LOG(-1, "Unable to update OS Version: %s", stored.AsString().c_str());
    }
    if (!osReported) FX_LOG(0, "Client is hiding OS Version from us [%s].", text.c_str());
    FX_LOG(1, "Client version [%s] Latest package [%s]", clientVersion.c_str(), expectedVersion.c_str());
    equal = clientVersion == expectedVersion;
  }
  // The reply is freed before the disconnect, whose result does not change the success that is
  // returned.
  reply.reset();
  ClEmptyMsg disconnect(DISCONNECT_MSG);
  link->sendMessage(&disconnect, interruptsSeen);  // the link closes anyway
  return CWqError::Success();
}

// Records a reported OS version in two places: first the client's "Operating System Name"
// property, then the ProxyClients/<clientName> OSVersion setting, which lets a repeated value be
// skipped. Every path returns success, and failures are only logged.
CWqError ClClientManager::updateOSVersion(const std::string& osVersion) {
  const std::string section = "ProxyClients/" + clientName;
  KXPlatformInfo settings;
  std::string stored;
  // A missing setting is logged and treated as a change.
  if (!settings.getString(section, "OSVersion", &stored)) {
    FX_LOG(2, "no information about client OS version");
  } else if (stored == osVersion) {
    return CWqError::Success();
  }
  FX_LOG(0, "Setting OS to '%s'", osVersion.c_str());
  ClientProperties properties(clientId);
  ApplProperty property("Operating System Name", 1, osVersion, 0);
  const int rc = properties.setProperty(property, nullptr, nullptr);
  // A failed property write returns before the setting is stored, so the same version is written
  // again at its next report.
  if (rc != 0) {
    FX_LOG(-1, "setProperty(): rc = %d", rc);
    return CWqError::Success();
  }
  settings.setString(section, "OSVersion", osVersion.data(), osVersion.size());
  FX_LOG(0, "Client %s OS Version update with '%s'", clientName.c_str(), osVersion.c_str());
  return CWqError::Success();
}

// Connects a link of its own with noManage true through the first connectToClient form, so stops
// are counted from the connect's start. connection is set only on success; on failure it keeps its
// old value and the new link is dropped.
CWqError ClClientManager::getNewClientConnection(ClProxyClientConnectionPtr& connection) {
  ClProxyClientConnectionPtr link(new ClProxyClientConnection());
  CWqError result = link->connectToClient(host, port, velliconId, appId, clientId, true);
  if (result.IsError())
    return result.Push(FX_HERE,
                       "Can't connect to the remote client using host name '%s' and port '%d'. Services down or "
                       "network error. %s",
                       host.c_str(), static_cast<int>(port), result.AsString().c_str());
  connection = link;
  return CWqError::Success();
}

// Sends an info event for the given job, with the host as the message's argument; with no event
// sender the event is logged and dropped.
void ClClientManager::raiseInfoEvent(uint32_t eventId, long long jobId) const {
  CWqError event = FXErrorUtil::ErrorEventMessage(FX_HERE, eventId);
  event << host.c_str();
  boost::shared_ptr<ISendEventInterface> sender = ISendEventInterface::GetInstance();
  if (!sender) {
    FX_LOG(-1, "No event sender: event 0x%08x for client %s dropped", eventId, host.c_str());
    return;
  }
  sender->SendInfoEvent(event, jobId, 0);
}
