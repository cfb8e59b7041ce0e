#include "pairing/wire.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log.h"
#include "pairing/cmd_codes.h"
#include "pairing/json_util.h"
#include "pairing/pair_manager.h"
#include "platform/clock.h"

namespace {

std::atomic<link_lost_handler> g_link_lost{nullptr};

void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// A frame being built or resent; it may carry a credential, so it is wiped
// when it goes.
struct FrameBuffer {
  uint8_t bytes[kFrameBufferSize] = {};
  ~FrameBuffer() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// A complete frame from the phone, of any kind: its only sign of life.
void NotePhoneFrame(pair_manager* pm) {
  pm->rx_since_tick = 1;
  pm->silent_reconnects = 0;
}

int CloseLostLink(pair_manager* pm, int read_result) {
  log_print(LOG_FILE_APP, LOG_WARN, "recv from phone fail, ret:%d\n", read_result);
  phone_link_close(&pm->link);
  pm->peer_version = 0;
  return 0;
}

// The per-frame line: a phone that floods frames must not flood the log,
// so at most kFrameLinesPerWindow a window, then a count of the rest. Each
// worker thread keeps its own window.
constexpr uint32_t kFrameLinesPerWindow = 50;
constexpr uint64_t kFrameLineWindowMs = 1000;

struct FrameLineLimit {
  uint64_t window_ms = 0;
  uint32_t in_window = 0;
  uint64_t unsaid = 0;
};
thread_local FrameLineLimit t_frame_lines;

bool MayLogFrame() {
  FrameLineLimit& l = t_frame_lines;
  const uint64_t now = platform::MonotonicMs();
  if (l.in_window == 0 || now - l.window_ms >= kFrameLineWindowMs) {
    if (l.unsaid > 0) {
      log_print(LOG_FILE_APP, LOG_WARN, "%llu more frames from the phone not logged\n",
                static_cast<unsigned long long>(l.unsaid));
    }
    l = FrameLineLimit{now, 0, 0};
  }
  if (l.in_window >= kFrameLinesPerWindow) {
    ++l.unsaid;
    return false;
  }
  ++l.in_window;
  return true;
}

// Hands a complete frame's command to the dispatcher through the FIFO.
void PassOn(pair_manager* pm, uint8_t cmd, const uint8_t* payload, size_t len, size_t read_len) {
  if (cmd != PLEQ_CMD_P2C_KEEPALIVE && cmd != PLEQ_CMD_P2C_CALL_DTMF_VALUE && MayLogFrame()) {
    log_print(LOG_FILE_APP, LOG_INFO, "recv cmd(0x%x) from phone, recv_len:%d\n", cmd, static_cast<int>(read_len));
  }
  if (pm->fifo == nullptr) return;
  event_msg* msg = event_msg_new(PLEQ_MSG_P2C_CMD, cmd, 0, payload, static_cast<uint32_t>(len));
  if (msg != nullptr && event_put(msg, pm->fifo) != 0) event_msg_free_wiped(msg);
}

void HandleNewFrame(pair_manager* pm, const pleq_frame_header& h, const uint8_t* payload, size_t read_len) {
  switch (h.kind) {
    case FRAME_KIND_ACK:
      pm->sent_list.RemoveAcked(h);
      break;
    case FRAME_KIND_REQUEST:
      send_ack_to_phone(&h, pm);
      if (pm->recv_list.Contains(h.cmd, h.seq)) break;  // a resend of one already taken
      // A phone that writes 0 here has not said which version it speaks;
      // the one negotiated stays.
      if (h.version != 0) pm->peer_version = h.version;
      pm->recv_list.Add(h, nullptr, 0);
      PassOn(pm, h.cmd, payload, h.len, read_len);
      break;
    default:
      // Neither a request nor an ack: nothing to acknowledge or to filter.
      PassOn(pm, h.cmd, payload, h.len, read_len);
      break;
  }
}

// Handles every complete frame among the bytes held and keeps the rest.
void CutFrames(pair_manager* pm, size_t read_len) {
  const size_t end = pm->rx_held;
  size_t off = 0;
  while (off < end) {
    const size_t avail = end - off;
    if (pm->rx_skip != 0) {
      const size_t k = std::min(pm->rx_skip, avail);
      off += k;
      pm->rx_skip -= k;
      if (pm->rx_skip == 0) NotePhoneFrame(pm);  // the refused frame is whole
      continue;
    }
    const uint8_t* p = pm->rx_buf + off;
    size_t total;
    if (pm->peer_version != 0) {
      if (avail < kFrameHeaderSize) break;
      const pleq_frame_header h = frame_header_decode(p);
      if (h.len > kRxFrameMax - kFrameHeaderSize) {
        // More than one read could ever have carried: its bytes are skipped
        // as they come, and the frames behind it are read as usual.
        log_print(LOG_FILE_APP, LOG_ERR, "refuse cmd(0x%x) from phone, payload of %u bytes too long\n", h.cmd,
                  h.len);
        total = kFrameHeaderSize + static_cast<size_t>(h.len);
        const size_t k = std::min(total, avail);
        pm->rx_skip = total - k;
        off += k;
        if (pm->rx_skip == 0) NotePhoneFrame(pm);
        continue;
      }
      total = kFrameHeaderSize + h.len;
      if (avail < total) break;
      HandleNewFrame(pm, h, p + kFrameHeaderSize, read_len);
    } else {
      if (avail < 2) break;
      total = 2 + static_cast<size_t>(p[1]);
      if (avail < total) break;
      PassOn(pm, p[0], p + 2, p[1], read_len);
    }
    // Any complete frame, acknowledgements and duplicates included, shows
    // the phone is alive; bytes that never make a frame do not.
    NotePhoneFrame(pm);
    off += total;
  }
  const size_t rest = end - off;
  std::memmove(pm->rx_buf, pm->rx_buf + off, rest);
  OPENSSL_cleanse(pm->rx_buf + rest, end - rest);
  pm->rx_held = rest;
}

}  // namespace

void frame_header_encode(const pleq_frame_header& h, uint8_t out[kFrameHeaderSize]) {
  out[0] = h.cmd;
  out[1] = h.kind;
  out[2] = h.reserved;
  out[3] = h.version;
  PutLe32(out + 4, h.seq);
  PutLe32(out + 8, h.len);
}

pleq_frame_header frame_header_decode(const uint8_t in[kFrameHeaderSize]) {
  pleq_frame_header h;
  h.cmd = in[0];
  h.kind = in[1];
  h.reserved = in[2];
  h.version = in[3];
  h.seq = GetLe32(in + 4);
  h.len = GetLe32(in + 8);
  return h;
}

int send_cmd_to_phone(size_t len, pair_manager* pm, const void* payload, uint8_t cmd) {
  if (cmd != PLEQ_CMD_C2P_KEEPALIVE) log_print(LOG_FILE_APP, LOG_INFO, "Send cmd(0x%x) to phone\n", cmd);
  if (!phone_link_has_socket(&pm->link)) {
    // The send opens a new connection: its first frame is old-framed, and
    // nothing of the last connection's bytes may join the new one's.
    pm->peer_version = 0;
    recv_reset(pm);
  }
  if (payload == nullptr) len = 0;
  const bool new_framing = pm->peer_version != 0;
  const size_t limit = new_framing ? kNewPayloadMax : kOldPayloadMax;
  int ret;
  if (len > limit) {
    log_print(LOG_FILE_APP, LOG_ERR, "Send cmd(0x%x) to phone refused, payload of %zu bytes over %zu\n", cmd, len,
              limit);
    ret = LINK_ERR;
  } else if (new_framing) {
    FrameBuffer frame;
    pleq_frame_header h;
    h.cmd = cmd;
    h.kind = FRAME_KIND_REQUEST;
    h.version = kPcProtocolVersion;
    // Wraps: a start begins at a random number.
    h.seq = static_cast<uint32_t>(pm->seq) + 1u;
    pm->seq = static_cast<int32_t>(h.seq);
    h.len = static_cast<uint32_t>(len);
    frame_header_encode(h, frame.bytes);
    if (len != 0) std::memcpy(frame.bytes + kFrameHeaderSize, payload, len);
    ret = phone_link_send(kFrameHeaderSize + len, &pm->link, frame.bytes);
    // Kept whatever the send gave: a failed request is resent by the passes
    // that follow, which connect on demand.
    pm->sent_list.Add(h, payload, h.len);
  } else {
    FrameBuffer frame;
    frame.bytes[0] = cmd;
    frame.bytes[1] = static_cast<uint8_t>(len);
    if (len != 0) std::memcpy(frame.bytes + 2, payload, len);
    ret = phone_link_send(2 + len, &pm->link, frame.bytes);
  }
  if (ret <= 0) log_print(LOG_FILE_APP, LOG_ERR, "Send cmd(0x%x) to phone fail, ret:%d\n", cmd, ret);
  return ret;
}

int send_ack_to_phone(const pleq_frame_header* request, pair_manager* pm) {
  if (request == nullptr) return -1;
  pleq_frame_header ack;
  ack.cmd = request->cmd;
  ack.kind = FRAME_KIND_ACK;
  ack.version = request->version;
  ack.seq = request->seq;
  ack.len = 0;
  uint8_t bytes[kFrameHeaderSize];
  frame_header_encode(ack, bytes);
  return phone_link_send(sizeof bytes, &pm->link, bytes);
}

void recv_reset(pair_manager* pm) {
  OPENSSL_cleanse(pm->rx_buf, pm->rx_held);
  pm->rx_held = 0;
  pm->rx_skip = 0;
}

void recv_handle_bytes(pair_manager* pm, const uint8_t* data, size_t len) {
  const size_t read_len = len;
  while (len != 0) {
    // Held bytes are always less than one frame, so a whole read fits behind
    // them; the loop only matters to callers that hand over more at once.
    const size_t take = std::min(len, kRxBufferSize - pm->rx_held);
    std::memcpy(pm->rx_buf + pm->rx_held, data, take);
    pm->rx_held += take;
    data += take;
    len -= take;
    CutFrames(pm, read_len);
  }
}

int recv_from_phone(pair_manager* pm) {
  // The read goes straight behind the bytes held: they are less than one
  // frame, so a whole read's worth of room is always left.
  const int n = phone_link_recv(&pm->link, pm->rx_buf + pm->rx_held);
  if (n == LINK_ERR_RETRY) return 0;
  if (n <= 0) {
    recv_reset(pm);
    link_lost_handler handler = g_link_lost.load(std::memory_order_acquire);
    return handler != nullptr ? handler(pm, n) : CloseLostLink(pm, n);
  }
  pm->rx_held += static_cast<size_t>(n);
  CutFrames(pm, static_cast<size_t>(n));
  return 0;
}

int resend_unacked_cmds(pair_manager* pm) {
  FrameBuffer frame;
  uint32_t len = 0;
  while (pm->sent_list.GetResend(frame.bytes, &len) == 1) {
    if (len != 0) {
      if (!phone_link_has_socket(&pm->link)) recv_reset(pm);
      phone_link_send(len, &pm->link, frame.bytes);
    }
    OPENSSL_cleanse(frame.bytes, len);
    len = 0;
  }
  pm->recv_list.RemoveExpired();
  pm->sent_list.RemoveExpired();
  return 0;
}

size_t payload_text(const event_msg* msg, size_t offset, char* dst, size_t size) {
  if (dst == nullptr || size == 0) return 0;
  size_t n = 0;
  if (msg != nullptr && msg->data != nullptr && offset < msg->len) {
    const char* text = reinterpret_cast<const char*>(msg->data) + offset;
    n = strnlen(text, std::min<size_t>(msg->len - offset, size - 1));
    std::memcpy(dst, text, n);
  }
  dst[n] = '\0';
  return n;
}

int send_json_cmd_to_phone(pair_manager* pm, uint8_t cmd, const cJSON* obj) {
  FrameBuffer text;
  const size_t len = json_print_payload(obj, reinterpret_cast<char*>(text.bytes), sizeof text.bytes);
  if (len == 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Send cmd(0x%x) to phone fail, no json text within %zu bytes\n", cmd,
              sizeof text.bytes);
    return -1;
  }
  return send_cmd_to_phone(len, pm, text.bytes, cmd);
}

void wire_set_link_lost_handler(link_lost_handler fn) { g_link_lost.store(fn, std::memory_order_release); }
