#include "ClWaitInterrupts.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "FXClock.h"

namespace {

// Without a wake descriptor a wait looks at the count this often.
const int kSliceMs = 100;

}  // namespace

ClWaitInterrupts::~ClWaitInterrupts() {
  if (m_wake >= 0) ::close(m_wake);
}

void ClWaitInterrupts::Interrupt() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_count.fetch_add(1, std::memory_order_acq_rel);
  if (m_waiters > 0 && m_wake >= 0 && !m_signalled) {
    const uint64_t one = 1;
    if (::write(m_wake, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) m_signalled = true;
  }
}

int ClWaitInterrupts::Wait(int descriptor, short events, int milliseconds, uint64_t since) {
  FXClock& clock = FXGetClock();
  const int64_t deadlineMs = milliseconds < 0 ? 0 : clock.MonotonicMs() + milliseconds;
  int span = milliseconds;
  for (;;) {
    int wake;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (Count() != since) return kInterrupted;
      if (m_wake < 0 && !m_noWake) {
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_noWake = m_wake < 0;
      }
      wake = m_wake;
      ++m_waiters;
    }
    pollfd entries[2];
    entries[0].fd = descriptor;
    entries[0].events = events;
    entries[1].fd = wake;
    entries[1].events = POLLIN;
    const bool sliced = wake < 0 && (span < 0 || span > kSliceMs);
    int ready = clock.WaitForDescriptors(entries, wake < 0 ? 1 : 2, sliced ? kSliceMs : span);
    const int errNo = errno;
    bool interrupted;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      --m_waiters;
      // The last waiter to leave takes the wake back, so that it does not
      // stay readable for the waits that come after.
      if (m_signalled && m_waiters == 0) {
        uint64_t value = 0;
        if (::read(m_wake, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) m_signalled = false;
      }
      interrupted = Count() != since;
    }
    if (interrupted) return kInterrupted;
    if (ready < 0) {
      errno = errNo;
      return ready;
    }
    if (ready > 0 && entries[0].revents != 0) return 1;
    // A wake meant for an earlier wait, or a slice: wait on for what is left.
    if (ready == 0 && !sliced) return 0;
    if (milliseconds >= 0) {
      const int64_t leftMs = deadlineMs - clock.MonotonicMs();
      if (leftMs <= 0) return 0;
      span = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    }
  }
}
