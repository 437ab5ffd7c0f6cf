// ClWaitInterrupts: lets another thread end the waits of one link.
//
// Interrupt() counts one interruption and wakes every Wait under way. A
// Wait given the count it saw before (`since`) ends as interrupted as soon
// as the count has moved past it, whether the interruption came before the
// Wait began or during it; one given the current count waits as usual.
//
// The waits go through the process's clock (FXClock::WaitForDescriptors),
// so a virtual clock ends their limits. The wake descriptor is made on the
// first wait, not before: a link that never waits costs no descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class ClWaitInterrupts {
 public:
  // Results of Wait besides poll's own (1 ready, 0 limit passed, -1 failed
  // with errno).
  static constexpr int kInterrupted = -2;

  ClWaitInterrupts() = default;
  ~ClWaitInterrupts();
  ClWaitInterrupts(const ClWaitInterrupts&) = delete;
  ClWaitInterrupts& operator=(const ClWaitInterrupts&) = delete;

  uint64_t Count() const { return m_count.load(std::memory_order_acquire); }
  void Interrupt();
  // Waits until `descriptor` has one of `events`, `milliseconds` pass on the
  // clock (negative: no limit) or an interruption after `since` comes.
  int Wait(int descriptor, short events, int milliseconds, uint64_t since);

 private:
  std::atomic<uint64_t> m_count{0};
  std::mutex m_mutex;     // guards the rest
  int m_wake = -1;        // eventfd, readable while m_signalled
  bool m_noWake = false;  // it could not be made: waits look in slices
  bool m_signalled = false;
  int m_waiters = 0;
};
