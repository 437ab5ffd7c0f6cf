// ExampleDeployment: the client machine of the scan mode's --deploy run.
// It starts a real sshd on loopback with a throwaway user (so it needs
// root, and says so first), puts the product's tools in front of it and an
// emulated IBM i or OpenVMS system without the client software behind it,
// and makes the package that the job's first connect installs. The
// installed software starts the job's simulated daemon, which until then
// refuses connections. Each remote command and copy is printed as the
// client receives it (the password never appears in either). Everything it
// made goes at Finish() (or with the object), each removal on a line: sshd,
// user, tools and package; on Ctrl-C the run's undo removes them once the
// job has stopped, saying so on stderr.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "CWqError.h"
#include "EventJournal.h"
#include "ExampleInterrupt.h"
#include "SimEmulatedSystem.h"
#include "SimSshTools.h"
#include "SimSshd.h"

class SimClientDaemon;

class ExampleDeployment {
 public:
  explicit ExampleDeployment(bool openVms);
  // sshd and its sessions end before the machine behind them goes.
  ~ExampleDeployment();

  // sshd, tools, package and machine; "ProductPaths" / "sHomeDirectory" of
  // the settings store in force points at the tools' product home.
  CWqError Prepare();
  // The installed client software starts `daemon` (reserved, not started).
  void Attach(SimClientDaemon& daemon);
  // After the job's records are loaded: the client's name, system, login
  // and folder are this machine's.
  CWqError PatchRecords() const;
  // Removes sshd, its user and home and folder, the tools and the package,
  // a line for each; an error naming what is left (the simulated sshd's
  // record keeps it for the next --deploy run to remove).
  CWqError Finish();
  // The job's client: "vms1" for an OpenVMS machine, the sample's "ibmi1"
  // for an IBM i one.
  const char* ClientName() const;
  // What the machine holds after the job, and the client's settings (a row
  // of the summary too).
  void Report() const;
  // Removes the client software through the deployment manager, then
  // prints what is left on the machine and that the settings are gone; an
  // error when anything of the client software is left.
  CWqError Uninstall() const;
  // The journal's line for an event of the deployment, in words ("" for
  // another event: the caller prints it as it stands).
  static std::string Describe(const EventJournalEntry& entry);

 private:
  CWqError WritePackage() const;

  bool m_bOpenVms;
  bool m_bFinished = false;
  // Shared with the undo, which keeps them until it has removed them.
  std::shared_ptr<SimSshd> m_sshd;
  std::shared_ptr<SimSshTools> m_tools;
  std::shared_ptr<SimEmulatedSystem> m_system;
  // Whether a reply of the machine held a FILNOTDEL warning (the uninstall
  // explains it then); set on the machine's thread.
  std::shared_ptr<std::atomic<bool>> m_fileNotDeleted = std::make_shared<std::atomic<bool>>(false);
  ScopedUndo m_undo;  // sshd, its user and the tools go on Ctrl-C too
};
