// The phone's commands as the dispatcher hands them to their handlers.
// Input: byte 0 picks the command (a row of the phone-to-PC table, or a code
// no row has), byte 1 the framing (peer_version 0, 1 or 2), byte 2 the pair
// state to start from, byte 3 switches of the pair manager and the device
// factory (below); the rest is the payload, cut to 255 bytes in the old
// framing, whose length byte can say no more.
//
// Each input gets a new pair manager without a worker whose link is one end
// of a socket pair (closed in STATUS_IDLE, or when byte 3 says the link was
// lost), with the state's timers and, in the paired states, a plugged-in
// recording device; it is destroyed afterwards, so nothing of
// one input reaches the next and a handler's leak shows as one. Connections
// on demand are forbidden: nothing leaves the process. The configuration
// the update URL is saved into lives in a temporary data folder.
//
// Besides memory errors it checks what must hold whatever the phone sent:
// every text field ends within its size, the status is a known one and what
// the desktop application is told is too, a device exists exactly while the
// pair manager holds it, none is left after pairing stopped, and what the PC
// wrote back is whole frames of the framing in use (new-framing requests
// numbered from 1, their payloads JSON texts with a zero byte behind).
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/config.h"
#include "common/event_fifo.h"
#include "common/log.h"
#include "pairing/cmd_tables.h"
#include "pairing/conversation.h"
#include "pairing/json_util.h"
#include "pairing/p2c_handlers.h"
#include "pairing/pair_manager.h"
#include "pairing/wire.h"
#include "tests/common/test_support.h"
#include "tests/pairing/fake_device_port.h"

namespace {

// Codes without a row: below, between and above the phone's commands, and
// one of the PC's own.
constexpr std::array<uint8_t, 5> kUnknownCodes = {0x00, 0x2d, 0x33, 0x3b, 0xff};
constexpr size_t kCodeChoices = p2c_cmd_table.size() + kUnknownCodes.size();

constexpr std::array<int32_t, 5> kStates = {STATUS_IDLE, STATUS_PAIRING, STATUS_PIN_CHECK, STATUS_PAIRED,
                                            STATUS_PAIREDSIGNIN};

// Byte 3.
enum Switch : uint8_t {
  kPairCheckNeeded = 1 << 0,
  kUseTls = 1 << 1,
  kPairModeCode = 1 << 2,    // pair_mode 1: the phone asks for a pairing code
  kPcLocked = 1 << 3,        // pc_status not 0
  kOpenFails = 1 << 4,       // the factory cannot make a device
  kAttachFails = 1 << 5,     // the device cannot be plugged in
  kInfoRequested = 1 << 6,   // paired_info_requested
  kLinkGone = 1 << 7,        // the link has no socket any more
};

// The id this PC gave the phone; the seeds carry it to reach the branch
// that skips the pairing code.
constexpr char kConvId[] = "0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0";

// Formats every log line as the log would, so that a handler's argument
// that does not fit its format shows, and writes nothing.
int FormatOnly(int, int, const char* fmt, va_list args) PLEQ_PRINTF(3, 0);
int FormatOnly(int, int, const char* fmt, va_list args) {
  char line[2048];
  std::vsnprintf(line, sizeof line, fmt, args);
  return 0;
}

bool KnownStatus(int32_t s) { return s >= STATUS_IDLE && s <= STATUS_PAIREDSIGNIN; }

int CheckUiEvent(void*, int32_t code, int32_t arg) {
  switch (code) {
    case PLEQ_MSG_TO_UI_PAIR_STATUS:
      if (!KnownStatus(arg)) std::abort();
      break;
    case PLEQ_MSG_TO_UI_NEED_PAIR_CODE:
    case PLEQ_MSG_TO_UI_USB_INIT_FAIL:
    case PLEQ_MSG_TO_UI_LYNC_INACTIVE:
      if (arg != 0) std::abort();
      break;
    case PLEQ_MSG_TO_UI_SYSLOG_INFO:
      break;  // the phone's own number, passed on unchanged
    default:
      std::abort();
  }
  return 0;
}

template <size_t N>
void CheckTerminated(const char (&field)[N]) {
  if (strnlen(field, N) >= N) std::abort();
}

// Once per process: a private data folder, quiet logs, the handlers.
void SetUpOnce() {
  static test_support::TempDir data;
  if (setenv("APPDATA", data.path().c_str(), 1) != 0) std::abort();
  g_log_hook.store(FormatOnly);
  g_Config.Load();
  register_p2c_handlers();
}

// A pair manager as it stands in this state when the phone's command
// arrives; the phone's end of the link goes to *phone.
pair_manager* Enter(int32_t status, int32_t peer_version, uint8_t switches, devicetest::FakeDeviceFactory* factory,
                    int* phone) {
  pair_manager* pm = pair_manager_create_unstarted();
  if (pm == nullptr) std::abort();
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  pm->link.sock = fds[0];
  pm->link.trans_type = TRANS_TYPE_TCP;
  pm->link.stop.store(1);  // never a connection attempt
  *phone = fds[1];
  pm->ui_cb.store(CheckUiEvent);
  pair_manager_set_device_factory(pm, factory);
  std::snprintf(pm->conv_id, sizeof pm->conv_id, "%s", kConvId);
  pm->peer_version = peer_version;
  pm->pair_check_needed = (switches & kPairCheckNeeded) ? 1 : 0;
  pm->use_tls = (switches & kUseTls) ? 1 : 0;
  pm->pair_mode = (switches & kPairModeCode) ? 1 : 0;
  pm->pc_status = (switches & kPcLocked) ? 1 : 0;
  pm->paired_info_requested = (switches & kInfoRequested) ? 1 : 0;
  pm->codec_samplerate = 16000;
  pm->status.store(status);

  // Timers and the link live from the start of pairing until its stop; a
  // command queued behind the stop, or behind a read that lost the link,
  // finds them gone.
  if (status == STATUS_IDLE || (switches & kLinkGone) != 0) phone_link_close(&pm->link);
  if (status != STATUS_IDLE) {
    if (timer_container_init(&pm->timers) != 0) std::abort();
    if (status == STATUS_PAIRING && pm->use_tls == 0) arm_dev_info_timer(pm);
    if (status != STATUS_PAIRING) arm_keepalive_timer(pm);
  }

  if (status == STATUS_PAIRED || status == STATUS_PAIREDSIGNIN) {
    device_port* d = nullptr;
    if (factory->open(kVbusHardwareId, &d) != 0 || d == nullptr) std::abort();
    pm->usb_device = d;
    pm->device_ready = 1;
    pm->signed_in = status == STATUS_PAIREDSIGNIN ? 1 : 0;
  }
  // Set after the paired device was made, so that they act on the handlers.
  factory->fail_open = (switches & kOpenFails) != 0;
  factory->attach_result = (switches & kAttachFails) ? -1 : 0;
  return pm;
}

void CheckAfter(const pair_manager* pm, const devicetest::FakeDeviceFactory& factory) {
  CheckTerminated(pm->device_name);
  CheckTerminated(pm->codec_name);
  CheckTerminated(pm->sw_version);
  CheckTerminated(pm->sip_version);
  CheckTerminated(pm->own_version);
  if (std::strcmp(pm->conv_id, kConvId) != 0) std::abort();
  const int32_t status = pm->status.load();
  if (!KnownStatus(status)) std::abort();
  // The pair manager holds every device the factory made, and only those.
  if (factory.live.size() != (pm->usb_device != nullptr ? 1u : 0u)) std::abort();
  if (pm->usb_device != nullptr && factory.live.front() != pm->usb_device) std::abort();
  if (status == STATUS_IDLE && pm->usb_device != nullptr) std::abort();
  if ((status == STATUS_PAIRED || status == STATUS_PAIREDSIGNIN) && pm->usb_device == nullptr) std::abort();
  if (pm->codec_samplerate != 16000 && pm->codec_samplerate != 32000) std::abort();
}

std::vector<uint8_t> ReadAll(int phone) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = read(phone, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

void CheckReplies(const std::vector<uint8_t>& out, bool new_framing) {
  uint32_t seq = 0;
  for (size_t i = 0; i < out.size();) {
    const size_t left = out.size() - i;
    if (!new_framing) {
      if (left < 2 || left - 2 < out[i + 1]) std::abort();
      i += 2 + out[i + 1];
      continue;
    }
    if (left < kFrameHeaderSize) std::abort();
    const pleq_frame_header h = frame_header_decode(&out[i]);
    if (h.kind != FRAME_KIND_REQUEST || h.version != kPcProtocolVersion || h.seq != ++seq) std::abort();
    if (h.len > kNewPayloadMax || left - kFrameHeaderSize < h.len) std::abort();
    i += kFrameHeaderSize;
    if (h.len != 0 && (out[i + h.len - 1] != 0 || !json_parse_bytes(&out[i], h.len))) std::abort();
    i += h.len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpOnce();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t choice = data[0] % kCodeChoices;
  const int32_t cmd = choice < p2c_cmd_table.size() ? static_cast<int32_t>(p2c_cmd_table[choice].code)
                                                    : kUnknownCodes[choice - p2c_cmd_table.size()];
  const int32_t peer_version = data[1] % 3;
  const int32_t status = kStates[data[2] % kStates.size()];
  const uint8_t switches = data[3];
  const uint8_t* payload = data + 4;
  size_t len = size - 4;
  if (peer_version == 0 && len > kOldPayloadMax) len = kOldPayloadMax;

  devicetest::FakeDeviceFactory factory;
  int phone = -1;
  pair_manager* pm = Enter(status, peer_version, switches, &factory, &phone);
  event_msg* msg = event_msg_new(PLEQ_MSG_P2C_CMD, cmd, 0, len != 0 ? payload : nullptr, static_cast<uint32_t>(len));
  if (msg == nullptr) std::abort();
  dispatch_msg(msg, CMD_OWNER_PAIR_MANAGER, pm);
  CheckAfter(pm, factory);
  // The format notice switches the PC to the new framing before it answers.
  CheckReplies(ReadAll(phone), peer_version != 0 || cmd == PLEQ_CMD_P2C_NOTIFY_SUPPORT_NEW_FORMATE);

  pair_manager_destroy(pm);
  close(phone);
  if (!factory.live.empty()) std::abort();
  return 0;
}
