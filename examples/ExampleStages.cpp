/*
 * Records each stage of a run as one row of a process-wide table and prints that table at the end.
 * An ExampleStage sets itself as the running stage when it is made and writes its row exactly
 * once, through Done, Failed, Ended or its destructor. All shared state lives in one Stages object
 * under one mutex. A background thread, started by the first stage that wants it, rewrites the
 * progress line about every 250 ms. Stop must run before the process ends so that this thread is
 * joined. ItemDone counts the running stage's items for the interrupt and signal test seams.
 */
#include "ExampleStages.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "ExampleConsole.h"
#include "ExampleInterrupt.h"
#include "FXErrorUtil.h"

namespace {

// One table row; AddRow rows keep seconds at -1 and bytesKnown false, so their seconds, bytes and
// MB/s cells print "-".
struct Row {
  std::string name;
  std::string result;
  uint64_t items = 0;
  uint64_t bytes = 0;
  bool bytesKnown = false;
  double seconds = -1;  // negative: not timed here
  bool failed = false;
};

// Uses the steady clock so that wall-clock changes cannot skew stage times; only differences of
// these values are used.
double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The rows, and the progress line's state.
struct Stages {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Row> rows;
  // The stage shown on the progress line; empty while no stage runs, which keeps the line hidden.
  std::string running;
  double runningSince = 0;
  bool lineShown = false;
  std::string shownText;
  // Set once by Stop and never cleared, so the constructor never starts a second progress thread
  // after the run has stopped.
  bool stop = false;
  std::thread progress;
  // Items counted by ItemDone for the running stage; each new stage resets it to 0.
  uint64_t runningItems = 0;

  // Holds the mutex except while waiting. The 250 ms timeout makes the seconds advance, and Stop's
  // notify ends the wait early.
  void ProgressLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      wake.wait_for(lock, std::chrono::milliseconds(250));
      if (stop || running.empty()) continue;
      const double elapsed = NowSeconds() - runningSince;
      // Stages shorter than a second show no line. At 2.6 s the text is "name: running, 3 s"
      // because %.0f rounds, and identical text is not rewritten, so the line changes about once a
      // second.
      if (elapsed < 1.0) continue;
      char text[256];
      std::snprintf(text, sizeof text, "%s: running, %.0f s", running.c_str(), elapsed);
      if (lineShown && shownText == text) continue;
      // Written then returned to the line's start: the next line of the
      // run overwrites it.
      std::fprintf(stdout, "\r\033[K%s\r", text);
      std::fflush(stdout);
      lineShown = true;
      shownText = text;
    }
  }

  // The caller must hold the mutex; it erases the progress line before a row or the summary is
  // printed.
  void ClearLineLocked() {
    if (!lineShown) return;
    std::fputs("\r\033[K", stdout);
    std::fflush(stdout);
    lineShown = false;
  }
};

Stages& State() {
  // Because this object is never destroyed, no joinable std::thread is destructed at exit, which
  // would call std::terminate.
  static Stages* stages = new Stages;  // outlives every stage, never destroyed
  return *stages;
}

bool ProgressWanted() {
  // The carriage returns and erase codes only make sense on a terminal at normal verbosity;
  // elsewhere they would litter the output.
  return ExampleConsole::Verbosity() == ExampleVerbosity::kNormal && ::isatty(STDOUT_FILENO);
}

void PauseWhenAsked(const std::string& name) {
  const char* at = std::getenv("PROXY_EXAMPLE_PAUSE_AT");
  if (!at || name != at) return;
  std::fflush(stdout);
  std::fprintf(stderr, "example_host: paused at %s\n", name.c_str());
  std::fflush(stderr);
  ExampleInterrupt::WaitForInterrupt();
}

// PROXY_EXAMPLE_SIGNAL_AT's stage, item and signal; false when unset or
// unreadable.
bool SignalAt(std::string& stage, uint64_t& item, int& signal) {
  const char* at = std::getenv("PROXY_EXAMPLE_SIGNAL_AT");
  if (!at) return false;
  const std::string text = at;
  const size_t first = text.find(':'), last = text.rfind(':');
  if (first == std::string::npos || last == first) return false;
  stage = text.substr(0, first);
  item = std::strtoull(text.c_str() + first + 1, nullptr, 10);
  const std::string name = text.substr(last + 1);
  signal = name == "INT" ? SIGINT : name == "TERM" ? SIGTERM : 0;
  return signal != 0;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  return text;
}

}  // namespace

// m_dStart is taken before the pause seam waits, so any pause counts toward the stage's seconds.
// StopHere comes first, so an interrupted run never starts the stage.
ExampleStage::ExampleStage(const std::string& name) : m_sName(name), m_dStart(NowSeconds()) {
  ExampleInterrupt::StopHere();
  PauseWhenAsked(name);
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  stages.running = name;
  stages.runningItems = 0;
  stages.runningSince = m_dStart;
  // The lambda captures a reference to the never-destroyed state, so the thread may outlive every
  // stage.
  if (!stages.progress.joinable() && !stages.stop && ProgressWanted())
    stages.progress = std::thread([&stages] { stages.ProgressLoop(); });
}

// Records "FAILED" when the stage ends without Done, Failed or Ended, as happens on an early error
// return.
ExampleStage::~ExampleStage() {
  if (!m_bRecorded) Ended("FAILED", 0, 0, false, true);
}

void ExampleStage::Done(uint64_t items, uint64_t bytes, bool bytesKnown) {
  Ended("done", items, bytes, bytesKnown, false);
}

// Only "FAILED" is kept; the error itself is not stored in the row.
void ExampleStage::Failed(const CWqError&) { Ended("FAILED", 0, 0, false, true); }

CWqError ExampleStage::Check(const CWqError& result) {
  if (result.IsError()) Failed(result);
  return result;
}

void ExampleStage::Ended(const std::string& result, uint64_t items, uint64_t bytes, bool bytesKnown, bool failed) {
  // The first call wins, so a later Done or the destructor cannot add a second row for the stage.
  if (m_bRecorded) return;
  m_bRecorded = true;
  Row row;
  row.name = m_sName;
  row.result = result;
  row.items = items;
  row.bytes = bytes;
  row.bytesKnown = bytesKnown;
  row.seconds = NowSeconds() - m_dStart;
  row.failed = failed;
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  stages.ClearLineLocked();
  // running is cleared only if it still names this stage; a stage that has since taken over stays
  // shown.
  if (stages.running == m_sName) stages.running.clear();
  stages.rows.push_back(row);
}

namespace ExampleStages {

void AddRow(const std::string& name, const std::string& result, uint64_t items, bool failed) {
  Row row;
  row.name = name;
  row.result = result;
  row.items = items;
  row.failed = failed;
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  stages.rows.push_back(row);
}

bool AnyFailed() {
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  for (const Row& row : stages.rows)
    if (row.failed) return true;
  return false;
}

void PrintSummary(std::FILE* out) {
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  stages.ClearLineLocked();
  if (stages.rows.empty()) return;
  std::vector<std::vector<std::string>> cells = {{"stage", "result", "items", "bytes", "seconds", "MB/s"}};
  for (const Row& row : stages.rows) {
    const bool timed = row.seconds >= 0;
    std::string rate = "-";
    // The rate needs a timed, successful row with known bytes and nonzero time. It uses decimal
    // megabytes: 50,000,000 bytes in 2.0 s prints 25.0.
    if (timed && row.bytesKnown && !row.failed && row.seconds > 0) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", row.bytes / 1e6 / row.seconds);
      rate = text;
    }
    cells.push_back({row.name, row.result, row.failed ? "-" : std::to_string(row.items),
                     row.bytesKnown && !row.failed ? std::to_string(row.bytes) : "-",
                     timed ? Seconds(row.seconds) : "-", rate});
  }
  // Each column is as wide as its widest cell, header included.
  std::vector<size_t> widths(cells.front().size(), 0);
  for (const auto& line : cells)
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  std::fprintf(out, "\nsummary:\n");
  for (const auto& line : cells) {
    std::string text = " ";
    for (size_t i = 0; i < line.size(); ++i) {
      // Names and results to the left, figures to the right.
      const std::string pad(widths[i] - line[i].size(), ' ');
      text += "  " + (i < 2 ? line[i] + pad : pad + line[i]);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::fprintf(out, "%s\n", text.c_str());
  }
  std::fflush(out);
}

CWqError ItemDone() {
  // The interrupt check comes first, so the job stops through its error path even when no signal
  // seam is set.
  if (ExampleInterrupt::Interrupted())
    return FXErrorUtil::ErrorErrNo(FX_HERE, EINTR, "The run was interrupted: the job stops");
  std::string stage;
  uint64_t item = 0;
  int signal = 0;
  if (!SignalAt(stage, item, signal)) return CWqError::Success();
  Stages& stages = State();
  std::lock_guard<std::mutex> guard(stages.mutex);
  // The count only grows while the seam is set and its stage is running. It keeps rising past
  // item, so the equality holds, and the signal goes out, only once.
  if (stages.running == stage && ++stages.runningItems == item) {
    std::fprintf(stderr, "example_host: sending itself SIG%s at %s item %" PRIu64 "\n",
                 signal == SIGINT ? "INT" : "TERM", stage.c_str(), item);
    std::fflush(stderr);
    ::kill(::getpid(), signal);
  }
  return CWqError::Success();
}

void Stop() {
  Stages& stages = State();
  {
    std::lock_guard<std::mutex> guard(stages.mutex);
    stages.stop = true;
    stages.ClearLineLocked();
  }
  // notify_all is called after the lock is released so the woken thread can take the mutex, see
  // stop and exit before the join.
  stages.wake.notify_all();
  if (stages.progress.joinable()) stages.progress.join();
}

void PauseWhenAsked(const std::string& point) { ::PauseWhenAsked(point); }

// Only checks the setting and never waits, leaving the waiting to callers that are not on the main
// thread.
bool PauseAsked(const std::string& point) {
  const char* at = std::getenv("PROXY_EXAMPLE_PAUSE_AT");
  return at && point == at;
}

}  // namespace ExampleStages
