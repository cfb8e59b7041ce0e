/*
 * Passes messages between threads through a linked list guarded by a mutex, with a semaphore that
 * holds one permit per queued message. A sender copies its payload into a message, links it at the
 * tail and posts the semaphore; the receiver claims a permit first and only then locks and unlinks
 * the head. List, count and state change together under the lock, so permits and nodes stay in
 * step. Setup must come before the first put, and destruction after the last.
 */
#include "common/event_fifo.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "common/log.h"
#include "platform/event.h"

event_msg* event_msg_new(uint32_t type, int32_t cmd, int32_t value, const void* data, uint32_t len) {
  auto* msg = new (std::nothrow) event_msg{};
  if (msg == nullptr) return nullptr;
  msg->type = type;
  msg->cmd = cmd;
  msg->value = value;
  if (data != nullptr && len != 0) {
    // Widened before adding 1, so a len of 4294967295 does not wrap to a zero-byte allocation
    // where size_t has 64 bits.
    msg->data = new (std::nothrow) uint8_t[static_cast<size_t>(len) + 1];
    if (msg->data == nullptr) {
      delete msg;
      return nullptr;
    }
    std::memcpy(msg->data, data, len);
    msg->data[len] = 0;
    msg->len = len;
  }
  return msg;
}

void event_msg_free(event_msg* msg) {
  if (msg == nullptr) return;
  // Message data may carry pairing codes, sign-in credentials or key lines:
  // nothing of it stays behind in freed memory.
  if (msg->data != nullptr) explicit_bzero(msg->data, msg->len);
  delete[] msg->data;
  delete msg;
}

int event_fifo_create(event_fifo* fifo, platform::Event* wake) {
  if (fifo == nullptr) return -1;
  auto* lock = new (std::nothrow) std::mutex;
  auto* sem = new (std::nothrow) sem_t;
  // The semaphore is initialised last, so a failure here leaves none to destroy, and the FIFO's
  // fields are still untouched.
  if (lock == nullptr || sem == nullptr || sem_init(sem, 0, 0) != 0) {
    delete lock;
    delete sem;
    return -1;
  }
  fifo->lock = lock;
  fifo->sem = sem;
  fifo->count = 0;
  fifo->head = fifo->tail = nullptr;
  fifo->wake = wake;
  fifo->state = FIFO_STATE_EMPTY;
  fifo->refused_lines = log_limit{};
  return 0;
}

int event_init(event_fifo** out, platform::Event* wake) {
  if (out == nullptr) return -1;
  *out = nullptr;
  auto* fifo = new (std::nothrow) event_fifo{};
  if (fifo == nullptr || event_fifo_create(fifo, wake) != 0) {
    delete fifo;
    log_print(LOG_FILE_APP, LOG_ERR, "event_init fail\n");
    return -1;
  }
  *out = fifo;
  return 0;
}

int event_fifo_append(event_fifo* fifo, event_msg* msg) {
  auto* node = new (std::nothrow) fifo_node{nullptr, msg};
  if (node == nullptr) return -1;
  if (fifo->tail) {
    fifo->tail->next = node;
  } else {
    fifo->head = node;
  }
  fifo->tail = node;
  return ++fifo->count;
}

int event_put(event_msg* msg, event_fifo* fifo) {
  if (fifo == nullptr || fifo->sem == nullptr || fifo->lock == nullptr) return -1;
  std::lock_guard<std::mutex> guard(*fifo->lock);
  if (fifo->state == FIFO_STATE_FULL) {
    if (log_limit_may_log(&fifo->refused_lines, "\"too much traffic in fifo.\"")) {
      log_print(LOG_FILE_APP, LOG_ERR, "too much traffic in fifo.\n");
    }
    return -1;
  }
  int count = event_fifo_append(fifo, msg);
  if (count < 0) return -1;
  // With 999 queued, this append makes 1000 and marks the FIFO full; the next put is refused until
  // a take lowers the count.
  fifo->state = count >= event_fifo::kMaxMessages ? FIFO_STATE_FULL : FIFO_STATE_NORMAL;
  sem_post(fifo->sem);
  return 0;
}

void event_wake(event_fifo* fifo) {
  if (fifo != nullptr && fifo->wake != nullptr) fifo->wake->Set();
}

event_msg* event_get(event_fifo* fifo) {
  if (fifo == nullptr || fifo->sem == nullptr || fifo->lock == nullptr) return nullptr;
  while (sem_trywait(fifo->sem) != 0) {
    if (errno != EINTR) return nullptr;  // EAGAIN: nothing queued
  }
  std::lock_guard<std::mutex> guard(*fifo->lock);
  if (fifo->state == FIFO_STATE_EMPTY) {
    log_print(LOG_FILE_APP, LOG_DEBUG, "no element in fifo.\n");
    return nullptr;
  }
  fifo_node* node = fifo->head;
  fifo->head = node->next;
  // Without this reset, the next append would write through a tail that points to the node deleted
  // below.
  if (fifo->head == nullptr) fifo->tail = nullptr;
  event_msg* msg = node->msg;
  delete node;
  --fifo->count;
  // One take from a full FIFO leaves 999 and lets senders in again.
  fifo->state = fifo->count == 0 ? FIFO_STATE_EMPTY : FIFO_STATE_NORMAL;
  return msg;
}

int event_send(event_fifo* fifo, uint32_t type, int32_t cmd, int32_t value, const void* data,
               uint32_t len) {
  if (fifo == nullptr) return -1;
  event_msg* msg = event_msg_new(type, cmd, value, data, len);
  int rc = -1;
  if (msg != nullptr) {
    rc = event_put(msg, fifo);
    if (rc != 0) event_msg_free(msg);
  }
  // Wakes the owner even after a refusal, since a full FIFO needs it to take messages out.
  event_wake(fifo);
  return rc;
}

// Draining goes through event_get, so it must come before the lock and semaphore are freed. A
// zeroed FIFO that was never set up passes through too: event_get returns null at once.
void event_destroy(event_fifo* fifo) {
  if (fifo == nullptr) return;
  while (event_msg* msg = event_get(fifo)) event_msg_free(msg);
  delete fifo->lock;
  if (fifo->sem) sem_destroy(fifo->sem);
  delete fifo->sem;
  delete fifo;
}
