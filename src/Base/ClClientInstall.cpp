// OpenVMS installation file by file, the daemon's start and stop, and the
// software check entry that every managed connect runs.
#include <unistd.h>

#include <cerrno>

#include "ClClientManager.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXPath.h"
#include "KXPlatformInfo.h"
#include "ProxyEventIds.h"

// Installed hooks answer instead. Otherwise the Operation taken first fixes the interrupt count
// that every daemon exchange of this check, and of the calls nested in it, ends from.
CWqError ClClientManager::checkAndStart(EvEvent* event, long long jobId) {
  if (m_hooks) return m_hooks->checkAndStart(*this, jobId);
  const Operation operation(*this);
  CWqError r = isClientInstalledAndUptodate(event, jobId);
  const unsigned long eventId = FXErrorUtil::GetEventMessage(r);
  FX_LOG(2, "isClientInstalledAndUptodate return [%lX] %lX/%lX", eventId, 0x060000a0UL, 0x060000a1UL);
  // The host stopped the check: no event says the client is at fault, and
  // the connect ends here.
  if (FXErrorUtil::IsErrNo(r, ECANCELED)) return r.Push(FX_HERE);
  if (r.IsError()) {
    // A missing or outdated client is installed here and the connect goes on; every other error
    // sends its event and ends the connect.
    const bool notInstalled = FXErrorUtil::IsEventMessage(r, EV_CLIENT_NOT_INSTALLED);
    if (notInstalled || FXErrorUtil::IsEventMessage(r, EV_CLIENT_OUT_OF_DATE)) {
      CWqError info = FXErrorUtil::ErrorEventMessage(FX_HERE, notInstalled ? EV_CLIENT_NOT_INSTALLED
                                                                           : EV_CLIENT_OUT_OF_DATE);
      info << host.c_str();
      sendEvent(info, jobId, false);
      // installClinet gets true only for a missing client, so that case builds the bin folder,
      // while an outdated client has its daemon stopped first.
      CWqError installed = installClinet(notInstalled);
      if (installed.IsError()) {
        // The caller sees only the operation failed; the cause stays in the log.
        FX_LOG(-1, "%s", installed.AsString().c_str());
        CWqError failed = FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED);
        sendEvent(failed, jobId, true);
        return failed.Push(FX_HERE);
      }
    } else if (FXErrorUtil::IsEventMessage(r, EV_CLIENT_CONNECT_FAILED)) {
      // The connect-failure event is sent as info with host and port appended, while the caller
      // receives a separate fixed Win32-style error.
      CWqError info = r;
      info << host.c_str() << boost::any(port);
      sendEvent(info, jobId, false);
      return FXErrorUtil::ErrorWin32(FX_HERE, 1627, "Failed to connect to client.");
    } else if (FXErrorUtil::IsEventMessage(r, EV_CLIENT_INSTALL_FAILED)) {
      // An installation failure is already an event, so it is sent unchanged as critical.
      sendEvent(r, jobId, true);
      return r.Push(FX_HERE);
    } else {
      sendEvent(r, jobId, true);
      FX_LOG(-1, "%s", r.AsString().c_str());
      FX_LOG(-1, "isClientInstalledAndUptodate return [%lX] %lX/%lX", eventId, 0x060000a0UL, 0x060000a1UL);
      return r.Push(FX_HERE);
    }
  }
  // The cleanup connects without a software check, so it cannot come back
  // here; whatever it finds, the connect goes ahead.
  if (osId == CLIENT_OS_IBMI) CheckAndCleanupDRFolder(true);
  return CWqError::Success();
}

// Nothing runs before initData succeeds. Then the binary list marks each file, and the loop below
// acts on those marks.
CWqError ClClientManager::installClinet(bool fresh) {
  CWqError result = initData();
  if (result.IsError()) return result.Push(FX_HERE);
  std::string line, output;
  if (fresh) {
    clientCommand_t create = client_create_bin();
    result = remoteShellLine(create.command, line);
    if (result.IsError()) return result.Push(FX_HERE);
    result = executeAndCheck(line.c_str(), create, output, EV_CLIENT_FILE_OPERATION_FAILED,
                             "Can't create BIN folder on the client host");
  } else {
    // An update stops the daemon before any file is replaced; this method never starts it again.
    result = stopClient();
  }
  if (result.IsError()) return result.Push(FX_HERE);

  result = updateClientBinaryList();
  // EV_CLIENT_OUT_OF_DATE only says that some files differ, which is the reason this runs, so it
  // does not stop the installation.
  if (result.IsError() && !FXErrorUtil::IsEventMessage(result, EV_CLIENT_OUT_OF_DATE)) return result.Push(FX_HERE);

  // Entries marked FILE_GOOD are skipped, and each handled entry becomes FILE_GOOD. A failure
  // midway therefore leaves the earlier entries marked done and the rest as they were.
  for (auto& entry : binaries) {
    const std::string& key = entry.first;
    eBinaryStatus& state = entry.second.second;
    if (state == FILE_ONLY_ON_CLIENT) {
      FX_LOG(0, "Will remove old binary '%s'", key.c_str());
      // The removal target is "/bin/" plus the key, which is a plain file name by the rule of
      // isPlainFileName.
      clientCommand_t remove = client_remove_file("/bin/" + key);
      result = remoteShellLine(remove.command, line);
      if (result.IsError()) return result.Push(FX_HERE);
      // The output is emptied before each command, so it holds nothing from the previous file.
      output.clear();
      result = executeAndCheck(line.c_str(), remove, output, EV_CLIENT_FILE_OPERATION_FAILED,
                               "Can't remove old file on the client host");
      if (result.IsError()) return result.Push(FX_HERE);
      state = FILE_GOOD;
    } else if (state == FILE_MISSING_ON_CLIENT || state == FILE_CRC_DIFFERS) {
      FX_LOG(0, "Will copy binary '%s'", key.c_str());
      // The file is read under its own name; the key is only its upper case.
      auto named = localNames.find(key);
      // For a key "KXD.EXE" whose file on disk is "kxd.exe", the lower-case name is read; a key
      // without a recorded name is used as it is.
      const std::string localFile =
          FXPath::Append(localPackageFolder, named != localNames.end() ? named->second : key, 0);
      // An unreadable local file fails here, before any ssh line is built, with its path in the
      // message.
      if (::access(localFile.c_str(), R_OK) != 0)
        return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_OPERATION_FAILED,
                                              "Can't copy file to the client host: [%s] cannot be read",
                                              localFile.c_str());
      clientCommand_t copy = client_copy_file("/bin/" + key);
      // The copy goes through sshf, unlike the IBM i package's direct copy.
      result = wrappedCopyLine(localFile, copy.command, line);
      if (result.IsError()) return result.Push(FX_HERE);
      output.clear();
      result = executeAndCheck(line.c_str(), copy, output, EV_CLIENT_OPERATION_FAILED,
                               "Can't copy file to the client host");
      if (result.IsError()) return result.Push(FX_HERE);
      state = FILE_GOOD;
    }
  }
  return CWqError::Success();
}

CWqError ClClientManager::startClient() {
  if (m_hooks) return m_hooks->startClient(*this);
  CWqError result = initData();
  if (result.IsError()) return result.Push(FX_HERE);
  // A platform without start and stop support fails as a connect failure before any command runs.
  if (!platform->isStartSvcSupported())
    return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_CONNECT_FAILED, "Start/Stop not supported");
  clientCommand_t start = client_start();
  std::string line, output;
  result = remoteShellLine(start.command, line);
  if (!result.IsError())
    result = executeAndCheck(line.c_str(), start, output, EV_CLIENT_START_FAILED,
                             "Can't start launch daemon on remote client");
  if (!result.IsError()) {
    FX_LOG(0, "Start Client Succeeded....");
    return CWqError::Success();
  }
  // A failed start sets "updateBinary" to 1 in the client's settings section before the error is
  // returned.
  KXPlatformInfo().setNumber("ProxyClients/" + clientName, "updateBinary", 1);
  FX_LOG(-1, "%s", result.AsString().c_str());
  return result.Push(FX_HERE);
}

CWqError ClClientManager::stopClient() {
  // Installed hooks answer instead. Otherwise the stop command runs over ssh and is judged by its
  // markers, failing with EV_CLIENT_STOP_FAILED.
  if (m_hooks) return m_hooks->stopClient(*this);
  CWqError result = initData();
  if (result.IsError()) return result.Push(FX_HERE);
  clientCommand_t stop = client_stop();
  std::string line, output;
  result = remoteShellLine(stop.command, line);
  if (result.IsError()) return result.Push(FX_HERE);
  result = executeAndCheck(line.c_str(), stop, output, EV_CLIENT_STOP_FAILED,
                           "Can't stop launch daemon on remote client");
  if (result.IsError()) return result.Push(FX_HERE);
  return CWqError::Success();
}
