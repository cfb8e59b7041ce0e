// G.722 against spandsp: the comparison steps, shared by the test of the
// vector build and the test of the portable build of the codec.
#pragma once

#include <cstdint>

namespace g722_peer {

enum class Signal { kNoise, kQuietNoise, kTones, kFullScale };

struct Rate {
  int bit_rate;
  uint32_t codec_id;
  int payload;  // bytes per 10 ms
};

extern const Rate k64;
extern const Rate k56;
extern const Rate k48;

// Encodes 3 s of the signal with both encoders in 10 ms blocks and expects
// the same bytes.
void CheckEncoder(const Rate& rate, Signal signal);
// Decodes spandsp's encoding of the signal with both decoders and expects
// the same samples, apart from output overloads (see the source).
void CheckDecoder(const Rate& rate, Signal signal);
// The same on arbitrary bytes: every code, including those no encoder
// produces.
void CheckDecoderOnArbitraryCodes(const Rate& rate);

}  // namespace g722_peer
