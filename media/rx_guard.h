// What the receive path lets through and how often it complains: the cap on
// datagrams drained per 10 ms step, the cap on SSRCs that may reach an SRTP
// template without a tag, and the rate limit of lines logged per packet.
// Owned by the audio thread; no lock.
#pragma once

#include <cstdint>

// A flood must not stretch a step past its 10 ms: the phone sends one
// packet per step and a jitter burst of 120 ms is 12, so 32 leaves room
// while bounding a step's receive work.
inline constexpr int kRxDrainPerStep = 32;
// Datagrams from other addresses do not count against that budget (the
// kernel filter keeps them out; this bound holds only where it could not be
// attached), so another host cannot crowd out the phone's packets.
inline constexpr int kRxForeignPerStep = 256;
// The AES-CBC suite has no tag: any well-formed packet with a new SSRC would
// make a stream that lives as long as the session, and every stream slows
// the lookup of the real one. A call has one SSRC per direction; a few more
// cover a phone that restarts its sender.
inline constexpr int kRxMaxUnauthSsrcs = 4;
// Per-packet lines: at most this many per window, then a count of the rest.
inline constexpr uint32_t kLogLimitLines = 5;
inline constexpr uint64_t kLogLimitWindowMs = 1000;

struct log_limit {
  uint64_t window_start_ms = 0;
  uint32_t in_window = 0;
  uint32_t suppressed = 0;
  bool started = false;
};

// -1 when the line must be dropped now; otherwise the line may be written,
// and the result is how many lines of its kind were dropped before it.
int64_t log_limit_take(log_limit* limit, uint64_t now_ms);

struct rx_guard {
  uint32_t ssrcs[kRxMaxUnauthSsrcs] = {};
  int ssrc_count = 0;
  log_limit foreign;      // a datagram from an address not the phone's
  log_limit unprotect;    // a datagram that failed SRTP
  log_limit ssrc_refused; // one more SSRC than an untagged template may have
  log_limit bad_rtp;      // SRTP off: a datagram that is not RTP
  log_limit send_fail;    // protect or send failed
  // The socket and phone address the kernel filter was attached for: a new
  // socket or a new phone gets its filter at the next step.
  int filtered_socket = -1;
  uint32_t filtered_ip = 0;
};

// Forgets the SSRCs and the counts: a new stream.
void rx_guard_reset(rx_guard* guard);
// Whether ssrc is one the guard has let through.
bool rx_guard_knows(const rx_guard* guard, uint32_t ssrc);
// Whether a new SSRC may still be let through.
bool rx_guard_has_room(const rx_guard* guard);
// Remembers an SSRC let through (no effect when known or full).
void rx_guard_note(rx_guard* guard, uint32_t ssrc);
// Attaches a kernel socket filter to a UDP socket that keeps only the
// datagrams whose IPv4 source is phone_ip (network order): the others are
// dropped by the kernel and never cost the receive step a read. 0 or -errno.
int rx_guard_filter_source(int socket, uint32_t phone_ip);
