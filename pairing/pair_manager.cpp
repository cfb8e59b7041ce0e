#include "pairing/pair_manager.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cstdio>
#include <new>
#include <string>
#include <system_error>

#include "common/log.h"
#include "common/paths.h"
#include "pairing/c2p_builders.h"
#include "pairing/cmd_tables.h"
#include "pairing/conversation.h"
#include "pairing/p2c_handlers.h"
#include "platform/crash_signal.h"
#include "platform/event.h"
#include "platform/realtime.h"

namespace {

std::atomic<int> g_fail_init{0};

bool InjectedFailure(int code) { return g_fail_init.load(std::memory_order_relaxed) == code; }

pair_manager* Allocate() {
  if (InjectedFailure(-2)) return nullptr;
  auto* pm = new (std::nothrow) pair_manager;
  if (pm != nullptr && (!pm->sent_list.Ready() || !pm->recv_list.Ready())) {
    delete pm;
    return nullptr;
  }
  return pm;
}

// The network layer's process-wide start. Sockets here need none; the one
// process setting they depend on (a write to a closed connection fails
// instead of ending the process) the link makes before its first socket.
int NetStartup() { return InjectedFailure(-3) ? -1 : 0; }

// OpenSSL 3 sets itself up on first use and releases its global state at
// process exit; loading the error strings here keeps the first failure's
// log line readable. Releasing that state by hand would forbid a later pair
// manager (or anything else in the process) to use TLS again.
void TlsStartup() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                       OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                   nullptr);
}

// The FIFO and the event its posters set, so the worker's wait ends at once.
int MakeFifo(pair_manager* pm) {
  if (!InjectedFailure(-5)) pm->wake.reset(platform::Event::Create(platform::ResetMode::kAuto).release());
  if (!pm->wake) {
    log_print(LOG_FILE_APP, LOG_ERR, "event_init fail\n");
    return -1;
  }
  return event_init(&pm->fifo, pm->wake.get());  // logs its own failure
}

int StartWorker(pair_manager* pm) {
  if (InjectedFailure(-4)) return -1;
  try {
    pm->worker = std::thread([pm] {
      platform::CrashStackGuard crash_stack;
      platform::SetThreadName("pleq-worker");
      pair_manager_thread(pm);
    });
  } catch (const std::system_error&) {
    return -1;
  }
  return 0;
}

void RegisterHandlers() {
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_audio_set_debug", handle_audio_set_debug);
  register_conversation();
  register_p2c_handlers();
  register_c2p_builders();
}

int Post(pair_manager* pm, uint32_t type, int32_t cmd, int32_t value, const void* data, uint32_t len) {
  if (pm == nullptr || pm->fifo == nullptr) return -1;
  event_msg* msg = event_msg_new(type, cmd, value, data, len);
  if (msg == nullptr) return -1;
  if (event_put(msg, pm->fifo) != 0) {
    event_msg_free_wiped(msg);
    return -1;
  }
  event_wake(pm->fifo);
  return 0;
}

// Step 3 of a pass: waits for the link's socket and the FIFO's wake until
// the next timer or resend is due, and reads when the socket has something.
// A failed wait counts as nothing readable. Every timer of the worker is
// armed on the worker itself, before this wait is worked out.
void WaitAndReceive(pair_manager* pm) {
  pollfd fds[2] = {{pm->wake ? pm->wake->fd() : -1, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (phone_link_has_socket(&pm->link)) {
    fds[1].fd = pm->link.sock;
    count = 2;
  }
  const int wait_ms = pm->sent_list.ResendWaitMs(timer_wait_ms(&pm->timers, kPairManagerLongestWaitMs));
  if (poll(fds, count, wait_ms) <= 0) return;
  if (fds[0].revents & POLLIN) pm->wake->TryWait();
  if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) recv_from_phone(pm);
}

void DrainFifo(pair_manager* pm) {
  while (event_msg* msg = event_get(pm->fifo)) dispatch_msg(msg, CMD_OWNER_PAIR_MANAGER, pm);
}

// A stop that found the FIFO full runs now, after everything queued before.
void RunPendingStop(pair_manager* pm) {
  if (pm->stop_pending.exchange(0, std::memory_order_acq_rel) == 0) return;
  if (event_msg* msg = event_msg_new(PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, 0, 0, nullptr, 0)) {
    dispatch_msg(msg, CMD_OWNER_PAIR_MANAGER, pm);
    return;
  }
  // Not even the message could be made: at exit the worker ends regardless,
  // and pair_manager_deinit closes what the stop would have closed.
  if (pm->exiting.load(std::memory_order_relaxed) == 1) pm->running.store(0, std::memory_order_release);
}

}  // namespace

void wake_event_deleter::operator()(platform::Event* event) const { delete event; }

void event_msg_free_wiped(event_msg* msg) {
  if (msg == nullptr) return;
  if (msg->data != nullptr) OPENSSL_cleanse(msg->data, msg->len);
  event_msg_free(msg);
}

const char* pair_status_name(int32_t status) {
  static const char* const kNames[] = {
      "STATUS_IDLE",      "STATUS_GETIP",       "STATUS_CONNECTING", "STATUS_PIN_CHECK",
      "STATUS_CONNECT_CONFLICT", "STATUS_PIN_FAILED", "STATUS_PIN_SUCCEED", "STATUS_UNPAIRING",
      "STATUS_PAIRING",   "STATUS_PAIRED",      "STATUS_PAIREDSIGNIN",
  };
  if (status < 0 || static_cast<size_t>(status) >= sizeof kNames / sizeof kNames[0]) return "Unknown pair status";
  return kNames[status];
}

pair_manager* pair_manager_create_unstarted() {
  pair_manager* pm = Allocate();
  if (pm == nullptr) return nullptr;
  std::snprintf(pm->own_version, sizeof pm->own_version, "%s", GetAppVersion().c_str());
  if (MakeFifo(pm) != 0) {
    pair_manager_destroy(pm);
    return nullptr;
  }
  return pm;
}

int pair_manager_init(pair_manager** out) {
  if (out == nullptr) return -1;
  pair_manager* pm = Allocate();
  if (pm == nullptr) {
    log_print(LOG_FILE_APP, LOG_ERR, "alloc pair manager fail\n");
    return -2;
  }
  if (NetStartup() != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Init winsock error\n");
    pair_manager_destroy(pm);
    return -3;
  }
  TlsStartup();
  std::snprintf(pm->own_version, sizeof pm->own_version, "%s", GetAppVersion().c_str());
  // The FIFO exists before the worker starts, so the worker never finds a
  // pair manager without one.
  if (MakeFifo(pm) != 0) {
    pair_manager_destroy(pm);
    return -5;
  }
  RegisterHandlers();
  if (StartWorker(pm) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "pthread_create fail\n");
    pair_manager_destroy(pm);
    return -4;
  }
  *out = pm;
  return 0;
}

int pair_manager_thread(pair_manager* pm) {
  while (pm->running.load(std::memory_order_acquire) == 1) {
    timer_process(&pm->timers);
    resend_unacked_cmds(pm);
    WaitAndReceive(pm);
    DrainFifo(pm);
    RunPendingStop(pm);
  }
  pm->worker_ended.store(1, std::memory_order_release);
  return 0;
}

int pair_manager_start_pair(pair_manager* pm) { return Post(pm, PLEQ_MSG_C2C_NOTIFY_START_PAIR, 0, 0, nullptr, 0); }

int pair_manager_stop_pair(pair_manager* pm, int32_t reason) {
  if (pm == nullptr) return -1;
  log_print(LOG_FILE_APP, LOG_INFO, "StopPair\n");
  pm->link.stop.store(1, std::memory_order_relaxed);
  // Written before the stop is queued: the desktop application reads it when
  // the STATUS_IDLE that the stop brings arrives.
  pm->unpair_reason.store(reason, std::memory_order_release);
  if (Post(pm, PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, 0, 0, nullptr, 0) == 0) return 0;
  if (pm->fifo == nullptr) return -1;
  // Dropping a stop would leave pairing running with its link forbidden to
  // connect, and at exit a worker that never ends.
  pm->stop_pending.store(1, std::memory_order_release);
  event_wake(pm->fifo);
  return 0;
}

int pair_manager_update_pc_status(pair_manager* pm, int32_t flags) {
  return Post(pm, PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_UPDATE_PC_STATUS, flags, nullptr, 0);
}

int pair_manager_pair_code(pair_manager* pm, int32_t result, const char* code, uint32_t len) {
  if (result < 0) return Post(pm, PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_CANCEL_PAIRING_CODE, 0, nullptr, 0);
  return Post(pm, PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_PIN_VERIFICATION, 0, code, len);
}

int pair_manager_set_syslog(pair_manager* pm, int32_t on) {
  return Post(pm, PLEQ_MSG_C2P_CMD, PLEQ_CMD_C2P_SYSLOG_UPDATE, on, nullptr, 0);
}

int pair_manager_set_audio_debug(pair_manager* pm, int32_t value) {
  return Post(pm, PLEQ_MSG_TO_AUDIO_SET_DEBUG, value, 0, nullptr, 0);
}

int pair_manager_post_cmd(pair_manager* pm, int32_t cmd, int32_t value, const void* data, uint32_t len) {
  return Post(pm, PLEQ_MSG_C2P_CMD, cmd, value, data, len);
}

void pair_manager_set_device_factory(pair_manager* pm, device_factory* factory) {
  if (pm != nullptr) pm->devices.store(factory, std::memory_order_release);
}

int pair_manager_enter_pin_check(pair_manager* pm) {
  if (pm == nullptr) return -1;
  int32_t s = pm->status.load(std::memory_order_acquire);
  do {
    // A code is awaited after pairing started or a wrong code; in
    // STATUS_PIN_CHECK an entry is already open.
    if (s != STATUS_PAIRING && s != STATUS_PIN_FAILED) return -1;
  } while (!pm->status.compare_exchange_weak(s, STATUS_PIN_CHECK, std::memory_order_acq_rel));
  pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_PAIR_STATUS, STATUS_PIN_CHECK);
  return 0;
}

void pair_manager_notify_ui(pair_manager* pm, int32_t code, int32_t arg) {
  if (ui_event_cb cb = pm->ui_cb.load(std::memory_order_acquire)) {
    cb(pm->user_data.load(std::memory_order_acquire), code, arg);
  }
}

void set_pair_status(pair_manager* pm, int32_t status) {
  pm->status.store(status, std::memory_order_release);
  pair_manager_notify_ui(pm, PLEQ_MSG_TO_UI_PAIR_STATUS, status);
}

int handle_audio_set_debug(void* ctx, const event_msg* msg) {
  auto* pm = static_cast<pair_manager*>(ctx);
  if (pm == nullptr || msg == nullptr) return 0;
  const int32_t s = pm->status.load(std::memory_order_acquire);
  if ((s == STATUS_PAIRED || s == STATUS_PAIREDSIGNIN) && pm->usb_device != nullptr) {
    pm->usb_device->set_audio_debug(msg->cmd);
  }
  return 0;
}

void pair_manager_destroy(pair_manager* pm) {
  if (pm == nullptr) return;
  // Stopping pairing has closed all of this already; an exit that never ran
  // the stop leaves no socket, timer or device thread behind either.
  phone_link_close(&pm->link);
  timer_container_destroy(&pm->timers);
  if (pm->usb_device != nullptr) {
    pm->usb_device->unplug();
    if (device_factory* f = pm->devices.load(std::memory_order_acquire)) f->close(pm->usb_device);
    pm->usb_device = nullptr;
  }
  if (pm->fifo != nullptr) {
    while (event_msg* msg = event_get(pm->fifo)) event_msg_free_wiped(msg);
    event_destroy(pm->fifo);
    pm->fifo = nullptr;
  }
  recv_reset(pm);
  delete pm;
}

int pair_manager_deinit(pair_manager* pm) {
  if (pm == nullptr) return 1;
  if (pm->running.load(std::memory_order_acquire) == 1 || pm->worker_ended.load(std::memory_order_acquire) == 0) {
    return 0;
  }
  if (pm->worker.joinable()) pm->worker.join();
  ERR_clear_error();
  pair_manager_destroy(pm);
  return 1;
}

void pair_manager_fail_init_for_test(int code) { g_fail_init.store(code, std::memory_order_relaxed); }
