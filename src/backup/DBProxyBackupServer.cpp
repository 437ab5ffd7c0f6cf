// The database file-backup phase's conversation with its server: the launch
// acknowledgement, the connect, the message engine, one receive and the
// disconnect.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "ApplicationId.h"
#include "CxHeaderConversion.h"
#include "DBProxyBackup.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "KXPlatformInfo.h"
#include "KxException.h"
#include "WqSleep.h"

// Each use is caught by its own function's KxException handler and becomes -1. None leaves these
// functions.
#define DB_RAISE(label, text) throw KxException(label, text, __FILE__, __LINE__, -1)

namespace {

// Attach and disconnect calls wait up to 120 s, and each receive waits at most 20 s. The connect
// loop stops after 100 attempts or once past 180 s, pausing 1.8 s after each failure. The 100
// pauses alone add up to 180 s, so the deadline usually ends the loop first.
const int kAttachSeconds = 120;
const int kReceiveSeconds = 20;
const int kConnectAttempts = 100;
const int64_t kConnectSeconds = 180;
const uint32_t kConnectPauseMs = 1800;

// The largest record any message carries.
union AnyRecord {
  DBFB_ShortRecord shortRecord;
  DBFB_RequestRecord request;
  DBFB_FileRecord file;
  // bytes makes the union at least kDBFBFileLength long, the length sent for a file message, so
  // every record type fits the same zeroed storage.
  unsigned char bytes[kDBFBFileLength];
};

// Sends the disconnect reply and then disconnects, each limited to 120 s. The returned flags are
// not looked at.
void CloseSession(CKxNetwork& session) {
  bool flag = false;
  session.ReplyDisconnect(kAttachSeconds, flag);
  session.Disconnect(kAttachSeconds, flag);
}

}  // namespace

// Answers the launch by attaching back to the caller named in argc and argv, then closes that
// session at once. Returns 0 or -1. This local session is separate from m_pServerSession.
int DBProxyBackup::ReplyToDBFileBackupSvrRequest(int argc, char** argv) {
  std::unique_ptr<CKxNetwork> launchSession;
  try {
    launchSession.reset(new (std::nothrow) CKxNetwork);
    if (!launchSession) DB_RAISE("DBProxyBackup::ReplyToDBFileBackupSvrRequest", "failed to create launchSession object");
    bool flag = false;
    CWqError result = launchSession->AttachBackToCaller(argc, argv, flag);
    if (result.IsError()) {
      FX_LOG(-1, "failed to attachBackToRequester. Error:[%s]", result.AsString().c_str());
      DB_RAISE("DBProxyBackup::ReplyToDBFileBackupSvrRequest", "failed to attachBackToRequester.");
    }
    FX_LOG(4, "launchSession->attachBackToRequester success");
    CloseSession(*launchSession);
    return 0;
  } catch (const KxException& e) {
    FX_LOG(-1, "Exception encountered %d:%s", e.getErrno(), e.formatError().c_str());
    // On failure, a session that was created is closed before the unique_ptr deletes it.
    if (launchSession) CloseSession(*launchSession);
    return -1;
  }
}

// Looks up the application's client record and its mangled network host name, builds the service
// name and retries the attach. Every failure returns -1 with m_pServerSession closed and reset,
// and every failure except the session allocation first records a server error. Success clears
// m_serverError.
int DBProxyBackup::ConnectToDBFileBackupSvr(const int& velliconId, const int& appId, const int& stream) {
  try {
    ApplicationId application(velliconId, appId);
    KXClient* client = application.getClient(NULL);
    if (!client) {
      FX_LOG(-1, "Failed to get client information [getClient] for Application ID [%u] Error [%d]",
             static_cast<unsigned>(appId), application.getLastError());
      setServerError(FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No client record for application %d", appId));
      DB_RAISE("DBProxyBackup::ConnectToDBFileBackupSvr",
               "Failed to get client information [getClient] for Application ID");
    }
    std::string host;
    const int rc = client->getNetworkHostnameMangled(host, NULL);
    if (rc != 0) {
      FX_LOG(-1, "getNetworkHostnameMangled failed (%d) ", rc);
      setServerError(FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "No network host name for application %d", appId));
      DB_RAISE("DBProxyBackup::ConnectToDBFileBackupSvr", "getNetworkHostnameMangled failed");
    }
    FX_LOG(4, "backup client NetworkHostname [%s]", host.c_str());
    // "KX_COMMANDID_" (13 characters) plus "ORAARCHIVE_BACKUP" (17) gives 30 characters, which
    // with the null fills the 31-byte buffer exactly.
    char service[31] = {};
    std::snprintf(service, sizeof service, "%s%s", "KX_COMMANDID_", "ORAARCHIVE_BACKUP");
    FX_LOG(4, "Service Name %s", service);
    FX_LOG(4, "mangled client Hostname  %s", host.c_str());
    m_sServerHost = host;

    m_pServerSession.reset(new (std::nothrow) CKxNetwork);
    if (!m_pServerSession) {
      FX_LOG(-1, "new CKxNetwork (m_ServerSession) failed for stream=%d\n", stream);
      DB_RAISE("DBProxyBackup::ConnectToDBFileBackupSvr", "new CKxNetwork (m_ServerSession) failed");
    }
    FX_LOG(4, "CKxNetwork allocated !!");
    const int64_t start = FXGetClock().UnixTime();
    const int64_t deadline = start + kConnectSeconds;

    KXPlatformInfo platform;
    std::string localName;
    // The local name is the client name when the platform type's low bit is set, else the physical
    // machine name.
    if (platform.getKXPlatformType() & 1) {
      char name[256] = {};
      platform.getZentraverClientName(name, sizeof name);
      localName = name;
    } else {
      localName = platform.getPhysicalMachine();
    }
    FX_LOG(4, "CKxNetwork started ");

    int64_t now = start;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
      FX_LOG(4, "Connecting to Control Proc with hostname = %s, serviceName=%s", host.c_str(), service);
      bool flag = false;
      CWqError result = m_pServerSession->Attach_RemoteService(host, service, localName, kAttachSeconds, flag);
      // A result without error, or with flag set, counts as connected.
      if (!result.IsError() || flag) {
        FX_LOG(4, "Connection with Control Proc was established for stream=%u", static_cast<unsigned>(stream));
        m_serverError = CWqError();
        return 0;
      }
      FX_LOG(-1, "m_kxsSBT.getLastError: Error=[%s] for stream=%u", result.AsString().c_str(),
             static_cast<unsigned>(stream));
      // Each failure replaces the recorded server error, so caught later reports the last
      // attempt's cause.
      setServerError(result);
      WQSLEEP_InTeRnAl(kConnectPauseMs, __FILE__, __LINE__);
      now = FXGetClock().UnixTime();
      // The deadline is checked only after the pause, so an attempt begun just before it still
      // runs its full attach time.
      if (now > deadline) break;
    }
    FX_LOG(-1, "connection with Control Proc failed(%ld secs) for stream=%u.", static_cast<long>(now - start),
           static_cast<unsigned>(stream));
    DB_RAISE("DBProxyBackup::ConnectToDBFileBackupSvr", "connection with Control Proc failed");
  } catch (const KxException& e) {
    FX_LOG(-1, "Exception encountered %d:%s", e.getErrno(), e.formatError().c_str());
    // Dropping the session makes the later send and receive calls refuse with noServer.
    if (m_pServerSession) {
      CloseSession(*m_pServerSession);
      m_pServerSession.reset();
    }
    return -1;
  }
}

// Does nothing without a session. Otherwise it closes and drops the session, so a second call does
// nothing.
void DBProxyBackup::DisconnectFromDBFileBackupSvr() {
  if (!m_pServerSession) return;
  CloseSession(*m_pServerSession);
  m_pServerSession.reset();
}

// Fills the record that msgType needs inside a zeroed AnyRecord and sends it with that type's
// length. Returns 0, or -1 after any failure. An unlisted type raises before anything is sent. A
// file message sends a copy of m_sCurrentFile held in m_pBackupFileName, which lives until the
// next call or the destructor, so its pointer stays valid for the send.
int DBProxyBackup::MsgEngineForDBFileBackupClient(const uint64_t msgType, const bool& failed) {
  try {
    // The previous call's name copy is released first.
    m_pBackupFileName.reset();
    AnyRecord record;
    // Zeroing leaves every field not set below at 0, such as status, phase and channel in the
    // request and short records.
    std::memset(&record, 0, sizeof record);
    kxsDatabuf descriptor;
    descriptor.data = &record;
    const char* name = KXS_OraBackupRestore_PM_STRING(msgType);
    FX_LOG(4, "Sending to server msgType=%s.", name);
    switch (msgType) {
      case DBFB_FILE_MSG: {
        const std::string& current = m_sCurrentFile;
        m_pBackupFileName.reset(new (std::nothrow) char[current.size() + 1]);
        if (!m_pBackupFileName)
          DB_RAISE("DBProxyBackup::MsgEngineForDBFileBackupClient", "memory allocation for m_backupFileName failed ");
        std::memcpy(m_pBackupFileName.get(), current.c_str(), current.size() + 1);
        descriptor.length = kDBFBFileLength;
        DBFB_FileRecord& file = record.file;
        file.jobId = m_ullJobId;
        file.threadId = static_cast<uint64_t>(::getpid());
        file.fileName = m_pBackupFileName.get();
        // bytes is the client backup's last block size, or 0 without one. files is always 1, and
        // phase is 1 for a failed file and 0 otherwise.
        file.bytes = m_pClientBackup ? m_pClientBackup->getLastBlockSize() : 0;
        file.files = 1;
        file.phase = failed ? 1 : 0;
        FX_LOG(4,
               "Sending to server msgType=%s jobId=[%lld] threadId=[%lu] BackupFileName=[%s] phase[%d] bytes=[%lld] "
               "files=[%lld].",
               name, static_cast<long long>(file.jobId), static_cast<unsigned long>(file.threadId),
               ShownClientName(file.fileName ? file.fileName : "").c_str(), file.phase,
               static_cast<long long>(file.bytes), static_cast<long long>(file.files));
        break;
      }
      case DBFB_JOB_COMPLETE_MSG:
      case DBFB_NEXT_FILE_REQ_MSG:
        descriptor.length = kDBFBRequestLength;
        record.request.jobId = m_ullJobId;
        record.request.threadId = static_cast<uint64_t>(::getpid());
        FX_LOG(4, "Sending to server msgType=%s jobId=[%lld] threadId=[%ld] status=[%d] phase=[%d] channel=[%d].",
               name, static_cast<long long>(record.request.jobId), static_cast<long>(record.request.threadId),
               record.request.status, record.request.phase, record.request.channel);
        break;
      case DBFB_JOB_START_MSG:
      case DBFB_JOB_STOP_MSG:
        descriptor.length = kDBFBShortLength;
        record.shortRecord.jobId = m_ullJobId;
        FX_LOG(4, "Sending to server msgType=%s jobId=[%lld] status=[%d].", name,
               static_cast<long long>(record.shortRecord.jobId), record.shortRecord.status);
        break;
      default:
        FX_LOG(-1, "Network Connectivity Problem: unexpected msgType=%ld", static_cast<long>(msgType));
        DB_RAISE("DBProxyBackup::MsgEngineForDBFileBackupClient", "Network Connectivity Problem: unexpected msgType");
    }
    if (SendMsgToDBFileBackupSvr(msgType, &descriptor, m_pServerSession.get()) != 0) {
      FX_LOG(-1, "SendMsg msgType=%s failed", name);
      DB_RAISE("DBProxyBackup::MsgEngineForDBFileBackupClient", "SendMsg msgType failed");
    }
    return 0;
  } catch (const KxException& e) {
    FX_LOG(-1, "Exception encountered %d:%s", e.getErrno(), e.formatError().c_str());
    return -1;
  }
}

// Sends the record as one XDR message of record->length bytes. A missing connection or record is
// refused with ENOTCONN before sending, as happens after a timeout dropped the link. Any failure
// records a server error and returns -1.
int DBProxyBackup::SendMsgToDBFileBackupSvr(uint64_t msgType, kxsDatabuf* record, CKxNetwork* connection) {
  FX_LOG(4, "Sending msg to %s: msgType=%s", "DBBkupInvoker", KXS_OraBackupRestore_PM_STRING(msgType));
  if (!connection || !record) {
    CWqError error = FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to send %s on",
                                             KXS_OraBackupRestore_PM_STRING(msgType));
    FX_LOG(-1, "-getLastError: Error=[%s]\n", error.AsString().c_str());
    setServerError(error);
    return -1;
  }
  kxsDatabuf_v2 buffer;
  buffer.setExternalBuffer(record->data, record->length);
  bool flag = false;
  CWqError result = connection->SendXDRMessage(msgType, buffer, 0, -1, flag);
  if (result.IsError()) {
    FX_LOG(-1, "-getLastError: Error=[%s]\n", result.AsString().c_str());
    setServerError(result);
    return -1;
  }
  return 0;
}

// Waits for one message into the caller's record. deadlineMs is on the monotonic clock, and a
// negative value means no deadline. Returns 1 for job stop, 0 for any other message and -1 on
// failure with a server error recorded. Message contents are only logged.
int DBProxyBackup::OnServerMsg(uint64_t& msgType, kxsDatabuf* record, int64_t deadlineMs) {
  int result = 0;
  try {
    if (!m_pServerSession || !record) {
      setServerError(FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to receive on"));
      DB_RAISE("DBProxyBackup::OnServerMsg", "No connection to the database file-backup server");
    }
    kxsDatabuf_v2 buffer;
    buffer.setExternalBuffer(record->data, record->length);
    for (;;) {
      int seconds = kReceiveSeconds;
      if (deadlineMs >= 0) {
        const int64_t left = deadlineMs - FXGetClock().MonotonicMs();
        if (left <= 0) {
          CWqError silent = FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "No answer within the time allowed");
          FX_LOG(-1, "-getLastError: Error=%s\n", silent.AsString().c_str());
          setServerError(silent);
          // The answer may still come: a later request must not take it
          // for its own, so the link goes now.
          DisconnectFromDBFileBackupSvr();
          return -1;
        }
        // Rounds up, so a remainder under a second still waits. For example, 1500 ms left gives 2
        // s, and 45000 ms left is capped at 20 s.
        const int64_t leftSeconds = (left + 999) / 1000;
        if (leftSeconds < seconds) seconds = static_cast<int>(leftSeconds);
      }
      bool flag = false;
      CWqError received = m_pServerSession->ReceiveXDRMessage(&msgType, buffer, nullptr, 0, seconds, flag);
      // With flag set it waits again and recomputes the time left, so a deadline still bounds the
      // loop. Without a deadline it waits until a message or an error arrives.
      if (flag) continue;
      if (received.IsError()) {
        FX_LOG(-1, "-getLastError: Error=%s\n", received.AsString().c_str());
        setServerError(received);
        return -1;
      }
      break;
    }
    const char* name = KXS_OraBackupRestore_PM_STRING(msgType);
    FX_LOG(4, "backup client Received msgType=%s\n", name);
    switch (msgType) {
      case DBFB_JOB_STOP_MSG:
        result = 1;
        break;
      case DBFB_NEXT_FILE_REQ_MSG: {
        // Each case reads the caller's record as the layout its message type names, for logging
        // only.
        const DBFB_RequestRecord& r = *static_cast<const DBFB_RequestRecord*>(record->data);
        FX_LOG(4, "backup client Received msgType=%s jobId=[%lld] threadId=[%ld] status=[%d] phase=[%d]\n", name,
               static_cast<long long>(r.jobId), static_cast<long>(r.threadId), r.status, r.phase);
        break;
      }
      case DBFB_JOB_COMPLETE_MSG: {
        const DBFB_RequestRecord& r = *static_cast<const DBFB_RequestRecord*>(record->data);
        FX_LOG(4, "backup client Received msgType=%s jobId=[%lld] threadId=[%ld] status=[%d]\n", name,
               static_cast<long long>(r.jobId), static_cast<long>(r.threadId), r.status);
        break;
      }
      case DBFB_FILE_MSG: {
        const DBFB_FileRecord& r = *static_cast<const DBFB_FileRecord*>(record->data);
        const char* file = r.fileName ? r.fileName : "";
        const char* header = r.header ? r.header : "";
        FX_LOG(4,
               "backup client Received msgType=%s jobId=[%lld] threadId=[%ld] BackupFileName=[%s] +++header=[%s] "
               "phase=[%d]bytes=[%lld] files=[%lld]\n",
               name, static_cast<long long>(r.jobId), static_cast<long>(r.threadId), ShownClientName(file).c_str(),
               ShownClientName(header).c_str(), r.phase, static_cast<long long>(r.bytes),
               static_cast<long long>(r.files));
        FX_LOG(4, "FileName  == %s ", ShownClientName(file).c_str());
        FX_LOG(4, "header  == %s ", ShownClientName(header).c_str());
        break;
      }
      case DBFB_JOB_START_MSG:
      case DBFB_IGNORED_MSG:
        break;
      // An unexpected type is logged, and the result stays 0.
      default:
        FX_LOG(-1, "Error: unexpected msgType=%ld   %s\n", static_cast<long>(msgType), name);
    }
    return result;
  } catch (const KxException& e) {
    FX_LOG(-1, "Exception encountered %d:%s", e.getErrno(), e.formatError().c_str());
    return -1;
  }
}
