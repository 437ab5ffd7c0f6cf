/*
 * Sets up an emulated OpenVMS or IBM i machine behind a local sshd for --deploy runs and checks
 * what the client install and uninstall leave on it. Prepare must run first: it needs root, starts
 * sshd with a throwaway user and password, installs the product's tools, writes the package files,
 * seeds the emulated system and attaches it to sshd's machine with an observer that prints each
 * remote command. Attach lets the emulated system start the caller's SimClientDaemon, PatchRecords
 * points the job's client records at the ssh login, and Report and Uninstall print and check the
 * machine's state and the settings section. Teardown happens once through Finish, from the
 * destructor unless the run was interrupted, where the undo registered in Prepare is released
 * instead.
 */
#include "ExampleDeployment.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>

#include "ClClientManager.h"
#include "ExampleConsole.h"
#include "ExampleFiles.h"
#include "ExampleJob.h"
#include "ExampleSoftwareCheck.h"
#include "ExampleStages.h"
#include "FXErrorUtil.h"
#include "KXPassword.h"
#include "KXPlatformInfo.h"
#include "ProxyEventIds.h"
#include "RecordRegistry.h"
#include "SimClientDaemon.h"
#include "SimIbmiSystem.h"
#include "SimVmsSystem.h"

namespace {

// Set as the sshd user's password, and stored encrypted in the records as the OpenVMS user
// password.
const char kPassword[] = "example";  // the records' IBM i password too
const char kVmsBaseFolder[] = "DKA0:[APP.CLIENT]";
// Written to the records as the client's OperatingSystemId when the OpenVMS flag is set.
const int32_t kOsOpenVms = 49;
const char kVmsClientName[] = "vms1";

// The first line of a reply, for the session print-out.
std::string FirstLine(const SimRemoteReply& reply) {
  const std::string& text = reply.out.empty() ? reply.err : reply.out;
  const size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "(no output)";
  const size_t end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// The flag fixes the concrete type of m_system; the static casts in Prepare, Report and Uninstall
// rely on it.
ExampleDeployment::ExampleDeployment(bool openVms)
    : m_bOpenVms(openVms), m_sshd(std::make_shared<SimSshd>()), m_tools(std::make_shared<SimSshTools>()) {
  if (openVms)
    m_system = std::make_shared<SimVmsSystem>();
  else
    m_system = std::make_shared<SimIbmiSystem>();
}

ExampleDeployment::~ExampleDeployment() {
  if (ExampleInterrupt::Interrupted()) {
    // The undo removes them once the job has stopped.
    m_undo.Release();
    return;
  }
  const CWqError finished = Finish();
  if (finished.IsError()) std::fprintf(stderr, "example_host: %s\n", ReadableError(finished).c_str());
}

// Guarded by m_bFinished, so a second call, including the one from the destructor after an
// explicit call, does nothing. The undo is cleared before this function does the same teardown
// itself: sshd is stopped, then the tools' tree is removed. A failure to stop sshd is reported
// ahead of an incomplete removal.
CWqError ExampleDeployment::Finish() {
  if (m_bFinished) return CWqError::Success();
  m_bFinished = true;
  m_undo.Clear();
  const CWqError left = m_sshd->Stop([](const std::string& line) { std::printf("deploy: %s\n", line.c_str()); });
  const std::string root = m_tools->Root();
  const SimRemoval removal = RemoveTree(root);
  // An empty root means the tools were never installed, so nothing is printed.
  if (!root.empty())
    std::printf("deploy: %s\n", RemovalLine(root, false, " (the product's tools and package)", removal).c_str());
  if (left.IsError()) return CWqError(left).Push(FX_HERE, "--deploy could not remove all it made");
  if (!removal.Done())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "--deploy could not remove all of %s: %s", root.c_str(),
                                   removal.Describe().c_str());
  return CWqError::Success();
}

CWqError ExampleDeployment::Prepare() {
  std::printf("deploy: this run adds a throwaway user to this machine for the ssh login and removes it at the end; "
              "that needs root\n");
  // Checked before anything is started, so a run without root leaves nothing to undo.
  if (::geteuid() != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EPERM, "--deploy needs root: it adds and removes a user for sshd");
  SimSshd::Options options;
  options.homeFolder = m_bOpenVms;  // an IBM i profile has no home folder
  options.onStep = [](const std::string& step) { ExampleStages::PauseWhenAsked("deploy: " + step); };
  options.onReport = [](const std::string& line) { std::printf("deploy: %s\n", line.c_str()); };
  // Local copies of the shared pointers, so the undo action holds its own references and does not
  // depend on this object still being alive.
  const std::shared_ptr<SimSshd> sshd = m_sshd;
  const std::shared_ptr<SimSshTools> tools = m_tools;
  const std::shared_ptr<SimEmulatedSystem> system = m_system;
  // Registered before sshd starts, so a failure later in Prepare still leaves an action that stops
  // sshd and removes the tools; it reports to stderr, as Finish does to stdout.
  m_undo.Set("sshd, its throwaway user and the product's tools (the record under " +
                 std::string(SimSshdRecord::kFolder) + " names them: the next --deploy run removes them)",
             [sshd, tools, system] {
               const CWqError left = sshd->Stop(
                   [](const std::string& line) { std::fprintf(stderr, "example_host: %s\n", line.c_str()); });
               if (left.IsError()) std::fprintf(stderr, "example_host: %s\n", ReadableError(left).c_str());
               const std::string root = tools->Root();
               if (root.empty()) return;
               const SimRemoval removal = RemoveTree(root);
               std::fprintf(stderr, "example_host: %s\n",
                            RemovalLine(root, false, " (the product's tools and package)", removal).c_str());
             });
  CWqError result = m_sshd->Start(options);
  if (!result.IsError()) result = m_sshd->SetPassword(kPassword);
  if (!result.IsError()) result = m_tools->InstallThrough(*m_sshd);
  if (result.IsError()) {
    result.Push(FX_HERE, "sshd cannot run for --deploy");
    return result;
  }
  const std::string home = m_tools->HomeDirectory();
  // setString returns 0 on success here, while the getNumber and getString calls in Report and
  // Uninstall treat a nonzero return as a value found.
  if (KXPlatformInfo().setString("ProductPaths", "sHomeDirectory", home.data(), home.size()) != 0)
    return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot set ProductPaths/sHomeDirectory in the settings store");
  result = WritePackage();
  if (result.IsError()) return result;

  // OpenVMS gets DKA0:[APP], the parent of kVmsBaseFolder; IBM i gets KXLIB's subsystem
  // description and job queue objects.
  if (m_bOpenVms) {
    static_cast<SimVmsSystem&>(*m_system).CreateDirectory("DKA0:[APP]");
  } else {
    SimIbmiSystem& ibmi = static_cast<SimIbmiSystem&>(*m_system);
    ibmi.AddObject("KXLIB/KXSBS", "*SBSD");
    ibmi.AddObject("KXLIB/KXJOBQ", "*JOBQ");
  }
  m_system->AttachTo(m_sshd->Machine());
  // Shared with the observer by pointer, so the flag it sets outlives this call and is read by
  // Uninstall.
  const std::shared_ptr<std::atomic<bool>> warned = m_fileNotDeleted;
  m_system->SetObserver([warned](const std::string& what, const SimRemoteReply& reply) {
    // A FILNOTDEL in either the output or the error text of any reply sets the flag.
    if ((reply.out + reply.err).find("FILNOTDEL") != std::string::npos) *warned = true;
    std::printf("client <- %s\n          -> %s\n", what.c_str(), FirstLine(reply).c_str());
  });
  std::printf("deploy: sshd on 127.0.0.1:%d, login %s; product home %s (tools and package, removed at exit)\n",
              m_sshd->Port(), m_sshd->User().c_str(), home.c_str());
  std::printf("deploy: the emulated %s machine has no client software and no daemon yet\n",
              m_bOpenVms ? "OpenVMS" : "IBM i");
  return CWqError::Success();
}

// Writes the package for the flag's system into the tools' package folder; the first file that
// cannot be written stops it with EIO, and files already written stay.
CWqError ExampleDeployment::WritePackage() const {
  std::map<std::string, std::string> files;
  if (m_bOpenVms)
    files = {{"KXOV_PKGCRC32.EXE", "CRC lister image"},
             {"KXOV_PKGCRC32.COM", "$ RUN KXOV_PKGCRC32\n"},
             {"KXOV_START.COM", "$ RUN/DETACHED KXOVD\n"},
             {"KXOV_STOP.COM", "$ STOP KXOVD\n"},
             {"KXOVD.EXE", "client daemon image"}};
  else
    files = {{"pkginfo.dat", std::string(ExampleSoftwareCheck::kPackageVersion) + "\n"},
             {"KXINSTPKG.savf", "save file of the KXSTAGE library"}};
  const std::string folder = m_tools->PackageFolder(m_bOpenVms ? "OpenVMS" : "iSeries");
  for (const auto& file : files)
    if (!SimSshTools::WriteFile(folder + "/" + file.first, file.second))
      return FXErrorUtil::ErrorErrNo(FX_HERE, EIO, "Cannot write the package file [%s/%s]", folder.c_str(),
                                     file.first.c_str());
  std::printf("deploy: %s package in %s (%zu files)\n", m_bOpenVms ? "OpenVMS" : "IBM i", folder.c_str(),
              files.size());
  return CWqError::Success();
}

// The start callback keeps a raw pointer, so the daemon passed here must outlive any start request
// from the emulated system; a port other than the daemon's is refused with false.
void ExampleDeployment::Attach(SimClientDaemon& daemon) {
  // What the installed daemon will report when asked.
  daemon.SetVersionReply(ExampleSoftwareCheck::kDaemonVersion);
  SimClientDaemon* target = &daemon;
  m_system->SetDaemonControl(
      [target](uint16_t port) {
        if (port != target->GetPort()) {
          std::printf("client: no daemon on port %u\n", static_cast<unsigned>(port));
          return false;
        }
        CWqError result = target->Start();
        std::printf("client: the client software starts its daemon on port %u%s\n", static_cast<unsigned>(port),
                    result.IsError() ? " - FAILED" : "");
        return !result.IsError();
      },
      [] { std::printf("client: the client software stops its daemon\n"); });
}

const char* ExampleDeployment::ClientName() const { return m_bOpenVms ? kVmsClientName : ExampleJob::kClientName; }

// OpenVMS sets the client's name, system id, ssh user, encrypted password and base folder; IBM i
// sets only the user profile. The && chain stops at the first failed set, and any failure is
// reported as the client missing from the records.
CWqError ExampleDeployment::PatchRecords() const {
  RecordRegistry& records = RecordRegistry::Instance();
  bool ok;
  if (m_bOpenVms) {
    // The scan program calls back on the loopback interface pair, which goes
    // by the client's name.
    records.SetDIPList(kVmsClientName, {{std::string(ExampleJob::kHost) + "*" + kVmsClientName,
                                         std::string(ExampleJob::kHost) + "*" + ExampleJob::kProxyName}});
    ok = records.SetClientValue(ExampleJob::kClientId, "Name", RecordValue(std::string(kVmsClientName))) &&
         records.SetClientValue(ExampleJob::kClientId, "OperatingSystemId", RecordValue(kOsOpenVms)) &&
         records.SetClientProperty(ExampleJob::kClientId, "OpenVMSUserName", RecordValue(m_sshd->User())) &&
         records.SetClientProperty(ExampleJob::kClientId, "OpenVMSUserPassword",
                                   RecordValue(KXPassword::encrypt(kPassword))) &&
         records.SetClientProperty(ExampleJob::kClientId, "BaseInstallFolder", RecordValue(kVmsBaseFolder));
  } else {
    ok = records.SetClientProperty(ExampleJob::kClientId, "IBMiUserProfile", RecordValue(m_sshd->User()));
  }
  if (!ok) return FXErrorUtil::ErrorErrNo(FX_HERE, ENOENT, "The job's client is not in the records");
  std::printf("records: the client %s logs in as %s%s\n", ClientName(), m_sshd->User().c_str(),
              m_bOpenVms ? ", an OpenVMS client with its base folder DKA0:[APP.CLIENT]" : "");
  return CWqError::Success();
}

void ExampleDeployment::Report() const {
  std::printf("\n-- the emulated %s machine after the job --\n", m_bOpenVms ? "OpenVMS" : "IBM i");
  const bool running = m_system->DaemonRunning();
  std::printf("%s and %s received; the daemon is %s\n",
              Counted(m_system->Commands().size(), "remote command", "remote commands").c_str(),
              Counted(m_system->CopiedPaths().size(), "copy", "copies").c_str(), running ? "running" : "not running");
  // The row is marked failed exactly when the daemon is not running, and its count is the number
  // of copies made.
  ExampleStages::AddRow("software install", running ? "installed" : "NOT running", m_system->CopiedPaths().size(),
                        !running);
  if (m_bOpenVms) {
    for (const std::string& file : static_cast<const SimVmsSystem&>(*m_system).Files())
      std::printf("  %s\n", file.c_str());
  } else {
    const SimIbmiSystem& ibmi = static_cast<const SimIbmiSystem&>(*m_system);
    std::printf("  KXLIB/PKGINFO %s\n", ibmi.HasObject("KXLIB/PKGINFO", "*FILE") ? "present" : "missing");
    for (const auto& parameter : ibmi.LastInstall())
      std::printf("  install %s(%s)\n", parameter.first.c_str(), parameter.second.c_str());
  }
  const std::string section = std::string("ProxyClients/") + ClientName();
  std::printf("settings section %s:\n", section.c_str());
  KXPlatformInfo settings;
  // Only values found in the section are printed, so missing keys leave no line.
  for (const char* name : {"checkBinary", "updateBinary"}) {
    unsigned long value = 0;
    if (settings.getNumber(section, name, &value) != 0) std::printf("  %s=%lu\n", name, value);
  }
  for (const char* name : {"dBASEHOME", "sCLIENTNAME", "packageChecked", "OSVersion"}) {
    std::string value;
    if (settings.getString(section, name, &value) != 0) std::printf("  %s=%s\n", name, value.c_str());
  }
}

// Explains only the three install events and gives "" for any other id. An id of 0x12 whose first
// argument is "h" and whose result is 0 gives "event 0x00000012 (h: the client software was
// installed)", and a nonzero result adds "; NOT delivered".
std::string ExampleDeployment::Describe(const EventJournalEntry& entry) {
  const char* what = nullptr;
  switch (entry.eventId) {
    case EV_CLIENT_NOT_INSTALLED:
      what = "the first connect found no client software on the machine, as expected before it is installed";
      break;
    case EV_CLIENT_INSTALL_STARTED:
      what = "the installation of the client software started";
      break;
    case EV_CLIENT_INSTALL_SUCCEEDED:
      what = "the client software was installed";
      break;
    default:
      return std::string();
  }
  // 16 bytes holds "0x", eight hex digits and the terminating NUL.
  char id[16];
  std::snprintf(id, sizeof id, "0x%08x", static_cast<unsigned>(entry.eventId));
  return std::string("event ") + id + " (" + (entry.arguments.empty() ? "" : entry.arguments[0] + ": ") + what +
         (entry.result != 0 ? "; NOT delivered)" : ")");
}

CWqError ExampleDeployment::Uninstall() const {
  std::printf("\n-- uninstallation --\n");
  // Port 0 for the manager, unlike the command run, which passes the daemon's port.
  ClClientManager manager(ExampleJob::kHost, 0, ExampleJob::kClientId);
  ScopedStop stop([&manager] { manager.interruptWaits(); });  // on Ctrl-C
  CWqError result = manager.uninstall(ExampleJob::kProxyClientId);
  if (result.IsError()) return result.Push(FX_HERE, "Uninstalling the client software");
  std::printf("uninstall: done; %s received in all\n",
              Counted(m_system->Commands().size(), "remote command", "remote commands").c_str());
  if (m_bOpenVms)
    std::printf("uninstall: the library found the uninstallation succeeded%s\n",
                *m_fileNotDeleted
                    ? ". It does not judge the tree's DELETE by its output: a FILNOTDEL warning there is DCL meeting a "
                      "directory file before the files in it, which a later pass of the repeated file list removes; "
                      "the DELETE of the base folder's directory file reported no -RMS-E- error"
                    : "; the DELETE of the base folder's directory file reported no -RMS-E- error");
  // The uninstall counts as complete only when no client files (OpenVMS) or no KXLIB/PKGINFO (IBM
  // i) are left and the section's dBASEHOME is gone; when both remain, the error names the
  // machine.
  bool left = false;
  if (m_bOpenVms) {
    const std::vector<std::string> files = static_cast<const SimVmsSystem&>(*m_system).Files();
    std::printf("files left on the machine: %zu\n", files.size());
    for (const std::string& file : files) std::printf("  %s\n", file.c_str());
    left = !files.empty();
  } else {
    left = static_cast<const SimIbmiSystem&>(*m_system).HasObject("KXLIB/PKGINFO", "*FILE");
    std::printf("KXLIB/PKGINFO %s\n", left ? "still present" : "removed");
  }
  const std::string section = std::string("ProxyClients/") + ClientName();
  std::string base;
  const bool kept = KXPlatformInfo().getString(section, "dBASEHOME", &base) != 0;
  std::printf("settings section %s: %s\n", section.c_str(), kept ? "STILL THERE" : "gone");
  if (left || kept)
    return FXErrorUtil::ErrorInt(FX_HERE, 1, "The uninstallation left %s",
                                 left ? "client software on the machine" : "the client's settings section");
  return CWqError::Success();
}
