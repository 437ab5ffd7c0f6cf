// The DR job's state, its status file and the staging-cleanup values.
#include "IBMiDRStateInterface.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "CxHeaderConversion.h"
#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXOwnerCheck.h"
#include "FXPath.h"
#include "FXString.h"
#include "IxaRecords.h"
#include "JobResults.h"
#include "ProxyFileUtil.h"
#include "SettingsStorage.h"
#include "KXClient.h"
#include "KXPlatformInfo.h"

namespace {

const int kStatusKind = 26;
const uint32_t kErrorIoIncomplete = 996;
const char kSizePlaceholder[] = "BackupSize";

// Name keys of the status record and of its id-name entry.
const uint32_t kStatusTag = 0x16d6118c;
const uint32_t kStateKey = 0x001dd3e7;
const uint32_t kJobNumberKey = 0x00938cf6;
const uint32_t kEntriesKey = 0x0086869e;
const uint32_t kIdNameTag = 0x1637e266;
const uint32_t kSizeKey = 0x00000d1b;
const uint32_t kTapesKey = 0x00337a8b;

}  // namespace

const char* DRStateText(DRBackupState state) {
  switch (state) {
    case DR_STATE_BEGIN: return "begin";
    case DR_STATE_INITIATED: return "initiated";
    case DR_STATE_IN_RESTRICTED_STATE: return "inRestrictedState";
    case DR_STATE_IN_SUSPENDED_STATE: return "inSuspendedState";
    case DR_STATE_SERVICES_BACK: return "servicesBack";
    case DR_STATE_SUCCESS: return "status:Success";
    case DR_STATE_FAILED: return "status:Failed";
    case DR_STATE_INDEX_UPDATE_PENDING: return "IndexUpdatePending";
  }
  return "n/a";
}

IBMiDRStateInterface::IBMiDRStateInterface(int velliconId, int appId, long long jobId)
    : m_llJobId(jobId),
      m_eState(DR_STATE_BEGIN),
      m_iAppId(appId),
      m_iVelliconId(velliconId),
      m_uiSystemBackupSize(0) {
  Ixa::RegisterSubsystem();
}

CWqError IBMiDRStateInterface::setTapeList(const std::string& tapes) {
  m_sTapeList = tapes;
  return CWqError::Success();
}

CWqError IBMiDRStateInterface::getTapeList(std::list<std::string>& tapes) {
  // No tapes is an empty list, not one empty barcode.
  if (m_sTapeList.empty()) {
    tapes.clear();
    return CWqError::Success();
  }
  FXString::Split(m_sTapeList, ":", tapes, 0);
  return CWqError::Success();
}

std::string IBMiDRStateInterface::statusFilePath() const {
  return RetrieveResults(m_iVelliconId, m_llJobId, kStatusKind, NULL, 0).getPath();
}

char IBMiDRStateInterface::WidestJobNumberByte() {
  static const char widest = [] {
    IBMiDRStateInterface probe(0, 0, 0);
    size_t longest = 0;
    char byte = 0;
    for (int b = 0; b < 256; ++b) {
      probe.m_sBackupJobNumber.assign(1, static_cast<char>(b));
      const size_t size = probe.StatusLine("").size();
      if (size > longest) {
        longest = size;
        byte = static_cast<char>(b);
      }
    }
    return byte;
  }();
  return widest;
}

CWqError IBMiDRStateInterface::checkTapes(const std::list<std::string>& tapes, size_t longestJobNumber) const {
  std::string joined;
  for (const std::string& tape : tapes) {
    if (tape.empty() || tape.find(':') != std::string::npos || tape == kSizePlaceholder)
      return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Tape name [%s] cannot be kept in the DR status",
                                     ShownClientName(tape).c_str());
    joined += (joined.empty() ? "" : ":") + tape;
  }
  // The tapes are saved before the job's start answer: the number it
  // brings and a size measured later must still fit, or the save of that
  // step fails with the client's save under way and every restart starts
  // it again. The number now held is saved with the tapes until then.
  IBMiDRStateInterface largest(*this);
  largest.m_sBackupJobNumber.assign(longestJobNumber, WidestJobNumberByte());
  largest.m_uiSystemBackupSize = UINT32_MAX;
  const size_t bytes = std::max(StatusLine(joined).size(), largest.StatusLine(joined).size()) + 1;
  if (bytes > kMaxStatusFileSize)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO,
                                   "%zu tapes make a DR status of up to %zu bytes, more than the %zu it may have",
                                   tapes.size(), bytes, kMaxStatusFileSize);
  return CWqError::Success();
}

std::string IBMiDRStateInterface::StatusLine(const std::string& tapes) const {
  Ixa::IBMIDRJobStatus record;
  record.setint64(1, 1, static_cast<int64_t>(m_eState), kStatusTag, kStateKey);
  record.setstring(2, 2, m_sBackupJobNumber, kStatusTag, kJobNumberKey);

  Ixa::IdName entry;
  entry.setint64(1, 1, static_cast<int64_t>(static_cast<uint64_t>(m_uiSystemBackupSize)), kIdNameTag, kSizeKey);
  // The entry never carries an empty string.
  entry.setstring(2, 2, tapes.empty() ? std::string(kSizePlaceholder) : tapes, kIdNameTag, kTapesKey);
  std::vector<CNMessageBase>* entries = record.getlistobject(3, 6, kStatusTag, kEntriesKey, true);
  entries->clear();
  entries->push_back(entry);

  std::string line;
  record.serialize(line, true);
  return line;
}

CWqError IBMiDRStateInterface::saveStatus() {
  const std::string line = StatusLine(m_sTapeList);
  // The file ends with a newline; a restart could not read a larger one.
  if (line.size() + 1 > kMaxStatusFileSize)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EFBIG,
                                   "DR status of %zu bytes is larger than the %zu a status file may have",
                                   line.size() + 1, kMaxStatusFileSize);
  FX_LOG(2, "DR STATUS:[%s]", line.c_str());

  StoreResults store(m_iVelliconId, m_llJobId, true, NULL);
  int rc = store.openFile(kStatusKind, false, true);
  if (rc == 0) rc = store.putLine(line, true);
  if (rc == 0) rc = store.closeFile();
  if (rc != 0) return FXErrorUtil::ErrorWin32(FX_HERE, kErrorIoIncomplete, "failed to save status file");

  FX_LOG(2, "Status saved: state:%s JOBNUM:%s", toString().c_str(), ShownClientName(m_sBackupJobNumber).c_str());
  return CWqError::Success();
}

CWqError IBMiDRStateInterface::restoreStatus() {
  const std::string path = statusFilePath();
  FX_LOG(0, "Status file '%s'", path.c_str());
  if (!FXPath::DoesPathExist(path)) return CWqError::Success();
  // Only a file of this user, in folders of this user, says where a DR job
  // stands: another user's could make it report success unasked. The file
  // is reached from the checked folder's descriptor, so what is read is in
  // the folder that was checked, whatever the path leads to by then.
  int folder = -1;
  CWqError trusted = JobResultsOpenFolder(m_iVelliconId, m_llJobId, false, &folder);
  ProxyFileUtil::ScopedDescriptor folderHolder(folder);
  if (trusted.IsError()) return trusted.Push(FX_HERE, "failed to open status file '%s'", path.c_str());
  const std::string name = path.substr(path.rfind('/') + 1);

  // What stands there is looked at before it is opened, to name what it is.
  struct stat seen;
  if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "failed to open status file '%s'", path.c_str());
  }
  if (!S_ISREG(seen.st_mode))
    return FXErrorUtil::ErrorErrNo(FX_HERE, S_ISDIR(seen.st_mode) ? EISDIR : EINVAL,
                                   "failed to open status file '%s': not a regular file", path.c_str());
  // Without following a link or waiting on a FIFO; a regular file of this
  // user that nobody else may change.
  int fd = -1;
  trusted = FXOpenOwnFile(folder, name, path, O_RDONLY, 0, "status file", &fd);
  if (trusted.IsError()) return trusted.Push(FX_HERE);
  ProxyFileUtil::ScopedDescriptor holder(fd);
  struct stat info;
  if (fstat(fd, &info) != 0) {
    int err = errno;
    return FXErrorUtil::ErrorErrNo(FX_HERE, err, "failed to open status file '%s'", path.c_str());
  }
  // Replaced between the look and the open: not the file that was looked at.
  if (info.st_dev != seen.st_dev || info.st_ino != seen.st_ino)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "failed to open status file '%s': it changed while opened",
                                   path.c_str());
  if (info.st_size == 0) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "file '%s' is empty", path.c_str());
  // A runaway file is no status of ours; reading it whole could exhaust memory.
  if (static_cast<uint64_t>(info.st_size) > kMaxStatusFileSize)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "status file '%s' is too large (%lld bytes)", path.c_str(),
                                   static_cast<long long>(info.st_size));
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t got = read(fd, &text[done], text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      return FXErrorUtil::ErrorErrNo(FX_HERE, err, "failed to read status file '%s'", path.c_str());
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  FX_LOG(2, "DR STATUS:[%.*s]", static_cast<int>(done && text[done - 1] == '\n' ? done - 1 : done), text.c_str());

  // Parsed into a record of its own, so a file that is no status leaves the
  // object as it was instead of resetting the job to its first step.
  // The parser refuses a field given twice, nested records' included.
  Ixa::IBMIDRJobStatus record;
  std::string problem;
  if (record.unserialize(text, &problem) != CN_PARSE_OK)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "status file '%s' holds no DR job status: %s", path.c_str(),
                                   problem.c_str());
  if (!record.isSet(1))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "status file '%s' holds no DR job status", path.c_str());
  // A state of another type would read as 0 and start the whole save again.
  int64_t state = 0;
  if (!record.findint64(1, 1, kStatusTag, kStateKey, state))
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "status file '%s' holds a state that is not an integer",
                                   path.c_str());

  m_eState = static_cast<DRBackupState>(static_cast<int32_t>(state));
  m_sBackupJobNumber = record.getstring(2, 2, kStatusTag, kJobNumberKey);
  std::vector<CNMessageBase>* entries = record.getlistobject(3, 6, kStatusTag, kEntriesKey, false);
  if (entries && !entries->empty()) {
    const CNMessageBase& first = entries->front();
    std::string tapes = first.getstring(2, 2, kIdNameTag, kTapesKey);
    uint32_t bytes = static_cast<uint32_t>(first.getint64(1, 1, kIdNameTag, kSizeKey));
    FX_LOG(5, " [%s] => [%u]", ShownClientName(tapes).c_str(), bytes);
    m_uiSystemBackupSize = bytes;
    m_sTapeList = tapes;
  }
  if (m_sTapeList == kSizePlaceholder) m_sTapeList.clear();

  FX_LOG(2, "Status restored: state:%s JOBNUM:%s Size:%u Tapes:[%s]", toString().c_str(),
         ShownClientName(m_sBackupJobNumber).c_str(), m_uiSystemBackupSize, ShownClientName(m_sTapeList).c_str());
  return CWqError::Success();
}

CWqError IBMiDRStateInterface::scheduleCleanupDRFolder(int32_t clientId, KXJobID jobId, const std::string& mediaDir) {
  std::string name;
  KXClient client(m_iVelliconId, clientId);
  std::string text;
  if (client.getName(name, &text) != 0 || name.empty()) {
    // Under the bare "ProxyClients/" section another client's manager would
    // find the pair and have its own daemon delete that folder.
    FX_LOG(-1, "Cannot record the DR staging folder [%s] of client %d: no client name (%s)",
           PrintableClientName(mediaDir).c_str(), static_cast<int>(clientId), text.c_str());
    return CWqError::Success();
  }
  const std::string section = "ProxyClients/" + name;

  char jobText[32];
  std::snprintf(jobText, sizeof(jobText), "%lld", static_cast<long long>(jobId));
  // Both values in one change of the store: written one after the other, a
  // reader between them (or a crash) would pair this folder with an earlier
  // job, whose end would have the folder removed while this job may still
  // use it.
  CWqError written = SettingsStorage::Update(KXPlatformInfo::RootDirectory(), section, [&](SettingsSection& values) {
    values.Set("CleanUpFolder", SettingsValue::String(mediaDir));
    values.Set("CleanUpFolderJob", SettingsValue::String(jobText));
    return true;
  });
  const int rc = written.IsError() ? -1 : 0;
  FX_LOG(0, "Set CleanUpFolder rc=%d", rc);
  FX_LOG(0, "Set CleanUpFolderJob rc=%d", rc);
  if (rc != 0)
    FX_LOG(-1, "Cannot record the DR staging folder [%s] and job %s for %s: %s", PrintableClientName(mediaDir).c_str(),
           jobText, name.c_str(), written.AsString(ERROR_OUTPUT_TEXT).c_str());
  return CWqError::Success();
}
