// The receive path's policy, asked once per datagram: who may send (the
// phone's address, kept in the kernel where the filter attaches), what
// counts as the phone's stream (authenticated under SRTP; RTP of the
// stream's payload type and SSRCs without it), how many datagrams a 10 ms
// step reads of each kind, and how often a refusal is logged.
// Owned by the audio thread; no lock.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "common/log_limit.h"

namespace pleq {
struct srtp_kit;
}

// A flood must not stretch a step past its 10 ms: the phone sends one
// packet per step and a jitter burst of 120 ms is 12, so 32 leaves room
// while bounding a step's work on the phone's stream.
inline constexpr int kRxDrainPerStep = 32;
// Datagrams refused (another address, failed SRTP, not the stream's RTP)
// have a budget of their own, so a sender that forges the phone's address
// cannot crowd its packets out of the first. A refusal costs a read and at
// most one tag check; this bound empties the socket each step at 25,000
// datagrams a second (250 a step) with room for a step that ran late.
inline constexpr int kRxRefusedPerStep = 512;
// The socket's receive buffer: what a flood of 25,000 datagrams a second
// puts between two steps, one of them late, must not push the phone's
// packets out (the kernel counts about a kilobyte for a small datagram).
// The system's limit may grant less.
inline constexpr int kRxSocketBufferBytes = 1 << 20;
// The AES-CBC suite has no tag, and plain RTP has no proof at all: any
// well-formed packet with a new SSRC would be taken as a stream of its own
// (and under SRTP make one that lives as long as the session, slowing the
// lookup of the real one). A call has one SSRC per direction; a few more
// cover a phone that restarts its sender.
inline constexpr int kRxMaxUnauthSsrcs = 4;
struct rx_guard {
  uint32_t ssrcs[kRxMaxUnauthSsrcs] = {};
  int ssrc_count = 0;
  // This step's reads: the phone's stream and the refused ones.
  int step_accepted = 0;
  int step_refused = 0;
  log_limit foreign;      // a datagram from an address not the phone's
  log_limit unprotect;    // a datagram that failed SRTP
  log_limit ssrc_refused; // one more SSRC than an unproven stream may have
  log_limit bad_rtp;      // SRTP off: a datagram that is not the stream's RTP
  log_limit send_fail;    // protect or send failed
  // The socket and phone address the kernel filter was attached for: a new
  // socket or a new phone gets its filter at the next step.
  int filtered_socket = -1;
  uint32_t filtered_ip = 0;
};

// What the guard judges a datagram against: the stream as it stands.
struct rx_stream_view {
  uint32_t phone_ip;          // network order
  pleq::srtp_kit* kit;        // null when SRTP is off
  uint32_t payload_type;      // what the RX channel expects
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
// Attaches the filter and sizes the receive buffer once per socket and
// phone address; a failure is said once and the refused budget still
// bounds what gets through.
void rx_guard_filter_once(rx_guard* guard, int socket, uint32_t phone_ip);

// A new step: both budgets start again.
void rx_guard_step_start(rx_guard* guard);
// How many more datagrams the step may read, whatever each turns out to
// be: what is left of the smaller budget (0 once either is spent).
int rx_guard_read_room(const rx_guard* guard);
// Judges one datagram of *length bytes from `from` (sin_family AF_UNSPEC
// for an address that did not fit) and charges it to its budget. True
// when it is the phone's stream: under SRTP it was unprotected in place
// and *length is the RTP length. *result becomes the SRTP failure
// (negated) for a datagram that failed to unprotect, 0 for one that
// passed; it is left alone otherwise. Refusals are logged, rate-limited.
bool rx_guard_judge(rx_guard* guard, const rx_stream_view& stream, uint8_t* packet, int* length,
                    const sockaddr_in& from, int* result);
