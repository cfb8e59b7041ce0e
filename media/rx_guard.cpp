#include "media/rx_guard.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/log.h"
#include "libdsp/packet_store.h"
#include "libdsp/rtp.h"
#include "media/srtp_kit.h"
#include "media/srtp_log.h"

void rx_guard_reset(rx_guard* guard) { *guard = rx_guard{}; }

bool rx_guard_knows(const rx_guard* guard, uint32_t ssrc) {
  for (int i = 0; i < guard->ssrc_count; ++i) {
    if (guard->ssrcs[i] == ssrc) return true;
  }
  return false;
}

bool rx_guard_has_room(const rx_guard* guard) { return guard->ssrc_count < kRxMaxUnauthSsrcs; }

void rx_guard_note(rx_guard* guard, uint32_t ssrc) {
  if (rx_guard_knows(guard, ssrc) || !rx_guard_has_room(guard)) return;
  guard->ssrcs[guard->ssrc_count++] = ssrc;
}

int rx_guard_filter_source(int socket, uint32_t phone_ip) {
  // On a UDP socket the filter runs with the data at the UDP header; the IPv4
  // header is reached through the network-layer offset, the source address
  // 12 bytes into it. A load of a word converts it to host order.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(phone_ip), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (setsockopt(socket, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) return -errno;
  return 0;
}

void rx_guard_filter_once(rx_guard* guard, int socket, uint32_t phone_ip) {
  if (guard->filtered_socket == socket && guard->filtered_ip == phone_ip) return;
  guard->filtered_socket = socket;
  guard->filtered_ip = phone_ip;
  const int r = rx_guard_filter_source(socket, phone_ip);
  if (r != 0) log_print(LOG_FILE_APP, LOG_WARN, "rtp socket filter not attached, err_code:%d\n", -r);
  const int bytes = kRxSocketBufferBytes;
  if (setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    log_print(LOG_FILE_APP, LOG_WARN, "rtp socket buffer not sized, err_code:%d\n", errno);
  }
}

void rx_guard_step_start(rx_guard* guard) {
  guard->step_accepted = 0;
  guard->step_refused = 0;
}

int rx_guard_read_room(const rx_guard* guard) {
  return std::max(0, std::min(kRxDrainPerStep - guard->step_accepted, kRxRefusedPerStep - guard->step_refused));
}

namespace {

bool UnprotectOk(int r) { return r == pleq::SRTP_OK || r == pleq::SRTP_OK_NEW_STREAM; }

// An SSRC the guard has not let through yet, while it has no room for one
// more: refused, said a few times a second.
bool SsrcRefused(rx_guard* guard, uint32_t ssrc) {
  if (rx_guard_knows(guard, ssrc) || rx_guard_has_room(guard)) return false;
  if (log_limit_may_log(&guard->ssrc_refused, "refused ssrc")) {
    log_print(LOG_FILE_APP, LOG_ERR, "rtp ssrc 0x%08x refused: an unproven stream takes %d ssrcs\n", ssrc,
              kRxMaxUnauthSsrcs);
  }
  return true;
}

bool Unprotect(rx_guard* guard, pleq::srtp_kit* kit, uint8_t* packet, int* length, int* result) {
  // The AES-CBC suite has no tag: an SSRC the template has not seen makes
  // a stream that lives until the session ends, so only a few are let in.
  const bool untagged = (kit->rx.policy.rtp.services & pleq::SERVICE_AUTH) == 0;
  const uint32_t ssrc = *length >= RTP_HEADER_BYTES ? get_be32(packet + 8) : 0;
  if (untagged && SsrcRefused(guard, ssrc)) return false;
  const int r = pleq::srtp_unprotect(kit->session, packet, length);
  if (!UnprotectOk(r)) {
    if (log_limit_may_log(&guard->unprotect, "unprotect")) {
      pleq::srtp_debug_print(0, "SRTP:srtp_unprotect():failed,%d\n", r);
      if (r != pleq::SRTP_ERR_REPLAY) log_print(LOG_FILE_APP, LOG_ERR, "unprotect rtp pkg fail, ret:%d\n", -r);
    }
    *result = -r;
    return false;
  }
  *result = 0;
  if (untagged) rx_guard_note(guard, ssrc);
  return true;
}

// Without SRTP nothing proves a packet is the phone's: it must at least be
// RTP of the payload type the channel expects, from one of the few SSRCs
// taken.
bool PlainRtp(rx_guard* guard, uint32_t payload_type, const uint8_t* packet, int length) {
  rtp_packet_info info;
  if (rtp_parse_header(packet, &info, length) != 0) {
    if (log_limit_may_log(&guard->bad_rtp, "not rtp")) {
      log_print(LOG_FILE_APP, LOG_ERR, "drop datagram of %d bytes from the phone, not rtp\n", length);
    }
    return false;
  }
  if (info.pt != payload_type) {
    if (log_limit_may_log(&guard->bad_rtp, "not rtp")) {
      log_print(LOG_FILE_APP, LOG_ERR, "drop rtp from the phone, payload type %u is not %u\n",
                static_cast<unsigned>(info.pt), payload_type);
    }
    return false;
  }
  if (SsrcRefused(guard, info.ssrc)) return false;
  rx_guard_note(guard, info.ssrc);
  return true;
}

bool Judge(rx_guard* guard, const rx_stream_view& stream, uint8_t* packet, int* length, const sockaddr_in& from,
           int* result) {
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != stream.phone_ip) {
    if (log_limit_may_log(&guard->foreign, "foreign rtp")) {
      char text[INET_ADDRSTRLEN] = "?";
      if (from.sin_family == AF_INET) inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      log_print(LOG_FILE_APP, LOG_ERR, "drop rtp from %s:%u, not the phone\n", text, ntohs(from.sin_port));
    }
    return false;
  }
  if (stream.kit != nullptr) return Unprotect(guard, stream.kit, packet, length, result);
  return PlainRtp(guard, stream.payload_type, packet, *length);
}

}  // namespace

bool rx_guard_judge(rx_guard* guard, const rx_stream_view& stream, uint8_t* packet, int* length,
                    const sockaddr_in& from, int* result) {
  const bool accepted = Judge(guard, stream, packet, length, from, result);
  // Bounded: a caller that judges without starting steps never wraps it.
  int& spent = accepted ? guard->step_accepted : guard->step_refused;
  if (spent < INT_MAX) ++spent;
  return accepted;
}
