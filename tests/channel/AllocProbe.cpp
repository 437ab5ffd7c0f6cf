#include "AllocProbe.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_armed(false);
std::atomic<size_t> g_largest(0);
std::atomic<long long> g_live(0);
std::atomic<long long> g_peak(0);

void Note(size_t size, void* block) {
  if (!g_armed.load(std::memory_order_relaxed)) return;
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
  if (!block) return;
  const long long live = g_live.fetch_add(static_cast<long long>(malloc_usable_size(block))) +
                         static_cast<long long>(malloc_usable_size(block));
  long long peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

void* Allocate(size_t size) {
  void* block = std::malloc(size ? size : 1);
  Note(size, block);
  return block;
}

void Release(void* block) {
  if (block && g_armed.load(std::memory_order_relaxed))
    g_live.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
  std::free(block);
}

}  // namespace

namespace AllocProbe {

void Arm() {
  g_largest = 0;
  g_live = 0;
  g_peak = 0;
  g_armed = true;
}

void Disarm() { g_armed = false; }

size_t Largest() { return g_largest; }
long long Live() { return g_live; }
long long PeakLive() { return g_peak; }

}  // namespace AllocProbe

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
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
