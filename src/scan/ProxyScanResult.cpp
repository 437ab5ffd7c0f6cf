// Reception of the scan program's results: status, tagged files, notices.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "ClBasicMsgs.h"
#include "ClEventMsg.h"
#include "ClFileStreamMsgs.h"
#include "ClScanMsgs.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "ProxyScan.h"
#include "ScanEventIds.h"
#include "ScanText.h"
#include "auto_handle.h"

namespace {

// A fixed span, not a timeout kind: the abort check is asked at least this
// often, counted from the last ask, however chatty the client is.
const int kAbortCheckSeconds = 10;
const int64_t kAbortCheckMs = kAbortCheckSeconds * 1000;
const uint32_t kErrorFunctionFailed = 1627;  // ERROR_FUNCTION_FAILED

const ClProxyMsgType kAccepted[] = {SCAN_RESULT_MSG, FILE_HEADER_MSG,     FILE_DATA_MSG, GOOD_EOF_MSG,
                                    BAD_EOF_MSG,     DISABLE_SYNCLIB_MSG, EVENT_MSG};

bool IsAccepted(ClProxyMsgType type) {
  for (ClProxyMsgType accepted : kAccepted)
    if (accepted == type) return true;
  return false;
}

// The name in the folder of the file a tag names, beside the
// directory-change file (whose own name is `dirChangeName`); empty for a tag
// not in the table.
std::string NameOfTag(const std::string& tag, const std::string& dirChangeName) {
  if (tag == "DC") return dirChangeName;
  if (tag == "SPLIT") return "split_config";
  if (tag == "MSPLIT") return "Merged_split_config";
  if (tag == "SFAIL") return "scan_Failures.kxf";
  return std::string();
}

// The folder that receives the result files, opened once per call; every
// file is made from its descriptor, so nothing at a file's name (a link, a
// FIFO, a hard link to a file elsewhere) is followed or written through.
class ResultFolder {
 public:
  explicit ResultFolder(const std::string& path) : m_path(path) {}
  ~ResultFolder() {
    if (m_fd >= 0) ::close(m_fd);
  }
  ResultFolder(const ResultFolder&) = delete;
  ResultFolder& operator=(const ResultFolder&) = delete;

  // Makes `name` (in the folder) a new, empty regular file of ours: what
  // stood there is removed first, and one that comes back in between is
  // refused rather than opened.
  CWqError Create(const std::string& name, const std::string& path, auto_handle& file) {
    int errNo = 0;
    if (!Open(errNo)) return CannotCreate(path, errNo);
    if (::unlinkat(m_fd, name.c_str(), 0) != 0 && errno != ENOENT) return CannotCreate(path, errno);
    int fd;
    do {
      fd = ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CannotCreate(path, errno);
    file.reset(fd);
    return CWqError::Success();
  }

  // A file is complete: its bytes and its name are made durable.
  CWqError Complete(auto_handle& file, const std::string& path) {
    if (!file.is_valid()) return CWqError::Success();
    const int fd = file.get();
    if (::fsync(fd) != 0) {
      const int errNo = errno;
      file.reset();
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Failed to sync [%s]: %s", path.c_str(), std::strerror(errNo));
    }
    file.reset();
    if (m_fd >= 0 && ::fsync(m_fd) != 0) {
      const int errNo = errno;
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Failed to sync the folder [%s]: %s", m_path.c_str(),
                                     std::strerror(errNo));
    }
    return CWqError::Success();
  }

 private:
  bool Open(int& errNo) {
    if (m_fd >= 0) return true;
    do {
      m_fd = ::open(m_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    errNo = errno;
    return m_fd >= 0;
  }
  static CWqError CannotCreate(const std::string& path, int errNo) {
    CWqError error =
        FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "Unable to open the dir change file [%s]", path.c_str());
    error.Push(FX_HERE, "System error %d: %s", errNo, std::strerror(errNo));
    return error;
  }

  std::string m_path;
  int m_fd = -1;
};

// Writes the whole block; a write that makes no progress is a full disk.
CWqError WriteAll(int fd, const uint8_t* bytes, uint32_t length, const std::string& path) {
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int errNo = n < 0 ? errno : ENOSPC;
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Failed to write %u bytes to [%s]: %s", length - done,
                                     path.c_str(), std::strerror(errNo));
    }
    done += static_cast<uint32_t>(n);
  }
  return CWqError::Success();
}

// The "any other type" ending: a file left open may be a partial
// directory-change file, which must not pass for a whole one.
CWqError UnexpectedMessage(ClProxyMsgType type, auto_handle& file, const std::string& dirChangeFile) {
  if (file.is_valid()) {
    file.reset();
    ::unlink(dirChangeFile.c_str());
  }
  return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "Unexpected message from client [%d]",
                                        static_cast<int>(type));
}

}  // namespace

CWqError ProxyScan::recvScanResult(const std::string& dirChangeFile, bool& failed, bool& completed, time_t& scanTime,
                                   std::list<std::string>& failures, uint32_t& failedToBackup, uint32_t& numCollect,
                                   CAbortOperationCheckPtr abortCheck) {
  failed = false;
  completed = false;
  const std::string folder = ScanText::FolderOf(dirChangeFile);
  FX_LOG(2, "removing file [%s]", dirChangeFile.c_str());
  ::unlink(dirChangeFile.c_str());  // a file of an earlier call, if any
  if (!m_pSrvConnection)
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTCONN, "No connection to the scan program: init has not set it up");

  // The companions go to `folder`; the directory-change file is where its
  // path says, which for a path without "/" is the current folder.
  const size_t slash = dirChangeFile.rfind('/');
  const std::string dirChangeName = slash == std::string::npos ? dirChangeFile : dirChangeFile.substr(slash + 1);
  ResultFolder companionFolder(folder);
  ResultFolder dirChangeFolder(slash == std::string::npos ? std::string(".") : folder);

  auto_handle file;
  std::string filePath;                // the file last opened in this call
  ResultFolder* fileFolder = nullptr;  // and the folder that holds it
  bool dirChangeOpened = false;
  bool streamEnded = false;

  // A partial directory-change file must not pass for a whole one.
  auto dropDirChange = [&] {
    file.reset();
    ::unlink(dirChangeFile.c_str());
  };
  auto create = [&](const std::string& tag) -> CWqError {
    const bool isDirChange = tag == "DC";
    const std::string name = NameOfTag(tag, dirChangeName);
    const std::string path = isDirChange ? dirChangeFile : folder + name;
    FX_LOG(2, "will create file [%s]", path.c_str());
    ResultFolder& in = isDirChange ? dirChangeFolder : companionFolder;
    CWqError created = in.Create(name, path, file);
    if (created.IsError()) return created;
    filePath = path;
    fileFolder = &in;
    return CWqError::Success();
  };
  auto complete = [&]() -> CWqError {
    CWqError done = fileFolder ? fileFolder->Complete(file, filePath) : CWqError::Success();
    if (done.IsError()) dropDirChange();
    return done;
  };

  // One stop (interruptWaits) ends the call: it is looked for on every
  // pass, so one that comes while a message is handled is not lost, and it
  // ends a receive that waits. The result is then incomplete, as after a
  // link failure: the failure flag is set and what was written stays.
  const uint64_t interruptsSeen = m_pSrvConnection->interruptCount();
  auto stopped = [&](CWqError cause) {
    failed = true;
    if (!cause.IsError()) cause = FXErrorUtil::ErrorErrNo(FX_HERE, ECANCELED, "Stopped between two messages");
    cause.Push(FX_HERE, "The reception of the scan results was stopped");
    FX_LOG(-1, "%s", cause.AsString().c_str());
    return cause;
  };

  // The abort check is asked at least every kAbortCheckMs, counted from the
  // last ask (or the start of the call), whatever arrives in between.
  int64_t lastAskMs = FXGetClock().MonotonicMs();
  while (!failed && !completed && !streamEnded) {
    if (m_pSrvConnection->interruptCount() != interruptsSeen) return stopped(CWqError::Success());
    int waitSeconds = kAbortCheckSeconds;
    if (abortCheck) {
      int64_t sinceAskMs = FXGetClock().MonotonicMs() - lastAskMs;
      if (sinceAskMs >= kAbortCheckMs) {
        lastAskMs = FXGetClock().MonotonicMs();
        sinceAskMs = 0;
        if (abortCheck->isAbortRequested()) {
          sendSuspendJob();  // the job ends either way
          return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_OPERATION_ABORTED);
        }
      }
      // Whole seconds, rounded up, so that a time-out always finds the ask due.
      waitSeconds = static_cast<int>((kAbortCheckMs - sinceAskMs + 999) / 1000);
    }

    ClProxyMsg* raw = nullptr;
    // Every type is taken, so that one outside the accepted list is reported
    // as an unexpected message rather than as a broken link; so is a frame
    // that is no message (unknown type, payload that does not decode): the
    // link is sound, the sender is not.
    bool dropped = false;
    ClProxyMsgHeader droppedHeader;
    CWqError result = m_pSrvConnection->recvAnyMessage(raw, waitSeconds, dropped, droppedHeader, interruptsSeen);
    std::unique_ptr<ClProxyMsg> message(raw);
    if (dropped) {
      FX_LOG(1, "Message from client dropped:%s", result.AsString().c_str());
      return UnexpectedMessage(droppedHeader.getMsgType(), file, dirChangeFile);
    }
    if (result.IsError()) {
      // A quiet period: the top of the loop asks the abort check when due.
      if (FXErrorUtil::IsErrNo(result, ETIME)) continue;
      if (FXErrorUtil::IsErrNo(result, ECANCELED)) return stopped(result);
      failed = true;
      FX_LOG(-1, "recvMessage failed:%s", result.AsString().c_str());
      const std::string host = m_pSrvConnection->remoteHost();
      CWqError error = FXErrorUtil::ErrorEventMessage(FX_HERE, EV_CLIENT_SCAN_FAILED);
      error << "CLIENTSCAN" << host.c_str() << host.c_str() << host.c_str();
      return error;
    }

    const ClProxyMsgType type = message->getMsgType();
    if (!IsAccepted(type)) return UnexpectedMessage(type, file, dirChangeFile);

    switch (type) {
      case EVENT_MSG: {
        const ClEventMsg* event = dynamic_cast<const ClEventMsg*>(message.get());
        if (!event) {
          FX_LOG(-1, "Failed to convert event message to ClEventMsg");
          break;
        }
        event->sendPendingCauseAndEvent();
        FX_LOG(0, "Scan has a pending event. Fail now");
        completed = true;
        return FXErrorUtil::ErrorWin32(FX_HERE, kErrorFunctionFailed, "Received pending event from client.");
      }

      case SCAN_RESULT_MSG: {
        ClScanResultMsg* status = dynamic_cast<ClScanResultMsg*>(message.get());
        if (!status) return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "Scan status of an unexpected class");
        const int phaseStatus = status->getPhaseStatus();
        int64_t time = 0;
        status->take(time, failures, failedToBackup, numCollect);
        scanTime = static_cast<time_t>(time);
        FX_LOG(4, "jobStatus==%d failCount:%zu faileToBackup:%u numCollect:%u", phaseStatus, failures.size(),
               static_cast<unsigned>(failedToBackup), static_cast<unsigned>(numCollect));
        if (phaseStatus == 3)
          completed = true;
        else if (phaseStatus == 2)
          failed = true;
        break;
      }

      case FILE_HEADER_MSG: {
        const ClBlobMsg* header = dynamic_cast<const ClBlobMsg*>(message.get());
        if (!header) return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "File tag of an unexpected class");
        // The tag is its bytes exactly: a terminating NUL is part of it.
        const std::string tag(reinterpret_cast<const char*>(header->getBlob()), header->getBlobSize());
        message.reset();
        CWqError done = complete();
        if (done.IsError()) return done;
        if (NameOfTag(tag, dirChangeName).empty())
          return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "Unknown file type [%s]", tag.c_str());
        if (tag == "DC") dirChangeOpened = true;
        CWqError created = create(tag);
        if (created.IsError()) return created;
        break;
      }

      case FILE_DATA_MSG: {
        const ClBlobMsg* data = dynamic_cast<const ClBlobMsg*>(message.get());
        if (!data) return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "File data of an unexpected class");
        if (!file.is_valid()) {
          // Data without a tag belongs to the directory-change file.
          FX_LOG(2, "will create file file [%s]", dirChangeFile.c_str());
          CWqError created = dirChangeFolder.Create(dirChangeName, dirChangeFile, file);
          if (created.IsError()) return created;
          filePath = dirChangeFile;
          fileFolder = &dirChangeFolder;
          dirChangeOpened = true;
        }
        CWqError written = WriteAll(file.get(), data->getBlob(), data->getBlobSize(), filePath);
        if (written.IsError()) {
          dropDirChange();
          return written;
        }
        break;
      }

      case GOOD_EOF_MSG: {
        CWqError done = complete();
        if (done.IsError()) return done;
        streamEnded = true;
        break;
      }

      case BAD_EOF_MSG: {
        std::string reason;
        if (const ClBadEofMsg* bad = dynamic_cast<const ClBadEofMsg*>(message.get())) bad->get(reason);
        if (file.is_valid()) dropDirChange();
        // Without a directory-change file this ends like any stream without one.
        if (!dirChangeOpened) {
          streamEnded = true;
          break;
        }
        // The client failed the transfer: that is no scan result to go on with.
        return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY, "Client reported a failed transfer of [%s]: %s",
                                              (filePath.empty() ? dirChangeFile : filePath).c_str(), reason.c_str());
      }

      case DISABLE_SYNCLIB_MSG:
        FX_LOG(0, "Scan phase requested to disable SYNCLIB option.");
        m_bDisableSyncLib = true;
        break;

      default:
        break;  // not reached: the accepted types are all handled above
    }
  }

  // A status that ended the call may have found a file still open: it is
  // as complete as the client made it, and made durable like the others.
  if (failed || completed) {
    CWqError done = complete();
    if (done.IsError()) return done;
  }
  if (failed || completed || dirChangeOpened) return CWqError::Success();
  failed = true;
  return FXErrorUtil::ErrorEventMessage(FX_HERE, EV_TEXT_ONLY,
                                        "Client didn't sent dir change file. Failing scan phase.");
}
