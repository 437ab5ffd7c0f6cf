// The file stream: the host's header, optional header, data blocks and end
// of file become FILE_HEADER_MSG, FILE_DATA_MSG and GOOD/BAD_EOF_MSG.
#include <cerrno>
#include <cstring>

#include "ClBasicMsgs.h"
#include "ClFileStreamMsgs.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "ProxyRestore.h"

namespace {

const uint64_t kScanlessBackup = 0x8000;
const uint64_t kHeaderKindMask = 0xF0;
const uint64_t kArchiveHeaderKind = 0x40;
const uint64_t kArchiveHeaderBit = 0x2;

// True only when the bits under mask 0xF0 equal 0x40 and bit 0x2 is also set: flags 0x42 passes,
// while 0x40 (bit missing) and 0x52 (wrong kind) do not.
bool IsArchiveHeader(uint64_t flags) {
  return (flags & kHeaderKindMask) == kArchiveHeaderKind && (flags & kArchiveHeaderBit) != 0;
}

// The IBM i library and document-library file systems take no unmodified
// list.
bool TakesUnmodifiedList(const std::string& name, uint64_t flags) {
  // Needs a non-empty name, neither substring anywhere in it (a case-sensitive find) and the
  // scanless bit: "/home/a" with flags 0x8000 qualifies, "/QSYS.LIB/X" with the same flags does
  // not.
  return !name.empty() && name.find("QSYS.LIB") == std::string::npos && name.find("QDLS") == std::string::npos &&
         (flags & kScanlessBackup) != 0;
}

}  // namespace

CWqError ProxyRestore::setCxHeader(CXFileHeader& header) {
  // An unterminated name is refused before any member changes, so currentFileName, headerFlags and
  // the serializer still describe the earlier file.
  const void* end = std::memchr(header.name, '\0', CXFileHeader::kNameCapacity);
  if (!end)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The file header's name is not terminated within %u bytes",
                                   CXFileHeader::kNameCapacity);
  ClProxyFileHeader converted;
  converted.name.assign(header.name, static_cast<const char*>(end) - header.name);
  converted.mode = header.mode;
  converted.uid = header.uid;
  converted.gid = header.gid;
  converted.size = header.size;
  converted.ctime = header.ctime;
  converted.mtime = header.mtime;
  converted.flags = header.platformFlags;
  converted.offset = header.offset;

  // sendHeader tests these flags for the unmodified list, and getMyFileStatus and the status list
  // match the client's verdicts against this name.
  headerFlags = converted.flags;
  FX_LOG(2, "Was this backed up using Scanless backup [%d]", (headerFlags & kScanlessBackup) ? 1 : 0);
  currentFileName = converted.name;
  headerSerializer.setHeader(converted);
  archiveEntries.clear();

  // A group still pending from an earlier header goes out under that earlier name before this
  // header takes preHeaderHeadName over below.
  if (!preHeaderHeadName.empty()) {
    CWqError result = pushPreHeadersToClient();
    if (result.IsError()) return result.Push(FX_HERE);
  }
  if (!preHeaders.empty()) {
    FX_LOG(3, "setting preHeaderHeadName = [%s]", currentFileName.c_str());
    preHeaderHeadName = currentFileName;
    // An archive header pushes its group at once; any other leaves it pending until the next
    // header, onCloseArchive or completeJob pushes it.
    if (IsArchiveHeader(headerFlags)) {
      CWqError result = pushPreHeadersToClient();
      if (result.IsError()) return result.Push(FX_HERE);
    }
  } else {
    FX_LOG(3, "preHeaders.empty = %d when header name [%s]", 1, currentFileName.c_str());
  }
  // State 1 is a header taken but not sent; sendHeader moves it to 2 and either end of file to 0,
  // and onCloseArchive sends a bad end whenever it is not 0.
  fileState = 1;
  return CWqError::Success();
}

CWqError ProxyRestore::setOptHeader(char* data, uint32_t size) {
  // At least one byte is allocated, so a size of 0 still leaves a non-null buffer; the host's data
  // may be reused after the call.
  std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  optHeader = std::move(copy);
  optHeaderSize = size;
  return CWqError::Success();
}

CWqError ProxyRestore::sendHeader() {
  const HostCall call(*this);
  // Cleared first, even if the send fails: a data-not-needed verdict on the previous file must not
  // discard this file's blocks.
  skipFileData = false;
  if (!programConnected())
    return FXErrorUtil::ErrorWin32(FX_HERE, 2250 /* ERROR_NOT_CONNECTED */,
                                   "The restore program is not connected: header of [%s] not sent",
                                   currentFileName.c_str());
  // Returns at once when the receiver already runs, so only the first header starts it.
  CWqError result = startReceiverThread();
  if (result.IsError()) return result.Push(FX_HERE);
  // Runs before stampCurrentFile, so a late report on a file of the same name is not counted
  // against this one.
  result = waitForEarlierAnswer();
  if (result.IsError()) return result.Push(FX_HERE);

  // Sized in 64 bits: a header near the frame maximum plus a large optional
  // header must not wrap into a small buffer.
  const uint32_t headerBytes = headerSerializer.getBufSize();
  const uint64_t total = static_cast<uint64_t>(headerBytes) + optHeaderSize;
  const uint32_t maximum = m_pSrvConnection->getMaxPayload();
  if (total > maximum)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EMSGSIZE,
                                   "The header of [%s] takes %llu bytes, above the message maximum of %u",
                                   currentFileName.c_str(), static_cast<unsigned long long>(total), maximum);
  // total is at most the 32-bit maximum here, so the narrowing casts below lose nothing.
  std::unique_ptr<char[]> buffer(new char[total ? total : 1]);
  uint32_t written = 0;
  const int serialized = headerSerializer.serialize(buffer.get(), static_cast<uint32_t>(total), written);
  // The optional header follows the serialized bytes: 200 header bytes and 50 optional give a
  // 250-byte message with the optional part at offset 200.
  if (serialized != 0 || written != headerBytes)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO,
                                   "The header of [%s] did not serialize (result %d, %u of %u bytes)",
                                   currentFileName.c_str(), serialized, written, headerBytes);
  if (optHeaderSize) std::memcpy(buffer.get() + written, optHeader.get(), optHeaderSize);

  // Records that arrive from now on may concern this file.
  stampCurrentFile();
  // Adopt takes the buffer, hence the release; the message is reset right after the send.
  std::unique_ptr<ClBlobMsg> message = ClBlobMsg::Adopt(FILE_HEADER_MSG, buffer.release(),
                                                        static_cast<uint32_t>(total));
  result = sendToProgram(*message);
  message.reset();
  if (result.IsError()) return result.Push(FX_HERE);
  FX_LOG(4, "Sent header for file %s", currentFileName.c_str());

  // Sent after the file header and before the status check, so an error reported on it is seen by
  // that check.
  if (TakesUnmodifiedList(currentFileName, headerFlags)) {
    FX_LOG(3, "Sending unmodified preheaders to IBMi");
    result = sendUnmodifiedPreHeaders();
    if (result.IsError()) return result.Push(FX_HERE);
  }
  result = getMyFileStatus();
  if (result.IsError()) return result.Push(FX_HERE);
  fileState = 2;
  return CWqError::Success();
}

CWqError ProxyRestore::sendData(char* data, uint32_t size) {
  if (skipFileData) {
    discardedBytes += size;
    FX_LOG(2, "Discarded %u bytes (Total for this job %llu)", size,
           static_cast<unsigned long long>(discardedBytes));
    return CWqError::Success();
  }
  // Borrowed: the host keeps its buffer. The locked send keeps the
  // receiver's replies from interleaving with the block.
  ClBlobMsg message(FILE_DATA_MSG, ClBlobMsg::Borrow, data, size);
  CWqError result = sendToProgram(message);
  if (result.IsError()) return result.Push(FX_HERE);
  FX_LOG(4, "Sent data, dataSize=%d", static_cast<int>(size));
  result = getMyFileStatus();
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}

CWqError ProxyRestore::sendGoodEOF() {
  FX_LOG(3, "Sending GOOD EOF for '%s'", currentFileName.c_str());
  ClEmptyMsg message(GOOD_EOF_MSG);
  CWqError result = sendToProgram(message);
  if (result.IsError()) return result.Push(FX_HERE);
  // true marks that a reply is due, so waitForEarlierAnswer holds the next header of this name
  // until it arrives; a bad end expects none.
  endCurrentFile(true);  // the client answers a good end
  result = getMyFileStatus();
  if (result.IsError()) return result.Push(FX_HERE);
  fileState = 0;
  return CWqError::Success();
}

CWqError ProxyRestore::sendBadEOF() {
  FX_LOG(3, "Sending BAD EOF for '%s'", currentFileName.c_str());
  ClBadEofMsg message("");
  CWqError result = sendToProgram(message);
  if (result.IsError()) return result.Push(FX_HERE);
  endCurrentFile(false);
  result = getMyFileStatus();
  if (result.IsError()) return result.Push(FX_HERE);
  fileState = 0;
  return CWqError::Success();
}

CWqError ProxyRestore::onCloseArchive() {
  const HostCall call(*this);
  if (fileState != 0) {
    FX_LOG(3, "calling sendBadEOF for '%s'", currentFileName.c_str());
    // Its result is ignored, so a failed bad end does not stop the pending group from being
    // pushed.
    sendBadEOF();  // best effort: the archive closes either way
  }
  if (preHeaderHeadName.empty()) {
    FX_LOG(3, "no pre-headers");
    return CWqError::Success();
  }
  CWqError result = pushPreHeadersToClient();
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}
