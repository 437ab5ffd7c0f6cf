// The exchanges of a VTL DR backup: the client's system size, the create-
// index flag and the tape and drive initialisation. The long waits check the
// job's quit flag between receives and end on the platform clock, so a
// client that keeps the link open and never answers cannot hold the job.
#include <cerrno>
#include <memory>

#include "ClBasicMsgs.h"
#include "ClDRMsgs.h"
#include "ClEventMsg.h"
#include "ClFileStreamMsgs.h"
#include "ClProxyClientConnection.h"
#include "ClProxyTimeouts.h"
#include "CxHeaderConversion.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "IBMiDRClientConnection.h"
#include "KXJobControl.h"
#include "ProxyServices.h"

namespace {

const uint32_t kErrorInvalidParameter = 87;
const uint32_t kErrorProxyOperation = 774;
const uint32_t kErrorFunctionFailed = 1627;

// Comma-joined only for the log line; the saved tape list uses ":".
std::string Joined(const std::list<std::string>& tapes) {
  std::string text;
  for (const std::string& tape : tapes) text += (text.empty() ? "" : ",") + tape;
  return text;
}

}  // namespace

// Now plus the job's maximum duration and 15 more minutes, in seconds: a maximum of 120 gives now
// + 135 × 60, that is now + 8100.
int64_t IBMiDRClientConnectionInterface::AnswerDeadline() const {
  return FXGetClock().UnixTime() + (static_cast<int64_t>(m_ptrConfiguration->getMaxJobDuration()) + 15) * 60;
}

// Without a job control client the job is never asked to stop; when it is asked, the link is
// dropped before DR_ERROR_RETRY_LATER is returned.
CWqError IBMiDRClientConnectionInterface::CheckQuit(const char* what) {
  if (m_pJobCtrlClient && m_pJobCtrlClient->checkQuitFlag()) {
    DropConnection();
    return FXErrorUtil::ErrorInt(FX_HERE, DR_ERROR_RETRY_LATER, "The job was asked to stop while waiting for %s",
                                 what);
  }
  return CWqError::Success();
}

// The quit flag is looked at first, then the deadline; a passed deadline drops the link and
// returns ETIME, the same code a receive timeout gives, which is why ReceiveBounded reports it
// through `ended`.
CWqError IBMiDRClientConnectionInterface::CheckWaitGoesOn(int64_t deadline, const char* what) {
  CWqError quit = CheckQuit(what);
  if (quit.IsError()) return quit;
  if (FXGetClock().UnixTime() >= deadline) {
    DropConnection();
    return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "No %s from [%s] within %d minutes", what,
                                   m_ptrConfiguration->getClientName().c_str(),
                                   m_ptrConfiguration->getMaxJobDuration() + 15);
  }
  return CWqError::Success();
}

// Waits in slices of at most kWaitSliceSeconds, checking quit and deadline after each slice that
// times out. A positive `seconds` bounds the total: the last slice is only what is left, and once
// it is spent the receive's own ETIME is returned with `ended` false. Zero or less waits until an
// answer, an error other than ETIME, a quit or the deadline. A `deadline` of 0 is set on the first
// timeout and kept in the caller's variable across calls.
CWqError IBMiDRClientConnectionInterface::ReceiveBounded(ClProxyMsg*& received,
                                                         const std::vector<ClProxyMsgType>& types, int seconds,
                                                         int64_t& deadline, const char* what, bool& ended) {
  received = nullptr;
  ended = false;
  // The channel reads 0 as no limit at all: every receive here is a slice.
  int64_t left = seconds > 0 ? seconds : -1;
  for (;;) {
    const int slice = left > 0 && left < kWaitSliceSeconds ? static_cast<int>(left) : kWaitSliceSeconds;
    CWqError result = m_ptrClientConnection->recvMessage(received, types, slice);
    if (!result.IsError() || !FXErrorUtil::IsErrNo(result, ETIME)) return result;
    if (deadline == 0) deadline = AnswerDeadline();
    CWqError goOn = CheckWaitGoesOn(deadline, what);
    if (goOn.IsError()) {
      ended = true;
      return goOn;
    }
    if (left > 0 && (left -= slice) <= 0) return result;
  }
}

CWqError IBMiDRClientConnectionInterface::getSystemBackupSize() {
  if (!m_ptrConfiguration) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR connection not configured");
  FX_LOG(3, "Calculating system backup size. Vellicon [%d] AppID [%d] JobID [%lu]", m_iVelliconId, m_iAppId,
         static_cast<unsigned long>(m_llJobId));
  ClClientBackupSize request(m_iVelliconId, m_iAppId, static_cast<unsigned long>(m_llJobId));
  std::vector<std::string> paths;
  m_ptrConfiguration->getIbmiDrBackupLibraryPaths(paths);
  for (const std::string& path : paths) {
    FX_LOG(3, "User library [%s]", path.c_str());
    request.addUserLibrary(path);
  }

  const std::string host = m_ptrConfiguration->getClientName();
  // The deadline is taken before connecting and kept across every receive below, so the whole
  // exchange ends within it however many timeouts pass.
  int64_t deadline = AnswerDeadline();
  CWqError result = connectToClientService();
  if (!result.IsError()) {
    result = m_ptrClientConnection->sendMessage(&request);
    if (result.IsError()) DropConnection();
  }
  if (result.IsError()) {
    const std::string text = result.AsString();
    result.Push(FX_HERE, "Error while requesting system backup size from [%s]. Error [%s]", host.c_str(),
                text.c_str());
    FX_LOG(-1, "%s: %s", text.c_str(), result.AsString().c_str());
    return result;
  }

  // Reset first, so a failed exchange leaves the size at 0 rather than an earlier value.
  m_uiSystemBackupSize = 0;
  for (;;) {
    ClProxyMsg* received = nullptr;
    bool ended = false;
    result = ReceiveBounded(received, {CLIENT_BACKUP_SIZE_MSG, FAILED_FILE_MSG},
                            getTimeOutValue(TIMEOUT_SYSTEM_SIZE_REPLY), deadline, "the system backup size", ended);
    // Owns the reply on every path; each failure returns or continues before the reply is used.
    std::unique_ptr<ClProxyMsg> reply(received);
    if (ended) return result;
    // Running out of TIMEOUT_SYSTEM_SIZE_REPLY is not an error here: the client may still be
    // scanning, and only the deadline or a quit, seen through `ended`, ends the wait.
    if (result.IsError() && FXErrorUtil::IsErrNo(result, ETIME)) {
      FX_LOG(5, "Waiting for client to finish scan.");
      continue;
    }
    if (result.IsError()) {
      DropConnection();
      const std::string text = result.AsString();
      result.Push(FX_HERE, "Error while waiting for system backup size from [%s]. Error [%s]", host.c_str(),
                  text.c_str());
      FX_LOG(-1, "%s: %s", text.c_str(), result.AsString().c_str());
      return result;
    }
    // The client's failure text is kept with AddText and, when a job client exists, raised as the
    // job's pending cause and critical event; the client's code becomes the returned error's code.
    if (reply->getMsgType() == FAILED_FILE_MSG) {
      const ClFailedFileMsg* failed = dynamic_cast<const ClFailedFileMsg*>(reply.get());
      std::string name, text;
      int code = 0;
      if (failed) failed->get(name, code, text);
      AddText(text);
      const CWqError error = FXErrorUtil::ErrorEventMessage(FX_HERE, static_cast<uint32_t>(code), "%s",
                                                            ShownClientName(text).c_str());
      if (m_pJobClient)
        m_pJobClient->setPendingCauseAndCriticalEvent(error, 0, false, PENDING_CAUSE_MESSAGE_TYPE, false, 0, 0, 0, 0);
      return error;
    }
    // A reply that is not a ClClientBackupSize drops the link and fails with code 1.
    const ClClientBackupSize* size = dynamic_cast<const ClClientBackupSize*>(reply.get());
    if (!size) {
      DropConnection();
      return FXErrorUtil::ErrorInt(FX_HERE, 1, "Invalid message type %d. expected %d",
                                   static_cast<int>(reply->getMsgType()), static_cast<int>(CLIENT_BACKUP_SIZE_MSG));
    }
    m_uiSystemBackupSize = size->getClientBackupSize();
    break;
  }
  FX_LOG(0, "Total system size [%u MB]", m_uiSystemBackupSize);
  return CWqError::Success();
}

// Uses its own ProxyServices handle for the client, not the DR link, and disconnects it whatever
// the result; a failure is logged and returned unchanged.
CWqError IBMiDRClientConnectionInterface::clearCreateIndexFlag() {
  if (!m_ptrConfiguration) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR connection not configured");
  FX_LOG(3, "Clear create index file.");
  const int32_t clientId = static_cast<int32_t>(m_ulClientId);
  ProxyServicesPtr handle = ProxyServices::instanceForClient(clientId, m_llJobId, false, true);
  if (!handle)
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorFunctionFailed, "Could not connect to client for index file cleanup.");
  CWqError result = handle->clearCreateIndexFlag(m_iVelliconId, clientId, m_iAppId, static_cast<uint64_t>(m_llJobId));
  handle->disconnectFromClient();
  if (result.IsError()) FX_LOG(-1, "Clear index flag file failed. %s", result.AsString().c_str());
  return result;
}

CWqError IBMiDRClientConnectionInterface::InitializeTapeAndDrive(const std::string& drive,
                                                                 const std::list<std::string>& tapes) {
  if (!m_ptrConfiguration) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR connection not configured");
  if (!m_ptrState) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR state not set");
  // Once the save may have written to its volumes, initialising them again
  // would erase it.
  const int state = m_ptrState->getState();
  if (state != DR_STATE_BEGIN && state != DR_STATE_INITIATED)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The DR save of this job has started (state %d): its tapes are "
                                   "not initialized again", state);
  // The volumes asked for stand in the configuration until the client
  // answers, and may be saved from there: the grant's rule holds for them.
  CWqError refused = m_ptrState->checkTapes(tapes, kLongestJobNumber);
  if (refused.IsError())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The tapes asked for cannot be kept: %s",
                                   refused.AsString(ERROR_OUTPUT_TEXT).c_str());
  // The requested tapes go in with an empty drive; the drive is filled in only from a grant.
  m_ptrConfiguration->setTapeListAndDevice(tapes, "");
  // Saved before anything is sent, so a failed save stops the job before the client is asked.
  CWqError result = m_ptrState->saveStatus();
  if (result.IsError()) return result.Push(FX_HERE);
  FX_LOG(0, "Initialize drive '%s' and tape(s) [%s]", PrintableClientName(drive).c_str(),
         PrintableClientName(Joined(tapes)).c_str());

  // Taken before connecting, as in getSystemBackupSize, and shared by every receive below.
  int64_t deadline = AnswerDeadline();
  result = connectToClientService();
  if (result.IsError()) return result.Push(FX_HERE);
  ClInitializeTapeMLBMode request(m_iVelliconId, m_iAppId, static_cast<unsigned long>(m_llJobId), drive, tapes);
  result = m_ptrClientConnection->sendMessage(&request);
  if (result.IsError()) {
    DropConnection();
    return result.Push(FX_HERE);
  }

  for (;;) {
    ClProxyMsg* received = nullptr;
    bool ended = false;
    result = ReceiveBounded(received, {EVENT_MSG, INITIALIZE_TAPE_MLB_MODE_MSG, CLIENT_ERROR_MSG},
                            getTimeOutValue(TIMEOUT_TAPE_INIT_REPLY), deadline, "the tape initialization", ended);
    std::unique_ptr<ClProxyMsg> reply(received);
    if (ended) return result;
    // Unlike the size wait, running out of TIMEOUT_TAPE_INIT_REPLY ends this exchange: the link is
    // dropped and the timeout returned.
    if (result.IsError()) {
      DropConnection();
      return result.Push(FX_HERE);
    }
    switch (reply->getMsgType()) {
      // The client's error carries no detail here; the job fails with the Win32 code
      // kErrorProxyOperation.
      case CLIENT_ERROR_MSG:
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorProxyOperation, "Error during VTL DR Tape initialization.");
      case EVENT_MSG: {
        if (const ClEventMsg* event = dynamic_cast<const ClEventMsg*>(reply.get())) event->sendEvent();
        // Each event ends ReceiveBounded with success, so its own deadline check never runs; this
        // check keeps a client that only sends events from holding the job past the deadline.
        CWqError goOn = CheckWaitGoesOn(deadline, "the tape initialization");
        if (goOn.IsError()) return goOn;
        continue;
      }
      default: {
        // Among the requested types only INITIALIZE_TAPE_MLB_MODE_MSG reaches here; a reply of
        // another class drops the link and fails with code 87.
        const ClInitializeTapeMLBMode* answer = dynamic_cast<const ClInitializeTapeMLBMode*>(reply.get());
        if (!answer) {
          DropConnection();
          return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInvalidParameter,
                                         "Invalid message, expected ClInitializeTapeMLBMode");
        }
        // The grant is saved and named again by a restarted job: what the
        // saved form would not give back is refused before anything of it
        // is kept.
        refused = m_ptrState->checkTapes(answer->getTapeList(), kLongestJobNumber);
        if (refused.IsError()) {
          // The client has set the drive up for the job: it is cleaned up
          // like a drive the job kept.
          m_sRefusedGrantDrive = answer->getDriveCode();
          return refused.Push(FX_HERE, "The tapes granted by [%s] cannot be kept",
                              m_ptrConfiguration->getClientName().c_str());
        }
        // Drive and tapes come from the grant, not the request; the state's list is then read back
        // from the configuration's ":"-joined form, the names checkTapes just accepted.
        m_ptrConfiguration->setTapeListAndDevice(answer->getTapeList(), answer->getDriveCode());
        // The granted volumes are the job's from now on: a restart that
        // cannot ask for them again still records them.
        m_ptrState->setTapeList(m_ptrConfiguration->getTapeList());
        // A failed save returns an error although the configuration already holds the grant.
        result = m_ptrState->saveStatus();
        if (result.IsError()) return result.Push(FX_HERE, "The granted tapes [%s] could not be saved",
                                                 ShownClientName(m_ptrConfiguration->getTapeList()).c_str());
        return CWqError::Success();
      }
    }
  }
}
