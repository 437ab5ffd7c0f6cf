#include "ExampleInterrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace ExampleInterrupt {

namespace {

int g_pipe[2] = {-1, -1};
// How long the job may take to stop, and the undo to end: long enough for
// a big tree on a busy disk, short of a hang.
const int kStopSeconds = 15;
const int kUndoSeconds = 120;

std::mutex& Lock() {
  static std::mutex mutex;
  return mutex;
}

struct Undo {
  std::string what;
  std::function<void()> action;
};

std::map<int, Undo>& Actions() {
  static std::map<int, Undo> actions;
  return actions;
}

int g_iNextToken = 0;

// The stop actions have a lock of their own: the undo's lock stays taken
// once the undo runs, while the job may still unregister its stops.
std::mutex& StopLock() {
  static std::mutex mutex;
  return mutex;
}

std::map<int, std::function<void()>>& Stops() {
  static std::map<int, std::function<void()>> stops;
  return stops;
}

int g_iNextStop = 0;

void RunStops() {
  std::lock_guard<std::mutex> guard(StopLock());
  for (auto& stop : Stops()) stop.second();
}

// The interrupt, and the main thread's word that the job has stopped.
struct Stopping {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> interrupted{false};
  bool jobStopped = false;
};

Stopping& State() {
  static Stopping* stopping = new Stopping;  // used until _exit, never destroyed
  return *stopping;
}

void OnSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (::write(g_pipe[1], &byte, 1) < 0) {
    // Nothing to do in a handler: the pipe is full of earlier signals.
  }
  errno = saved;
}

// Sends what the job prints from now on nowhere; false when it cannot.
bool SilenceJob() {
  std::fflush(stdout);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return false;
  const bool done = ::dup2(null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
  ::close(null);
  return done;
}

void WaitAndUndo() {
  unsigned char byte = 0;
  ssize_t got;
  do {
    got = ::read(g_pipe[0], &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) return;
  // The user's stdout and stderr, kept for the undo's lines.
  const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const bool silenced = out >= 0 && err >= 0 && SilenceJob();
  const int say = err >= 0 ? err : STDERR_FILENO;
  ::dprintf(say, "\nexample_host: %s: stopping the run and removing what it made\n",
            byte == SIGTERM ? "terminated (SIGTERM)" : "interrupted (SIGINT)");

  Stopping& state = State();
  bool stopped = false;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.interrupted = true;
    state.changed.notify_all();
  }
  // The library's own stop calls end the waits under way, and those begun
  // since, until the job is back on the main thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStopSeconds);
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    RunStops();
    std::unique_lock<std::mutex> lock(state.mutex);
    stopped = state.changed.wait_for(lock, std::chrono::milliseconds(100), [&state] { return state.jobStopped; });
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (silenced) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
  }
  if (!stopped) {
    // Removing what a running job uses would leave both half-done.
    std::lock_guard<std::mutex> guard(Lock());
    std::fprintf(stderr, "example_host: the job did not stop within %d s; nothing is removed while it runs\n",
                 kStopSeconds);
    for (auto it = Actions().rbegin(); it != Actions().rend(); ++it)
      std::fprintf(stderr, "example_host: left: %s\n", it->second.what.c_str());
    std::fflush(stderr);
    ::_exit(kExitStatus);
  }
  // An undo that hangs must not keep the process: it ends after a while
  // whatever is left.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(kUndoSeconds));
    std::fprintf(stderr, "example_host: the cleanup did not end within %d s; leaving it\n", kUndoSeconds);
    ::_exit(kExitStatus);
  }).detach();
  // The lock stays taken: nothing may register or unregister any more,
  // and the process ends here.
  Lock().lock();
  for (auto it = Actions().rbegin(); it != Actions().rend(); ++it) it->second.action();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(kExitStatus);
}

}  // namespace

bool Install() {
  if (g_pipe[0] >= 0) return true;
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "example_host: no Ctrl-C cleanup: pipe: %s\n", std::strerror(errno));
    return false;
  }
  try {
    std::thread(WaitAndUndo).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "example_host: no Ctrl-C cleanup: %s\n", e.what());
    return false;
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // A SIGINT ignored from the start (a background job of a shell) stays
  // ignored, as a user of that shell expects.
  struct sigaction before;
  if (::sigaction(SIGINT, nullptr, &before) != 0 || before.sa_handler != SIG_IGN)
    ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return true;
}

int Add(const std::string& what, std::function<void()> undo) {
  std::lock_guard<std::mutex> guard(Lock());
  const int token = g_iNextToken++;
  Actions()[token] = Undo{what, std::move(undo)};
  return token;
}

void Remove(int token) {
  std::lock_guard<std::mutex> guard(Lock());
  Actions().erase(token);
}

int AddStop(std::function<void()> stop) {
  std::lock_guard<std::mutex> guard(StopLock());
  const int token = g_iNextStop++;
  Stops()[token] = std::move(stop);
  return token;
}

void RemoveStop(int token) {
  std::lock_guard<std::mutex> guard(StopLock());
  Stops().erase(token);
}

bool Interrupted() { return State().interrupted; }

void StopHere() {
  Stopping& state = State();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!state.interrupted) return;
  state.jobStopped = true;
  state.changed.notify_all();
  for (;;) state.changed.wait(lock);  // until the undo ends the process
}

void WaitForInterrupt() {
  {
    Stopping& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.changed.wait(lock, [&state] { return state.interrupted.load(); });
  }
  StopHere();
}

}  // namespace ExampleInterrupt
