/*
 * Turns RTP into SRTP and back, in place. A session holds a list of streams, looked up by SSRC,
 * and up to two templates, outbound and inbound; a packet whose SSRC is not listed gets a stream
 * copied from the template of its direction. Sending makes that copy before it encrypts, receiving
 * only after the packet has passed its checks. Both estimate a packet index from the sequence
 * number, which feeds the replay window, the IV and the tag. Nothing here locks a session, so
 * calls on one session must not overlap.
 */
#include "media/srtp/engine.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

#include "media/srtp/stream.h"

namespace pleq {

// Atomic so that it can be swapped while packets are processed. The relaxed load orders nothing
// else, so data a new hook reads must be published by other means.
std::atomic<srtp_event_handler> srtp_collision_hook{srtp_ignore_collision};

void srtp_ignore_collision(const srtp_collision_info*) {}

namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0f;
constexpr int kMaxTagBytes = 20;

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t load_be32(const uint8_t* p) {
  // Widened before the shift: a byte promotes to int, and 0x80 << 24 would not fit one.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void store_be64(uint8_t* p, uint64_t v) {
  store_be32(p, static_cast<uint32_t>(v >> 32));
  store_be32(p + 4, static_cast<uint32_t>(v));
}

// Bytes of the RTP header with its CSRCs and extension, or -1 when they run
// past the packet.
int rtp_header_bytes(const uint8_t* packet, int length) {
  // Needs the 12 fixed bytes to be present. A first byte of 0x92 means an extension and 2 CSRCs:
  // 12 + 8 = 20 bytes, and with an extension length of 3 words 20 + 4 + 12 = 36. The extension's
  // own 4 bytes are checked before its length is read.
  int bytes = kRtpHeaderBytes + 4 * (packet[0] & kCsrcCountMask);
  if (packet[0] & kExtensionBit) {
    if (bytes + 4 > length) return -1;
    bytes += 4 + 4 * load_be16(packet + bytes + 2);
  }
  return bytes <= length ? bytes : -1;
}

srtp_stream* find_stream(srtp_session* session, uint32_t ssrc) {
  for (srtp_stream* s = session->streams; s; s = s->next)
    if (s->ssrc == ssrc) return s;
  return nullptr;
}

bool confidential(const srtp_stream* s) { return (s->rtp_services & SERVICE_ENCRYPT) != 0; }

// A tag is written and checked only when the authentication service is on;
// an authenticator alone never leaves unwritten tag bytes in a packet.
int tag_bytes(const srtp_stream* s) {
  return (s->rtp_services & SERVICE_AUTH) && s->rtp_auth_id != SRTP_AUTH_NULL ? s->rtp_tag_bytes : 0;
}

bool uses_cbc(const srtp_stream* s) { return confidential(s) && s->rtp_cipher_id == SRTP_CIPHER_AES_CBC; }

srtp_result set_packet_iv(const srtp_stream* s, const uint8_t* packet, uint32_t ssrc, uint64_t index) {
  // Both ends must build the same block. The direct-key form uses header bytes 2 to 7, which are
  // sent in clear and lie apart from the padding bit in byte 0. Counter mode puts the index in
  // bytes 8 to 13 and leaves the last two zero for the block counter: index 0x10005 gives 00 00 00
  // 01 00 05 00 00 in bytes 8 to 15.
  uint8_t iv[kAesBlockBytes] = {};
  if (s->direct_key == 1) {
    // Sequence number and timestamp as sent, repeated to fill the block.
    std::memcpy(iv, packet + 2, 6);
    std::memcpy(iv + 6, packet + 2, 6);
    std::memcpy(iv + 12, packet + 2, 4);
  } else if (s->rtp_cipher_id == SRTP_CIPHER_AES_ICM) {
    store_be32(iv + 4, ssrc);
    store_be64(iv + 8, index << 16);
  } else {
    store_be64(iv + 8, index);
  }
  return cipher_set_iv(s->rtp_cipher, iv) == SRTP_OK ? SRTP_OK : SRTP_ERR_CIPHER;
}

void raise_collision(srtp_session* session, srtp_stream* stream) {
  const srtp_collision_info info{session, stream, 0};
  // Only a report: the packet goes on whatever the hook does. A null hook is allowed.
  if (srtp_event_handler hook = srtp_collision_hook.load(std::memory_order_relaxed)) hook(&info);
}

// Header + authenticated part + ROC into tag.
srtp_result compute_tag(kernel_auth* auth, const uint8_t* data, int length, uint32_t roc, uint8_t* tag) {
  uint8_t roc_bytes[4];
  // The ROC is not sent in the packet. Each side adds its own, so a receiver that estimated the
  // wrong one fails the tag check.
  store_be32(roc_bytes, roc);
  srtp_result r = auth_start(auth);
  if (r == SRTP_OK) r = auth_update(auth, data, length);
  if (r != SRTP_OK) return r;
  return auth_compute(auth, roc_bytes, sizeof roc_bytes, tag) == SRTP_OK ? SRTP_OK : SRTP_ERR_AUTH;
}

}  // namespace

srtp_result srtp_create(srtp_session** session, const srtp_policy* list) {
  if (!session) return SRTP_ERR_BAD_PARAM;
  *session = nullptr;
  auto* s = new (std::nothrow) srtp_session;
  if (!s) return SRTP_ERR_ALLOC;
  // An empty list gives a session without streams. One bad policy undoes the whole session, and
  // the caller's pointer stays null.
  for (const srtp_policy* p = list; p; p = p->next) {
    srtp_result r = srtp_attach_stream(s, p);
    if (r != SRTP_OK) {
      srtp_free_session(s);
      return r;
    }
  }
  *session = s;
  return SRTP_OK;
}

srtp_result srtp_attach_stream(srtp_session* session, const srtp_policy* policy) {
  if (!session || !policy) return SRTP_ERR_BAD_PARAM;
  // Refuse a misplaced policy before deriving any key for it.
  switch (policy->ssrc_type) {
    case STREAM_ONE_SSRC:
      break;
    case STREAM_ANY_RECEIVED:
      if (session->inbound) return SRTP_ERR_BAD_PARAM;
      break;
    case STREAM_ANY_SENT:
      if (session->outbound) return SRTP_ERR_BAD_PARAM;
      break;
    default:
      return SRTP_ERR_BAD_PARAM;
  }
  srtp_stream* stream = nullptr;
  srtp_result r = srtp_new_stream(policy, &stream);
  if (r != SRTP_OK) return r;
  r = srtp_key_stream(stream, policy);
  if (r != SRTP_OK) {
    srtp_free_stream(stream);
    return r;
  }
  // Linked last, so a stream whose keying failed was never visible to the packet functions. A
  // template stays out of the list and is not matched by SSRC.
  switch (policy->ssrc_type) {
    case STREAM_ONE_SSRC:
      stream->direction = SRTP_DIR_UNKNOWN;
      stream->next = session->streams;
      session->streams = stream;
      break;
    case STREAM_ANY_RECEIVED:
      stream->direction = SRTP_DIR_RECEIVER;
      session->inbound = stream;
      break;
    case STREAM_ANY_SENT:
      stream->direction = SRTP_DIR_SENDER;
      session->outbound = stream;
      break;
  }
  return SRTP_OK;
}

srtp_result srtp_free_session(srtp_session* session) {
  if (!session) return SRTP_ERR_BAD_PARAM;
  // Clones go first: they share the templates' objects.
  srtp_stream* s = session->streams;
  while (s) {
    srtp_stream* next = s->next;
    srtp_free_stream(s);
    s = next;
  }
  srtp_free_stream(session->outbound);
  srtp_free_stream(session->inbound);
  delete session;
  return SRTP_OK;
}

// Sizes are worked out on the existing stream or the outbound template, and until the template is
// copied a refusal changes neither packet nor session. From there the order is index, encryption,
// tag, MKI.
srtp_result srtp_protect(srtp_session* session, uint8_t* packet, int* length, int capacity) {
  if (!session || !packet || !length) return SRTP_ERR_BAD_PARAM;
  const int len = *length;
  if (len < kRtpHeaderBytes || capacity < len) return SRTP_ERR_BAD_PARAM;

  const uint32_t ssrc = load_be32(packet + 8);
  srtp_stream* stream = find_stream(session, ssrc);
  const srtp_stream* shape = stream;
  if (!stream) {
    if (!session->outbound || session->outbound->direction != SRTP_DIR_SENDER) return SRTP_ERR_NO_CTX;
    shape = session->outbound;
  }

  // The header must be whole (the receiver checks it too), and everything
  // the packet will grow by must fit, before anything changes.
  const int header = rtp_header_bytes(packet, len);
  if (header < 0) return SRTP_ERR_TOO_SHORT;
  const int payload = len - header;
  int encrypted = payload;
  if (uses_cbc(shape)) {
    // A payload of 150 bytes grows by 10 to 160; one of 320 is already whole blocks and grows by
    // 0.
    encrypted += (kAesBlockBytes - payload % kAesBlockBytes) % kAesBlockBytes;
    if (encrypted > kCbcMaxPaddedBytes) return SRTP_ERR_CIPHER;
  }
  const int tag = tag_bytes(shape);
  const int mki = shape->mki_len;
  if (static_cast<long long>(header) + encrypted + mki + tag > capacity) return SRTP_ERR_TOO_SHORT;

  bool made = false;
  if (!stream) {
    srtp_result r = srtp_copy_stream(session->outbound, ssrc, &stream);
    if (r != SRTP_OK) return r;
    stream->direction = SRTP_DIR_SENDER;
    stream->next = session->streams;
    session->streams = stream;
    made = true;
  }
  if (stream->direction == SRTP_DIR_UNKNOWN)
    stream->direction = SRTP_DIR_SENDER;
  else if (stream->direction == SRTP_DIR_RECEIVER)
    raise_collision(session, stream);

  // A sender never uses an index twice.
  const uint16_t seq = load_be16(packet + 2);
  srtp_rdbx& rdbx = stream->rtp_replay;
  if (!rdbx.seeded) {
    replay_init_from_seq(&rdbx, seq, 0);
    rdbx.seeded = 1;
  }
  uint64_t index = 0;
  const int delta = replay_estimate(&rdbx, seq, &index);
  srtp_result r = replay_check(&rdbx, delta);
  if (r != SRTP_OK) return r;
  // Recorded before encrypting: a failure further down spends the index, because handing it out
  // again could repeat a counter-mode keystream.
  replay_add(&rdbx, delta);

  int out = len;
  if (confidential(stream)) {
    r = set_packet_iv(stream, packet, ssrc, index);
    if (r != SRTP_OK) return r;
    if (uses_cbc(stream)) {
      // Set before the tag is computed, because the tag covers the header.
      if (payload % kAesBlockBytes != 0) packet[0] |= kPaddingBit;
      int n = payload;
      if (aes_cbc_pad_encrypt(stream->rtp_cipher, packet + header, &n) != SRTP_OK) return SRTP_ERR_CIPHER;
    } else if (cipher_encrypt(stream->rtp_cipher, packet + header, payload) != SRTP_OK) {
      return SRTP_ERR_CIPHER;
    }
    out = header + encrypted;
  }
  if (tag > 0) {
    // The tag covers the encrypted bytes but not the MKI, which lies in front of it: header,
    // payload, MKI, tag.
    r = compute_tag(stream->rtp_auth, packet, out, replay_roc(index), packet + out + mki);
    if (r != SRTP_OK) return r;
  }
  if (mki > 0) std::memcpy(packet + out, stream->mki, static_cast<size_t>(mki));
  *length = out + mki + tag;

  if (stream->key_lifetime != 0) ++stream->packet_count;
  if (made) return SRTP_OK_NEW_STREAM;
  // The lifetime is a soft limit: reported at each half, never enforced. A
  // report that fell on a new-stream packet comes with the next one.
  if (stream->key_lifetime != 0 && stream->packet_count >= stream->key_lifetime / 2) {
    // With a lifetime of 1048576 this comes after 524288 packets, and the count starts over.
    stream->packet_count = 0;
    return SRTP_OK_KEY_SOFT_LIMIT;
  }
  return SRTP_OK;
}

// Replay, sizes, MKI and tag are checked in that order, then the payload is decrypted in place. A
// replayed packet is turned away before a tag is computed for it.
srtp_result srtp_unprotect(srtp_session* session, uint8_t* packet, int* length) {
  if (!session || !packet || !length) return SRTP_ERR_BAD_PARAM;
  const int len = *length;
  if (len < kRtpHeaderBytes) return SRTP_ERR_BAD_PARAM;
  const bool padded = (packet[0] & kPaddingBit) != 0;
  const uint32_t ssrc = load_be32(packet + 8);
  const uint16_t seq = load_be16(packet + 2);

  // The replay state is worked on in a copy and written back only once the
  // packet has passed every check.
  srtp_stream* stream = find_stream(session, ssrc);
  const srtp_stream* shape = stream;
  srtp_rdbx trial;
  if (stream) {
    trial = stream->rtp_replay;
    if (!trial.seeded) {
      replay_init_from_seq(&trial, seq, replay_roc(trial.index));
      trial.seeded = seq != 0;
    }
  } else {
    if (!session->inbound || session->inbound->direction != SRTP_DIR_RECEIVER) return SRTP_ERR_NO_CTX;
    shape = session->inbound;
    // The first packet of a new SSRC is estimated from the template's index, and so from the
    // template's ROC.
    trial.index = shape->rtp_replay.index;
  }
  uint64_t index = 0;
  const int delta = replay_estimate(&trial, seq, &index);
  srtp_result r = replay_check(&trial, delta);
  if (r != SRTP_OK) return r;

  const int tag = tag_bytes(shape);
  const int mki = shape->mki_len;
  const int header = rtp_header_bytes(packet, len);
  if (header < 0 || static_cast<long long>(header) + mki + tag > len) return SRTP_ERR_TOO_SHORT;
  // The test above keeps this at or beyond the header, so the payload length cannot go negative.
  const int authenticated = len - mki - tag;

  if (mki > 0 && CRYPTO_memcmp(packet + authenticated, shape->mki, static_cast<size_t>(mki)) != 0)
    return SRTP_ERR_MKI;
  if (tag > 0) {
    // Room for a full HMAC-SHA1 digest. CRYPTO_memcmp takes the same time wherever the bytes
    // differ, so its timing tells nothing about the expected tag.
    uint8_t expected[kMaxTagBytes];
    if (compute_tag(shape->rtp_auth, packet, authenticated, replay_roc(index), expected) != SRTP_OK ||
        CRYPTO_memcmp(expected, packet + len - tag, static_cast<size_t>(tag)) != 0)
      return SRTP_ERR_AUTH;
  }

  int payload = authenticated - header;
  if (confidential(shape)) {
    r = set_packet_iv(shape, packet, ssrc, index);
    if (r != SRTP_OK) return r;
    if (uses_cbc(shape)) {
      if (aes_cbc_decrypt_unpad(shape->rtp_cipher, packet + header, &payload, padded) != SRTP_OK)
        return SRTP_ERR_CIPHER;
      // The padding is no longer counted in payload, so the header must not announce it to the RTP
      // parser.
      packet[0] &= static_cast<uint8_t>(~kPaddingBit);
    } else if (cipher_decrypt(shape->rtp_cipher, packet + header, payload) != SRTP_OK) {
      return SRTP_ERR_CIPHER;
    }
  }

  bool made = false;
  if (stream) {
    if (stream->direction == SRTP_DIR_UNKNOWN)
      stream->direction = SRTP_DIR_RECEIVER;
    else if (stream->direction == SRTP_DIR_SENDER)
      raise_collision(session, stream);
    stream->rtp_replay = trial;
    // trial is the state from before this packet; adding delta marks its index as seen.
    replay_add(&stream->rtp_replay, delta);
  } else {
    // Copied this late so that a packet failing a check adds no stream to the list.
    r = srtp_copy_stream(session->inbound, ssrc, &stream);
    if (r != SRTP_OK) return r;
    stream->next = session->streams;
    session->streams = stream;
    made = true;
    // The new stream starts at the estimated ROC; its first index is this one.
    replay_init_from_seq(&stream->rtp_replay, 0, replay_roc(index));
    // Counted from the first index of that ROC, seq is the distance to this packet: sequence
    // number 500 under ROC 0 gives index 500.
    replay_add(&stream->rtp_replay, seq);
  }
  stream->rtp_replay.seeded = 1;
  *length = header + payload;
  return made ? SRTP_OK_NEW_STREAM : SRTP_OK;
}

}  // namespace pleq
