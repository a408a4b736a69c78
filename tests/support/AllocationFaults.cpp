#include "AllocationFaults.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<DWORD> g_thread{0};
std::atomic<long> g_remaining{0};
std::atomic<bool> g_failed{false};

// True when this allocation is the one to fail.
bool FailsNow() {
  if (g_thread.load(std::memory_order_relaxed) != GetCurrentThreadId()) return false;
  if (g_remaining.fetch_sub(1) != 0) return false;
  g_thread = 0;
  g_failed = true;
  return true;
}

}  // namespace

// The runtime's array and nothrow forms call these.
void* operator new(std::size_t size) {
  void* p = FailsNow() ? nullptr : std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ostra::test {

void FailAllocationAfter(unsigned count) {
  g_failed = false;
  g_remaining = static_cast<long>(count);
  g_thread = GetCurrentThreadId();
}

bool StopFailingAllocations() {
  g_thread = 0;
  return g_failed.exchange(false);
}

}  // namespace ostra::test
