// Millisecond one-shot and periodic timers of a thread that has its own loop.
// Any thread may add or remove timers; the owning thread calls timer_process
// in its loop and every due callback runs there. The container has no thread
// and no kernel timer: a timer fires at the owner's next timer_process after
// it fell due. Time is the monotonic clock (platform/clock.h).
#pragma once

#include <cstdint>
#include <mutex>

// A link of a circular doubly linked list; a list's head is a link too.
struct list_link {
  list_link* next;
  list_link* prev;
};

enum timer_event {
  TIMER_EVENT_EXPIRED = 1,  // the timer is due
  TIMER_EVENT_REMOVED = 2,  // the timer is being freed: the last call for it
};

// (user data, timer id, timer_event, periodic flag); the result is not used.
using timer_cb = int (*)(void* user, int id, int event, int periodic);

struct timer_entry {
  int32_t timer_id;     // at least 1, unique within its container
  int32_t is_periodic;  // 1 periodic, 0 one-shot
  void* cb_arg;         // handed to cb
  uint32_t interval_ms;
  uint64_t expire_at;  // monotonic milliseconds
  list_link node;
  timer_cb cb;
};

// Embedded in its owner and value-initialised ({}) before
// timer_container_init. After timer_container_destroy it may be initialised
// again.
struct timer_container {
  list_link timer_list{};  // pending timers, earliest expiry first
  int32_t last_id = 0;     // last id handed out; the first timer gets 1
  // Guards the list; recursive, so callbacks may add and delete timers of
  // their own container. It lives as long as the container object, not from
  // init to destroy: a thread that adds or deletes while the owner destroys
  // waits on a lock that still exists, then finds the container not ready.
  std::recursive_mutex lock;
  int32_t is_ready = 0;  // 1 between init and destroy
};

// 0, or -1 for a null container or one that is ready already.
int timer_container_init(timer_container* c);

// Adds a timer firing interval_ms from now, once or (periodic != 0) every
// interval_ms; a periodic interval must be at least 1 ms. Returns the new
// timer's id, or -1 when the container is not ready or no memory is left.
// Callers keep the id, -1 for a failed add and 0 for no timer.
int timer_arm(timer_container* c, int periodic, void* user, uint32_t interval_ms, timer_cb cb);

// Sets entry->expire_at to now + interval and links the entry in, behind
// every entry due at the same time or earlier. The caller holds the lock.
// Returns 0.
int timer_add(timer_entry* entry, list_link* list);

// Removes every timer with this id: its callback gets TIMER_EVENT_REMOVED,
// then it is freed. 0, also when no timer has the id; -1 for a null or not
// ready container or an id below 1.
int timer_del(timer_container* c, int id);

// The list's first entry when it is due, else null. A periodic entry is
// re-armed (now + interval) before it is returned. The caller holds the lock.
timer_entry* timer_get_expired(timer_container* c);

// Runs every due timer on the calling thread (the owner's): a one-shot timer
// gets TIMER_EVENT_EXPIRED and then TIMER_EVENT_REMOVED, a periodic one gets
// TIMER_EVENT_EXPIRED at most once per call. 0, or -1 for a null or not ready
// container.
int timer_process(timer_container* c);

// How long the owner may sleep before its next timer_process has work: the
// milliseconds until the first pending timer is due (0 when one is due
// already), or longest_ms when no timer is pending, the container is not
// ready, or the first timer is further away (a negative longest_ms, such as
// platform::kWaitForever, is no limit and comes back as it is). An owner
// that arms all of its timers itself can sleep this long; timers another
// thread adds are seen at the owner's next wake.
int timer_wait_ms(timer_container* c, int longest_ms);

// Removes every pending timer (each callback gets TIMER_EVENT_REMOVED once)
// and marks the container not ready; the lock stays with the object. Not to
// be called from one of the container's own callbacks. 0, or -1 for a null
// or not ready container.
int timer_container_destroy(timer_container* c);
