// Reception of the backup file stream: headers and stream events
// (recvNextFile), data items (recvData) and what they leave for the host.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ClEventMsg.h"
#include "ClFileStreamMsgs.h"
#include "ClPipelineMsgs.h"
#include "ClProxySerializer.h"
#include "ClProxyTimeouts.h"
#include "ClTapeMsgs.h"
#include "CxHeaderConversion.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "ProxyBackup.h"
#include "ProxyEventIds.h"

namespace {

// Used as the Win32 error code for every pre-pipeline failure in recvData: a wrong message class,
// missing out-parameters or a size mismatch.
const uint32_t kErrorInternal = 1359;  // ERROR_INTERNAL_ERROR
// Values written to *msgType by recvData to tell the host which pre-pipeline item buf holds; plain
// file data and stream events leave it 0.
const unsigned int kPipelineDataType = 0x51;
const unsigned int kSignatureType = 0x50;

// Turns the RECV_STATUS_* code a receive chose into the method's result. 0 (a file header or a
// data block) is success; any other value comes back as an integer error, so the host reads events
// such as end of file or tape full from the error value.
CWqError StatusResult(const FXCodeLocation& where, int32_t status) {
  if (status == 0) return CWqError::Success();
  return FXErrorUtil::ErrorInt(where, status);
}

// Every decoding failure in DecodeHeaderPayload reports this one code; only the log line written
// before it tells which field failed.
CWqError DecodeFailed(const FXCodeLocation& where) {
  return FXErrorUtil::ErrorKXResult(where, static_cast<int32_t>(EV_FILE_HEADER_DECODE_FAILED));
}

// Logs the received type next to the four header-phase types at level 4, so a trace shows which
// one arrived without a lookup table.
void LogMessageType(ClProxyMsgType type) {
  FX_LOG(4, "recvMessageType:0x%X (H:0x%X,F:0x%X,S:0x%X,C:0x%X)", static_cast<unsigned>(type),
         static_cast<unsigned>(FILE_HEADER_MSG), static_cast<unsigned>(FAILED_FILE_MSG),
         static_cast<unsigned>(BACKUP_STATS_MSG), static_cast<unsigned>(BAD_COLLECT_FILE_MSG));
}

}  // namespace

// All fields are read through one cursor, used, which only moves forward. Whatever lies after the
// last field read is the optional header, and its start goes to optHeaderOffset. Nothing in out is
// valid when an error is returned.
CWqError ProxyBackup::DecodeHeaderPayload(const uint8_t* payload, uint32_t length, bool vtl, HeaderPayload& out) {
  uint32_t used = 0;
  int status = out.header.deserialize(payload, length, used);
  if (status != 0) {
    FX_LOG(-1, "Failed to deserialize proxy file header, status=%d", status);
    return DecodeFailed(FX_HERE);
  }
  // A non-VTL header has only the fixed part, so its optional header starts right after it and the
  // stream fields of out are left untouched.
  if (vtl) {
    status = ClProxySerializer::deserialize(payload, length, used, out.barcode);
    if (status != 0) {
      FX_LOG(-1, "Failed to deserialize file barCode, status=%d", status);
      return DecodeFailed(FX_HERE);
    }
    // Defaults for a header that ends after the barcode: one stream, number 1, no archive name.
    out.streamCount = 1;
    out.streamNumber = 1;
    out.archiveObjectName.clear();
    // The three trailing fields are read only when bytes remain after the barcode; they are read
    // as a group and must all decode.
    if (used < length) {
      status = ClProxySerializer::deserialize(payload, length, used, out.streamCount);
      if (status == 0) status = ClProxySerializer::deserialize(payload, length, used, out.streamNumber);
      if (status != 0) {
        FX_LOG(-1, "Failed to deserialize file barCode, status=%d", status);
        return DecodeFailed(FX_HERE);
      }
      status = ClProxySerializer::deserialize(payload, length, used, out.archiveObjectName);
      if (status != 0) {
        FX_LOG(-1, "Failed to deserialize file ArchiveObjectName, status=%d", status);
        return DecodeFailed(FX_HERE);
      }
    }
    // With several streams the name gets the stream number plus one as a suffix. For example, name
    // "arch", streamNumber 2 and streamCount 3 give "arch-3".
    if (out.streamCount == 1) {
      out.archiveObjectName.clear();
    } else {
      // In 64 bits: the largest stream number must not overflow.
      out.archiveObjectName += "-" + std::to_string(static_cast<int64_t>(out.streamNumber) + 1);
    }
  }
  // For a non-VTL header this is just the size of the fixed header.
  out.optHeaderOffset = used;
  return CWqError::Success();
}

// Decodes a FILE_HEADER_MSG blob into a local HeaderPayload first, so a header that fails to
// decode leaves the state that recvNextFile cleared untouched.
CWqError ProxyBackup::handleHeader(const ClBlobMsg& msg) {
  HeaderPayload decoded;
  decoded.barcode = m_nBarcode;
  CWqError result = DecodeHeaderPayload(msg.getBlob(), msg.getBlobSize(), m_bVTLBackup, decoded);
  if (result.IsError()) return result;
  // Bytes after the decoded fields. For example, a 120-byte blob of which 100 bytes were decoded
  // leaves a 20-byte optional header.
  const uint32_t optSize = msg.getBlobSize() - decoded.optHeaderOffset;
  if (optSize > 0) {
    // The optional header gets its own malloc'd copy because the message is freed when
    // recvNextFile returns. getOptHeader hands this pointer out, and the next recvNextFile frees
    // it.
    char* optHeader = static_cast<char*>(std::malloc(optSize));
    if (!optHeader)
      return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No memory for an optional header of %u bytes", optSize);
    std::memcpy(optHeader, msg.getBlob() + decoded.optHeaderOffset, optSize);
    m_pOptHeader = optHeader;
    m_nOptHeaderSize = optSize;
  }
  m_headerSerializer.setHeader(decoded.header);
  // The barcode and stream fields are replaced only for VTL backups; otherwise they keep earlier
  // values.
  if (m_bVTLBackup) {
    m_nBarcode = decoded.barcode;
    m_nStreamCount = decoded.streamCount;
    m_nStreamNumber = decoded.streamNumber;
    m_sArchiveObjectName = decoded.archiveObjectName;
  }
  // Read back through the serializer that was just given the header, for the log line below.
  const ClProxyFileHeader& header = m_headerSerializer;
  // Before its conversion a name is as long as the frame allows.
  FX_LOG(4, "New backup file [%s] received flags:%llX size:%llu mtime:%llu streamCount:%d streamNumber:%d archive:%s",
         ShownClientName(header.name).c_str(), static_cast<unsigned long long>(header.flags),
         static_cast<unsigned long long>(header.size), static_cast<unsigned long long>(header.mtime), m_nStreamCount,
         m_nStreamNumber, ShownClientName(m_sArchiveObjectName).c_str());
  return CWqError::Success();
}

// Copies the name, errno and text of a FAILED_FILE_MSG into the fields getFailedFile reports; a
// message of another class leaves them unchanged. With nameOnlyHeader, used between files, the
// current header is replaced by one carrying only the failed file's name. recvData passes false,
// so the header of the file being read stays.
void ProxyBackup::takeFailedFile(const ClProxyMsg& msg, bool nameOnlyHeader) {
  const ClFailedFileMsg* failed = dynamic_cast<const ClFailedFileMsg*>(&msg);
  if (failed) failed->get(m_sFailedFile, m_nFailedErrno, m_sErrorText);
  if (nameOnlyHeader) {
    ClProxyFileHeader header;
    header.name = m_sFailedFile;
    m_headerSerializer.setHeader(header);
  }
  // A name or text longer than any name the host can use is logged by its
  // first bytes and its length, control bytes escaped: a line always
  // written must not take what the client chooses.
  FX_LOG(-1, "Failed file, fileName=%s, OS errno=%d (%s)", ShownClientName(m_sFailedFile).c_str(), m_nFailedErrno,
         ShownClientName(m_sErrorText).c_str());
}

// The attempt count is floored at 1 so recvDataMessage always tries at least once; a configured 0
// or -3 becomes 1. The flag lets recvData read these values on first use when recvNextFile has not
// run yet.
void ProxyBackup::readFileDataTimeouts() {
  m_iFileDataSeconds = getTimeOutValue(TIMEOUT_FILE_DATA);
  const int attempts = getTimeOutValue(TIMEOUT_FILE_DATA_RETRIES);
  m_iFileDataAttempts = attempts < 1 ? 1 : attempts;
  m_bFileDataTimeoutsRead = true;
}

// Waits for the next item between files. Event messages are forwarded and skipped. The first
// message of any other type ends the wait, and its type picks the result: a file header gives
// success, and every other accepted type gives a RECV_STATUS_* error whose details are read
// through getTapeInfo, getStats or getFailedFile.
CWqError ProxyBackup::recvNextFile() {
  // All per-file state is reset first, so an error below leaves no earlier file's name, error,
  // header or optional header behind. The free here releases the buffer that getOptHeader handed
  // out.
  m_sCurrentFile.clear();
  m_nFailedErrno = 0;
  m_sErrorText.clear();
  m_sFailedFile.clear();
  m_headerSerializer.clearHeader();
  std::free(m_pOptHeader);
  m_pOptHeader = nullptr;
  m_nOptHeaderSize = 0;
  if (!m_pSrvConnection)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to the client program: init has not set it up");
  // Re-read for every file, so a changed setting applies from this file's data on.
  readFileDataTimeouts();

  // The types recvMessage is told to accept between files; file data and end-of-file messages are
  // taken by recvData instead.
  static const std::vector<ClProxyMsgType> kAccepted = {FILE_HEADER_MSG,  FAILED_FILE_MSG, BACKUP_STATS_MSG,
                                                        BAD_COLLECT_FILE_MSG, TAPE_INFO_MSG, TAPE_FULL_MSG,
                                                        EVENT_MSG,        NEW_LIBRARY_MSG};
  // One wait per message, applied afresh to each message read, event messages included.
  const int seconds = getTimeOutValue(TIMEOUT_NEXT_FILE);
  std::unique_ptr<ClProxyMsg> message;
  for (;;) {
    ClProxyMsg* raw = nullptr;
    CWqError result = m_pSrvConnection->recvMessage(raw, kAccepted, seconds);
    // Owned from here on, so the message is freed on every return path.
    message.reset(raw);
    if (result.IsError()) {
      // A timeout (ETIME) is not logged but is still returned, so the caller can tell a quiet
      // client from a broken connection by the errno.
      if (!FXErrorUtil::IsErrNo(result, ETIME))
        FX_LOG(-1, "Failed to receive message, status=%d, errno=%d:%s", 0, FXErrorUtil::GetErrNo(result),
               result.AsString().c_str());
      result.Push(FX_HERE, "Failed to receive message");
      return result;
    }
    LogMessageType(message->getMsgType());
    if (message->getMsgType() != EVENT_MSG) break;
    // An event message of an unexpected class is dropped without being sent, and the wait goes on.
    if (const ClEventMsg* event = dynamic_cast<const ClEventMsg*>(message.get())) event->sendEvent();
  }

  int32_t status = 0;
  switch (message->getMsgType()) {
    case TAPE_FULL_MSG: {
      if (const ClTapeFullMsg* full = dynamic_cast<const ClTapeFullMsg*>(message.get()))
        m_sTapeBarCode = full->getTapeBarCode();
      FX_LOG(0, "Client report that tape %s is full.", ShownClientName(m_sTapeBarCode).c_str());
      status = RECV_STATUS_TAPE_FULL;
      break;
    }
    case BACKUP_STATS_MSG: {
      if (const ClBackupStatsMsg* stats = dynamic_cast<const ClBackupStatsMsg*>(message.get()))
        stats->get(m_numFiles, m_numFailedFiles, m_totSize);
      FX_LOG(4, "Collect file processing complete, numFiles=%u, numFailedFiles=%u, totSize=%llu", m_numFiles,
             m_numFailedFiles, static_cast<unsigned long long>(m_totSize));
      status = RECV_STATUS_COLLECT_DONE;
      break;
    }
    case NEW_LIBRARY_MSG:
      FX_LOG(0, "Starting new library");
      status = RECV_STATUS_NEW_LIBRARY;
      break;
    case FAILED_FILE_MSG:
      // True because no file is open between files: the header then names only the failed file.
      takeFailedFile(*message, true);
      status = RECV_STATUS_FAILED_FILE;
      break;
    case BAD_COLLECT_FILE_MSG:
      FX_LOG(-1, "Client report bad collect file");
      status = RECV_STATUS_BAD_COLLECT;
      break;
    case TAPE_INFO_MSG: {
      const ClTapeInfoMsg* info = dynamic_cast<const ClTapeInfoMsg*>(message.get());
      // Unlike the tape-full and stats cases, an unexpected class here is an error, since this
      // report must fill the fields that sendTapeInfo echoes back.
      if (!info) return FXErrorUtil::ErrorInt(FX_HERE, RECV_STATUS_INVALID_MESSAGE, "Invalid message");
      m_sTapeBarCode = info->currentTapeBarCode();
      m_sDriveSerial = info->currentDriveSerial();
      // Each report replaces all four fields: an argument left out empties
      // its field rather than hand back an earlier tape's value.
      m_sMSGQName.clear();
      m_sMessageKey.clear();
      info->getArgument(ClTapeInfoMsg::keyMSGQName, m_sMSGQName);
      info->getArgument(ClTapeInfoMsg::keyMessage_Key, m_sMessageKey);
      status = RECV_STATUS_TAPE_INFO;
      break;
    }
    case FILE_HEADER_MSG: {
      const ClBlobMsg* header = dynamic_cast<const ClBlobMsg*>(message.get());
      if (!header) return FXErrorUtil::ErrorInt(FX_HERE, RECV_STATUS_INVALID_MESSAGE, "Invalid message");
      // The header is the only case that leaves status 0; after it the host reads the file's data
      // through recvData.
      CWqError result = handleHeader(*header);
      if (result.IsError()) return result;
      break;
    }
    // Unreachable for the types recvMessage was told to accept, but any other type is refused
    // without changing state.
    default:
      FX_LOG(-1, "Invalid message type %d. expected %d", static_cast<int>(message->getMsgType()),
             static_cast<int>(FILE_HEADER_MSG));
      return FXErrorUtil::ErrorInt(FX_HERE, RECV_STATUS_INVALID_MESSAGE, "Invalid message type %d. expected %d",
                                   static_cast<int>(message->getMsgType()), static_cast<int>(FILE_HEADER_MSG));
  }
  return StatusResult(FX_HERE, status);
}

// Tries up to m_iFileDataAttempts times, waiting m_iFileDataSeconds each. Only a timeout (ETIME)
// leads to another try; any other error ends the loop at once. For example, 30 seconds and 3
// attempts wait at most about 90 seconds before the last ETIME error is returned.
CWqError ProxyBackup::recvDataMessage(ClProxyMsg*& msg) {
  static const std::vector<ClProxyMsgType> kAccepted = {FILE_DATA_MSG,   GOOD_EOF_MSG,
                                                        BAD_EOF_MSG,     FAILED_FILE_MSG,
                                                        PROXY_PREPIPELINEDEDUPE_SIGNATURE, PROXY_PREPIPELINE_DATA_MSG};
  // Needed when recvData runs before any recvNextFile.
  if (!m_bFileDataTimeoutsRead) readFileDataTimeouts();
  CWqError result;
  for (int attempt = 0; attempt < m_iFileDataAttempts; ++attempt) {
    result = m_pSrvConnection->recvMessage(msg, kAccepted, m_iFileDataSeconds);
    if (!result.IsError()) return result;
    if (!FXErrorUtil::IsErrNo(result, ETIME)) {
      FX_LOG(-1, "Failed to recv message, status=%d, errno=%d\n", 0, FXErrorUtil::GetErrNo(result));
      break;
    }
  }
  // Either the last timeout after all attempts or the first other error, with this location added.
  result.Push(FX_HERE);
  return result;
}

// Receives the next item of the current file. buf must be null or a malloc'd buffer from an
// earlier call, because it is freed first. On success buf holds a new buffer or null. A data
// block, a pre-pipeline block or a signature gives success; end of file, a failed file or an
// unknown type gives a RECV_STATUS_* error.
CWqError ProxyBackup::recvData(char*& buf, unsigned int& size, unsigned int* msgType, _PipelineDataHdr* hdr) {
  std::free(buf);
  buf = nullptr;
  size = 0;
  // Only the pre-pipeline cases set msgType, so a host passing it sees 0 for plain data and for
  // events.
  if (msgType) *msgType = 0;
  if (!m_pSrvConnection)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to the client program: init has not set it up");

  ClProxyMsg* raw = nullptr;
  CWqError result = recvDataMessage(raw);
  // Owned before the error check so that any message set alongside an error is freed too.
  std::unique_ptr<ClProxyMsg> message(raw);
  if (result.IsError()) return result;

  const ClProxyMsgType type = message->getMsgType();
  int32_t status = 0;
  switch (type) {
    case GOOD_EOF_MSG:
      FX_LOG(4, "File %s backup is complete", ShownClientName(m_sCurrentFile).c_str());
      status = RECV_STATUS_GOOD_EOF;
      break;
    case BAD_EOF_MSG:
      FX_LOG(4, "File %s backup partially failed", ShownClientName(m_sCurrentFile).c_str());
      // -1 marks a partial failure for getFailedFile, because this message carries no errno, only
      // a text.
      m_nFailedErrno = -1;
      if (const ClBadEofMsg* badEof = dynamic_cast<const ClBadEofMsg*>(message.get())) badEof->get(m_sErrorText);
      status = RECV_STATUS_BAD_EOF;
      break;
    case FILE_DATA_MSG: {
      ClBlobMsg* block = dynamic_cast<ClBlobMsg*>(message.get());
      if (!block) return FXErrorUtil::ErrorInt(FX_HERE, RECV_STATUS_INVALID_REPLY);
      // The very buffer the frame was read into goes to the host.
      uint32_t length = 0;
      result = block->handOut(buf, length);
      if (result.IsError()) {
        result.Push(FX_HERE);
        return result;
      }
      // size is the length handOut reported for the buffer it gave out.
      size = length;
      FX_LOG(4, "File %s data, dataSize=%d", ShownClientName(m_sCurrentFile).c_str(), static_cast<int>(size));
      break;
    }
    case FAILED_FILE_MSG:
      // False keeps the header of the file being read, unlike the between-files case.
      takeFailedFile(*message, false);
      status = RECV_STATUS_FAILED_FILE;
      break;
    case PROXY_PREPIPELINE_DATA_MSG: {
      const ClPipelineBlobMsg* block = dynamic_cast<const ClPipelineBlobMsg*>(message.get());
      if (!block) {
        FX_LOG(-1, "[ERROR] unexpected class type for ClPipelineBlobMsg messge %X", static_cast<unsigned>(type));
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal, "unexpected class type for ClPipelineBlobMsg messge %X",
                                       static_cast<unsigned>(type));
      }
      // Pre-pipeline items need both out-parameters; a caller passing null for either can take
      // only plain file data and events.
      if (!msgType || !hdr) {
        FX_LOG(-1, "[ERROR] Invalid Parameter");
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal,
                                       "Invalid Parameter for messge PROXY_PREPIPELINE_DATA_MSG %X",
                                       static_cast<unsigned>(type));
      }
      // The archive records the header's size: it must be the size of the
      // data that comes with it.
      const _PipelineDataHdr* header = block->GetPipelineDataHdr();
      // For example, a header naming 4096 bytes on a 4000-byte message is refused before anything
      // is copied.
      if (header->uDataSize != block->getBlobSize()) {
        FX_LOG(-1, "[ERROR] Dedupe-data header names %u bytes, the message carries %u", header->uDataSize,
               block->getBlobSize());
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal,
                                       "Pre-pipeline data header names %u bytes but the message carries %u",
                                       header->uDataSize, block->getBlobSize());
      }
      // An empty block leaves buf null with size 0. The data is copied because the message is
      // freed on return.
      if (block->getBlobSize() > 0) {
        char* copy = static_cast<char*>(std::malloc(block->getBlobSize()));
        if (!copy)
          return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No memory for %u bytes of pre-pipeline data",
                                         block->getBlobSize());
        std::memcpy(copy, block->getBlob(), block->getBlobSize());
        buf = copy;
      }
      size = block->getBlobSize();
      *hdr = *header;
      *msgType = kPipelineDataType;
      FX_LOG(4, "File %s Dedupe-data, dataSize=%d", ShownClientName(m_sCurrentFile).c_str(), static_cast<int>(size));
      break;
    }
    case PROXY_PREPIPELINEDEDUPE_SIGNATURE: {
      // Checked before the cast, so a caller without the out-parameters is refused whatever the
      // message holds.
      if (!msgType || !hdr) {
        FX_LOG(-1, "[ERROR] Invalid Parameter");
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal,
                                       "Invalid Parameter for messge PROXY_PREPIPELINEDEDUPE_SIGNATURE");
      }
      *msgType = kSignatureType;
      const ClPipelineSignatureMsg* signatureMsg = dynamic_cast<const ClPipelineSignatureMsg*>(message.get());
      if (!signatureMsg) {
        FX_LOG(-1, "[ERROR] unexpected class type for ClPipelineSignatureMsg messge %X", static_cast<unsigned>(type));
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal,
                                       "unexpected class type for ClPipelineSignatureMsg messge %X",
                                       static_cast<unsigned>(type));
      }
      const _PrePipelineDedupe_Signature* signature = signatureMsg->GetSignature();
      if (!signature) {
        FX_LOG(-1, "[ERROR] Invalide data found in ClPipelineSignatureMsg messge %X", static_cast<unsigned>(type));
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInternal,
                                       "Invalide data found in  ClPipelineSignatureMsg messge %X",
                                       static_cast<unsigned>(type));
      }
      // The signature record is copied whole into a fresh buffer that outlives the message freed
      // on return.
      char* copy = static_cast<char*>(std::malloc(sizeof *signature));
      if (!copy) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOMEM, "No memory for a signature record");
      std::memcpy(copy, signature, sizeof *signature);
      buf = copy;
      break;
    }
    default:
      FX_LOG(-1, "Invalid message reply. Message type:%d", static_cast<int>(type));
      status = RECV_STATUS_INVALID_REPLY;
      break;
  }
  return StatusResult(FX_HERE, status);
}

// Hands the buffer out without copying. It stays owned here, is null with size 0 when the header
// had none, and is freed by the next recvNextFile, so the host must neither free it nor keep it
// past that call.
CWqError ProxyBackup::getOptHeader(char*& buf, unsigned int& size) {
  buf = m_pOptHeader;
  size = m_nOptHeaderSize;
  return CWqError::Success();
}

// Values as the last BACKUP_STATS_MSG left them; before any, whatever the object started with.
CWqError ProxyBackup::getStats(unsigned int& numFiles, unsigned int& numFailedFiles, unsigned long& totSize) {
  numFiles = m_numFiles;
  numFailedFiles = m_numFailedFiles;
  totSize = m_totSize;
  return CWqError::Success();
}

// When no failed-file name was received, as after a BAD_EOF_MSG, the current file's name is given
// instead. The error is -1 for a bad end of file, the client's errno for a failed file, and 0
// after a fresh recvNextFile.
CWqError ProxyBackup::getFailedFile(std::string& name, int& error, std::string& text) {
  name = m_sFailedFile.empty() ? m_sCurrentFile : m_sFailedFile;
  error = m_nFailedErrno;
  text = m_sErrorText;
  return CWqError::Success();
}
