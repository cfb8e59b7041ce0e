#include "media/rx_guard.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <cerrno>

int64_t log_limit_take(log_limit* limit, uint64_t now_ms) {
  if (!limit->started || now_ms - limit->window_start_ms >= kLogLimitWindowMs) {
    limit->started = true;
    limit->window_start_ms = now_ms;
    limit->in_window = 0;
  }
  if (limit->in_window >= kLogLimitLines) {
    ++limit->suppressed;
    return -1;
  }
  ++limit->in_window;
  const int64_t dropped = limit->suppressed;
  limit->suppressed = 0;
  return dropped;
}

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
