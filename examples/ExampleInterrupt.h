// ExampleInterrupt: what a run of the example host made is undone when the
// user stops it (SIGINT, SIGTERM). Whatever makes something that must not
// outlive the run (a temporary folder, sshd and its throwaway user) adds an
// undo action while it exists and removes it once it has cleaned up itself;
// whatever makes a library call that may wait (a phase object, a client
// manager, a services handle) adds a stop action that ends such waits (the
// phases' interruptWaits, the restore's stopReceiverThread) while the
// object exists.
//
// Install() sets the handlers, which only write the signal to a pipe; a
// thread of its own reads it and, in this order:
//   1. says so on stderr; from then on nothing the job prints is shown;
//   2. stops the job: Interrupted() turns true, which the job's loops and
//      its phases' abort check read, and the stop actions run, again every
//      100 ms (a wait begun after a stop call is not ended by it); the job
//      returns by its error path, ending its phases and the simulated
//      client's programs, until the main thread calls StopHere(), which
//      never returns;
//   3. runs the undo actions that are registered, newest first, each
//      printing what it removed or could not remove, and ends the process
//      with status 130.
// Nothing is removed while the job runs: a job that has not stopped within
// 15 s is left as it is, the run says what it leaves (each undo action's
// description) and ends with status 130.
// Handlers are reset by exec, so the programs the run starts (sshd, ssh)
// keep the default dispositions. A SIGINT that was ignored when the process
// started stays ignored.
#pragma once

#include <atomic>
#include <functional>
#include <string>

namespace ExampleInterrupt {

// Once, before the run makes anything. False when the pipe or the thread
// cannot be made (the run then goes on without it).
bool Install();

// Registers `undo`, which removes `what` (said when it cannot run); the
// token removes it again. Thread-safe.
int Add(const std::string& what, std::function<void()> undo);
void Remove(int token);

// Registers `stop`, called from the interrupt's thread (never while
// RemoveStop() runs, which waits for a call under way): it must only end
// waits of objects that exist until RemoveStop(). Thread-safe.
int AddStop(std::function<void()> stop);
void RemoveStop(int token);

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
  ~ScopedUndo() { Clear(); }
  ScopedUndo(const ScopedUndo&) = delete;
  ScopedUndo& operator=(const ScopedUndo&) = delete;

  void Set(const std::string& what, std::function<void()> undo) {
    Clear();
    m_iToken = ExampleInterrupt::Add(what, std::move(undo));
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

// A stop action registered for the life of the object: made after the
// object whose waits it ends, so that it goes first.
class ScopedStop {
 public:
  explicit ScopedStop(std::function<void()> stop) : m_iToken(ExampleInterrupt::AddStop(std::move(stop))) {}
  ~ScopedStop() { ExampleInterrupt::RemoveStop(m_iToken); }
  ScopedStop(const ScopedStop&) = delete;
  ScopedStop& operator=(const ScopedStop&) = delete;

 private:
  int m_iToken;
};

// A stop action that runs only once armed, from the main thread, when the
// object can take the call (a phase's interruptWaits reads the links its
// init makes).
class ArmedStop {
 public:
  explicit ArmedStop(std::function<void()> stop)
      : m_scoped([this, stop] {
          if (m_armed) stop();
        }) {}
  void Arm() { m_armed = true; }

 private:
  std::atomic<bool> m_armed{false};
  ScopedStop m_scoped;  // made last, goes first
};
