/*
 * Provides the real and the virtual clock behind the process-wide clock, and the slot that holds
 * the clock in force. The real clock reads steady_clock and system_clock and sleeps the thread.
 * The virtual clock keeps a millisecond counter under its mutex; SleepMs and Advance move it
 * forward through MoveTo, which runs the actions scheduled with At in time order on the way.
 * Descriptor waits on both clocks end in poll, and the virtual one polls in short slices so that a
 * test moving the counter ends the wait. FXGetClock and FXSetClock share a static shared_ptr under
 * their own mutex, and clocks that are replaced stay alive until the process ends.
 */
#include "FXClock.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

int PollAll(pollfd* entries, size_t count, int milliseconds) {
  // revents is cleared on every entry before each poll, so a poll that fails leaves no bits from
  // an earlier slice of the virtual wait.
  for (size_t i = 0; i < count; ++i) entries[i].revents = 0;
  return poll(entries, static_cast<nfds_t>(count), milliseconds);
}

// How often a wait under a virtual clock looks whether a test moved it.
const int kVirtualLookMs = 2;

}  // namespace

int FXClock::WaitForDescriptor(int descriptor, short events, int milliseconds) {
  pollfd entry;
  entry.fd = descriptor;
  entry.events = events;
  entry.revents = 0;
  // Goes through the virtual WaitForDescriptors, so the single-descriptor form also gets a
  // subclass's override.
  return WaitForDescriptors(&entry, 1, milliseconds);
}

int FXClock::WaitForDescriptors(pollfd* entries, size_t count, int milliseconds) {
  // Any negative limit becomes -1, which is poll's "no limit".
  return PollAll(entries, count, milliseconds < 0 ? -1 : milliseconds);
}

int64_t FXRealClock::MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t FXRealClock::UnixTime() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void FXRealClock::SleepMs(int64_t milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// The start is kept in milliseconds so that UnixTime adds the counter before dividing: with
// unixTime 100, Advance(1500) gives (100000 + 1500) / 1000 = 101.
FXVirtualClock::FXVirtualClock(int64_t unixTime) : m_iNowMs(0), m_iUnixStartMs(unixTime * 1000) {}

int64_t FXVirtualClock::MonotonicMs() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iNowMs;
}

int64_t FXVirtualClock::UnixTime() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return (m_iUnixStartMs + m_iNowMs) / 1000;
}

void FXVirtualClock::SleepMs(int64_t milliseconds) {
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sleeps.push_back(milliseconds);
    // A zero or negative pause is recorded but adds no time; MoveTo still runs the actions already
    // due at the present time.
    target = m_iNowMs + (milliseconds > 0 ? milliseconds : 0);
  }
  // Called outside the lock, because the actions it runs may take the lock again.
  MoveTo(target);
}

int FXVirtualClock::WaitForDescriptors(pollfd* entries, size_t count, int milliseconds) {
  // A wait with no limit is a plain blocking poll and is not counted.
  if (milliseconds < 0) return PollAll(entries, count, -1);
  int64_t deadlineMs;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    deadlineMs = m_iNowMs + milliseconds;
    ++m_iDescriptorWaits;
    ++m_iDescriptorWaitsUnderWay;
  }
  // A test moves this clock and tells nobody: look at it often. The span in
  // real time still ends the wait, for tests that never move the clock.
  const auto realEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  int ready;
  for (;;) {
    // Rounded up, so that the wait lasts no less than its span.
    const int64_t realLeftMs =
        (std::chrono::duration_cast<std::chrono::microseconds>(realEnd - std::chrono::steady_clock::now()).count() +
         999) / 1000;
    // The slice is 2 ms while more is left, then the rounded remainder: 1.2 ms left gives (1200 +
    // 999) / 1000 = 2, and 0.3 ms gives 1. Once nothing is left, it is 0, a poll that does not
    // block.
    const int look = realLeftMs < kVirtualLookMs ? (realLeftMs > 0 ? static_cast<int>(realLeftMs) : 0) : kVirtualLookMs;
    ready = PollAll(entries, count, look);
    // A shorter slice means real time has run out, so that poll was the last one; a ready or
    // failed poll also ends the loop.
    if (ready != 0 || look < kVirtualLookMs) break;
    if (MonotonicMs() >= deadlineMs) {
      // What arrived before the clock passed the limit still counts.
      ready = PollAll(entries, count, 0);
      break;
    }
  }
  // Keeps poll's errno across the bookkeeping below, as callers read it after the result.
  const int errNo = errno;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_iDescriptorWaitsUnderWay;
  }
  errno = errNo;
  return ready;
}

size_t FXVirtualClock::DescriptorWaits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iDescriptorWaits;
}

size_t FXVirtualClock::DescriptorWaitsUnderWay() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_iDescriptorWaitsUnderWay;
}

void FXVirtualClock::Advance(int64_t milliseconds) {
  int64_t target;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (milliseconds < 0) {  // going back runs nothing
      // Moving back runs no action and may set the counter below values already read.
      m_iNowMs += milliseconds;
      return;
    }
    target = m_iNowMs + milliseconds;
  }
  MoveTo(target);
}

void FXVirtualClock::At(int64_t atMs, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The multimap keeps actions with equal times in the order they were added, so they run in that
  // order.
  m_actions.emplace(atMs, std::move(action));
}

void FXVirtualClock::MoveTo(int64_t targetMs) {
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto due = m_actions.begin();
      if (due == m_actions.end() || due->first > targetMs) {
        // The counter is only ever raised here; a target behind it leaves it as it is.
        if (targetMs > m_iNowMs) m_iNowMs = targetMs;
        return;
      }
      // An action whose time has already passed runs with the clock left at the present time, not
      // set back to that time.
      if (due->first > m_iNowMs) m_iNowMs = due->first;
      action = std::move(due->second);
      // The action is moved out and erased before it runs unlocked. Any action it schedules at or
      // before the target is found on the next turn of the loop.
      m_actions.erase(due);
    }
    action();
  }
}

std::vector<int64_t> FXVirtualClock::Sleeps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sleeps;
}

void FXVirtualClock::ClearSleeps() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sleeps.clear();
}

namespace {

std::mutex& ClockMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<FXClock>& InstalledClock() {
  static std::shared_ptr<FXClock> clock = std::make_shared<FXRealClock>();
  return clock;
}

}  // namespace

FXClock& FXGetClock() {
  std::lock_guard<std::mutex> lock(ClockMutex());
  // The reference stays valid after the lock is released, because FXSetClock keeps every replaced
  // clock alive.
  return *InstalledClock();
}

void FXSetClock(std::shared_ptr<FXClock> clock) {
  std::lock_guard<std::mutex> lock(ClockMutex());
  // The old clock is kept alive: a thread may still be inside one of its
  // calls. Clocks are few and small, so they are never freed.
  static std::vector<std::shared_ptr<FXClock>> retired;
  retired.push_back(InstalledClock());
  // A null clock installs a fresh real clock.
  InstalledClock() = clock ? clock : std::make_shared<FXRealClock>();
}

FXScopedVirtualClock::FXScopedVirtualClock() : m_clock(std::make_shared<FXVirtualClock>()) {
  FXSetClock(m_clock);
}

// Brings back the real clock, whatever was installed in between.
FXScopedVirtualClock::~FXScopedVirtualClock() { FXSetClock(nullptr); }
