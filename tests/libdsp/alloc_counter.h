// Counts heap allocations made while an AllocationWindow is open. The test
// program replaces the global operator new and takes over the C allocators,
// so allocations from libdsp's own objects and from any C++ container are
// both seen.
//
// Two ways to take over the C allocators, chosen by the test program's
// build: wrapped at link time (-Wl,--wrap=malloc and friends), which sees
// the calls made from the program's own objects; or, with
// PLEQ_COUNT_LIBRARY_ALLOCATIONS, replaced outright (the program defines
// malloc and friends and passes them on to the C library's), which also
// sees the allocations the shared libraries make (OpenSSL, libstdc++, the C
// library itself). The second cannot live beside a sanitizer's allocator:
// sanitizer trees build without the counter.
#pragma once

#include <sys/types.h>

namespace alloc_counter {

// Whether this test program was built with the counter.
bool Enabled();
// Whether it also counts what the shared libraries allocate (the C
// allocators replaced, not wrapped).
bool CountsLibraryAllocations();

class AllocationWindow {
 public:
  AllocationWindow();
  ~AllocationWindow();
  AllocationWindow(const AllocationWindow&) = delete;
  AllocationWindow& operator=(const AllocationWindow&) = delete;
  // Allocations since the window opened.
  long Count() const;

 private:
  long start_;
};

// Counts only the calling thread's allocations while it is open, whatever
// other threads do meanwhile; opened, read and closed on one thread.
class ThreadAllocationWindow {
 public:
  ThreadAllocationWindow();
  ~ThreadAllocationWindow();
  ThreadAllocationWindow(const ThreadAllocationWindow&) = delete;
  ThreadAllocationWindow& operator=(const ThreadAllocationWindow&) = delete;
  long Count() const;

 private:
  long start_;
};

// Counts the allocations of one other thread of this process, named by its
// kernel thread id, while it is open; opened, read and closed on any one
// thread. One such window at a time.
class OtherThreadAllocationWindow {
 public:
  explicit OtherThreadAllocationWindow(pid_t tid);
  ~OtherThreadAllocationWindow();
  OtherThreadAllocationWindow(const OtherThreadAllocationWindow&) = delete;
  OtherThreadAllocationWindow& operator=(const OtherThreadAllocationWindow&) = delete;
  long Count() const;

 private:
  long start_;
};

// The kernel thread id of this process's thread with this name (as
// /proc/self/task/<tid>/comm gives it), or 0 when none or more than one
// thread has it.
pid_t ThreadNamed(const char* name);

}  // namespace alloc_counter
