/*
 * Saves a job's results as root/velliconId/jobId/results.kind, where the root is
 * PROXY_RESULTS_ROOT or the platform root's JobResults. Each folder on the way is opened relative
 * to its parent under ownership checks. StoreResults writes through an atomic temporary beside the
 * target and renames it in on closeFile. During the save it holds a shared flock on the folder. A
 * non-blocking exclusive flock lets the first open of a path in a process sweep temporaries left
 * by killed saves. JobResultsSwitches injects failures and hooks for tests, and ScopedResultsRoot
 * points the root at a fresh temporary folder for one scope.
 */
#include "JobResults.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "FXErrorUtil.h"
#include "FXLogWriter.h"
#include "FXOwnerCheck.h"
#include "KXPlatformInfo.h"

namespace {

// Retries on EINTR and returns 0 or the errno of the failing call.
int Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The files whose temporaries this process has swept: a sweep runs once per
// file and process.
struct SweptFiles {
  std::mutex mutex;
  std::set<std::string> paths;
};

SweptFiles& Swept() {
  static SweptFiles swept;
  return swept;
}

// Removes what saves of `name` (in `folder`, open as `folderFd`) that never
// reached their rename left beside it: "<name>.XXXXXX", six letters or
// digits. Only when no save in that folder is in progress, by any thread or
// process (each holds a shared lock on the folder from before its temporary
// is made until it is gone): what is left then belongs to a killed save.
void RemoveStaleTemporaries(int folderFd, const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + name;
  {
    std::lock_guard<std::mutex> lock(Swept().mutex);
    // Already swept by this process.
    if (Swept().paths.count(path)) return;
  }
  if (Flock(folderFd, LOCK_EX | LOCK_NB) != 0) return;  // a save is in progress: the next first open sweeps
  std::vector<std::string> removed;
  // On failure the path is not marked swept, so a later open tries again.
  if (FXAtomicFile::RemoveTemporaries(folderFd, name + ".", 6, removed) != 0) {
    Flock(folderFd, LOCK_UN);
    return;
  }
  for (const std::string& found : removed)
    FX_LOG(1, "Removed a results file left by an unfinished save [%s/%s]", folder.c_str(), found.c_str());
  Flock(folderFd, LOCK_UN);
  // Marked only after a complete sweep.
  std::lock_guard<std::mutex> lock(Swept().mutex);
  Swept().paths.insert(path);
}

// Returns 0 even when a removal fails, so nftw goes on with the rest of the tree.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

std::string JobResultsRoot() {
  const char* root = std::getenv("PROXY_RESULTS_ROOT");
  // An empty value counts as unset.
  if (root && *root) return root;
  return KXPlatformInfo::RootDirectory() + "/JobResults";
}

// For example, velliconId 3, jobId 42 and kind 1 give root/3/42/results.1.
std::string JobResultsPath(int velliconId, KXJobID jobId, int kind) {
  return JobResultsRoot() + "/" + std::to_string(velliconId) + "/" + std::to_string(jobId) +
         "/results." + std::to_string(kind);
}

// Walks root, then velliconId, then jobId. Each step opens the next folder from the previous
// descriptor and then closes the previous one, so only the last stays open. `create` makes missing
// folders.
CWqError JobResultsOpenFolder(int velliconId, KXJobID jobId, bool create, int* fd) {
  *fd = -1;
  const std::string root = JobResultsRoot();
  int folder = -1;
  CWqError result = FXOpenOwnFolder(root, create, "results folder", &folder);
  std::string path = root;
  for (const std::string& name : {std::to_string(velliconId), std::to_string(jobId)}) {
    if (result.IsError()) break;
    path += "/" + name;
    int below = -1;
    result = FXOpenOwnSubfolder(folder, name, path, create, "results folder", &below);
    ::close(folder);
    folder = below;
  }
  if (result.IsError()) return result.Push(FX_HERE);
  // The folder hook runs only once all three folders have passed their checks.
  JobResultsSwitches::Instance().FolderChecked();
  *fd = folder;
  return CWqError::Success();
}

StoreResults::StoreResults(int velliconId, KXJobID jobId, bool, void*)
    : m_iVelliconId(velliconId), m_llJobId(jobId), m_iFolder(-1) {}

StoreResults::~StoreResults() { Abandon(); }

// Closing the descriptor drops the flock. m_iFolder goes to -1, so the call can be repeated.
void StoreResults::Abandon() {
  m_file.Abandon();
  if (m_iFolder >= 0) ::close(m_iFolder);  // and with it the folder's lock
  m_iFolder = -1;
}

int StoreResults::Failed(const CWqError& error) {
  FX_LOG(-1, "%s", error.AsString(ERROR_OUTPUT_ONE_LINE).c_str());
  Abandon();
  // EIO when the error carries no errno.
  const int rc = FXErrorUtil::GetErrNo(error);
  return rc ? rc : EIO;
}

int StoreResults::openFile(int kind, bool, bool) {
  if (m_file.InProgress()) return EBUSY;
  if (int fail = JobResultsSwitches::Instance().OpenFailure()) return fail;
  m_sPath = JobResultsPath(m_iVelliconId, m_llJobId, kind);
  const size_t slash = m_sPath.rfind('/');
  const std::string folder = m_sPath.substr(0, slash);
  const std::string name = m_sPath.substr(slash + 1);
  CWqError opened = JobResultsOpenFolder(m_iVelliconId, m_llJobId, true, &m_iFolder);
  if (opened.IsError()) return Failed(opened);
  // Must come before the shared lock: the sweep's LOCK_UN on this same descriptor would also
  // release this save's lock.
  RemoveStaleTemporaries(m_iFolder, folder, name);
  // Held until this save's temporary is renamed or removed, so that no sweep
  // takes it for one of a killed save. A sweep holds the folder only for a
  // few removals.
  if (int rc = Flock(m_iFolder, LOCK_SH)) {
    FX_LOG(-1, "Cannot lock the results folder of [%s]: %s", m_sPath.c_str(), std::strerror(rc));
    Abandon();
    return rc;
  }
  // The temporary is name + "." plus six characters, which is the pattern the sweep removes, and
  // it has mode 0600.
  CWqError result = m_file.Begin(m_iFolder, name, m_sPath, name + ".", 6, 0600);
  return result.IsError() ? Failed(result) : 0;
}

int StoreResults::putLine(const std::string& line, bool newline) {
  if (!m_file.InProgress()) return EBADF;
  if (int rc = JobResultsSwitches::Instance().PutFailure()) {
    FX_LOG(-1, "Cannot write the results file [%s]: %s", m_sPath.c_str(), std::strerror(rc));
    Abandon();
    return rc;
  }
  CWqError result = m_file.Write(newline ? line + "\n" : line);
  return result.IsError() ? Failed(result) : 0;
}

int StoreResults::closeFile() {
  if (!m_file.InProgress()) return EBADF;
  if (int rc = JobResultsSwitches::Instance().CloseFailure()) {
    FX_LOG(-1, "Cannot complete the results file [%s]: %s", m_sPath.c_str(), std::strerror(rc));
    Abandon();
    return rc;
  }
  // Test hook, run while the temporary is complete but not yet renamed.
  JobResultsSwitches::Instance().BeforeRename();
  CWqError result = m_file.Commit();
  if (result.IsError()) return Failed(result);
  // Releases the shared lock only after the rename, so a sweep never sees this temporary as stale.
  Abandon();  // closes the folder
  JobResultsSwitches::Instance().SaveCompleted();
  return 0;
}

// Only computes the path; the other arguments are unused.
RetrieveResults::RetrieveResults(int velliconId, KXJobID jobId, int kind, void*, int)
    : m_sPath(JobResultsPath(velliconId, jobId, kind)) {}

JobResultsSwitches& JobResultsSwitches::Instance() {
  static JobResultsSwitches switches;
  return switches;
}

void JobResultsSwitches::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_iFailOpen = m_iFailPut = m_iFailClose = 0;
  m_iSaves = 0;
  m_hook = nullptr;
  m_renameHook = nullptr;
  m_folderHook = nullptr;
  // The sweep record is cleared too, so after a reset each path is swept again on its next open.
  // This lock is taken inside m_mutex.
  std::lock_guard<std::mutex> swept(Swept().mutex);
  Swept().paths.clear();
}

void JobResultsSwitches::FailOpen(int errNo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_iFailOpen = errNo;
}

void JobResultsSwitches::FailPut(int errNo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_iFailPut = errNo;
}

void JobResultsSwitches::FailClose(int errNo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_iFailClose = errNo;
}

void JobResultsSwitches::SetSaveHook(std::function<void(int)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hook = std::move(hook);
  // Counting restarts, so the hook sees 1 for the first save after it is set.
  m_iSaves = 0;
}

void JobResultsSwitches::SetRenameHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_renameHook = std::move(hook);
}

void JobResultsSwitches::SetFolderHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_folderHook = std::move(hook);
}

int JobResultsSwitches::OpenFailure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iFailOpen;
}

int JobResultsSwitches::PutFailure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iFailPut;
}

int JobResultsSwitches::CloseFailure() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iFailClose;
}

void JobResultsSwitches::SaveCompleted() {
  std::function<void(int)> hook;
  int saves;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    saves = ++m_iSaves;
    hook = m_hook;
  }
  // Copied under the lock and called outside it, so a hook may call back into the switches without
  // deadlocking on m_mutex.
  if (hook) hook(saves);
}

void JobResultsSwitches::BeforeRename() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    hook = m_renameHook;
  }
  if (hook) hook();
}

void JobResultsSwitches::FolderChecked() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    hook = m_folderHook;
  }
  if (hook) hook();
}

ScopedResultsRoot::ScopedResultsRoot() : m_bHadPrevious(false) {
  if (const char* previous = std::getenv("PROXY_RESULTS_ROOT")) {
    m_bHadPrevious = true;
    m_sPrevious = previous;
  }
  const char* tmp = std::getenv("TMPDIR");
  // TMPDIR, or /tmp when it is unset or empty.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/proxy-results-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkdtemp needs a writable, null-terminated buffer. On failure the path stays empty, the
  // environment is unchanged, and the destructor does nothing.
  if (!::mkdtemp(name.data())) {
    FX_LOG(-1, "Cannot make a results folder from [%s]: %s", pattern.c_str(), std::strerror(errno));
    return;
  }
  m_sPath = name.data();
  ::setenv("PROXY_RESULTS_ROOT", m_sPath.c_str(), 1);
}

ScopedResultsRoot::~ScopedResultsRoot() {
  if (m_sPath.empty()) return;
  ::nftw(m_sPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  // Restores the root that was set before, or removes the variable.
  if (m_bHadPrevious)
    ::setenv("PROXY_RESULTS_ROOT", m_sPrevious.c_str(), 1);
  else
    ::unsetenv("PROXY_RESULTS_ROOT");
}
