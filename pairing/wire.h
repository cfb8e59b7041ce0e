// How commands travel on the byte stream to the phone: the old framing
// {cmd, len, payload} and the new framing {12-byte header, payload} with
// acknowledgements, resends and a duplicate filter; and how the bytes that
// arrive are cut back into commands for the pair manager's dispatcher.
// Everything here runs on the pair manager's worker thread.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

struct pair_manager;
struct event_msg;

enum frame_kind : uint8_t {
  FRAME_KIND_REQUEST = 0,
  FRAME_KIND_ACK = 1,
};

// The new framing's header; on the wire 12 bytes, multi-byte fields
// little-endian, in this order.
struct pleq_frame_header {
  uint8_t cmd = 0;
  uint8_t kind = FRAME_KIND_REQUEST;
  uint8_t reserved = 0;
  uint8_t version = 0;  // 2 in the PC's requests; an ack repeats the request's
  uint32_t seq = 0;
  uint32_t len = 0;  // payload bytes; 0 in an ack
};

inline constexpr size_t kFrameHeaderSize = 12;
// The version byte of every request the PC sends.
inline constexpr uint8_t kPcProtocolVersion = 2;
// Longest new-framing payload: what a resend entry holds.
inline constexpr size_t kNewPayloadMax = 1024;
// Longest old-framing payload: what its length byte can say.
inline constexpr size_t kOldPayloadMax = 255;
// Largest frame the PC builds.
inline constexpr size_t kFrameBufferSize = 2048;
// Largest frame taken from the phone: one that a single read can carry.
// Bigger ones are refused and their bytes skipped.
inline constexpr size_t kRxFrameMax = 20480;

void frame_header_encode(const pleq_frame_header& h, uint8_t out[kFrameHeaderSize]);
pleq_frame_header frame_header_decode(const uint8_t in[kFrameHeaderSize]);

// Frames and sends one command: old framing while the pair manager's
// peer_version is 0, new framing otherwise (numbered, remembered for resends
// whatever the send gave). A link without a socket first drops back to the
// old framing, so the frame that opens a connection is always old-framed.
// A payload over its framing's limit is refused with a log line. Returns the
// link's send result: the byte count, or a link_result.
int send_cmd_to_phone(size_t len, pair_manager* pm, const void* payload, uint8_t cmd);

// Sends the acknowledgement of a received request: its cmd, version and seq.
// The send result, or -1 for a null header.
int send_ack_to_phone(const pleq_frame_header* request, pair_manager* pm);

// Reads once from the link and handles every complete frame that the bytes
// held now make up; a frame's beginning waits for its rest in the pair
// manager's receive buffer. 0, or -1 when a failed read stopped pairing.
int recv_from_phone(pair_manager* pm);

// The cutting of recv_from_phone, on the len bytes of one read: appends
// them to the bytes held, handles every complete frame and keeps the rest.
void recv_handle_bytes(pair_manager* pm, const uint8_t* data, size_t len);

// Empties the receive buffer: the bytes of a connection that has gone must
// not join those of the next one.
void recv_reset(pair_manager* pm);

// The worker's resend pass: sends every due unacknowledged request again,
// then prunes both lists. Returns 0.
int resend_unacked_cmds(pair_manager* pm);

// The text an old-framing payload carries from byte offset on: up to its
// zero byte or the payload's end, whichever comes first (the phone's zero
// byte may be missing), cut to size - 1 characters and zero-terminated into
// dst. Its length; an empty text when the payload ends before offset.
size_t payload_text(const event_msg* msg, size_t offset, char* dst, size_t size);

// Formats obj as the PC writes its payloads (cJSON's formatted print and a
// zero byte, counted in the length) and sends it. The send result; -1
// without sending when the text does not fit a new-framing payload.
int send_json_cmd_to_phone(pair_manager* pm, uint8_t cmd, const cJSON* obj);

// What recv_from_phone does with a lost link (a read of 0 bytes or a failure
// other than "nothing complete yet"): reconnect, or stop pairing with a
// reason. Returns what recv_from_phone returns: 0, or -1 when pairing was
// stopped. The pairing conversation installs its own; without one the link
// is closed, so that its dead socket is not waited on again, and 0 returned.
using link_lost_handler = int (*)(pair_manager* pm, int read_result);
void wire_set_link_lost_handler(link_lost_handler fn);
