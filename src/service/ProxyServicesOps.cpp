// The short service operations: folder creation, job commit, VTL tape
// preparation and the create-index flag.
#include <cerrno>
#include <cstring>
#include <memory>

#include "ClBasicMsgs.h"
#include "ClFileStreamMsgs.h"
#include "ClProxyClientConnection.h"
#include "ClProxySerializer.h"
#include "ClProxyTimeouts.h"
#include "ClServiceMsgs.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "ProxyServicesPrivate.h"

namespace {

// Returned as a Win32-style code by prepareVTLTape and createIndexRequest when no link is open.
const uint32_t kErrorNotConnected = 2250;
// Returned as a Win32-style code by createNewFolder for any answer other than GOOD_EOF_MSG or
// FAILED_FILE_MSG.
const uint32_t kErrorClientDetected = 1018;

}  // namespace

// Takes the interrupt count at the moment of sending, so only a stop made after this call ends it;
// exchanges that also wait use the two-argument form with a count taken before their request.
CWqError ProxyServicesPrivate::send(ClProxyMsg& msg) { return send(msg, m_pConnection->interruptCount()); }

CWqError ProxyServicesPrivate::send(ClProxyMsg& msg, uint64_t interruptsSeen) {
  CWqError result = m_pConnection->sendMessage(&msg, interruptsSeen);
  // A failed send closes the socket, so the next operation finds linkOpen() false instead of
  // reusing a link in an unknown state.
  if (result.IsError()) closeLink();
  return result;
}

CWqError ProxyServicesPrivate::receive(ClProxyMsg*& answer, const std::vector<ClProxyMsgType>& types, int seconds,
                                       uint64_t interruptsSeen) {
  // An empty type list accepts any message type, which prepareVTLTape relies on to see its
  // progress answers; otherwise the list is passed on to recvMessage.
  CWqError result = types.empty() ? m_pConnection->recvAnyMessage(answer, seconds, interruptsSeen)
                                  : m_pConnection->recvMessage(answer, types, seconds, interruptsSeen);
  // No answer of this exchange: a late one must not answer the next request.
  if (result.IsError()) closeLink();
  return result;
}

CWqError ProxyServicesPrivate::createNewFolder(const char* path) {
  // Held for the whole request and answer, so another handle's exchange on this instance cannot
  // slip in between.
  auto_lock lock(&m_mutex);
  if (!linkOpen()) return FXErrorUtil::ErrorErrNo(FX_HERE, EFAULT, "MachineBrowseResp::createNewFolder failed");
  if (!path) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No folder path given");
  FX_LOG(3, "Starting new folder create ...");

  // A stop between the request and the wait for its answer still ends it.
  const uint64_t interruptsSeen = m_pConnection->interruptCount();
  // The length is strlen(path), so the terminating NUL is not sent; path must stay valid until
  // send returns.
  ClBlobMsg request(CREATE_FOLDER_MSG, ClBlobMsg::Borrow, path, static_cast<uint32_t>(std::strlen(path)));
  CWqError result = send(request, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);

  ClProxyMsg* received = nullptr;
  result = receive(received, {GOOD_EOF_MSG, FAILED_FILE_MSG, CLIENT_ERROR_MSG},
                   getTimeOutValue(TIMEOUT_CREATE_FOLDER_REPLY), interruptsSeen);
  // Takes ownership right away, so every return below frees the answer; after a failed receive it
  // may still be null and is not read.
  std::unique_ptr<ClProxyMsg> answer(received);
  if (result.IsError()) return result.Push(FX_HERE);

  // Anything but the two handled types is treated as an error the client detected.
  switch (answer->getMsgType()) {
    case GOOD_EOF_MSG:
      return CWqError::Success();
    case FAILED_FILE_MSG: {
      std::string name, text;
      int code = 0;
      // The cast follows from the FAILED_FILE_MSG case; the file name is read but not used.
      static_cast<const ClFailedFileMsg&>(*answer).get(name, code, text);
      // The link stays open here: the exchange ended with a proper answer, only the operation
      // failed.
      CWqError failed = FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Failed to create directory.");
      return failed.Push(FX_HERE, "The client reported [%d] %s", code, text.c_str());
    }
    default:
      FX_LOG(-1, "Error detected on a client. Check client logs.");
      return FXErrorUtil::ErrorWin32(FX_HERE, kErrorClientDetected, "Error detected");
  }
}

CWqError ProxyServicesPrivate::commitBackupJob(int32_t first, uint64_t second, int32_t third, int32_t fourth) {
  auto_lock lock(&m_mutex);
  if (!linkOpen()) return FXErrorUtil::ErrorErrNo(FX_HERE, EFAULT, "MachineBrowseResp::commitBackupJob failed");
  ClCommitBackupJobMsg request(first, static_cast<unsigned long>(second), third, fourth);
  // No answer is read, so success means only that the request was written.
  CWqError result = send(request);
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}

CWqError ProxyServicesPrivate::prepareVTLTape(const std::string& drive, const std::string& tape) {
  auto_lock lock(&m_mutex);
  if (!linkOpen()) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorNotConnected, "service already disconnected");

  // Both strings go into this fixed stack buffer back to back, offset advancing past each; if
  // either does not fit, the call fails before anything is sent.
  uint8_t buffer[kTapeRequestBytes];
  uint32_t offset = 0;
  if (ClProxySerializer::serialize(drive, buffer, sizeof buffer, offset) != ClProxySerializer::kSuccess ||
      ClProxySerializer::serialize(tape, buffer, sizeof buffer, offset) != ClProxySerializer::kSuccess)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Drive [%s] and tape [%s] do not fit a %u-byte request",
                                   drive.c_str(), tape.c_str(), kTapeRequestBytes);
  // Only the first offset bytes, the two serialized strings, are sent.
  ClBlobMsg request(PREPARE_VTL_TAPE_MSG, ClBlobMsg::Borrow, buffer, offset);
  // One stop ends the whole wait, however many answers restarted it.
  const uint64_t interruptsSeen = m_pConnection->interruptCount();
  CWqError result = send(request, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);

  // Each "still working" answer starts a new wait: the client judges how
  // long a tape takes to clear.
  for (;;) {
    ClProxyMsg* received = nullptr;
    // Any message type is accepted, so progress answers and stray messages come back here and are
    // sorted below.
    result = receive(received, {}, getTimeOutValue(TIMEOUT_DAEMON_REPLY), interruptsSeen);
    std::unique_ptr<ClProxyMsg> answer(received);
    if (result.IsError()) {
      // Only a time-out gets the client, tape and drive added to the trace; other receive errors
      // such as a cancel are passed on as they are, and receive has closed the link in either
      // case.
      if (FXErrorUtil::IsErrNo(result, ETIME))
        return result.Push(FX_HERE, "timed out waiting confirmation from client %s to clear tape %s in drive %s",
                           m_sDisplayName.c_str(), tape.c_str(), drive.c_str());
      return result.Push(FX_HERE);
    }
    switch (answer->getMsgType()) {
      case SERVICE_CHECK_MSG:
        // The client is still working: wait again, for a full TIMEOUT_DAEMON_REPLY.
        continue;
      case GOOD_EOF_MSG:
        FX_LOG(3, "Tape [%s] in drive [%s] was cleared.", tape.c_str(), drive.c_str());
        return CWqError::Success();
      case BAD_EOF_MSG: {
        std::string text;
        // BAD_EOF_MSG carries the client's reason; the link stays open because the exchange ended
        // with a valid answer.
        static_cast<const ClBadEofMsg&>(*answer).get(text);
        CWqError failed = FXErrorUtil::ErrorErrNo(FX_HERE, EFAULT, "Tape [%s] in drive [%s] failed to be cleared: %s",
                                                  tape.c_str(), drive.c_str(), text.c_str());
        FX_LOG(-1, "%s", failed.AsString().c_str());
        return failed;
      }
      default:
        // The message is logged and dropped, then the wait starts again.
        FX_LOG(-1, "Unexpected message %X from client.", static_cast<unsigned>(answer->getMsgType()));
        continue;
    }
  }
}

CWqError ProxyServicesPrivate::createIndexRequest(uint32_t command, int32_t velliconId, int32_t appId,
                                                  uint64_t& interruptsSeen) {
  // Takes no lock: its callers setCreateIndexFlag and isCreateIndexRequired already hold m_mutex.
  if (!linkOpen()) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorNotConnected, "service already disconnected");
  // Handed back so the caller's receive counts stops from before this request was sent.
  interruptsSeen = m_pConnection->interruptCount();
  // Callers pass only kClearFlag, kIndexCreated or kQuery; the ids go out as unsigned, so -1
  // becomes 4294967295.
  ClCreateIndexFlagMsg request(static_cast<ClCreateIndexFlagMsg::CreateIndexFlagCmd>(command),
                               static_cast<unsigned int>(velliconId), static_cast<unsigned int>(appId));
  CWqError result = send(request, interruptsSeen);
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}

CWqError ProxyServicesPrivate::clearCreateIndexFlag(int32_t velliconId, int32_t clientId, int32_t appId,
                                                    uint64_t jobId) {
  // clientId and jobId are not part of the request.
  return setCreateIndexFlag(ClCreateIndexFlagMsg::kClearFlag, velliconId, appId);
}

CWqError ProxyServicesPrivate::createIndexComplete(int32_t velliconId, int32_t clientId, int32_t appId,
                                                   uint64_t jobId) {
  return setCreateIndexFlag(ClCreateIndexFlagMsg::kIndexCreated, velliconId, appId);
}

CWqError ProxyServicesPrivate::setCreateIndexFlag(uint32_t command, int32_t velliconId, int32_t appId) {
  auto_lock lock(&m_mutex);
  uint64_t interruptsSeen = 0;
  CWqError result = createIndexRequest(command, velliconId, appId, interruptsSeen);
  // Returned without another pushed location; createIndexRequest already added any it needs.
  if (result.IsError()) return result;
  ClProxyMsg* received = nullptr;
  // SERVICE_CHECK_MSG acknowledges the change and FAILED_FILE_MSG carries the client's failure;
  // the wait is CreateIndexSeconds, 30 s unless SetFixedWaits changed it.
  result = receive(received, {SERVICE_CHECK_MSG, FAILED_FILE_MSG}, CreateIndexSeconds(), interruptsSeen);
  std::unique_ptr<ClProxyMsg> answer(received);
  if (result.IsError()) return result.Push(FX_HERE);
  if (answer->getMsgType() == SERVICE_CHECK_MSG) return CWqError::Success();
  std::string name, text;
  int code = 0;
  static_cast<const ClFailedFileMsg&>(*answer).get(name, code, text);
  // The client's code becomes a plain integer error; the link stays open.
  return FXErrorUtil::ErrorInt(FX_HERE, code, "%s", text.c_str());
}

CWqError ProxyServicesPrivate::isCreateIndexRequired(int32_t velliconId, int32_t clientId, int32_t appId,
                                                     uint64_t jobId, bool& required) {
  // Set before anything can fail, so on every error return the caller sees required true.
  required = true;
  auto_lock lock(&m_mutex);
  uint64_t interruptsSeen = 0;
  CWqError result = createIndexRequest(ClCreateIndexFlagMsg::kQuery, velliconId, appId, interruptsSeen);
  if (result.IsError()) return result;
  ClProxyMsg* received = nullptr;
  result = receive(received, {CREATE_INDEX_FLAG_MSG}, CreateIndexSeconds(), interruptsSeen);
  std::unique_ptr<ClProxyMsg> answer(received);
  if (result.IsError()) return result.Push(FX_HERE);
  const uint32_t command = static_cast<const ClCreateIndexFlagMsg&>(*answer).getCommand();
  // Any command other than kNoIndexNeeded, an unknown value included, leaves required true.
  required = command != ClCreateIndexFlagMsg::kNoIndexNeeded;
  FX_LOG(0, "Client report %s. [%u]", required ? "create index required" : "index was created", command);
  return CWqError::Success();
}
