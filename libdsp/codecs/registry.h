// The codec registry: which encoders and decoders exist, which codec ids and
// RTP payload types they serve, and how their payloads relate to samples and
// RTP timestamps. Each codec is a descriptor (a table of hooks) with a table
// of format records. A host may put descriptors into the external lists,
// which are searched before the built-in G.711 A-law, G.711 mu-law, L16 and
// G.722.
#pragma once

#include <cstdint>

#include "libdsp/cng.h"
#include "libdsp/codecs/g722.h"

enum dsp_codec_id : uint32_t {
  DSP_CODEC_PCMU = 0x01010000,
  DSP_CODEC_PCMA = 0x01010001,
  DSP_CODEC_L16_32K = 0x06000003,
  DSP_CODEC_L16_16K = 0x03000001,
  DSP_CODEC_L16_8K = 0x01000000,
  DSP_CODEC_G722_64K = 0x03020005,
  DSP_CODEC_G722_56K = 0x03020006,
  DSP_CODEC_G722_48K = 0x03020007,
};

struct codec_format {
  uint32_t codec_id;
  int32_t pt;              // static RTP payload type; -1 in an external encoder's catch-all format
  uint32_t rate;           // Hz
  uint32_t frame_samples;  // samples per codec frame; 0 means one 10 ms block
  uint32_t reserved;
  uint32_t chunk_bytes;    // a received payload is stored in chunks of this size
  uint32_t chunk_ts;       // timestamp step from one chunk to the next, in samples
  int16_t ts_shift;        // RTP units = (samples * ts_mult) >> ts_shift when ts_mult != 0
  int16_t ts_mult;
  uint32_t emodel[3];      // quality-estimate words copied into the RX channel
};

// Codec state held by an instance: room for the largest built-in codec.
union dsp_codec_state {
  g722_state g722;
  uint8_t raw[sizeof(g722_state)];
};

struct encoder_desc;
struct decoder_desc;

// Room of the encoder instance's packet: 80 ms at 48 kHz of samples coded
// in at most 16 bits each. An encoder is trusted to write no more than two
// bytes per sample; the instance refuses a frame that could pass the end.
constexpr int ENCODER_PACKET_BYTES = 7680;
// The longest codec frame an encoder may ask for (40 ms at 48 kHz), and the
// room to collect one from 10 ms blocks.
constexpr int ENCODER_MAX_FRAME = 1920;
constexpr int ENCODER_FRAME_BUF = ENCODER_MAX_FRAME + 480;

// The part of the encoder instance that a lookup fills, then its open flag
// and codec state, then the collection of frames into a packet (the
// encoder instance of the TX channel, libdsp/encoder.h).
struct encoder_instance {
  const encoder_desc* desc;
  const codec_format* format;
  uint32_t codec_id;
  int32_t pt;
  uint32_t rate;
  uint32_t frame_samples;
  uint32_t frame_ms;
  uint32_t chunk_bytes;
  uint32_t chunk_ts;
  int16_t ts_shift;
  int16_t ts_mult;
  uint32_t open_flag;
  dsp_codec_state state;
  uint8_t packet[ENCODER_PACKET_BYTES];  // payload bytes being collected
  uint32_t packet_bytes;
  uint32_t packet_samples;  // samples per packet
  uint32_t packet_frames;   // frames in the packet
  uint32_t packet_filled;   // samples encoded into the packet since it was last taken
  int32_t packet_speech;    // OR of the detector decisions of its frames
  int16_t frame_buf[ENCODER_FRAME_BUF];  // samples of a partly filled frame
  uint32_t frame_fill;
  uint32_t frame_samples_copy;
  uint32_t reserved;
  int32_t frame_speech;  // OR of the decisions for the samples in frame_buf
  cng_encoder sid_encoder;
  uint16_t sid_mode;  // 0 none, 1 a SID when none is stored, 2 a SID every silent block
  uint16_t sid_len;   // 0 when no SID is stored
  uint8_t sid[CNG_MAX_SID_BYTES];
};

struct decoder_instance {
  const decoder_desc* desc;
  const codec_format* format;
  uint32_t codec_id;
  int32_t pt;
  uint32_t rate;
  uint32_t chunk_bytes;
  uint32_t chunk_ts;
  int16_t ts_shift;
  int16_t ts_mult;
  uint32_t open_flag;
  dsp_codec_state state;
};

using encoder_open_fn = int (*)(encoder_instance* inst, uint32_t codec_id, int flag, int param1, int param2);
using encoder_close_fn = void (*)(encoder_instance* inst);
// Bytes written (> 0), or 0 or less on failure.
using encoder_encode_fn = int (*)(encoder_instance* inst, const int16_t* samples, int n, uint8_t* out);

using decoder_open_fn = int (*)(decoder_instance* inst, uint32_t codec_id, int flags, int param1, int param2);
using decoder_close_fn = void (*)(decoder_instance* inst);
// Samples written (> 0), 0, or < 0 on failure; a null payload asks the
// decoder to conceal. Speech type 5 means comfort noise.
using decoder_decode_fn = int (*)(decoder_instance* inst, const uint8_t* payload, int length, int16_t* out,
                                  int* speech_type);
using decoder_conceal_fn = int (*)(decoder_instance* inst, int16_t* out, int frames);
// Samples the payload decodes to, or < 0; the instance may be null.
using decoder_samples_fn = int (*)(decoder_instance* inst, const uint8_t* payload, int length);
using decoder_packet_fn = void (*)(decoder_instance* inst, const uint8_t* payload, int length);
using decoder_can_conceal_fn = int (*)(decoder_instance* inst);
using decoder_on_packet_fn = void (*)(decoder_instance* inst, const uint8_t* payload, int length, uint16_t seq,
                                      uint32_t timestamp, uint32_t arrival);

struct encoder_desc {
  const char* name;
  uint32_t state_size;  // bytes of codec state an instance must hold
  encoder_open_fn open;
  encoder_close_fn close;
  encoder_encode_fn encode;
  const void* reserved;
  const codec_format* formats;
  uint32_t format_count;
};

struct decoder_desc {
  const char* name;
  uint32_t state_size;
  decoder_open_fn open;
  decoder_close_fn close;
  decoder_decode_fn decode;
  const void* reserved0;
  decoder_conceal_fn conceal;
  decoder_samples_fn samples_in_payload;
  const codec_format* formats;
  uint32_t format_count;
  decoder_packet_fn packet_hook;
  decoder_can_conceal_fn can_conceal;
  const void* reserved1;
  decoder_on_packet_fn on_packet;
};

constexpr int DSP_EXT_ENCODERS_MAX = 128;
constexpr int DSP_EXT_DECODERS_MAX = 128;

// Null-terminated lists, searched in this order: the external list a host
// may fill (empty in this program), then the built-in one.
extern const encoder_desc* dsp_ext_encoders[DSP_EXT_ENCODERS_MAX];
extern const decoder_desc* dsp_ext_decoders[DSP_EXT_DECODERS_MAX];
extern const encoder_desc* const builtin_encoders[];
extern const decoder_desc* const builtin_decoders[];

// The first format, descriptors in list order and formats in table order,
// whose codec id equals codec_id or whose payload type is -1. 0 or -1.
int encoder_find(const encoder_desc* const* list, uint32_t codec_id, const encoder_desc** desc,
                 const codec_format** format);
// Looks the codec up in both lists and fills the instance's lookup fields;
// frame_samples becomes whole 10 ms blocks (0 means one) and frame_ms
// follows. 0, or -1 for a negative id or a codec found nowhere.
int encoder_lookup(int codec_id, encoder_instance* inst);

// The first format whose codec id equals codec_id or whose payload type
// equals pt; a negative value matches no format. Either out pointer may be
// null. 0 or -1.
int decoder_find(const decoder_desc* const* list, int pt, const decoder_desc** desc, const codec_format** format,
                 int codec_id);
// -1 when both pt and codec_id are negative or nothing matches; else fills
// the instance's lookup fields and returns 0.
int decoder_lookup(int pt, decoder_instance* inst, int codec_id);

// Runs the close hook of an instance that is open and marks it closed.
void encoder_close(encoder_instance* inst);
void decoder_close(decoder_instance* inst);
