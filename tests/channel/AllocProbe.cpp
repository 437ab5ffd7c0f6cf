/*
 * Replaces the global operator new and delete so that each heap block carries a small prefix
 * holding the arming it was made under and its usable size. Allocate reads the armed flag, keeps
 * the largest request, and adds the block's usable size to a live total whose highest value is
 * kept as the peak. Release subtracts a block's size only while armed and only if the block was
 * made under the current arming. Arm moves to a new generation and zeroes the figures before
 * raising the flag; Disarm only lowers it, so the figures stay readable afterwards.
 */
#include "AllocProbe.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed(false);
std::atomic<uint64_t> g_generation(0);
std::atomic<size_t> g_largest(0);
std::atomic<long long> g_live(0);
std::atomic<long long> g_peak(0);

// Every block carries, before what the caller sees, the arming it was made
// under (0: made while disarmed). Only frees of blocks made under the current
// arming count: another thread freeing what it made before Arm (the peer's
// last frame, say) must not make the figures depend on when it runs.
struct Prefix {
  uint64_t generation;
  uint64_t size;
};
static_assert(sizeof(Prefix) % alignof(std::max_align_t) == 0, "the prefix keeps the caller's block aligned");

// A lock-free maximum: on failure compare_exchange_weak reloads seen, so the loop ends once our
// size is stored or another thread has stored one at least as large.
void NoteLargest(size_t size) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}

void* Allocate(size_t size) {
  const bool armed = g_armed.load(std::memory_order_relaxed);
  if (armed) NoteLargest(size);
  // A zero-byte request still reserves one byte, so each new of zero bytes returns its own
  // pointer.
  void* raw = std::malloc(sizeof(Prefix) + (size ? size : 1));
  if (!raw) return nullptr;
  Prefix* prefix = static_cast<Prefix*>(raw);
  prefix->generation = 0;
  prefix->size = 0;
  if (armed) {
    // Counts what malloc actually handed out, not what was asked for: a 10-byte request may come
    // back with more usable bytes, and those are what live and peak add.
    const long long usable = static_cast<long long>(malloc_usable_size(raw) - sizeof(Prefix));
    prefix->generation = g_generation.load(std::memory_order_relaxed);
    prefix->size = static_cast<uint64_t>(usable);
    // fetch_add returns the total before this block, so adding usable gives the total just after
    // it, which is what the peak is compared with.
    const long long live = g_live.fetch_add(usable) + usable;
    long long peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  // The caller gets the byte just past the prefix; Release steps back one Prefix to find it again.
  return prefix + 1;
}

void Release(void* block) {
  if (!block) return;
  Prefix* prefix = static_cast<Prefix*>(block) - 1;
  // Generation 0 marks a block made while disarmed, and a free after Disarm changes nothing, so
  // Live stays as it was at Disarm.
  if (prefix->generation != 0 && g_armed.load(std::memory_order_relaxed) &&
      prefix->generation == g_generation.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<long long>(prefix->size));
  std::free(prefix);
}

}  // namespace

namespace AllocProbe {

void Arm() {
  // The generation moves first, so blocks from the previous arming stop matching before the
  // counters restart.
  g_generation.fetch_add(1);
  g_largest = 0;
  g_live = 0;
  g_peak = 0;
  // The flag goes up last, after the counters are zeroed.
  g_armed = true;
}

void Disarm() { g_armed = false; }

size_t Largest() { return g_largest; }
long long Live() { return g_live; }
long long PeakLive() { return g_peak; }

}  // namespace AllocProbe

// The throwing forms turn a null from Allocate into bad_alloc; no new-handler is called and
// nothing is retried.
void* operator new(size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
// The sized forms ignore the size given; the prefix holds what was counted.
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
