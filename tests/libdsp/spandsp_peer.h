// spandsp as an independent G.711 and G.722 peer. Its headers stay inside
// spandsp_peer.cpp: its C function names (g722_encode, g722_decode) are also
// ours.
#pragma once

#include <cstdint>
#include <string>

namespace spandsp_peer {

uint8_t linear_to_alaw(int16_t x);
uint8_t linear_to_ulaw(int16_t x);
int16_t alaw_to_linear(uint8_t code);
int16_t ulaw_to_linear(uint8_t code);

// spandsp's block G.711 coder of one law.
class G711 {
 public:
  explicit G711(bool alaw);
  ~G711();
  G711(const G711&) = delete;
  G711& operator=(const G711&) = delete;
  int Encode(uint8_t* out, const int16_t* in, int n);
  int Decode(int16_t* out, const uint8_t* in, int n);

 private:
  void* state_;
};

// spandsp's G.722 encoder or decoder at 64000, 56000 or 48000 bit/s; the
// two lower rates use its packed bit stream.
class G722Encoder {
 public:
  explicit G722Encoder(int bit_rate);
  ~G722Encoder();
  G722Encoder(const G722Encoder&) = delete;
  G722Encoder& operator=(const G722Encoder&) = delete;
  int Encode(uint8_t* out, const int16_t* in, int n);

 private:
  void* state_;
};

class G722Decoder {
 public:
  explicit G722Decoder(int bit_rate);
  ~G722Decoder();
  G722Decoder(const G722Decoder&) = delete;
  G722Decoder& operator=(const G722Decoder&) = delete;
  int Decode(int16_t* out, const uint8_t* in, int n);

 private:
  void* state_;
};

// The digits spandsp's DTMF receiver hears in n samples at 8 kHz.
std::string DecodeDtmf(const int16_t* x, int n);

}  // namespace spandsp_peer
