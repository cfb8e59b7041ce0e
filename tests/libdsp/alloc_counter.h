// Counts heap allocations made while an AllocationWindow is open. The test
// program replaces the global operator new and wraps malloc, calloc, realloc
// and the aligned allocators at link time, so allocations from libdsp's own
// objects and from any C++ container are both seen.
#pragma once

namespace alloc_counter {

// Whether this test program was built with the counter.
bool Enabled();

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

}  // namespace alloc_counter
