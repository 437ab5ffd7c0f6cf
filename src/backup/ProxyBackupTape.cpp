// Tape information: what the client reported last and the host's answer.
#include "ClTapeMsgs.h"
#include "CxHeaderConversion.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "ProxyBackup.h"

#include <cerrno>

// Returns the barcode and drive serial last set, either by a tape report received in recvNextFile
// or by sendTapeInfo.
CWqError ProxyBackup::getTapeInfo(std::string& barcode, std::string& driveSerial) {
  barcode = m_sTapeBarCode;
  driveSerial = m_sDriveSerial;
  return CWqError::Success();
}

// Records the host's tape as the current one and answers with it, echoing the message key and
// queue name from the client's last TAPE_INFO report. The fields change even when no connection
// exists to send on.
CWqError ProxyBackup::sendTapeInfo(const std::string& barcode, const std::string& driveSerial, bool initTape) {
  m_sTapeBarCode = barcode;
  m_sDriveSerial = driveSerial;
  ClTapeInfoMsg answer(barcode, driveSerial);
  // The key and the queue are the client's, as the barcode may be.
  FX_LOG(0, "Sending mounted tape [%s] in [%s] with message_key [%s] in MSGQ [%s] init tape [%d]",
         ShownClientName(barcode).c_str(), ShownClientName(driveSerial).c_str(), ShownClientName(m_sMessageKey).c_str(),
         ShownClientName(m_sMSGQName).c_str(), initTape ? 1 : 0);
  answer.setArgument(ClTapeInfoMsg::keyMessage_Key, m_sMessageKey);
  answer.setArgument(ClTapeInfoMsg::keyMSGQName, m_sMSGQName);
  answer.setArgument(ClTapeInfoMsg::keyInitTape, initTape ? "1" : "0");
  if (!m_pSrvConnection)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to the client program: init has not set it up");
  return m_pSrvConnection->sendMessage(&answer);
}
