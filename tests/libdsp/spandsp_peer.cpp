/*
 * Wraps spandsp's G.711, G.722 and DTMF functions so that tests can use them without seeing its
 * headers. Coder objects own a spandsp state from constructor to destructor, held as void* and
 * cast back at each call. DecodeDtmf creates and frees its state within one call.
 */
#include "spandsp_peer.h"

#include <cstdint>
#include <cstdlib>

// spandsp's headers use C99 inline helpers; include them as its own
// umbrella header does.
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/g722.h>
#include <spandsp/logging.h>
#include <spandsp/super_tone_rx.h>
#include <spandsp/dtmf.h>

namespace spandsp_peer {

// The leading :: picks spandsp's function; without it the wrapper would call itself without end.
uint8_t linear_to_alaw(int16_t x) { return ::linear_to_alaw(x); }
uint8_t linear_to_ulaw(int16_t x) { return ::linear_to_ulaw(x); }
int16_t alaw_to_linear(uint8_t code) { return ::alaw_to_linear(code); }
int16_t ulaw_to_linear(uint8_t code) { return ::ulaw_to_linear(code); }

namespace {

// At 56000 and 48000 bit/s a code has 7 or 6 bits, and packing leaves no unused bits between
// codes.
int Options(int bit_rate) { return bit_rate == 64000 ? 0 : G722_PACKED; }

template <typename T>
T* Checked(T* p) {
  // Ends the test program at once, so later calls need no null check.
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace

G711::G711(bool alaw) : state_(Checked(g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW))) {}
G711::~G711() { g711_free(static_cast<g711_state_t*>(state_)); }
int G711::Encode(uint8_t* out, const int16_t* in, int n) {
  return g711_encode(static_cast<g711_state_t*>(state_), out, in, n);
}
int G711::Decode(int16_t* out, const uint8_t* in, int n) {
  return g711_decode(static_cast<g711_state_t*>(state_), out, in, n);
}

G722Encoder::G722Encoder(int bit_rate) : state_(Checked(g722_encode_init(nullptr, bit_rate, Options(bit_rate)))) {}
G722Encoder::~G722Encoder() { g722_encode_free(static_cast<g722_encode_state_t*>(state_)); }
int G722Encoder::Encode(uint8_t* out, const int16_t* in, int n) {
  return g722_encode(static_cast<g722_encode_state_t*>(state_), out, in, n);
}

G722Decoder::G722Decoder(int bit_rate) : state_(Checked(g722_decode_init(nullptr, bit_rate, Options(bit_rate)))) {}
G722Decoder::~G722Decoder() { g722_decode_free(static_cast<g722_decode_state_t*>(state_)); }
int G722Decoder::Decode(int16_t* out, const uint8_t* in, int n) {
  return g722_decode(static_cast<g722_decode_state_t*>(state_), out, in, n);
}

std::string DecodeDtmf(const int16_t* x, int n) {
  // With no callback given, detected digits collect in the state until dtmf_rx_get fetches them.
  dtmf_rx_state_t* s = Checked(::dtmf_rx_init(nullptr, nullptr, nullptr));
  ::dtmf_rx(s, x, n);
  char digits[128] = {};
  // Fetches at most 127 digits, leaving room for the terminator.
  const size_t got = ::dtmf_rx_get(s, digits, static_cast<int>(sizeof digits) - 1);
  ::dtmf_rx_free(s);
  return std::string(digits, got);
}

}  // namespace spandsp_peer
