// ExampleInterrupt: what a run of the example host made is undone when the
// user stops it (SIGINT, SIGTERM). Whatever makes something that must not
// outlive the run (a temporary folder, sshd and its throwaway user) adds an
// undo action while it exists and removes it once it has cleaned up itself.
//
// Install() sets the handlers, which only write the signal to a pipe; a
// thread of its own reads it and, in this order:
//   1. says so on stderr; from then on nothing the job prints is shown;
//   2. stops the job: Interrupted() turns true, which the job's loops and
//      its phases' stop calls (the scan's abort check) read, and the job
//      returns by its error path, ending its phases and the simulated
//      client's programs, until the main thread calls StopHere(), which
//      never returns; a job that does not get there within 15 s is left
//      running;
//   3. runs the undo actions that are registered, newest first, each
//      printing what it removes, and ends the process with status 130.
// Handlers are reset by exec, so the programs the run starts (sshd, ssh)
// keep the default dispositions. A SIGINT that was ignored when the process
// started stays ignored.
#pragma once

#include <functional>
#include <string>

namespace ExampleInterrupt {

// Once, before the run makes anything. False when the pipe or the thread
// cannot be made (the run then goes on without it).
bool Install();

// Registers `undo`; the token removes it again. Thread-safe.
int Add(std::function<void()> undo);
void Remove(int token);

// Whether the run was told to stop: the job is to end by its error path.
bool Interrupted();
// From the main thread, where the job runs nothing (between stages, after
// the mode): when interrupted, hands over to the undo and never returns.
void StopHere();
// Blocks until the run is interrupted, then StopHere().
void WaitForInterrupt();

// The exit status of an interrupted run.
const int kExitStatus = 130;

}  // namespace ExampleInterrupt

// An undo action registered for the life of the object.
class ScopedUndo {
 public:
  ScopedUndo() = default;
  explicit ScopedUndo(std::function<void()> undo) { Set(std::move(undo)); }
  ~ScopedUndo() { Clear(); }
  ScopedUndo(const ScopedUndo&) = delete;
  ScopedUndo& operator=(const ScopedUndo&) = delete;

  void Set(std::function<void()> undo) {
    Clear();
    m_iToken = ExampleInterrupt::Add(std::move(undo));
  }
  void Clear() {
    if (m_iToken >= 0) ExampleInterrupt::Remove(m_iToken);
    m_iToken = -1;
  }
  // Leaves the action registered, for the undo of an interrupted run.
  void Release() { m_iToken = -1; }

 private:
  int m_iToken = -1;
};
