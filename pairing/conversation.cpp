#include "pairing/conversation.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/config.h"
#include "common/event_fifo.h"
#include "common/log.h"
#include "common/timer_container.h"
#include "common/uuid.h"
#include "pairing/addr_listener.h"
#include "pairing/c2p_builders.h"
#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/pair_manager.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {

std::atomic<uint32_t> g_probe_timeout_ms{conversation_timing{}.probe_timeout_ms};
std::atomic<uint32_t> g_dev_info_ms{conversation_timing{}.dev_info_ms};
std::atomic<uint32_t> g_keepalive_ms{conversation_timing{}.keepalive_ms};
std::atomic<uint32_t> g_reconnect_spacing_ms{conversation_timing{}.reconnect_spacing_ms};

// Keepalive ticks in STATUS_PAIREDSIGNIN without Lync's sign of life before
// the phone is told that Lync is inactive.
constexpr int32_t kLyncMissLimit = 8;
// Keepalive ticks without any frame from the phone before it counts as lost.
constexpr int32_t kPhoneMissLimit = 3;
// Ticks in STATUS_PAIRED while signed in before Lync's sign of life brings
// back STATUS_PAIREDSIGNIN.
constexpr int32_t kResigninTicks = 2;
// Reconnections in a row that bring no complete frame from the phone before
// it counts as lost: a phone that accepts and closes, or refuses our
// certificate only after the handshake, or accepts and says nothing, would
// otherwise be reconnected for ever.
constexpr int32_t kMaxSilentReconnects = 2;
// Reconnections with the paired-information request unanswered before the
// phone counts as silent: it acknowledges, so the count above never grows.
constexpr int32_t kMaxUnansweredPairedInfo = 3;
// One switch to the other transport and one back; a phone that fails both
// ways is then reported with its failure instead of switching again.
constexpr int32_t kMaxTransSwitches = 2;

pair_manager* FromTimer(void* user, int event) {
  return event == TIMER_EVENT_EXPIRED ? static_cast<pair_manager*>(user) : nullptr;
}

// Switches the configured transport for the next start and gives the stop
// its reason; false, with nothing changed, once the switches since the last
// pairing are used up.
bool SwitchTransport(pair_manager* pm, int32_t to) {
  if (pm->trans_switches >= kMaxTransSwitches) {
    log_print(LOG_FILE_APP, LOG_WARN, "no more transport switch, %d switches without pairing\n",
              pm->trans_switches);
    return false;
  }
  ++pm->trans_switches;
  g_Config.Update([to](CConfig& c) { c.TransType = to; });
  pm->unpair_reason.store(UNPAIR_REASON_TRANS_SWITCH, std::memory_order_release);
  return true;
}

// Said once per run: a set-up without TLS credentials loses plain-TCP
// connections like any other and would say it at every loss.
std::atomic<bool> g_said_no_credentials{false};

// Whether a lost plain-TCP connection may switch to TLS: only with
// credentials to speak it, or a phone that only speaks TCP would never pair
// again (and the switch is saved).
bool TlsCredentialsReadable() {
  const std::string missing = phone_link_missing_credential();
  if (missing.empty()) return true;
  if (!g_said_no_credentials.exchange(true)) {
    log_print(LOG_FILE_APP, LOG_WARN, "no switch to TLS: cannot read %s\n", missing.c_str());
  }
  return false;
}

// A new start's first sequence number: a random one, so that the first
// requests of a PC that restarted quickly are not taken by the phone for
// resends of the last run's (acknowledged and dropped).
int32_t FirstSeq() {
  uint32_t v = 0;
  if (!platform::RandomBytes(&v, sizeof v)) v = static_cast<uint32_t>(platform::MonotonicMs());
  return static_cast<int32_t>(v & 0x3FFFFFFFu);
}

// Stops pairing after the timer step: a timer callback must not destroy the
// container it runs from. A full FIFO still gets its stop, after the queue.
void PostStopToSelf(pair_manager* pm) {
  if (event_send(pm->fifo, PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, 0, 0, nullptr, 0) != 0) {
    pm->stop_pending.store(1, std::memory_order_release);
  }
}

// Ends the virtual device: Lync stops using the phone's GRUU, the call audio
// closes, the device leaves the bus and its threads end.
void EndDevice(pair_manager* pm) {
  device_port* device = pm->usb_device;
  if (device == nullptr) return;
  device->post_hid_option(HID_OPT_STOP_GRUU, nullptr, 0);
  device->post_audio_destroy_rtp();
  device->unplug();
  if (device_factory* factory = pm->devices.load(std::memory_order_acquire)) factory->close(device);
  pm->usb_device = nullptr;
}

// Whether pairing goes on after the phone was lost, and how.
enum class Reconnect { sent, waiting, exhausted, failed };

int reconnect_timer_cb(void* user, int id, int event, int periodic);

// Reconnects at once, or when the last reconnection is too recent, closes
// the link and lets a one-shot reconnect when the spacing is over; no send
// connects on demand meanwhile. Exhausted once kMaxSilentReconnects went out
// without a frame from the phone.
Reconnect ReconnectOrWait(pair_manager* pm) {
  if (pm->reconnect_timer_id > 0) return Reconnect::waiting;
  if (pm->silent_reconnects >= kMaxSilentReconnects) {
    log_print(LOG_FILE_APP, LOG_WARN, "no frame from the phone after %d reconnections\n", pm->silent_reconnects);
    return Reconnect::exhausted;
  }
  if (pm->unanswered_paired_info >= kMaxUnansweredPairedInfo) {
    log_print(LOG_FILE_APP, LOG_WARN, "no paired information from the phone after %d reconnections\n",
              pm->unanswered_paired_info);
    return Reconnect::exhausted;
  }
  const uint64_t now = platform::MonotonicMs();
  if (now >= pm->next_reconnect_ms) return reconnect_phone(pm) > 0 ? Reconnect::sent : Reconnect::failed;
  phone_link_close(&pm->link);
  pm->link.no_auto_connect = 1;
  const int id = timer_arm(&pm->timers, 0, pm, static_cast<uint32_t>(pm->next_reconnect_ms - now), reconnect_timer_cb);
  if (id <= 0) return Reconnect::failed;
  pm->reconnect_timer_id = id;
  return Reconnect::waiting;
}

// Below STATUS_PAIRED the phone has not yet been told this PC's id, so the
// next pairing asks the pairing question again.
void SetPairCheckByStatus(pair_manager* pm, int32_t status) { pm->pair_check_needed = status < STATUS_PAIRED ? 1 : 0; }

// The spaced reconnection is due.
int reconnect_timer_cb(void* user, int /*id*/, int event, int /*periodic*/) {
  pair_manager* pm = FromTimer(user, event);
  if (pm == nullptr) return 0;
  pm->reconnect_timer_id = 0;
  pm->link.no_auto_connect = 0;
  if (reconnect_phone(pm) > 0) return 0;
  pm->unpair_reason.store(UNPAIR_REASON_LINK_FAIL, std::memory_order_release);
  SetPairCheckByStatus(pm, pm->status.load(std::memory_order_acquire));
  PostStopToSelf(pm);
  return 0;
}

// Step 3 of a start: everything of the last pairing is forgotten.
void ResetPairingState(pair_manager* pm) {
  pm->seq = FirstSeq();
  pm->no_reconnect.store(0, std::memory_order_relaxed);
  pm->device_ready = 0;
  pm->peer_version = 0;
  pm->conflict_info.store(0, std::memory_order_relaxed);
  pm->paired_info_requested = 0;
  pm->rx_since_tick = 0;
  pm->pair_mode = 0;
  pm->connect_type = 0;
  pm->detect_timer_id = 0;
  pm->dev_info_timer_id = 0;
  pm->keepalive_timer_id = 0;
  pm->reconnect_timer_id = 0;
  pm->phone_watch_only = 0;
  pm->silent_reconnects = 0;
  pm->unanswered_paired_info = 0;
  pm->next_reconnect_ms = 0;
  pm->lync_miss_count = 0;
  pm->phone_miss_count = 0;
  pm->resignin_count = 0;
  pm->signed_in = 0;
  EndDevice(pm);  // none is left by a stop; never leak one that is
  std::memset(pm->conv_id, 0, sizeof pm->conv_id);
  std::memset(pm->sip_version, 0, sizeof pm->sip_version);
  std::memset(pm->sw_version, 0, sizeof pm->sw_version);
  std::memset(pm->device_name, 0, sizeof pm->device_name);
  timer_container_destroy(&pm->timers);
  pm->timers.last_id = 0;
  pm->use_tls = g_Config.TransType.load(std::memory_order_relaxed) != 0 ? TRANS_TYPE_TLS : TRANS_TYPE_TCP;
}

// Step 10 of a start: learns the phone's address from its announcement.
// False when pairing went back to STATUS_IDLE.
bool WaitForPhoneAddress(pair_manager* pm) {
  set_pair_status(pm, STATUS_GETIP);
  uint32_t ip = 0;
  const int r = get_ip_by_pc(&ip, &pm->link);
  if (r == 0) {
    pm->phone_ip = ip;
    return true;
  }
  pm->pair_check_needed = 1;
  if (r == -3) {
    pm->unpair_reason.store(UNPAIR_REASON_PHONE_NOT_FOUND, std::memory_order_release);
  } else if (r != -4) {
    pm->unpair_reason.store(UNPAIR_REASON_LINK_FAIL, std::memory_order_release);
  }
  timer_container_destroy(&pm->timers);
  set_pair_status(pm, STATUS_IDLE);
  return false;
}

// Step 14 of a start: the probe could not be sent.
void ProbeFailed(pair_manager* pm, int result) {
  // A stop that came before the probe began connecting makes the send fail
  // plainly; it is still the stop, and its reason stands.
  if (pm->link.stop.load(std::memory_order_relaxed) == 1) result = LINK_ERR_STOPPED;
  switch (result) {
    case LINK_ERR_STOPPED:
      break;
    case LINK_ERR_TIMEOUT:
      pm->pair_check_needed = 1;
      pm->unpair_reason.store(UNPAIR_REASON_PHONE_NOT_FOUND, std::memory_order_release);
      break;
    case LINK_ERR_TLS:
      // A phone without TLS answers the handshake with something that is no
      // TLS: the next start tries plain TCP.
      if (SwitchTransport(pm, TRANS_TYPE_TCP)) break;
      [[fallthrough]];
    default:
      pm->unpair_reason.store(UNPAIR_REASON_LINK_FAIL, std::memory_order_release);
      break;
  }
  // The phone could not be reached: the farewell of the stop is not worth
  // another connection attempt (seconds each while the worker waits).
  pm->link.no_auto_connect = 1;
  stop_pairing(pm);
}

}  // namespace

void conversation_set_timing(const conversation_timing& timing) {
  g_probe_timeout_ms.store(timing.probe_timeout_ms, std::memory_order_relaxed);
  g_dev_info_ms.store(timing.dev_info_ms, std::memory_order_relaxed);
  g_keepalive_ms.store(timing.keepalive_ms, std::memory_order_relaxed);
  g_reconnect_spacing_ms.store(timing.reconnect_spacing_ms, std::memory_order_relaxed);
}

conversation_timing conversation_get_timing() {
  conversation_timing t;
  t.probe_timeout_ms = g_probe_timeout_ms.load(std::memory_order_relaxed);
  t.dev_info_ms = g_dev_info_ms.load(std::memory_order_relaxed);
  t.keepalive_ms = g_keepalive_ms.load(std::memory_order_relaxed);
  t.reconnect_spacing_ms = g_reconnect_spacing_ms.load(std::memory_order_relaxed);
  return t;
}

int post_hid_option(pair_manager* pm, int32_t option, const void* data, uint32_t len) {
  if (pm->usb_device == nullptr) return -1;
  return pm->usb_device->post_hid_option(option, data, len);
}

void remove_timer(pair_manager* pm, int32_t* id) {
  if (*id > 0) timer_del(&pm->timers, *id);
  *id = 0;
}

void arm_keepalive_timer(pair_manager* pm) {
  pm->phone_watch_only = 0;
  if (pm->keepalive_timer_id != 0) remove_timer(pm, &pm->keepalive_timer_id);
  pm->keepalive_timer_id = timer_arm(&pm->timers, 1, pm, g_keepalive_ms.load(std::memory_order_relaxed),
                                     send_keepalive_to_phone_cb);
}

void arm_dev_info_timer(pair_manager* pm) {
  pm->dev_info_timer_id =
      timer_arm(&pm->timers, 0, pm, g_dev_info_ms.load(std::memory_order_relaxed), get_dev_info_timer_cb);
}

int init_pair_conv_id(const std::string& configured, pair_manager* pm) {
  std::memset(pm->conv_id, 0, sizeof pm->conv_id);
  if (!configured.empty()) {
    std::memcpy(pm->conv_id, configured.data(), std::min(configured.size(), sizeof pm->conv_id - 1));
    return 0;
  }
  // A new id for this PC, kept in the configuration: the phone remembers it
  // and does not ask a PC that reports it again for a pairing code.
  uint8_t* name = nullptr;
  if (gen_random_bytes(&name) == static_cast<int>(kRandomNameBytes)) {
    char* text = nullptr;
    if (uuid_v5_string(name, kRandomNameBytes, &text) == 0) {
      std::memcpy(pm->conv_id, text, strnlen(text, sizeof pm->conv_id - 1));
      const std::string id(pm->conv_id);
      g_Config.Update([&id](CConfig& c) { c.SetConvId(id); });
    }
    delete[] text;
  }
  if (name != nullptr) OPENSSL_cleanse(name, kRandomNameBytes);
  delete[] name;
  return 0;
}

int start_pairing(pair_manager* pm) {
  if (pm->status.load(std::memory_order_acquire) != STATUS_IDLE || pm->exiting.load(std::memory_order_acquire) != 0) {
    return 0;
  }
  log_print(LOG_FILE_APP, LOG_INFO, "Start Pair\n");
  g_Config.Load();
  ResetPairingState(pm);

  const bool auto_ip = g_Config.AutoIP.load(std::memory_order_relaxed) != 0;
  if (!auto_ip) {
    const uint32_t ip = g_Config.PhoneIP.load(std::memory_order_relaxed);
    if (ip == 0 || ip == 0xFFFFFFFFu) {
      log_print(LOG_FILE_APP, LOG_WARN, "IP is Null\n");
      return -1;
    }
    pm->phone_ip = ip;
  }
  init_pair_conv_id(g_Config.GetConvId(), pm);
  std::snprintf(pm->codec_name, sizeof pm->codec_name, "%s", "L16PCM");
  pm->codec_samplerate = 16000;
  if (pm->unpair_reason.load(std::memory_order_acquire) < 0) pm->pair_check_needed = 1;
  pm->unpair_reason.store(UNPAIR_REASON_NONE, std::memory_order_release);
  if (timer_container_init(&pm->timers) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Init timer container error\n");
    return -1;
  }
  phone_link_reset(&pm->link, pm->use_tls);
  if (auto_ip && !WaitForPhoneAddress(pm)) return 0;

  pm->link.phone_ip = pm->phone_ip;
  set_pair_status(pm, STATUS_CONNECTING);
  log_print(LOG_FILE_APP, LOG_INFO, "start to pairing\n");
  const uint32_t ip = pm->phone_ip;
  g_Config.Update([ip](CConfig& c) { c.PhoneIP = ip; });

  // The link has no socket yet: the probe connects and goes out old-framed.
  const int r = send_bare_cmd(pm, PLEQ_CMD_C2P_DETECT_NEW_FORMATE);
  if (r > 0) {
    pm->detect_timer_id = timer_arm(&pm->timers, 0, pm, g_probe_timeout_ms.load(std::memory_order_relaxed),
                                    detect_format_timeout_cb);
    // The phone is watched from the probe on, so a phone that accepts and
    // then says nothing is reconnected and stopped as a silent paired one
    // is; it is sent keepalives only once the paired information came.
    arm_keepalive_timer(pm);
    pm->phone_watch_only = 1;
    set_pair_status(pm, STATUS_PAIRING);
  } else {
    ProbeFailed(pm, r);
  }
  return 0;
}

int stop_pairing(pair_manager* pm) {
  const int32_t status = pm->status.load(std::memory_order_acquire);
  if (status == STATUS_IDLE || status == STATUS_UNPAIRING) return 0;
  log_print(LOG_FILE_APP, LOG_INFO, "|PLEQ| pair status %d, exit %d\n", status,
            pm->link.stop.load(std::memory_order_relaxed));
  timer_container_destroy(&pm->timers);
  pm->detect_timer_id = 0;
  pm->dev_info_timer_id = 0;
  pm->keepalive_timer_id = 0;
  pm->reconnect_timer_id = 0;

  send_bare_cmd(pm, PLEQ_CMD_C2P_DEVICE_UN_ACTIVE);
  const int32_t reason = pm->unpair_reason.load(std::memory_order_acquire);
  if (status == STATUS_PAIREDSIGNIN && reason < 0 && reason != UNPAIR_REASON_PAIR_MODE_SWITCH &&
      pm->peer_version < 2) {
    // Older phones do not lock themselves when the PC goes away.
    send_phone_lock(pm, 1);
  }
  set_pair_status(pm, STATUS_UNPAIRING);
  send_bare_cmd(pm, PLEQ_CMD_COM_UN_PAIR);
  send_bare_cmd(pm, PLEQ_CMD_COM_CLOSE_FD);
  EndDevice(pm);
  pm->recv_list.Clear();
  pm->sent_list.Clear();
  phone_link_close(&pm->link);
  recv_reset(pm);
  // Until the next start nothing may open a connection again: a command of
  // the phone that was queued behind the one that stopped pairing would.
  pm->link.no_auto_connect = 1;
  set_pair_status(pm, STATUS_IDLE);
  return 0;
}

int reconnect_phone(pair_manager* pm) {
  pm->peer_version = 0;
  // Only a frame from the phone counts as its sign of life, not our own new
  // connection; the reconnections that bring none are counted and spaced.
  ++pm->silent_reconnects;
  // A request the phone acknowledged on the lost connection may never be
  // answered: while still pairing, the new connection asks again.
  if (pm->status.load(std::memory_order_acquire) == STATUS_PAIRING) {
    if (pm->paired_info_requested != 0) ++pm->unanswered_paired_info;
    pm->paired_info_requested = 0;
  }
  pm->next_reconnect_ms = platform::MonotonicMs() + g_reconnect_spacing_ms.load(std::memory_order_relaxed);
  phone_link_close(&pm->link);
  const int r = send_bare_cmd(pm, PLEQ_CMD_C2P_DETECT_NEW_FORMATE);
  if (r <= 0) {
    pm->link.no_auto_connect = 1;
    log_print(LOG_FILE_APP, LOG_ERR, "send PLEQ_CMD_C2P_DETECT_NEW_FORMATE fail\n");
  }
  return r;
}

int handle_notify_start_pair(void* ctx, const event_msg* /*msg*/) {
  if (ctx != nullptr) start_pairing(static_cast<pair_manager*>(ctx));
  return 0;
}

int handle_notify_stop_pair(void* ctx, const event_msg* /*msg*/) {
  auto* pm = static_cast<pair_manager*>(ctx);
  if (pm == nullptr) return 0;
  stop_pairing(pm);
  // At exit this stop is the worker's last piece of work.
  if (pm->exiting.load(std::memory_order_acquire) == 1) pm->running.store(0, std::memory_order_release);
  return 0;
}

int detect_format_timeout_cb(void* user, int /*id*/, int event, int /*periodic*/) {
  pair_manager* pm = FromTimer(user, event);
  if (pm == nullptr) return 0;
  // No answer to the probe: an old phone, asked in the old framing.
  if (pm->paired_info_requested == 0) {
    pm->paired_info_requested = 1;
    send_bare_cmd(pm, PLEQ_CMD_C2P_GET_PAIRED_INFO);
  }
  return 0;
}

int get_dev_info_timer_cb(void* user, int /*id*/, int event, int /*periodic*/) {
  if (pair_manager* pm = FromTimer(user, event)) send_bare_cmd(pm, PLEQ_CMD_C2P_GET_DEV_INFO);
  return 0;
}

int send_keepalive_to_phone_cb(void* user, int /*id*/, int event, int /*periodic*/) {
  pair_manager* pm = FromTimer(user, event);
  if (pm == nullptr) return 0;
  if (pm->phone_watch_only == 0) send_bare_cmd(pm, PLEQ_CMD_C2P_KEEPALIVE);

  // Lync's side: the HID interface notes every keep-alive from Lync. While
  // signed in each tick takes the note in one step; a clear posted after a
  // read would also wipe a keep-alive that came in between.
  const int32_t status = pm->status.load(std::memory_order_acquire);
  const bool lync_alive = pm->usb_device != nullptr && (status == STATUS_PAIREDSIGNIN
                                                            ? pm->usb_device->take_lync_keepalive()
                                                            : pm->usb_device->lync_keepalive_seen());
  if (status == STATUS_PAIREDSIGNIN) {
    if (lync_alive) {
      pm->lync_miss_count = 0;
    } else if (++pm->lync_miss_count >= kLyncMissLimit) {
      log_print(LOG_FILE_APP, LOG_INFO, "send_keepalive_to_phone_cb 8 times not recv keep alive from lync\n");
      pm->lync_miss_count = 0;
      send_bare_cmd(pm, PLEQ_CMD_C2P_LYNC_INACTIVE);
      set_pair_status(pm, STATUS_PAIRED);
      post_hid_option(pm, HID_OPT_START_GRUU);
    }
  } else if (status == STATUS_PAIRED && pm->signed_in == 1) {
    if (++pm->resignin_count >= kResigninTicks && lync_alive) {
      pm->resignin_count = 0;
      set_pair_status(pm, STATUS_PAIREDSIGNIN);
      post_hid_option(pm, HID_OPT_STOP_GRUU);
    }
  }

  // The phone's side: any frame since the last tick is its sign of life.
  if (pm->rx_since_tick == 1) {
    pm->rx_since_tick = 0;
    pm->phone_miss_count = 0;
    return 0;
  }
  if (++pm->phone_miss_count < kPhoneMissLimit) return 0;
  pm->phone_miss_count = 0;
  log_print(LOG_FILE_APP, LOG_INFO, "3 times not receive the corvane phone keepalive\n");
  const int32_t now = pm->status.load(std::memory_order_acquire);
  const bool conversing = now >= STATUS_PAIRING && now <= STATUS_PAIREDSIGNIN;
  // Only a probe that went out (or one on its way) counts as a reconnection.
  if (pm->no_reconnect.load(std::memory_order_acquire) == 0 && conversing) {
    const Reconnect r = ReconnectOrWait(pm);
    if (r == Reconnect::sent || r == Reconnect::waiting) return 0;
  }
  // As for a lost link: a phone lost before it was told this PC's id is
  // asked the pairing question again.
  SetPairCheckByStatus(pm, now);
  pm->unpair_reason.store(UNPAIR_REASON_KEEPALIVE_LOST, std::memory_order_release);
  PostStopToSelf(pm);
  return 0;
}

int conversation_link_lost(pair_manager* pm, int read_result) {
  log_print(LOG_FILE_APP, LOG_WARN, "recv from phone fail, ret:%d\n", read_result);
  const int32_t status = pm->status.load(std::memory_order_acquire);
  if (status == STATUS_IDLE || status == STATUS_UNPAIRING) {
    // No pairing to end; the dead socket must not be waited on again.
    phone_link_close(&pm->link);
    return 0;
  }
  // A TLS phone reads the plain probe as garbage and drops the connection:
  // the next start tries TLS.
  if (status == STATUS_PAIRING && pm->use_tls == 0 && TlsCredentialsReadable() &&
      SwitchTransport(pm, TRANS_TYPE_TLS)) {
    stop_pairing(pm);
    return -1;
  }
  int32_t reason = UNPAIR_REASON_LINK_FAIL;
  if (pm->no_reconnect.load(std::memory_order_acquire) == 0) {
    const Reconnect r = ReconnectOrWait(pm);
    if (r == Reconnect::sent || r == Reconnect::waiting) return 0;
    // Connections that bring nothing: the phone is as good as silent.
    if (r == Reconnect::exhausted) reason = UNPAIR_REASON_KEEPALIVE_LOST;
  }
  pm->unpair_reason.store(reason, std::memory_order_release);
  SetPairCheckByStatus(pm, status);
  stop_pairing(pm);
  return -1;
}

void register_conversation() {
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_start_pair", handle_notify_start_pair);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_stop_pair", handle_notify_stop_pair);
  wire_set_link_lost_handler(conversation_link_lost);
}
