#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> g_allocations{0};
std::atomic<int> g_open_windows{0};

// The calling thread's own windows and allocations (plain integers in
// static thread storage: reading them allocates nothing).
thread_local int t_open_windows = 0;
thread_local long t_allocations = 0;

void Note() {
  if (g_open_windows.load(std::memory_order_relaxed) > 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_open_windows > 0) ++t_allocations;
}

}  // namespace

namespace alloc_counter {

AllocationWindow::AllocationWindow() : start_(g_allocations.load()) { g_open_windows.fetch_add(1); }
AllocationWindow::~AllocationWindow() { g_open_windows.fetch_sub(1); }
long AllocationWindow::Count() const { return g_allocations.load() - start_; }

ThreadAllocationWindow::ThreadAllocationWindow() : start_(t_allocations) { ++t_open_windows; }
ThreadAllocationWindow::~ThreadAllocationWindow() { --t_open_windows; }
long ThreadAllocationWindow::Count() const { return t_allocations - start_; }

#if defined(PLEQ_COUNT_ALLOCATIONS)
bool Enabled() { return true; }
#else
bool Enabled() { return false; }
#endif

}  // namespace alloc_counter

#if defined(PLEQ_COUNT_ALLOCATIONS)

// The C allocators, wrapped at link time (-Wl,--wrap=...).
extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t n, size_t size);
void* __real_realloc(void* p, size_t size);
void* __real_aligned_alloc(size_t alignment, size_t size);
int __real_posix_memalign(void** p, size_t alignment, size_t size);

void* __wrap_malloc(size_t size) {
  Note();
  return __real_malloc(size);
}
void* __wrap_calloc(size_t n, size_t size) {
  Note();
  return __real_calloc(n, size);
}
void* __wrap_realloc(void* p, size_t size) {
  Note();
  return __real_realloc(p, size);
}
void* __wrap_aligned_alloc(size_t alignment, size_t size) {
  Note();
  return __real_aligned_alloc(alignment, size);
}
int __wrap_posix_memalign(void** p, size_t alignment, size_t size) {
  Note();
  return __real_posix_memalign(p, alignment, size);
}
}

// The replaceable global allocation functions; they take their memory from
// the wrapped malloc, which counts it.
namespace {

void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
  void* p = nullptr;
  const size_t a = static_cast<size_t>(alignment) < sizeof(void*) ? sizeof(void*) : static_cast<size_t>(alignment);
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }

#endif
