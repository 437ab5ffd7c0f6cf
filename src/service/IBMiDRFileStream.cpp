// The index update of a VTL DR job: the outfile-processing request and the
// stream of what the save wrote, one item per call.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ClBasicMsgs.h"
#include "ClDRMsgs.h"
#include "ClFileStreamMsgs.h"
#include "ClProxyClientConnection.h"
#include "ClProxyFileHeader.h"
#include "ClProxySerializer.h"
#include "ClProxyTimeouts.h"
#include "CxHeaderConversion.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "IBMiDRClientConnection.h"
#include "KXJobControl.h"
#include "ProxyEventIds.h"

namespace {

const uint32_t kErrorNotConnected = 2250;
// The client type that every header conversion in this file passes to ConvertClientHeader.
const int32_t kIBMiClientType = 118;

// The status values recvNextFileFromDR hands back; kStatusGoodEof is set on GOOD_EOF, but the loop
// goes on reading, so a later item sets the status again.
enum DRStreamStatus {
  kStatusFile = 0,
  kStatusInvalidMessage = 1,
  kStatusCollectDone = 7,
  kStatusFailedFile = 8,
  kStatusGoodEof = 10,
};

// The six message types the file stream waits for, built once on first use; each has its own case
// in recvNextFileFromDR.
const std::vector<ClProxyMsgType>& AcceptedTypes() {
  static const std::vector<ClProxyMsgType> types = {FILE_HEADER_MSG, BACKUP_STATS_MSG, FAILED_FILE_MSG,
                                                    FILE_DATA_MSG,   BAD_EOF_MSG,      GOOD_EOF_MSG};
  return types;
}

}  // namespace

// One running position is shared by both reads, so the barcode is read from where the header
// ended. The barcode is not read at all when the header fails.
int IBMiDRClientConnectionInterface::DecodeFileItem(const uint8_t* blob, uint32_t size,
                                                    ClProxyFileHeaderSerializer& header, std::string& barcode) {
  uint32_t position = 0;
  const int status = header.deserialize(blob, size, position);
  if (status != 0) return status;
  return ClProxySerializer::deserialize(blob, size, position, barcode);
}

// Connects through connectToClientService and sends the outfile-processing request. The outfile
// name comes from DRLogOutfile, the same source the start message uses. A failed send drops the
// connection, so no later receive picks up a stray answer; a successful one waits for nothing,
// since the stream is read by recvNextFileFromDR.
CWqError IBMiDRClientConnectionInterface::startOutfileProcessing() {
  if (!m_ptrConfiguration) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR connection not configured");
  CWqError result = connectToClientService();
  if (result.IsError()) return result.Push(FX_HERE);
  const std::string name = IBMiDRConfigurationInterface::DRLogOutfile(m_llJobId);
  FX_LOG(3, "Process outfiles for Vellicon [%d] AppID [%d] Job [%lu], name [%s]", m_iVelliconId, m_iAppId,
         static_cast<unsigned long>(m_llJobId), name.c_str());
  ClProcessOutFileMsg request(m_iVelliconId, m_iAppId, static_cast<unsigned long>(m_llJobId), name);
  result = m_ptrClientConnection->sendMessage(&request);
  if (result.IsError()) DropConnection();
  return result;
}

// The name given back is the raw name unless it holds a NUL, in which case it is the shown form,
// so the host never cuts it to another file's name. The log always uses the shown form.
void IBMiDRClientConnectionInterface::FailItem(const std::string& fileName, int error, const std::string& text,
                                               int& status, std::string& name, CXFileHeader& header) {
  // A NUL would cut the name to another file's: the host gets it printed.
  // A name longer than the host can use is logged by its first bytes.
  const std::string shown = ShownClientName(fileName);
  m_sFileName = fileName.find('\0') == std::string::npos ? fileName : shown;
  m_iFileError = error;
  m_sFileErrorText = text;
  FX_LOG(-1, "Failed file, fileName=%s, OS errno=%d (%s)", shown.c_str(), m_iFileError,
         ShownClientName(m_sFileErrorText).c_str());
  ClProxyFileHeader bare;
  // The host header carries the name only when it fits.
  if (m_sFileName.size() < CXFileHeader::kNameCapacity) bare.name = m_sFileName;
  ConvertClientHeader(bare, kIBMiClientType, 0, header);
  name = m_sFileName;
  status = kStatusFailedFile;
  // Logged under the client's own name, not the substituted one, so the line matches what the
  // client sent.
  LogItem(bare, fileName, header);
}

// The folder test compares the POSIX file-type bits of mode (mask 0xF000) with the directory type
// 0x4000.
void IBMiDRClientConnectionInterface::LogItem(const ClProxyFileHeader& decoded, const std::string& name,
                                              const CXFileHeader& header) const {
  // The printable copy is made only when the line is written.
  FX_LOG(4, "Backup %s %s with platform flags %llX size:%llu time:%llu offset:%llu Tape:[%s]",
         (decoded.mode & 0xF000) == 0x4000 ? "folder" : "file", ShownClientName(name).c_str(),
         static_cast<unsigned long long>(header.platformFlags), static_cast<unsigned long long>(header.size),
         static_cast<unsigned long long>(header.mtime), static_cast<unsigned long long>(header.offset),
         ShownClientName(m_sFileTapeBarCode).c_str());
}

// A pending symlink refusal takes precedence over the conversion. On success the status is left as
// the caller set it (kStatusFile), and the name is the decoded one.
void IBMiDRClientConnectionInterface::FillHostHeader(const ClProxyFileHeader& decoded, int& status,
                                                     std::string& name, CXFileHeader& header) {
  if (m_uiSymlinkTooLong) {
    char text[96];
    std::snprintf(text, sizeof(text), "symbolic link target of %u bytes is longer than %d", m_uiSymlinkTooLong,
                  PATH_MAX);
    // The refused target was this header's alone.
    m_uiSymlinkTooLong = 0;
    FailItem(decoded.name, ENAMETOOLONG, text, status, name, header);
    return;
  }
  CWqError converted = ConvertClientHeader(decoded, kIBMiClientType, 0, header);
  if (converted.IsError()) {
    // The host header cannot hold the name (too long, or a NUL inside): the
    // file is reported as failed, and the stream goes on.
    const int error = converted.GetNumber() ? static_cast<int>(converted.GetNumber()) : EINVAL;
    FailItem(decoded.name, error, std::strerror(error), status, name, header);
    return;
  }
  name = decoded.name;
  LogItem(decoded, decoded.name, header);
}

CWqError IBMiDRClientConnectionInterface::recvNextFileFromDR(int& status, std::string& name, CXFileHeader& header) {
  if (!m_ptrConfiguration) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "DR connection not configured");
  if (!isConnected()) {
    status = kStatusInvalidMessage;
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorNotConnected, "no service connection for the DR file stream");
  }
  const char* const what = "the next file of the DR save";
  // Read once here, so a change to the setting takes effect only on the next call.
  const int seconds = getTimeOutValue(TIMEOUT_NEXT_FILE);
  // The silence limit runs from the call, then from the last message (0:
  // taken when a slice first passes without one, so the clock is not read
  // per message).
  int64_t deadline = AnswerDeadline();
  for (;;) {
    // Looked at on every pass: a client that never stops sending must not
    // keep a job that was asked to stop.
    CWqError quit = CheckQuit(what);
    if (quit.IsError()) {
      status = kStatusInvalidMessage;
      return quit;
    }
    ClProxyMsg* received = nullptr;
    bool ended = false;
    CWqError result = ReceiveBounded(received, AcceptedTypes(), seconds, deadline, what, ended);
    // Takes ownership of whatever was received, even on error paths, so every return and continue
    // frees the message.
    std::unique_ptr<ClProxyMsg> message(received);
    if (ended) {
      status = kStatusInvalidMessage;
      return result;
    }
    // A silence of TIMEOUT_NEXT_FILE seconds that did not end the wait is only logged. Receiving
    // starts again against the same deadline.
    if (result.IsError() && FXErrorUtil::IsErrNo(result, ETIME)) {
      FX_LOG(3, "receive message timeout");
      continue;
    }
    // Any other receive failure drops the connection, so the next call fails with 2250 and status
    // 1 instead of reading a late message.
    if (result.IsError()) {
      FX_LOG(-1, "Failed to receive message, status=%d, errno=%d:%s", status, errno, result.AsString().c_str());
      DropConnection();
      status = kStatusInvalidMessage;
      return result.Push(FX_HERE, "Failed to receive message");
    }
    // Any message restarts the silence window: ReceiveBounded sets a new deadline when a slice
    // next passes without one.
    deadline = 0;
    const ClProxyMsgType type = message->getMsgType();
    FX_LOG(4, "recvMessageType:0x%X", static_cast<unsigned>(type));
    switch (type) {
      // Clears any symlink state left over and keeps reading; the stats message that follows ends
      // the stream.
      case GOOD_EOF_MSG:
        m_sSymlink.clear();
        m_uiSymlinkTooLong = 0;
        FX_LOG(5, "File backup is complete");
        status = kStatusGoodEof;
        continue;
      case FILE_DATA_MSG: {
        const ClBlobMsg& blob = static_cast<const ClBlobMsg&>(*message);
        // No path holds a longer target: the file it belongs to fails.
        if (blob.getBlobSize() > PATH_MAX) {
          m_sSymlink.clear();
          m_uiSymlinkTooLong = blob.getBlobSize();
          FX_LOG(-1, "Symlink target of %u bytes refused", m_uiSymlinkTooLong);
          continue;
        }
        // A new, acceptable target cancels an earlier refusal that no header has used yet.
        m_uiSymlinkTooLong = 0;
        m_sSymlink.assign(reinterpret_cast<const char*>(blob.getBlob()), blob.getBlobSize());
        FX_LOG(3, "Symlink [%s]", PrintableClientName(m_sSymlink).c_str());
        continue;
      }
      case BAD_EOF_MSG: {
        std::string text;
        static_cast<const ClBadEofMsg&>(*message).get(text);
        FX_LOG(-1, "Job failed on client during outfile processing, %s", PrintableClientName(text).c_str());
        status = kStatusInvalidMessage;
        // The client's own failure is a success result with status 1. That is how the caller tells
        // it apart from a lost link, which comes back as an error.
        return CWqError::Success();
      }
      case BACKUP_STATS_MSG: {
        uint32_t files = 0, failed = 0;
        uint64_t total = 0;
        static_cast<const ClBackupStatsMsg&>(*message).get(files, failed, total);
        status = kStatusCollectDone;
        FX_LOG(4, "Collect file processing complete, numFiles=%u, numFailedFiles=%u, totSize=%llu", files, failed,
               static_cast<unsigned long long>(total));
        return CWqError::Success();
      }
      case FAILED_FILE_MSG: {
        std::string failedName, text;
        int error = 0;
        static_cast<const ClFailedFileMsg&>(*message).get(failedName, error, text);
        FailItem(failedName, error, text, status, name, header);
        return CWqError::Success();
      }
      case FILE_HEADER_MSG: {
        const ClBlobMsg& blob = static_cast<const ClBlobMsg&>(*message);
        // The decoded header and barcode go into members, so the barcode stays readable through
        // getFileTapeBarCode. A failed decode returns the serializer's non-zero value as the
        // status and keeps the connection.
        status = DecodeFileItem(blob.getBlob(), blob.getBlobSize(), m_fileItem, m_sFileTapeBarCode);
        if (status != 0) {
          FX_LOG(-1, "Failed to deserialize proxy file header, status=%d", status);
          return FXErrorUtil::ErrorKXResult(FX_HERE, static_cast<int32_t>(EV_FILE_HEADER_DECODE_FAILED));
        }
        status = kStatusFile;
        FillHostHeader(m_fileItem, status, name, header);
        return CWqError::Success();
      }
      default:
        // Any other message type is skipped without ending the call.
        continue;
    }
  }
}

// Uses the configured drive, else the drive of a refused grant. The old connection is dropped
// first, so the request goes out on a fresh link and no earlier reply can answer it.
CWqError IBMiDRClientConnectionInterface::cleanUpClientVTLBackup() {
  if (!m_ptrConfiguration) return CWqError::Success();
  std::string drive = m_ptrConfiguration->getDriveCode();
  if (drive.empty()) drive = m_sRefusedGrantDrive;
  if (drive.empty()) return CWqError::Success();
  FX_LOG(2, "Run cleanup for VTL DR Backup on Vellicon [%d] App [%d] Job [%lu] Drive [%s]", m_iVelliconId,
         m_iAppId, static_cast<unsigned long>(m_llJobId), PrintableClientName(drive).c_str());
  DropConnection();
  CWqError result = connectToClientService();
  if (!result.IsError()) {
    ClVTLDRCleanupMsg request(m_iVelliconId, m_iAppId, static_cast<unsigned long>(m_llJobId), drive, 0);
    result = m_ptrClientConnection->sendMessage(&request);
  }
  ClProxyMsg* received = nullptr;
  bool ended = false;
  // Taken before the wait, so the overall limit runs from the request rather than from the first
  // silent slice.
  int64_t deadline = AnswerDeadline();
  if (!result.IsError())
    result = ReceiveBounded(received, {CLIENT_ERROR_MSG, SERVICE_CHECK_MSG}, getTimeOutValue(TIMEOUT_VTL_CLEANUP_REPLY),
                            deadline, "the drive cleanup", ended);
  std::unique_ptr<ClProxyMsg> reply(received);
  // Connect, send and receive failures all end up here. The log line pairs the first error text
  // with the pushed one.
  if (result.IsError()) {
    const std::string text = result.AsString();
    result.Push(FX_HERE);
    FX_LOG(-1, "%s: %s", text.c_str(), result.AsString().c_str());
    return result;
  }
  // SERVICE_CHECK_MSG is the only good answer; CLIENT_ERROR_MSG, the other type waited for,
  // becomes Win32 error 774 with the type in its text.
  if (reply->getMsgType() == SERVICE_CHECK_MSG) return CWqError::Success();
  const unsigned type = static_cast<unsigned>(reply->getMsgType());
  FX_LOG(-1, "Unexpected message received during cleanup [0x%X]", type);
  return FXErrorUtil::ErrorWin32(FX_HERE, 774, "Error during VTL DR Cleanup. Message type 0x%X", type);
}
