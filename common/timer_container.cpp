#include "common/timer_container.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "platform/clock.h"

namespace {

// is_ready is read by the threads that add and delete timers while the owner
// initialises or destroys the container.
int32_t load_ready(timer_container* c) {
  return std::atomic_ref<int32_t>(c->is_ready).load(std::memory_order_acquire);
}

void store_ready(timer_container* c, int32_t v) {
  std::atomic_ref<int32_t>(c->is_ready).store(v, std::memory_order_release);
}

timer_entry* entry_of(list_link* link) {
  return reinterpret_cast<timer_entry*>(reinterpret_cast<char*>(link) - offsetof(timer_entry, node));
}

void link_before(list_link* pos, list_link* item) {
  item->next = pos;
  item->prev = pos->prev;
  pos->prev->next = item;
  pos->prev = item;
}

void unlink(list_link* item) {
  item->prev->next = item->next;
  item->next->prev = item->prev;
  item->next = item->prev = nullptr;
}

bool list_empty(const list_link* head) { return head->next == head; }

// Unlinks, reports and frees every entry with this id. Lock held.
void remove_id(timer_container* c, int id) {
  list_link* head = &c->timer_list;
  for (list_link* l = head->next; l != head;) {
    timer_entry* e = entry_of(l);
    if (e->timer_id != id) {
      l = l->next;
      continue;
    }
    // Unlinked before the callback runs, so a callback that deletes or adds
    // timers never sees the dying entry; then the walk starts over because
    // the callback may have changed the list.
    unlink(&e->node);
    if (e->cb) e->cb(e->cb_arg, e->timer_id, TIMER_EVENT_REMOVED, e->is_periodic);
    delete e;
    l = head->next;
  }
}

// The head entry when it is due at `now`; a periodic one is re-armed first.
// Lock held.
timer_entry* take_due(timer_container* c, uint64_t now) {
  list_link* head = &c->timer_list;
  if (list_empty(head)) return nullptr;
  timer_entry* e = entry_of(head->next);
  if (e->expire_at > now) return nullptr;
  if (e->is_periodic) {
    unlink(&e->node);
    timer_add(e, head);
  }
  return e;
}

}  // namespace

int timer_container_init(timer_container* c) {
  if (c == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) == 1) return -1;
  c->timer_list.next = c->timer_list.prev = &c->timer_list;
  store_ready(c, 1);
  return 0;
}

int timer_add(timer_entry* entry, list_link* list) {
  entry->expire_at = platform::MonotonicMs() + entry->interval_ms;
  list_link* pos = list->next;
  while (pos != list && entry_of(pos)->expire_at <= entry->expire_at) pos = pos->next;
  link_before(pos, &entry->node);
  return 0;
}

int timer_arm(timer_container* c, int periodic, void* user, uint32_t interval_ms, timer_cb cb) {
  if (c == nullptr || load_ready(c) != 1) return -1;
  // A periodic timer of 0 ms would be due again at once, for ever.
  if (periodic && interval_ms == 0) return -1;
  auto* e = new (std::nothrow) timer_entry{};
  if (e == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) != 1) {  // destroyed meanwhile
    delete e;
    return -1;
  }
  e->timer_id = ++c->last_id;
  e->is_periodic = periodic ? 1 : 0;
  e->cb_arg = user;
  e->interval_ms = interval_ms;
  e->cb = cb;
  timer_add(e, &c->timer_list);
  return e->timer_id;
}

int timer_del(timer_container* c, int id) {
  if (c == nullptr || load_ready(c) != 1 || id < 1) return -1;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) != 1) return -1;  // destroyed while this thread waited
  remove_id(c, id);
  return 0;
}

timer_entry* timer_get_expired(timer_container* c) { return take_due(c, platform::MonotonicMs()); }

int timer_wait_ms(timer_container* c, int longest_ms) {
  if (c == nullptr || load_ready(c) != 1) return longest_ms;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) != 1 || list_empty(&c->timer_list)) return longest_ms;
  const uint64_t due = entry_of(c->timer_list.next)->expire_at;
  const uint64_t now = platform::MonotonicMs();
  if (due <= now) return 0;
  const uint64_t wait = due - now;
  // A negative longest_ms is "no limit" to the callers' waits.
  if (longest_ms >= 0 && wait >= static_cast<uint64_t>(longest_ms)) return longest_ms;
  return wait > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(wait);
}

int timer_process(timer_container* c) {
  if (c == nullptr || load_ready(c) != 1) return -1;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) != 1) return -1;
  // Due means due at the start of the pass: a periodic timer re-armed during
  // the pass cannot come round again in it, however long its callback takes.
  const uint64_t now = platform::MonotonicMs();
  while (timer_entry* e = take_due(c, now)) {
    // Noted before the call: the callback may delete its own timer.
    const int id = e->timer_id;
    const int periodic = e->is_periodic;
    if (e->cb) e->cb(e->cb_arg, id, TIMER_EVENT_EXPIRED, periodic);
    if (!periodic) remove_id(c, id);
  }
  return 0;
}

int timer_container_destroy(timer_container* c) {
  if (c == nullptr) return -1;
  std::lock_guard<std::recursive_mutex> guard(c->lock);
  if (load_ready(c) != 1) return -1;
  // Not ready from here on, so a callback cannot add to the dying list.
  store_ready(c, 0);
  while (!list_empty(&c->timer_list)) remove_id(c, entry_of(c->timer_list.next)->timer_id);
  return 0;
}
