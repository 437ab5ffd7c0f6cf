// Restore from tape: the item cache, the tape close and the next-volume
// requests of the client.
#include <cerrno>

#include "ClBasicMsgs.h"
#include "ClFileStreamMsgs.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXString.h"
#include "ProxyRestore.h"

namespace {

// Win32 code from tapeRestoreCache.add when the item does not fit; tapeRestore then flushes the
// cache and adds the item once more.
const uint32_t kErrorBufferOverflow = 111;

}  // namespace

// Batches one item in tapeRestoreCache instead of sending it at once; a change of command type or
// a full cache flushes the batch first, so items reach the client in call order.
CWqError ProxyRestore::tapeRestore(const std::vector<std::string>& names1, const std::vector<std::string>& names2,
                                   const std::vector<long>& offsets, unsigned long long value,
                                   IBMiSAVCommandType commandType, const std::string& text,
                                   const std::list<std::string>& items) {
  const HostCall call(*this);
  CWqError result;
  if (commandType != tapeRestoreCache.getCommandType()) {
    // Items of different save commands never share a message.
    result = sendTapeRestoreCacheData();
    if (result.IsError()) return result.Push(FX_HERE);
    tapeRestoreCache.setCommandType(commandType);
  }
  // Items become one string, e.g. {"A","B"} gives "A:B"; an empty list gives an empty string.
  const std::string joined = FXString::Join(items, ":");
  result = tapeRestoreCache.add(names1, names2, offsets, static_cast<unsigned long>(value), text, joined);
  // Only one retry: a second overflow after the flush is returned as the error.
  if (FXErrorUtil::IsWin32(result, kErrorBufferOverflow)) {
    result = sendTapeRestoreCacheData();
    if (result.IsError()) return result.Push(FX_HERE);
    result = tapeRestoreCache.add(names1, names2, offsets, static_cast<unsigned long>(value), text, joined);
  }
  if (result.IsError()) result.Push(FX_HERE);
  return result;
}

// An empty cache sends nothing and succeeds. The cache is cleared only after a successful send, so
// on failure its items stay for a later flush.
CWqError ProxyRestore::sendTapeRestoreCacheData() {
  const HostCall call(*this);
  if (tapeRestoreCache.itemCount() == 0) return CWqError::Success();
  // The cache is not cleared here, so its items are still batched after this error.
  if (!programConnected()) return sendToProgram(tapeRestoreCache);  // the not-connected error
  // The client answers tape items: the receiver has to be there.
  CWqError result = startReceiverThread();
  if (result.IsError()) return result.Push(FX_HERE);
  result = sendToProgram(tapeRestoreCache);
  if (result.IsError()) return result.Push(FX_HERE);
  tapeRestoreCache.clear();
  return CWqError::Success();
}

// The batched items are flushed before TAPE_CLOSE_MSG so the client gets them ahead of the close;
// a failed flush means no close is sent.
CWqError ProxyRestore::tapeClose() {
  const HostCall call(*this);
  CWqError result = sendTapeRestoreCacheData();
  if (result.IsError()) return result.Push(FX_HERE);
  ClEmptyMsg close(TAPE_CLOSE_MSG);
  if (!programConnected()) return sendToProgram(close);
  result = startReceiverThread();
  if (result.IsError()) return result.Push(FX_HERE);
  result = sendToProgram(close);
  if (result.IsError()) result.Push(FX_HERE);
  return result;
}

// Taking m_handlerMutex makes a handler change wait for a next-volume request that is being
// handled.
void ProxyRestore::registerVTLDataHandler(VTLDataHandler* handler) {
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  vtlDataHandler.store(handler);
}

void ProxyRestore::unRegisterVTLDataHandler() {
  // Waits for a request in progress: the host may drop its handler after.
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  vtlDataHandler.store(nullptr);
}

// The client is answered with the request itself once the handler's mountNextVolume has succeeded,
// or else with a ClBadEofMsg giving the reason. The lock is held for the whole call, so the
// handler cannot be unregistered while in use.
CWqError ProxyRestore::handleNextTapeMessage(ClTapeInfoMsg* request) {
  // A null request returns EINVAL and sends the client no answer.
  if (!request) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No next-volume request");
  std::lock_guard<std::recursive_mutex> lock(m_handlerMutex);
  VTLDataHandler* handler = vtlDataHandler.load();
  if (!handler) {
    // The client waits for an answer; without one it would wait forever.
    ClBadEofMsg answer("Handler is not set");
    CWqError sent = sendToProgram(answer);
    if (sent.IsError()) FX_LOG(-1, "Failed to answer a next-volume request: %s", sent.AsString().c_str());
    // EINVAL is returned even when the answer reached the client.
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Handler is not set");
  }
  CWqError result = handler->mountNextVolume(request);
  // Read after mountNextVolume so that both the success log and the failure log name the barcode.
  const std::string barcode = request->currentTapeBarCode();
  if (!result.IsError()) {
    FX_LOG(0, "Sending mount reply for [%s]", barcode.c_str());
    result = sendToProgram(*request);
    if (result.IsError()) result.Push(FX_HERE);
    return result;
  }
  FX_LOG(-1, "Failed to mount next volume [%s]: %s", barcode.c_str(), result.AsString().c_str());
  ClBadEofMsg answer(result.AsString(ERROR_OUTPUT_ONE_LINE));
  CWqError sent = sendToProgram(answer);
  if (sent.IsError()) FX_LOG(-1, "Failed to send the mount failure: %s", sent.AsString().c_str());
  // The mount error is what the caller gets; a failure to send its answer is only logged.
  return result.Copy().Push(FX_HERE);
}
