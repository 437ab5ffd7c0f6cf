/*
 * Replays an archive written earlier into a ProxyRestore phase that talks to a simulated client
 * daemon, then checks the restored tree against the original content. RunRestoreRoad reads
 * archive/headers.txt into items, each with a CXFileHeader and a client path. RunPhase drives the
 * phase in a fixed order: init and the source/destination pairs, the restore task, launching and
 * accepting the client program, job start and filters, then each item as header, data blocks and
 * EOF, and finally close and job complete. After the phase is destroyed, it waits for the
 * simulated restore program and compares the filters that program received. VerifyRestore then
 * compares result counts, the paths present, item kinds, bytes, modes, modification times and link
 * targets. StalledRestoreProgram supplies a restore program that goes silent after job completion,
 * for the pause seam.
 */
#include "RestoreRoad.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <sstream>

#include <boost/shared_ptr.hpp>

#include "CXFileHeader.h"
#include "EvTask.h"
#include "ExampleConsole.h"
#include "ExampleFiles.h"
#include "ExampleInterrupt.h"
#include "ExampleJob.h"
#include "ExampleStages.h"
#include "FXClock.h"
#include "FXErrorUtil.h"
#include "SimFileTree.h"
#include "SimScanContent.h"
#include "SimPeer.h"
#include "SimRestoreProgram.h"
#include "restore/ProxyRestore.h"

namespace {

// Named in every StepFailed message.
const char kPhase[] = "restore";
// The host's block: every archived file goes through one buffer of this size.
const size_t kBlockSize = 64 * 1024;
// The client OS type given to a header whose line carries os=0.
const int32_t kOsIbmI = 118;
// What a pulled result's status holds when the result does not set it.
const uint32_t kNoRestoreResult = 0xFFFFFFFFu;

}  // namespace

// Printed by the stalled program in the pause seam's "paused at" form.
const char kStalledRestorePoint[] = "restore: the client stops answering";

SimScript StalledRestoreProgram() {
  // Takes messages until JOB_COMPLETE_MSG and ends the program on any receive error. It then
  // announces the pause and stays silent through WaitSilently(-1).
  return SimRestoreProgram::Scripted(SimScript().Call([](SimPeer& peer) {
    for (;;) {
      std::shared_ptr<ClProxyMsg> message;
      const CWqError received = peer.Receive(std::vector<ClProxyMsgType>(), 0, &message);
      if (received.IsError()) return SimProgramEnd(received);
      if (message->getMsgType() == JOB_COMPLETE_MSG) break;
    }
    std::fprintf(stderr, "example_host: paused at %s\n", kStalledRestorePoint);
    std::fflush(stderr);
    peer.WaitSilently(-1);
    return CWqError::Success();
  }));
}

namespace {

// Adds the step and phase name on top of the error's own context.
CWqError StepFailed(CWqError error, const char* step) {
  error.Push(FX_HERE, "Step '%s' of the %s phase failed", step, kPhase);
  return error;
}

CWqError Mismatch(const char* what, const std::string& path) {
  // A difference is no system error: a plain value, not an errno.
  return FXErrorUtil::ErrorInt(FX_HERE, 1, "Restore verification: %s [%s]", what, path.c_str());
}

// One line of "archive/headers.txt": the converted header's fields, a tab,
// the client path.
struct ArchivedItem {
  // Owned here, which makes ArchivedItem move-only; that is why ReadArchive moves each item into
  // the vector.
  std::unique_ptr<CXFileHeader> header;
  std::string name;
};

// sscanf reads the fields before the tab (mode in octal) and ignores the rest, and the name after
// the tab is unescaped. A name must be 1 to kNameCapacity-1 bytes so its terminating NUL fits, and
// an embedded NUL is refused because it would cut the C string short.
CWqError ParseHeaderLine(const std::string& line, ArchivedItem& item) {
  const size_t tab = line.find('\t');
  if (tab == std::string::npos) return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "No tab in [%s]", line.c_str());
  item.name = SimScanUnescape(line.substr(tab + 1));  // written escaped: a name may hold a newline
  unsigned long long mode = 0, size = 0, mtime = 0, ctime = 0;
  unsigned attributes = 0;
  int os = 0;
  if (std::sscanf(line.c_str(), "mode=%llo size=%llu mtime=%llu ctime=%llu attributes=0x%x os=%d", &mode, &size,
                  &mtime, &ctime, &attributes, &os) != 6)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "Unreadable header line [%s]", line.c_str());
  if (item.name.empty() || item.name.size() >= CXFileHeader::kNameCapacity)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "A name of %zu bytes in [%s]", item.name.size(), line.c_str());
  if (item.name.find('\0') != std::string::npos)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINVAL, "A name with a NUL in [%s]", line.c_str());
  item.header.reset(new CXFileHeader);
  CXFileHeader& cx = *item.header;
  cx.mode = mode;
  cx.size = size;
  cx.mtime = mtime;
  cx.ctime = ctime;
  cx.attributes = attributes;
  // A line with os=0 gets kOsIbmI.
  cx.clientOsType = os ? os : kOsIbmI;
  cx.pathSeparator = '/';
  std::memcpy(cx.name, item.name.c_str(), item.name.size() + 1);
  // The length counts the terminating NUL, so "/a" gets 3.
  cx.nameLength = static_cast<uint32_t>(item.name.size() + 1);
  return CWqError::Success();
}

// Blank lines are skipped, and the first unreadable line fails the whole read. Items keep file
// order, which is also the order they are sent in.
CWqError ReadArchive(const std::string& outputDir, std::vector<ArchivedItem>& items) {
  std::string text;
  CWqError result = ReadWholeFile(outputDir + "/archive/headers.txt", text);
  if (result.IsError()) return result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ArchivedItem item;
    result = ParseHeaderLine(line, item);
    if (result.IsError()) return result;
    items.push_back(std::move(item));
  }
  return CWqError::Success();
}

// Every result due so far, printed.
void PullResults(ProxyRestore& phase, RestoreOutcome& outcome) {
  std::string name, message;
  uint64_t value = 0;
  for (;;) {
    // A result that says nothing of the item leaves the status as it is:
    // preset a failure for each pull, never the last item's status.
    uint32_t status = kNoRestoreResult;
    // An error here means no further result is due now; it ends the pull, not the run.
    if (phase.getFileRestoreStatusInfo(name, status, message, value).IsError()) break;
    // Status 0 counts as restored; anything else, including the preset, counts as another result.
    if (status == 0) {
      ++outcome.restoredResults;
      ExampleDetail("  result: %s restored (%" PRIu64 " bytes)\n", name.c_str(), value);
    } else {
      ++outcome.otherResults;
      ExampleDetail("  result: %s status 0x%x value %" PRIu64 " [%s]\n", name.c_str(), status, value, message.c_str());
    }
  }
}

// One archived item: its header, its bytes in blocks, its good end.
CWqError SendItem(ProxyRestore& phase, const std::string& archiveRoot, ArchivedItem& item, std::vector<char>& buffer,
                  RestoreOutcome& outcome) {
  // Sends the header first, then data for anything that is not a folder. The shared 64 KiB buffer
  // is reused for every item, so a 150,000-byte file read in full blocks goes as 65,536 + 65,536 +
  // 18,928 bytes, which counts 3 blocks.
  CWqError result = phase.setCxHeader(*item.header);
  if (result.IsError()) return result;
  result = phase.sendHeader();
  if (result.IsError()) return result;
  uint64_t sent = 0;
  if (!S_ISDIR(item.header->mode)) {
    const std::string local = archiveRoot + item.name;
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int errNo = errno;
      // When the archived copy cannot be opened or read, a bad EOF tells the client the item ended
      // badly before the error returns.
      phase.sendBadEOF();
      return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot open the archived [%s]: %s", local.c_str(),
                                     std::strerror(errNo));
    }
    for (;;) {
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      // A read interrupted by a signal is retried instead of failing the item.
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        const int errNo = errno;
        ::close(fd);
        phase.sendBadEOF();
        return FXErrorUtil::ErrorErrNo(FX_HERE, errNo, "Cannot read the archived [%s]: %s", local.c_str(),
                                       std::strerror(errNo));
      }
      if (got == 0) break;
      result = phase.sendData(buffer.data(), static_cast<uint32_t>(got));
      if (result.IsError()) {
        ::close(fd);
        return result;
      }
      sent += static_cast<uint64_t>(got);
      ++outcome.blocks;
    }
    ::close(fd);
  }
  // Folders get a good EOF too, with no data before it.
  result = phase.sendGoodEOF();
  if (result.IsError()) return result;
  // Bytes are added only once the item has ended well.
  outcome.bytes += sent;
  ExampleDetail("  sent %s (%s, %" PRIu64 " bytes)\n", SimScanEscape(item.name).c_str(),
                S_ISDIR(item.header->mode) ? "folder" : S_ISLNK(item.header->mode) ? "link" : "file", sent);
  return CWqError::Success();
}

// Joins the filters with ", ", or prints "none" when getFiltersFor finds none.
void PrintFilters(ProxyRestore& phase, const std::string& path) {
  std::list<std::string> found;
  phase.getFiltersFor(path, &found);
  std::string joined;
  for (const std::string& filter : found) joined += (joined.empty() ? "" : ", ") + filter;
  std::printf("getFiltersFor(%s) of the sample job's filters: %s\n", path.c_str(),
              joined.empty() ? "none" : joined.c_str());
}

CWqError RunPhase(ProxyRestore& phase, SimClientDaemon& daemon, std::vector<ArchivedItem>& items,
                  const std::string& archiveRoot, RestoreOutcome& outcome) {
  // On Ctrl-C: the receiver thread stops (which ends the sends under way
  // and sendJobComplete's wait), and so do the waits on the links.
  ArmedStop stop([&phase] {
    phase.stopReceiverThread();
    phase.interruptWaits();
  });
  CWqError result = phase.init(ExampleJob::kVelliconId, ExampleJob::kAppId, ExampleJob::kClientId,
                               ExampleJob::kRestoreJobId, ExampleJob::kHost, 0);
  if (result.IsError()) return StepFailed(result, "init");
  // Armed only after init has succeeded, so the stop callback never touches a phase that init
  // refused.
  stop.Arm();
  // Each path serves as both source and destination: the restore is in place.
  for (const char* path : {"/QSYS.LIB/PAYROLL.LIB", "/home/QSECOFR"}) phase.addSourceDestination(path, path);
  // The restore task, its pairs and filters are the sample job's records,
  // whatever folder the run backed up: said so in every line that shows them.
  std::printf("init, addSourceDestination: restore job %llu in place (the sample job's 2 source/destination pairs)\n",
              static_cast<unsigned long long>(ExampleJob::kRestoreJobId));
  boost::shared_ptr<EvRstTask> task(new EvRstTask(static_cast<KXJobID>(ExampleJob::kRestoreJobId)));
  result = phase.prepareWithRestoreTask(task);
  if (result.IsError()) return StepFailed(result, "prepareWithRestoreTask");
  std::printf("prepareWithRestoreTask: the sample job's filters from the records file:");
  // getFilterPaths may be null, so the list is only walked when it exists.
  if (task->getFilterPaths())
    for (const TaskFile* filter : *task->getFilterPaths()) std::printf(" %s", filter->getValue());
  std::printf("\n");
  for (const char* path : {"/", "/QSYS.LIB", "/home/QSECOFR", "/tmp"}) PrintFilters(phase, path);

  // The launch makes the daemon start the restore program, and the accept then waits for it to
  // connect back; the order matters.
  result = phase.launchClientProcess();
  if (result.IsError()) return StepFailed(result, "launchClientProcess");
  result = phase.acceptClientProcessConnection();
  if (result.IsError()) return StepFailed(result, "acceptClientProcessConnection");
  std::printf("launchClientProcess, acceptClientProcessConnection: %s connected back (daemon port %u)\n",
              SimRestoreProgram::kCommand, static_cast<unsigned>(daemon.GetPort()));
  result = phase.sendJobStart();
  if (result.IsError()) return StepFailed(result, "sendJobStart");
  std::printf("sendJobStart: restore options sent\n");
  result = phase.sendSourceFilters();
  if (result.IsError()) return StepFailed(result, "sendSourceFilters");
  std::printf("sendSourceFilters: the sample job's %s, then GOOD_EOF_MSG\n",
              Counted(ExampleJob::RestoreFilters().size(), "filter", "filters").c_str());

  std::vector<char> buffer(kBlockSize);
  // Only the items and the steps through sendJobComplete are timed, not the setup.
  const int64_t startMs = FXGetClock().MonotonicMs();
  for (ArchivedItem& item : items) {
    // Checked before each item, so Ctrl-C or the signal seam stops the run between items.
    result = ExampleStages::ItemDone();
    if (result.IsError()) return result;
    result = SendItem(phase, archiveRoot, item, buffer, outcome);
    if (result.IsError()) {
      result.Push(FX_HERE, "Restoring [%s]", SimScanEscape(item.name).c_str());
      return StepFailed(result, "send an item");
    }
    // An item is listed only after it was sent well; VerifyRestore builds its expectations from
    // this list.
    outcome.items.push_back(item.name);
    // Results are pulled after every item as they fall due, and once more after sendJobComplete
    // for the rest.
    PullResults(phase, outcome);
  }
  result = phase.onCloseArchive();
  if (result.IsError()) return StepFailed(result, "onCloseArchive");
  result = phase.sendJobComplete();
  if (result.IsError()) return StepFailed(result, "sendJobComplete");
  outcome.seconds = static_cast<double>(FXGetClock().MonotonicMs() - startMs) / 1000.0;
  PullResults(phase, outcome);
  // Read while the phase still exists; RunRestoreRoad destroys it right after RunPhase returns.
  outcome.discardedBytes = phase.getDiscardedBytes();
  return CWqError::Success();
}

// A file's or folder's permission bits and modification time, restored.
CWqError CompareModeAndTime(const struct stat& want, const struct stat& got, const std::string& shown) {
  // Compares the permission bits 07777, including setuid, setgid and sticky, but not the file
  // type. Times are compared to the second.
  if ((want.st_mode & 07777) != (got.st_mode & 07777)) return Mismatch("the restored mode differs", shown);
  if (want.st_mtime != got.st_mtime) return Mismatch("the restored modification time differs", shown);
  return CWqError::Success();
}

bool ReadLink(const std::string& path, std::string& target) {
  std::vector<char> buffer(PATH_MAX + 1);
  // readlink writes no terminating NUL, so the target is built from the returned length.
  const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (got < 0) return false;
  target.assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

}  // namespace

// A missing path is usable because it will be made. An existing one must be a real folder (lstat
// does not follow links), empty and fully accessible, and any other lstat error makes it unusable.
bool UsableRestoreFolder(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  return SimSortedNames(path).empty() && ::access(path.c_str(), R_OK | W_OK | X_OK) == 0;
}

// An empty request gets a fresh temporary folder. Otherwise the folder is checked, made and
// resolved to an absolute path. In both cases it is kept after the run.
CWqError PrepareRestoreFolder(const std::string& requested, std::string& folder) {
  CWqError result;
  if (requested.empty()) {
    result = MakeTempFolder("proxy-example-restore-", folder);
    if (result.IsError()) return result;
    std::printf("restore: into the new folder %s (kept)\n", folder.c_str());
    return result;
  }
  if (!UsableRestoreFolder(requested))
    return FXErrorUtil::ErrorErrNo(FX_HERE, ENOTEMPTY, "The restore folder [%s] is not an empty folder",
                                   requested.c_str());
  result = MakeFolders(requested);
  if (!result.IsError()) result = AbsoluteFolder(requested, folder);
  if (result.IsError()) return result;
  std::printf("restore: into %s (kept)\n", folder.c_str());
  return result;
}

CWqError RunRestoreRoad(SimClientDaemon& daemon, const std::string& outputDir, RestoreOutcome& outcome) {
  std::vector<ArchivedItem> items;
  CWqError result = ReadArchive(outputDir, items);
  if (result.IsError()) return StepFailed(result, "read archive/headers.txt");
  std::printf("archive: %s in %s/archive/headers.txt\n", Counted(items.size(), "item", "items").c_str(),
              outputDir.c_str());

  std::unique_ptr<ProxyRestore> phase(new ProxyRestore);
  std::printf("ProxyRestore: restore phase made\n");
  result = RunPhase(*phase, daemon, items, outputDir + "/archive", outcome);
  // The phase is destroyed before its result is checked, on the error path and the success path
  // alike.
  phase.reset();
  if (result.IsError()) return result;

  // Takes the restore program to be the daemon's last launch: with 2 programs launched, it is
  // index 1.
  const size_t program = daemon.GetProgramCount() - 1;  // the restore program, launched last
  if (!daemon.WaitForProgram(program, static_cast<int>(ExampleJob::kTimeoutSeconds)))
    return FXErrorUtil::ErrorErrNo(FX_HERE, ETIME, "The simulated restore program did not end");
  const SimConnectionRecord record = daemon.GetProgramRecord(program);
  if (record.failure.IsError()) {
    CWqError error = record.failure;
    error.Push(FX_HERE, "The simulated restore program failed");
    return error;
  }
  const std::vector<std::string> filters = SimRestoreProgram::SourceFilters(record);
  // The vectors must match in both content and order.
  if (filters != ExampleJob::RestoreFilters())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPROTO, "RST.EXE received %zu source filters, not the task's %zu",
                                   filters.size(), ExampleJob::RestoreFilters().size());
  // Here a MB is 1,048,576 bytes: 3,145,728 bytes in 1.5 s print as 3.000 MB and 2.0 MB/s.
  const double mb = static_cast<double>(outcome.bytes) / (1024.0 * 1024.0);
  std::printf("restore: %s, %s in %s of up to %zu bytes; results: %" PRIu64
              " restored, %" PRIu64 " other; discarded %s; %.3f MB in %.3f s (%.1f MB/s); RST.EXE "
              "received the %s\n",
              Counted(outcome.items.size(), "item", "items").c_str(), Counted(outcome.bytes, "byte", "bytes").c_str(),
              Counted(outcome.blocks, "block", "blocks").c_str(), kBlockSize, outcome.restoredResults,
              outcome.otherResults, Counted(outcome.discardedBytes, "byte", "bytes").c_str(), mb, outcome.seconds,
              outcome.seconds > 0 ? mb / outcome.seconds : 0.0, Counted(filters.size(), "filter", "filters").c_str());
  return CWqError::Success();
}

// Requires one restored result per sent item and no other results. It then makes the set of
// restored paths equal the expected set in both directions and checks each path's kind and
// content.
CWqError VerifyRestore(const std::string& contentDir, const std::string& restoreDir, const RestoreOutcome& outcome) {
  if (outcome.restoredResults != outcome.items.size() || outcome.otherResults != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO,
                                   "Restore verification: %" PRIu64 " restored and %" PRIu64
                                   " other results for %zu items",
                                   outcome.restoredResults, outcome.otherResults, outcome.items.size());
  // What must be there: the items and the folders above them.
  // The restore folder itself stands for "/": the listing never holds it.
  std::set<std::string> expected;
  for (const std::string& name : outcome.items) {
    if (name != "/") expected.insert(name);
    // Adds every folder above an item: "/a/b/c" adds "/a/b" and "/a", and the loop stops at the
    // leading slash.
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1))
      expected.insert(name.substr(0, slash));
  }
  const std::set<std::string> archived(outcome.items.begin(), outcome.items.end());
  // The top folder is compared only when "/" itself was archived, and then by stat of both top
  // folders.
  if (archived.count("/")) {
    struct stat want, got;
    if (::stat(contentDir.c_str(), &want) != 0 || ::stat(restoreDir.c_str(), &got) != 0)
      return Mismatch("cannot read the top folders", contentDir + " " + restoreDir);
    const CWqError differs = CompareModeAndTime(want, got, "/");
    if (differs.IsError()) return differs;
  }
  std::vector<std::string> listed;
  SimListTree(restoreDir, "/", listed);
  const std::set<std::string> restored(listed.begin(), listed.end());
  for (const std::string& name : expected)
    if (!restored.count(name)) return Mismatch("missing from the restored folder", SimScanEscape(name));
  uint64_t files = 0, links = 0, folders = 0, bytes = 0, others = 0;
  for (const std::string& name : restored) {
    const std::string shown = SimScanEscape(name);
    if (!expected.count(name)) return Mismatch("in the restored folder but never archived", shown);
    const std::string original = contentDir + name, copy = restoreDir + name;
    struct stat want, got;
    // lstat is used so that links are compared as links, not as their targets.
    if (::lstat(original.c_str(), &want) != 0) return Mismatch("not in the content", shown);
    if (::lstat(copy.c_str(), &got) != 0) return Mismatch("cannot be read back", shown);
    // Special items have no data: each must come back as an empty regular file.
    const bool special = !S_ISDIR(want.st_mode) && !S_ISLNK(want.st_mode) && !S_ISREG(want.st_mode);
    if (special) {
      // A FIFO, socket or device has no data; the simulated restore makes
      // it an empty file. Neither is ever opened.
      if (!S_ISREG(got.st_mode) || got.st_size != 0) return Mismatch("restored as another kind of item", shown);
      ++others;
    } else if ((want.st_mode & S_IFMT) != (got.st_mode & S_IFMT)) {
      return Mismatch("restored as another kind of item", shown);
    } else if (S_ISDIR(got.st_mode)) {
      // A folder made only to hold an item keeps the restore's mode and time.
      if (archived.count(name)) {
        const CWqError differs = CompareModeAndTime(want, got, shown);
        if (differs.IsError()) return differs;
      }
      ++folders;
    } else if (S_ISLNK(got.st_mode)) {
      std::string a, b;
      if (!ReadLink(original, a) || !ReadLink(copy, b) || a != b) return Mismatch("the link's target differs", shown);
      ++links;
    } else {
      // Regular files are compared byte for byte, then by mode and modification time; their sizes
      // add to the printed byte count.
      std::string a, b;
      CWqError result = ReadWholeFile(original, a);
      if (!result.IsError()) result = ReadWholeFile(copy, b);
      if (result.IsError()) return result;
      if (a != b) return Mismatch("the restored bytes differ from the content's", shown);
      const CWqError differs = CompareModeAndTime(want, got, shown);
      if (differs.IsError()) return differs;
      bytes += b.size();
      ++files;
    }
  }
  std::printf("verified: the restored folder matches the content byte for byte: %s (%s), %s, %s%s; files and the "
              "archived folders with their modes and modification times, links with their targets (owners are "
              "not restored, change times are the system's own); nothing missing, nothing extra\n",
              Counted(files, "file", "files").c_str(), Counted(bytes, "byte", "bytes").c_str(),
              Counted(links, "link", "links").c_str(), Counted(folders, "folder", "folders").c_str(),
              others ? (", " + Counted(others, "FIFO, socket or device", "FIFOs, sockets or devices") +
                        " as empty files").c_str()
                     : "");
  return CWqError::Success();
}
