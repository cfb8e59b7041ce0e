/*
 * Counts heap allocations by having the C allocators call one hook before the real allocator runs.
 * The hook keeps three tallies, for the whole process, for the calling thread and for a single
 * watched thread, each moving only while a window for it is open. The tallies are not reset: a
 * window notes its tally on opening, and Count() returns the difference. Macros choose whether the
 * allocators are replaced, wrapped by the linker or left alone; operator new reaches the hook
 * through malloc or posix_memalign.
 */
#include "alloc_counter.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_allocations{0};
// A count and not a flag, so windows may nest or overlap: the process tally runs until the last
// one closes.
std::atomic<int> g_open_windows{0};

// The calling thread's own windows and allocations (plain integers in
// static thread storage: reading them allocates nothing).
thread_local int t_open_windows = 0;
thread_local long t_allocations = 0;

// The one other thread watched (0: none) and its allocations while it is.
// The calling thread's id is asked of the kernel once and kept.
std::atomic<pid_t> g_watched_tid{0};
std::atomic<long> g_watched_allocations{0};
thread_local pid_t t_tid = 0;

// Runs inside the allocators, so nothing here may allocate, or it would enter itself again without
// end. Relaxed order keeps the sums exact but orders nothing between threads: a reader that wants
// a settled count must first synchronise with the allocating thread.
void Note() {
  if (g_open_windows.load(std::memory_order_relaxed) > 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (t_open_windows > 0) ++t_allocations;
  const pid_t watched = g_watched_tid.load(std::memory_order_relaxed);
  if (watched != 0) {
    if (t_tid == 0) t_tid = gettid();
    if (t_tid == watched) g_watched_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

namespace alloc_counter {

AllocationWindow::AllocationWindow() : start_(g_allocations.load()) { g_open_windows.fetch_add(1); }
AllocationWindow::~AllocationWindow() { g_open_windows.fetch_sub(1); }
long AllocationWindow::Count() const { return g_allocations.load() - start_; }

// Both counters belong to the current thread, so closing the window on another thread would lower
// that thread's count and leave this one's tally running.
ThreadAllocationWindow::ThreadAllocationWindow() : start_(t_allocations) { ++t_open_windows; }
ThreadAllocationWindow::~ThreadAllocationWindow() { --t_open_windows; }
long ThreadAllocationWindow::Count() const { return t_allocations - start_; }

// The tally is read before the watching starts; the other way round, an allocation between the two
// steps would be hidden in start_.
OtherThreadAllocationWindow::OtherThreadAllocationWindow(pid_t tid) : start_(g_watched_allocations.load()) {
  g_watched_tid.store(tid);
}
OtherThreadAllocationWindow::~OtherThreadAllocationWindow() { g_watched_tid.store(0); }
long OtherThreadAllocationWindow::Count() const { return g_watched_allocations.load() - start_; }

// Walks on after a match, since a second thread of the same name must turn the result into 0.
// Linux keeps at most 15 characters of a thread name, so a longer one matches nothing. opendir and
// fopen allocate in the C library, so look the thread up before opening a window on the calling
// thread.
pid_t ThreadNamed(const char* name) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  pid_t found = 0;
  int matches = 0;
  while (const dirent* e = readdir(tasks)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[sizeof "/proc/self/task//comm" + sizeof e->d_name];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", e->d_name);
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;  // the thread has just ended
    char comm[32] = {};
    const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (!read) continue;
    comm[std::strcspn(comm, "\n")] = '\0';
    if (std::strcmp(comm, name) == 0) {
      found = static_cast<pid_t>(std::atoi(e->d_name));
      ++matches;
    }
  }
  closedir(tasks);
  return matches == 1 ? found : 0;
}

#if defined(PLEQ_COUNT_ALLOCATIONS) && defined(PLEQ_COUNT_LIBRARY_ALLOCATIONS)
bool CountsLibraryAllocations() { return true; }
#else
bool CountsLibraryAllocations() { return false; }
#endif

#if defined(PLEQ_COUNT_ALLOCATIONS)
bool Enabled() { return true; }
#else
bool Enabled() { return false; }
#endif

}  // namespace alloc_counter

#if defined(PLEQ_COUNT_ALLOCATIONS) && defined(PLEQ_COUNT_LIBRARY_ALLOCATIONS)

// The C allocators, replaced for the whole process: the dynamic linker
// binds every library's calls to these definitions in the program, which
// hand each one to the C library's own allocator under its internal name.
extern "C" {
// Calling malloc itself from the definitions below would recurse; these glibc entry points go past
// them.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  Note();
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) noexcept {
  Note();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) noexcept {
  Note();
  return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
  Note();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** p, size_t alignment, size_t size) noexcept {
  // Zero needs its own test, as it passes the other two. With 8-byte pointers, 24 is a multiple of
  // 8 but no power of two (24 & 23 = 16). A refused call is not counted and leaves *p untouched.
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Note();
  void* got = __libc_memalign(alignment, size);
  if (got == nullptr) return ENOMEM;
  *p = got;
  return 0;
}
void* valloc(size_t size) noexcept {
  Note();
  return __libc_valloc(size);
}
void* pvalloc(size_t size) noexcept {
  Note();
  return __libc_pvalloc(size);
}
void free(void* p) noexcept { __libc_free(p); }
}

#elif defined(PLEQ_COUNT_ALLOCATIONS)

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

#endif

#if defined(PLEQ_COUNT_ALLOCATIONS)

// The replaceable global allocation functions; they take their memory from
// the counted malloc.
namespace {

// Leaves the counting to malloc; calling Note() here too would count each new twice. Size 0
// becomes 1 because malloc(0) may return null, which would pass for exhausted memory.
void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
  void* p = nullptr;
  // posix_memalign refuses alignments below a pointer's size: with 8-byte pointers, a request for
  // 4 is raised to 8.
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
