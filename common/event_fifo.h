// The input queue of a thread: any thread appends small messages, the owning
// thread takes them out oldest first, without waiting, and hands each to its
// dispatcher. At most 1000 messages are queued. A FIFO may carry a wake event
// that senders set after appending, for an owner that sleeps on it.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <mutex>

#include "common/log_limit.h"

namespace platform {
class Event;
}

// One message. `data` is a heap copy of the payload: `len` bytes and one zero
// byte behind them; null when there is no payload, and then `len` is 0.
// Whoever holds a message owns it with its copy and frees both with
// event_msg_free: the sender until event_put succeeds, the FIFO until
// event_get hands it out, the receiver afterwards.
struct event_msg {
  uint32_t type;  // message type (pairing/cmd_codes.h)
  int32_t cmd;    // command or option code, by type
  int32_t value;  // a number that goes with the command
  uint8_t* data;
  uint32_t len;
};

enum fifo_state {
  FIFO_STATE_NORMAL = 0,
  FIFO_STATE_FULL = 1,   // the last append brought the count to the limit
  FIFO_STATE_EMPTY = 2,  // exactly when count is 0
};

struct fifo_node {
  fifo_node* next;
  event_msg* msg;
};

// Made by event_init, or allocated zeroed with `new event_fifo{}` and set up
// with event_fifo_create; event_destroy deletes it either way.
struct event_fifo {
  static constexpr int32_t kMaxMessages = 1000;

  std::mutex* lock;  // guards the list, count and state
  // Counts the messages that may be taken; posted after each append, so a
  // take of an empty FIFO returns without touching the lock.
  sem_t* sem;
  int32_t count;
  fifo_node* head;  // oldest first
  fifo_node* tail;  // the newest, so that an append is one step
  platform::Event* wake;  // set after every append; owned by the FIFO's creator
  fifo_state state;
  // "too much traffic in fifo." a few times a second, under the lock: a
  // sender that keeps a full FIFO full must not fill the log as well.
  log_limit refused_lines;
};

// A new message carrying a copy of len bytes of data (and a zero byte) when
// data is not null and len is not 0, else no payload. Null when the message
// or the copy cannot be allocated: a message never goes out without the
// payload it was meant to carry.
event_msg* event_msg_new(uint32_t type, int32_t cmd, int32_t value, const void* data, uint32_t len);

// Frees the message's copy and then the message; null is ignored.
void event_msg_free(event_msg* msg);

// Allocates and sets up a FIFO with an optional wake event and stores it in
// *out. 0; -1 for a null out; -1 with "event_init fail\n" (level 3) and a null
// *out when the FIFO or its parts cannot be made.
int event_init(event_fifo** out, platform::Event* wake);

// Sets up a caller-allocated zeroed FIFO: lock, semaphore, empty list, wake
// event, FIFO_STATE_EMPTY. 0, or -1 (nothing left made) when the lock or the
// semaphore cannot be made or fifo is null.
int event_fifo_create(event_fifo* fifo, platform::Event* wake);

// Links a node for msg behind the tail. The new count, or -1 when the node
// cannot be allocated. The caller holds the lock.
int event_fifo_append(event_fifo* fifo, event_msg* msg);

// Appends msg. 0 when queued; -1 when the FIFO or a part of it is missing,
// when it is full ("too much traffic in fifo.\n", level 3) or when no memory
// is left. On -1 the message stays the caller's. Does not set the wake event.
int event_put(event_msg* msg, event_fifo* fifo);

// Sets the FIFO's wake event when it has one.
void event_wake(event_fifo* fifo);

// Takes the oldest message without waiting; null when none is queued or the
// FIFO or a part of it is missing. Only the owner thread takes.
event_msg* event_get(event_fifo* fifo);

// event_msg_new and event_put, then, whatever came of it, event_wake. Returns
// event_put's result; -1 for a null FIFO or when the message cannot be made.
// A refused message is freed here.
int event_send(event_fifo* fifo, uint32_t type, int32_t cmd, int32_t value, const void* data,
               uint32_t len);

// Frees every queued message, the lock, the semaphore and the FIFO; leaves the
// wake event alone. Only once no other thread can append any more.
void event_destroy(event_fifo* fifo);
