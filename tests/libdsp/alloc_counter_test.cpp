// The allocation counter's window on another thread: it counts that
// thread's allocations alone, made through operator new, malloc or (when
// the counter replaces the C allocators) inside a library, and the thread
// is found by its name.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "alloc_counter.h"

namespace {

enum Phase : int { kStarting, kReady, kGo, kDone, kStop };

void WaitFor(std::atomic<int>& phase, int wanted) {
  for (int now = phase.load(); now < wanted; now = phase.load()) phase.wait(now);
}

void Advance(std::atomic<int>& phase, int to) {
  phase.store(to);
  phase.notify_all();
}

TEST(OtherThreadAllocationWindow, CountsThatThreadAloneInEveryLibrary) {
  if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  std::atomic<int> phase{kStarting};
  std::jthread worker([&] {
    pthread_setname_np(pthread_self(), "counted-worker");
    Advance(phase, kReady);
    WaitFor(phase, kGo);
    // Volatile, so that the compiler cannot drop the unused allocations.
    int* volatile a = new int(1);
    void* volatile b = std::malloc(24);
    char* volatile c = strdup("allocated inside the C library");
    delete a;
    std::free(b);
    std::free(c);
    Advance(phase, kDone);
    WaitFor(phase, kStop);
  });
  // However the test ends, the worker is let go before it is joined.
  struct Release {
    std::atomic<int>& phase;
    ~Release() { Advance(phase, kStop); }
  } release{phase};

  WaitFor(phase, kReady);
  const pid_t tid = alloc_counter::ThreadNamed("counted-worker");
  ASSERT_NE(tid, 0);
  EXPECT_EQ(alloc_counter::ThreadNamed("no-such-thread"), 0);
  long counted = -1;
  {
    alloc_counter::OtherThreadAllocationWindow window(tid);
    // This thread's own allocations stay out of the count.
    std::vector<std::vector<int>> mine;
    for (int i = 0; i < 10; ++i) mine.emplace_back(100, i);
    Advance(phase, kGo);
    WaitFor(phase, kDone);
    counted = window.Count();
  }
  // strdup's allocation is made inside the C library: only a counter that
  // replaces the C allocators sees it.
  EXPECT_EQ(counted, alloc_counter::CountsLibraryAllocations() ? 3 : 2);
}

}  // namespace
