/*
 * Runs the backup phase of the example job against the simulated client and then checks its
 * result. RunBackupRoad connects a ProxyBackup, starts the job and announces a synthetic full
 * collect file. It receives each item into outputDir/archive with a headers file, writes the list
 * of backed-up names and completes the job. RunPostOpsRoad then connects a ProxyPostOps and sends
 * that folder's list. VerifyBackup compares the archive and the BackupOutcome with the content and
 * checks that the post-operations program received exactly the list file written. The outcome and
 * the list file are shared state, so RunBackupRoad has to run before the other two.
 */
#include "ExampleConsole.h"
#include "BackupRoad.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "ExampleFiles.h"
#include "ExampleInterrupt.h"
#include "ExampleJob.h"
#include "ExampleStages.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "PostOps/ProxyPostOps.h"
#include "SimBackupProgram.h"
#include "SimFileTree.h"
#include "SimScanContent.h"
#include "backup/ProxyBackup.h"

namespace {

// The list file lives directly in outputDir. WriteList writes it, RunPostOpsRoad names it in its
// report, and VerifyBackup rereads it to compare with what the post-operations program received.
const char kListName[] = "BackedUpFiles.kxf";
// A collect file that goes on for more items than this is taken as stuck.
const int kMaxItems = 100000;

// Adds a line naming the phase and the step to the error and returns it. Each caller can then
// report where the run stopped in a single return.
CWqError StepFailed(CWqError error, const char* phase, const char* step) {
  error.Push(FX_HERE, "Step '%s' of the %s phase failed", step, phase);
  return error;
}

// init, launchClientProcess and acceptClientProcessConnection of a phase of
// the example job.
// init, launch, accept; `stop` is armed once init has made the links.
template <class Phase>
CWqError Connect(Phase& phase, const char* phaseName, ArmedStop& stop) {
  // Every identity comes from ExampleJob, so each phase of a run takes the same job, client and
  // host.
  CWqError result = phase.init(ExampleJob::kVelliconId, ExampleJob::kAppId, ExampleJob::kClientId, ExampleJob::kJobId,
                               ExampleJob::kLevel, ExampleJob::kJobStartValue, ExampleJob::kHost, 0);
  if (result.IsError()) return StepFailed(result, phaseName, "init");
  // The stop is armed only after init succeeded, and before the launch and accept steps run.
  stop.Arm();
  result = phase.launchClientProcess();
  if (result.IsError()) return StepFailed(result, phaseName, "launchClientProcess");
  result = phase.acceptClientProcessConnection();
  if (result.IsError()) return StepFailed(result, phaseName, "acceptClientProcessConnection");
  return result;
}

// Turns a result into a receive status: 0 on success, the error's integer value when it carries
// one, and -1 for any other error. Callers compare it with the RECV_STATUS constants.
int StatusOf(const CWqError& result) {
  if (!result.IsError()) return 0;
  return FXErrorUtil::IsInt(result) ? FXErrorUtil::GetInt(result) : -1;
}

// A client path the archive can hold: absolute, and no component that
// leads out of the archive folder.
bool SafeClientPath(const std::string& path) {
  // Empty and relative names are refused before any component is looked at.
  if (path.empty() || path[0] != '/') return false;
  // Walks each '/'-separated component, and `start <= size` makes the last one count too. For
  // "/a/../b" the parts are "a" and "..", so the path is refused. For "/a//b" the parts are "a",
  // "" and "b", and an empty part passes.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// "/a/b" gives "/a", while "/a" and a name with no slash both give "/". A trailing slash is kept
// out: "/a/b/" gives "/a/b".
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What the archive keeps while a collect file is received.
class ArchiveWriter {
 public:
  // Items go below outputDir/archive, and their header lines go to headers.txt inside that same
  // tree.
  explicit ArchiveWriter(const std::string& outputDir)
      : m_sRoot(outputDir + "/archive"), m_sHeaders(m_sRoot + "/headers.txt") {}

  // Must run before Item and Close. It clears the tree, remakes it and leaves an empty headers
  // file, so a run with no items still has one.
  CWqError Open() {
    // A rerun into the same folder starts afresh.
    const SimRemoval removal = RemoveTree(m_sRoot);
    if (!removal.Done())
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot empty the archive folder %s: %s", m_sRoot.c_str(),
                                     removal.Describe().c_str());
    CWqError result = MakeFolders(m_sRoot);
    if (!result.IsError()) result = WriteWholeFile(m_sHeaders, "");
    return result;
  }

  // A name that SafeClientPath rejects fails before anything is written. `m_sRoot + name` relies
  // on the leading '/' that check requires. A folder gets its folder made. Any other item gets its
  // parent made and its data written whole as a regular file, so a link becomes a file holding its
  // target text. The header line is only kept in memory until Close.
  CWqError Item(const CXFileHeader& cx, const std::string& guid, const std::string& data) {
    const std::string name(cx.name);
    if (!SafeClientPath(name))
      return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "The client sent the item [%s], which no archive may hold",
                                     SimScanEscape(name).c_str());
    const std::string local = m_sRoot + name;
    CWqError result = MakeFolders(S_ISDIR(cx.mode) ? local : Parent(local));
    if (!result.IsError() && !S_ISDIR(cx.mode)) result = WriteWholeFile(local, data);
    if (result.IsError()) return result;
    // snprintf bounds the fields to this buffer. The escaped name is appended afterwards, outside
    // it, so the name's length is not limited by it.
    char line[512];
    // The mode is written in octal padded to six digits, so a regular file with permissions 0644
    // shows 100644. An empty GUID is written as "-".
    std::snprintf(line, sizeof line, "mode=%06llo size=%llu mtime=%llu ctime=%llu attributes=0x%x os=%d guid=%s\t",
                  static_cast<unsigned long long>(cx.mode), static_cast<unsigned long long>(cx.size),
                  static_cast<unsigned long long>(cx.mtime), static_cast<unsigned long long>(cx.ctime),
                  static_cast<unsigned>(cx.attributes), static_cast<int>(cx.clientOsType),
                  guid.empty() ? "-" : guid.c_str());
    // The name is escaped, so each item stays one line even when its name holds a newline or a
    // tab.
    m_lines += line + SimScanEscape(name) + "\n";
    return CWqError::Success();
  }

  // Writes every line at once over the empty file that Open left. If Close never runs, headers.txt
  // stays empty.
  CWqError Close() { return WriteWholeFile(m_sHeaders, m_lines); }
  const std::string& root() const { return m_sRoot; }

 private:
  const std::string m_sRoot;
  const std::string m_sHeaders;
  // Header lines of the items archived so far, written out only by Close.
  std::string m_lines;
};

// One item's data, recvData until its end marker: success at GOOD_EOF,
// `itemFailed` at BAD_EOF or a failed file (the item is lost, the stream
// goes on), an error when the stream itself broke. The phase's buffer is
// the host's: freed here.
CWqError ReceiveData(ProxyBackup& phase, std::string& data, bool& itemFailed) {
  itemFailed = false;
  // One buffer is handed to every recvData call and freed once after the loop, not per block.
  char* buf = nullptr;
  unsigned int size = 0;
  CWqError result;
  for (;;) {
    result = phase.recvData(buf, size, nullptr, nullptr);
    // Any non-zero status ends the loop, the end markers included. Only successful calls append
    // data.
    if (StatusOf(result) != 0) break;
    data.append(buf, size);
  }
  std::free(buf);
  const int status = StatusOf(result);
  if (status == RECV_STATUS_GOOD_EOF) return CWqError::Success();
  if (status == RECV_STATUS_BAD_EOF || status == RECV_STATUS_FAILED_FILE) {
    itemFailed = true;
    return CWqError::Success();
  }
  // Any status other than the three end markers means the stream itself broke. The current item's
  // name is added to the error.
  result.Push(FX_HERE, "The data of [%s] did not end well", SimScanEscape(phase.getFileName()).c_str());
  return result;
}

// The item that just failed, as getFailedFile names it, among the outcome's
// failed items.
void NoteFailed(ProxyBackup& phase, const char* where, BackupOutcome& outcome) {
  std::string name, text;
  int error = 0;
  // The phase names the failed item. It is printed and added to outcome.failed, which
  // CheckNothingDropped counts as accounted for.
  phase.getFailedFile(name, error, text);
  std::printf("  failed %s: %s (%d: %s)\n", where, SimScanEscape(name).c_str(), error, text.c_str());
  outcome.failed.push_back(name);
}

CWqError ReceiveCollectFile(ProxyBackup& phase, ArchiveWriter& archive, BackupOutcome& outcome) {
  // Each recvNextFile counts against kMaxItems, failed items included.
  for (int item = 0; item < kMaxItems; ++item) {
    // An error from ExampleStages::ItemDone ends the receive before the next item is asked for.
    CWqError result = ExampleStages::ItemDone();
    if (result.IsError()) return result;
    result = phase.recvNextFile();
    const int status = StatusOf(result);
    if (status == RECV_STATUS_COLLECT_DONE) return CWqError::Success();
    if (status == RECV_STATUS_FAILED_FILE) {
      NoteFailed(phase, "on the client", outcome);
      continue;
    }
    if (status != 0) return result;
    std::unique_ptr<CXFileHeader> cx(new CXFileHeader);
    // A header the archive cannot hold fails its item; its references and
    // data are still read, so that the stream goes on with the next one.
    const bool converted = !phase.getCxHeader(*cx).IsError();
    result = phase.recvReferenceList();
    // A failure reported while reading the references skips the item without reading any data. The
    // next turn asks recvNextFile again.
    if (StatusOf(result) == RECV_STATUS_FAILED_FILE) {
      NoteFailed(phase, "on the client", outcome);
      continue;
    }
    if (result.IsError()) return result;
    std::string data;
    bool itemFailed = false;
    result = ReceiveData(phase, data, itemFailed);
    if (result.IsError()) return result;
    // A failed header is noted before failed data, so an item with both is listed once, as "in the
    // header".
    if (!converted) {
      NoteFailed(phase, "in the header", outcome);
      continue;
    }
    if (itemFailed) {
      NoteFailed(phase, "in its data", outcome);
      continue;
    }
    // The GUID is looked up by the item's name. An empty one is written as "-" in the header line.
    const std::string guid = phase.getComponentGUID(cx->name);
    result = archive.Item(*cx, guid, data);
    if (result.IsError()) return result;
    // Only the data of archived items counts here. VerifyBackup uses this total for its MB and
    // rate figures.
    outcome.bytes += data.size();
    (S_ISDIR(cx->mode) ? outcome.folders : outcome.files).push_back(cx->name);
  }
  // Reaching kMaxItems without COLLECT_DONE fails with ETIME instead of looping on.
  return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "The collect file did not end within %d items", kMaxItems);
}

// Folders come first, then files, each in the order they were received.
CWqError WriteList(const std::string& outputDir, const BackupOutcome& outcome) {
  std::string text;
  // One name a line, escaped as the scan escapes its names: a name may hold
  // a newline.
  for (const std::string& name : outcome.folders) text += SimScanEscape(name) + "\n";
  for (const std::string& name : outcome.files) text += SimScanEscape(name) + "\n";
  return WriteWholeFile(outputDir + "/" + kListName, text);
}

// Verification differences carry the integer 1, so StatusOf reads them as 1.
CWqError Mismatch(const char* what, const std::string& path) {
  // A difference is no system error: a plain value, not an errno.
  return FXErrorUtil::ErrorInt(FX_HERE, 1, "Verification: %s [%s]", what, path.c_str());
}

// The content's bytes of an item: a file's data, a link's target. A FIFO,
// socket or device is never opened (a FIFO would wait for ever): it has no
// data, and the archive holds it as an empty file.
CWqError ContentBytes(const std::string& local, std::string& bytes) {
  // lstat does not follow a link. An item that has gone from the content counts as a mismatch.
  bytes.clear();
  struct stat st;
  if (::lstat(local.c_str(), &st) != 0) return Mismatch("the content lacks", local);
  if (S_ISREG(st.st_mode)) return ReadWholeFile(local, bytes);
  if (!S_ISLNK(st.st_mode)) return CWqError::Success();
  // readlink gets one byte more than the link's size. Only the `got` bytes it returns are kept,
  // since it adds no terminator.
  std::vector<char> target(static_cast<size_t>(st.st_size) + 1);
  const ssize_t got = ::readlink(local.c_str(), target.data(), target.size());
  if (got < 0) return Mismatch("cannot read the link", local);
  bytes.assign(target.data(), static_cast<size_t>(got));
  return CWqError::Success();
}

// Every content item below what the job backed up is in the archive or
// among the failed items: none was dropped on the way.
CWqError CheckNothingDropped(const std::string& contentDir, const BackupOutcome& outcome) {
  // Every name the receive produced counts as accounted for: files, folders and failed items.
  std::set<std::string> accounted(outcome.files.begin(), outcome.files.end());
  accounted.insert(outcome.folders.begin(), outcome.folders.end());
  accounted.insert(outcome.failed.begin(), outcome.failed.end());
  // The tops of what was backed up: items whose folder was not.
  std::set<std::string> tops;
  // For accounted {"/d", "/d/x", "/e/y"}, "/d" and "/e/y" are tops, because their parents "/" and
  // "/e" are not accounted. "/d/x" is not a top, because "/d" is accounted.
  for (const std::string& name : accounted)
    if (name == "/" || !accounted.count(Parent(name))) tops.insert(name);
  std::vector<std::string> content;
  SimListTree(contentDir, "/", content);
  for (const std::string& name : content) {
    bool below = false;
    // Walks up from each content name until it meets a top or reaches "/". For the tops above,
    // "/d/z" meets "/d" and must itself be accounted. "/f" meets none and is not checked.
    for (std::string at = name; !below; at = Parent(at)) {
      below = tops.count(at) != 0;
      if (at == "/") break;
    }
    if (below && !accounted.count(name))
      return Mismatch("a content item is neither in the archive nor among the failed items",
                      SimScanEscape(name));
  }
  return CWqError::Success();
}

}  // namespace

// The steps run in a fixed order: connect, job start, volume list, archive open, collect file,
// receive, statistics, archive files, job complete. The first failing step returns its error, so a
// later step never runs after an earlier failure.
CWqError RunBackupRoad(SimClientDaemon& daemon, const std::string& dirChangePath, const std::string& outputDir,
                       BackupOutcome& outcome) {
  const char* const kPhase = "backup";
  std::unique_ptr<ProxyBackup> phase(new ProxyBackup);
  std::printf("ProxyBackup: backup phase made (no VTL, sync library off)\n");
  // The stop is declared after the phase, so it is destroyed before the phase its callback calls
  // into.
  ArmedStop stop([&phase] { phase->interruptWaits(); });  // on Ctrl-C
  CWqError result = Connect(*phase, kPhase, stop);
  if (result.IsError()) return result;
  std::printf("init, launchClientProcess, acceptClientProcessConnection: %s connected back (daemon port %u)\n",
              SimBackupProgram::kCommand, static_cast<unsigned>(daemon.GetPort()));
  result = phase->sendJobStart(true);
  if (result.IsError()) return StepFailed(result, kPhase, "sendJobStart");
  std::printf("sendJobStart: job %llu started\n", static_cast<unsigned long long>(ExampleJob::kJobId));
  result = phase->getClientVolumeList();
  if (result.IsError()) return StepFailed(result, kPhase, "getClientVolumeList");
  // getClientVolumeList fills m_mountGUIDs, which is only counted here.
  std::printf("getClientVolumeList: %zu mount paths\n", phase->m_mountGUIDs.size());

  // The archive is cleared and remade on every run, after the client connected and before any item
  // arrives.
  ArchiveWriter archive(outputDir);
  result = archive.Open();
  if (result.IsError()) return StepFailed(result, kPhase, "open the archive");
  // The timing covers only announcing and receiving the collect file, not connecting or writing
  // the archive's files.
  const int64_t startMs = FXGetClock().MonotonicMs();
  result = phase->sendSyntheticFullCollectFile(dirChangePath, 1);
  if (result.IsError()) return StepFailed(result, kPhase, "sendSyntheticFullCollectFile");
  std::printf("sendSyntheticFullCollectFile: %s announced as collect file 1\n", dirChangePath.c_str());
  result = ReceiveCollectFile(*phase, archive, outcome);
  if (result.IsError()) return StepFailed(result, kPhase, "receive the collect file");
  outcome.seconds = static_cast<double>(FXGetClock().MonotonicMs() - startMs) / 1000.0;
  // The client's own statistics are printed next to the counts received. They are not compared
  // with them here.
  result = phase->getStats(outcome.statsFiles, outcome.statsFailed, outcome.statsBytes);
  if (result.IsError()) return StepFailed(result, kPhase, "getStats");
  std::printf("recvNextFile/recvData: %s, %s, %zu failed; client statistics: %s, %u failed, %s\n",
              Counted(outcome.folders.size(), "folder", "folders").c_str(),
              Counted(outcome.files.size(), "file", "files").c_str(), outcome.failed.size(),
              Counted(outcome.statsFiles, "file", "files").c_str(), outcome.statsFailed,
              Counted(outcome.statsBytes, "byte", "bytes").c_str());
  // The headers file and the list are written before sendJobComplete, so the list already exists
  // when RunPostOpsRoad sends outputDir.
  result = archive.Close();
  if (!result.IsError()) result = WriteList(outputDir, outcome);
  if (result.IsError()) return StepFailed(result, kPhase, "write the archive's files");
  result = phase->sendJobComplete();
  if (result.IsError()) return StepFailed(result, kPhase, "sendJobComplete");
  std::printf("sendJobComplete: sent; archive in %s, list %s/%s\n", archive.root().c_str(), outputDir.c_str(),
              kListName);
  return CWqError::Success();
}

// Connects a ProxyPostOps the same way the backup phase connects, starts the job, sends the folder
// holding the list file and completes the job. VerifyBackup later checks what the program
// received.
CWqError RunPostOpsRoad(SimClientDaemon& daemon, const std::string& outputDir) {
  const char* const kPhase = "post-operations";
  std::unique_ptr<ProxyPostOps> phase(new ProxyPostOps);
  ArmedStop stop([&phase] { phase->interruptWaits(); });  // on Ctrl-C
  CWqError result = Connect(*phase, kPhase, stop);
  if (result.IsError()) return result;
  result = phase->sendJobStart();
  if (result.IsError()) return StepFailed(result, kPhase, "sendJobStart");
  std::printf("ProxyPostOps: PST.EXE connected back (daemon port %u) and took the job start\n",
              static_cast<unsigned>(daemon.GetPort()));
  // Only the folder is passed. VerifyBackup expects the program to have received the list file
  // kept in it.
  result = phase->sendVMSBackedUpFilesList(outputDir);
  if (result.IsError()) return StepFailed(result, kPhase, "sendVMSBackedUpFilesList");
  result = phase->sendJobComplete();
  if (result.IsError()) return StepFailed(result, kPhase, "sendJobComplete");
  std::printf("sendVMSBackedUpFilesList: %s/%s sent; sendJobComplete: sent\n", outputDir.c_str(), kListName);
  return CWqError::Success();
}

CWqError VerifyBackup(const std::string& contentDir, const std::string& outputDir, const BackupOutcome& outcome,
                      const SimPostOpsProgram& program) {
  // This is the same folder ArchiveWriter writes to.
  const std::string archiveRoot = outputDir + "/archive";
  uint64_t compared = 0;
  for (const std::string& name : outcome.files) {
    std::string expected, archived;
    // The content side goes through ContentBytes, so a link is compared by its target text with
    // the regular file the archive holds for it.
    CWqError result = ContentBytes(contentDir + name, expected);
    if (!result.IsError()) result = ReadWholeFile(archiveRoot + name, archived);
    if (result.IsError()) return result;
    if (expected != archived) return Mismatch("the archive's bytes differ from the content's", SimScanEscape(name));
    compared += archived.size();
  }
  // Each received folder has to be a folder both in the content and in the archive.
  for (const std::string& name : outcome.folders)
    if (!IsFolder(contentDir + name) || !IsFolder(archiveRoot + name))
      return Mismatch("a folder is missing", SimScanEscape(name));
  CWqError dropped = CheckNothingDropped(contentDir, outcome);
  if (dropped.IsError()) return dropped;

  // A protocol fault the program reports fails verification with EPROTO, before the list is
  // compared.
  const SimPostOpsProgram::Result got = program.GetResult();
  if (!got.fault.empty())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "Verification: PST.EXE saw a protocol fault: %s",
                                   got.fault.c_str());
  std::string written;
  CWqError result = ReadWholeFile(outputDir + "/" + kListName, written);
  if (result.IsError()) return result;
  // The program must have seen exactly one transfer, ended by kGoodEof, whose bytes equal the list
  // file as written.
  if (got.transfers.size() != 1 || got.transfers[0].end != SimPostOpsProgram::kGoodEof ||
      std::string(got.transfers[0].data.begin(), got.transfers[0].data.end()) != written)
    return Mismatch("PST.EXE did not receive the list written", outputDir + "/" + kListName);

  // For example, 3 MiB received in 1.5 s prints 3.00 MB and 2.0 MB/s. The rate is 0 when no time
  // was measured.
  const double mb = static_cast<double>(outcome.bytes) / (1024.0 * 1024.0);
  std::printf("verified: %s and %s match the content byte for byte (%s), %zu failed (%s), "
              "nothing dropped; "
              "PST.EXE received the list of %s; %.2f MB in %.3f s (%.1f MB/s)\n",
              Counted(outcome.files.size(), "file", "files").c_str(),
              Counted(outcome.folders.size(), "folder", "folders").c_str(), Counted(compared, "byte", "bytes").c_str(),
              outcome.failed.size(), outcome.failed.empty() ? "none" : SimScanEscape(outcome.failed.front()).c_str(),
              Counted(outcome.files.size() + outcome.folders.size(), "item", "items").c_str(), mb, outcome.seconds,
              outcome.seconds > 0 ? mb / outcome.seconds : 0.0);
  return CWqError::Success();
}
