// The SRTP engine (RFC 3711): one session per RTP stream pair, protect and
// unprotect in place. A session and its streams belong to one thread at a
// time.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/srtp/policy.h"
#include "media/srtp/result.h"

namespace pleq {

struct srtp_stream;

struct srtp_session {
  srtp_stream* streams = nullptr;   // one per SSRC, newest first
  srtp_stream* outbound = nullptr;  // template for SSRCs sent
  srtp_stream* inbound = nullptr;   // template for SSRCs received
};

// Builds a session from a policy list. On failure nothing is left behind
// and *session is null.
srtp_result srtp_create(srtp_session** session, const srtp_policy* list);

// Makes and keys one stream and files it by its ssrc type. A second
// template of one kind or an unknown type is SRTP_ERR_BAD_PARAM.
srtp_result srtp_attach_stream(srtp_session* session, const srtp_policy* policy);

// Frees every stream, the templates and the session.
srtp_result srtp_free_session(srtp_session* session);

// Protects an RTP packet of *length bytes in place; *length grows by the
// AES-CBC padding, the MKI and the tag, all of which must fit in capacity
// (the bytes available at packet), else SRTP_ERR_TOO_SHORT and nothing is
// changed.
srtp_result srtp_protect(srtp_session* session, uint8_t* packet, int* length, int capacity);

// Checks and decrypts an SRTP packet in place; *length shrinks. On a failed
// check the packet and the stream are left as they were.
srtp_result srtp_unprotect(srtp_session* session, uint8_t* packet, int* length);

// An SSRC collision: a stream used in both directions.
struct srtp_collision_info {
  srtp_session* session;
  srtp_stream* stream;
  int event;  // 0: SSRC collision
};
using srtp_event_handler = void (*)(const srtp_collision_info* info);

// Does nothing; the initial handler.
void srtp_ignore_collision(const srtp_collision_info* info);
// Process-wide.
extern std::atomic<srtp_event_handler> srtp_collision_hook;

}  // namespace pleq
