// The public operations of a service handle: guard, then forward to the
// cached instance.
#include "ProxyServices.h"

#include "FXErrorUtil.h"
#include "ProxyServicesPrivate.h"

namespace {

// Returned with "service already released" whenever the handle holds no instance.
const uint32_t kErrorInvalidHandle = 6;
// Returned with "service already disconnected" by usable when the instance exists but is not
// connected.
const uint32_t kErrorNotConnected = 2250;

}  // namespace

// Exported with C linkage and has an empty body, so a call to it has no effect.
extern "C" void unregisterClient() {}

// The instance check must come first, because isConnected is called through m_ptrPrivate. The
// operation's name is pushed only onto the disconnected error. For example, createNewFolder on a
// disconnected instance returns 2250 carrying "createNewFolder", while a handle without an
// instance gets 6 with no name.
CWqError ProxyServices::usable(const char* operation) const {
  if (!m_ptrPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInvalidHandle, "service already released");
  if (!m_ptrPrivate->isConnected())
    return FXErrorUtil::ErrorWin32(FX_HERE, kErrorNotConnected, "service already disconnected").Push(FX_HERE, "%s",
                                                                                                       operation);
  return CWqError::Success();
}

// Unlike usable, this does not fail on a disconnected instance. It tries connectToClient with the
// caller's job id and returns success at once when already connected.
CWqError ProxyServices::reconnected(uint64_t jobId) {
  if (!m_ptrPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInvalidHandle, "service already released");
  if (m_ptrPrivate->isConnected()) return CWqError::Success();
  CWqError result = m_ptrPrivate->connectToClient(static_cast<KXJobID>(jobId), true, false);
  // Only a failed connect gets this location pushed, and success is returned unchanged.
  if (result.IsError()) result.Push(FX_HERE);
  return result;
}

// A second disconnect, or one on an instance that was never connected, returns success without
// reaching the instance.
CWqError ProxyServices::disconnectFromClient() {
  if (!m_ptrPrivate) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorInvalidHandle, "service already released");
  if (!m_ptrPrivate->isConnected()) return CWqError::Success();
  return m_ptrPrivate->disconnectFromClient();
}

CWqError ProxyServices::createNewFolder(const char* path) {
  // The guard's error is returned as is, so the instance is called only when it exists and is
  // connected.
  CWqError result = usable("createNewFolder");
  return result.IsError() ? result : m_ptrPrivate->createNewFolder(path);
}

CWqError ProxyServices::machineBrowse(char* path, CWqSocket socket, int64_t sequenceNumber,
                                      unsigned long requestedDriveTypes, bool fillResponse,
                                      App::MachineBrowseResp* machineBrowseResp, App::GenericResp* genericResp,
                                      CKxNetwork* network) {
  CWqError result = usable("machineBrowse");
  return result.IsError() ? result
                          : m_ptrPrivate->machineBrowse(path, socket, static_cast<long>(sequenceNumber),
                                                        requestedDriveTypes, fillResponse, machineBrowseResp,
                                                        genericResp, network);
}

CWqError ProxyServices::downloadLogFiles(const std::string& destDir, unsigned long logRequest) {
  CWqError result = usable("downloadLogFiles");
  return result.IsError() ? result : m_ptrPrivate->downloadLogFiles(destDir, logRequest);
}

CWqError ProxyServices::downloadDirChangeFile(const std::string& destPath, int32_t first, int32_t second,
                                              uint64_t third) {
  CWqError result = usable("downloadDirChangeFile");
  return result.IsError() ? result
                          : m_ptrPrivate->downloadDirChangeFile(destPath, first, second, static_cast<unsigned long>(third));
}

CWqError ProxyServices::commitBackupJob(int32_t first, uint64_t second, int32_t third, int32_t fourth) {
  CWqError result = usable("commitBackupJob");
  return result.IsError() ? result : m_ptrPrivate->commitBackupJob(first, second, third, fourth);
}

CWqError ProxyServices::prepareVTLTape(const std::string& drive, const std::string& tape) {
  CWqError result = usable("prepareVTLTape");
  return result.IsError() ? result : m_ptrPrivate->prepareVTLTape(drive, tape);
}

// There is no connection check here, so waits can be interrupted on a disconnected instance, and a
// handle without an instance does nothing.
void ProxyServices::interruptWaits() {
  if (m_ptrPrivate) m_ptrPrivate->interruptWaits();
}

CWqError ProxyServices::clearCreateIndexFlag(int32_t velliconId, int32_t clientId, int32_t appId, uint64_t jobId) {
  // The create-index operations reconnect through reconnected instead of failing with 2250, and
  // jobId serves both for the reconnect and for the forwarded call.
  CWqError result = reconnected(jobId);
  return result.IsError() ? result : m_ptrPrivate->clearCreateIndexFlag(velliconId, clientId, appId, jobId);
}

CWqError ProxyServices::createIndexComplete(int32_t velliconId, int32_t clientId, int32_t appId, uint64_t jobId) {
  CWqError result = reconnected(jobId);
  return result.IsError() ? result : m_ptrPrivate->createIndexComplete(velliconId, clientId, appId, jobId);
}

CWqError ProxyServices::isCreateIndexRequired(int32_t velliconId, int32_t clientId, int32_t appId, uint64_t jobId,
                                              bool& required) {
  CWqError result = reconnected(jobId);
  if (result.IsError()) {
    // When the reconnect fails, required is still set to true, so a caller that reads it treats
    // the index as needed.
    required = true;
    return result;
  }
  return m_ptrPrivate->isCreateIndexRequired(velliconId, clientId, appId, jobId, required);
}
