/*
 * Maps codec ids and RTP payload types to codec descriptors and copies the matching format's
 * parameters into an encoder or decoder instance. Constant format tables hang off the descriptors
 * and the descriptors sit in lists; encoder and decoder searches share one template that takes the
 * first format a predicate accepts. The external lists are writable globals searched before the
 * constant built-in ones, so their contents decide which codec wins. A lookup neither runs the
 * open hook nor changes the open flag, which the close functions test before they call a close
 * hook.
 */
#include "libdsp/codecs/registry.h"

#include <cstddef>
#include <cstdint>

#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/g722.h"
#include "libdsp/codecs/l16.h"

// Static storage starts out as null pointers, so an unfilled list ends at its first entry and
// lookups fall through to the built-in codecs.
const encoder_desc* dsp_ext_encoders[DSP_EXT_ENCODERS_MAX];
const decoder_desc* dsp_ext_decoders[DSP_EXT_DECODERS_MAX];

namespace {

// codec id, pt, rate, frame samples, reserved, chunk bytes, chunk ts,
// ts shift, ts mult, emodel words.
constexpr codec_format kPcmaFormats[] = {
    {DSP_CODEC_PCMA, 8, 8000, 80, 0, 80, 80, 0, 0, {1, 0, 5}},
};
constexpr codec_format kPcmuFormats[] = {
    {DSP_CODEC_PCMU, 0, 8000, 80, 0, 80, 80, 0, 0, {1, 0, 5}},
};
// L16 at 32, 16 and 8 kHz, in that order: a lookup by payload type 11
// finds the 32 kHz format.
constexpr codec_format kL16Formats[] = {
    {DSP_CODEC_L16_32K, 11, 32000, 0, 0, 1280, 640, 0, 0, {1, 0, 1}},
    {DSP_CODEC_L16_16K, 11, 16000, 0, 0, 640, 320, 0, 0, {1, 0, 1}},
    {DSP_CODEC_L16_8K, 11, 8000, 0, 0, 320, 160, 0, 0, {1, 0, 1}},
};
// G.722 timestamps run at half the sample rate (RFC 3551): scale (1, 1).
constexpr codec_format kG722Formats[] = {
    {DSP_CODEC_G722_64K, 9, 16000, 160, 0, 80, 160, 1, 1, {1, 13, 5}},
    {DSP_CODEC_G722_56K, 9, 16000, 160, 0, 70, 160, 1, 1, {1, 20, 5}},
    {DSP_CODEC_G722_48K, 9, 16000, 160, 0, 60, 160, 1, 1, {1, 31, 5}},
};

// Takes the length from the array type, so a descriptor's format count follows its table when rows
// are added or removed.
template <size_t N>
constexpr uint32_t count_of(const codec_format (&)[N]) {
  return static_cast<uint32_t>(N);
}

constexpr encoder_desc kG711aEncoder = {
    "G.711a Encoder", 0, nullptr, nullptr, g711a_encode, nullptr, kPcmaFormats, count_of(kPcmaFormats)};
constexpr encoder_desc kG711uEncoder = {
    "G.711u Encoder", 0, nullptr, nullptr, g711u_encode, nullptr, kPcmuFormats, count_of(kPcmuFormats)};
// The L16 formats have a frame size of 0, which encoder_lookup turns into one 10 ms block: 320,
// 160 or 80 samples.
constexpr encoder_desc kL16Encoder = {
    "L16 Encoder", 0, nullptr, nullptr, l16_encode, nullptr, kL16Formats, count_of(kL16Formats)};
// One descriptor serves all three bit rates. The open hook gets the codec id and resets the state
// for that mode, so it has to run before the first encode.
constexpr encoder_desc kG722Encoder = {"G.722 Encoder for 64/56/48kbps",
                                       sizeof(g722_state),
                                       g722_encoder_open,
                                       nullptr,
                                       g722_encode,
                                       nullptr,
                                       kG722Formats,
                                       count_of(kG722Formats)};

// Sets the hooks that no built-in decoder has (close, conceal, packet and on_packet, can_conceal)
// to null in one place, so the positional initialiser has to match the field order of decoder_desc
// only here.
constexpr decoder_desc make_decoder(const char* name, uint32_t state_size, decoder_open_fn open,
                                    decoder_decode_fn decode, decoder_samples_fn samples,
                                    const codec_format* formats, uint32_t count) {
  return decoder_desc{name,    state_size, open,  nullptr, decode,  nullptr, nullptr,
                      samples, formats,    count, nullptr, nullptr, nullptr, nullptr};
}

constexpr decoder_desc kG711aDecoder = make_decoder("G.711a Decoder", 0, nullptr, g711a_decode,
                                                    g711_samples_in_payload, kPcmaFormats, count_of(kPcmaFormats));
constexpr decoder_desc kG711uDecoder = make_decoder("G.711u Decoder", 0, nullptr, g711u_decode,
                                                    g711_samples_in_payload, kPcmuFormats, count_of(kPcmuFormats));
constexpr decoder_desc kL16Decoder = make_decoder("L16 Decoder", 0, nullptr, l16_decode, l16_samples_in_payload,
                                                  kL16Formats, count_of(kL16Formats));
// The null stands for samples_in_payload: this decoder offers no count ahead of decoding, so users
// of the hook must test it first.
constexpr decoder_desc kG722Decoder = make_decoder("G.722 Decoder for 64/56/48kbps", sizeof(g722_state),
                                                   g722_decoder_open, g722_decode, nullptr, kG722Formats,
                                                   count_of(kG722Formats));

// Walks a null-terminated list of at most `max` entries and returns the
// first format `match` accepts.
template <typename Desc, typename Match>
int find_format(const Desc* const* list, int max, Match match, const Desc** desc, const codec_format** format) {
  if (list == nullptr) return -1;
  // The bound is tested before the entry is read, so a completely filled external list needs no
  // terminator.
  for (int i = 0; i < max && list[i] != nullptr; ++i) {
    const Desc* d = list[i];
    for (uint32_t f = 0; f < d->format_count; ++f) {
      if (!match(d->formats[f])) continue;
      // The out pointers are written only on a match, so after a miss the caller can reuse the
      // same variables for the next list.
      if (desc != nullptr) *desc = d;
      if (format != nullptr) *format = &d->formats[f];
      return 0;
    }
  }
  return -1;
}

// The built-in lists hold four codecs and the terminator.
constexpr int kBuiltinListSize = 5;

}  // namespace

// These lists stand outside the unnamed namespace because the header declares them extern; a new
// codec needs an entry here and a larger kBuiltinListSize.
const encoder_desc* const builtin_encoders[kBuiltinListSize] = {&kG711aEncoder, &kG711uEncoder, &kL16Encoder,
                                                                &kG722Encoder, nullptr};
const decoder_desc* const builtin_decoders[kBuiltinListSize] = {&kG711aDecoder, &kG711uDecoder, &kL16Decoder,
                                                                &kG722Decoder, nullptr};

namespace {

// The list is recognised by its address. Any other list gets INT32_MAX as its bound and so must
// end with a null entry.
int list_size(const encoder_desc* const* list) {
  return list == dsp_ext_encoders ? DSP_EXT_ENCODERS_MAX : (list == builtin_encoders ? kBuiltinListSize : INT32_MAX);
}

int list_size(const decoder_desc* const* list) {
  return list == dsp_ext_decoders ? DSP_EXT_DECODERS_MAX : (list == builtin_decoders ? kBuiltinListSize : INT32_MAX);
}

// Clearing the flag after the hook keeps a second call from running it again.
template <typename Instance>
void close_instance(Instance* inst) {
  if (inst->desc != nullptr && inst->desc->close != nullptr && inst->open_flag != 0) {
    inst->desc->close(inst);
    inst->open_flag = 0;
  }
}

// The fields both instance types take from the format a lookup found.
template <typename Instance, typename Desc>
void fill_lookup_fields(Instance* inst, const Desc* desc, const codec_format* fmt) {
  inst->desc = desc;
  inst->format = fmt;
  inst->codec_id = fmt->codec_id;
  inst->pt = fmt->pt;
  inst->rate = fmt->rate;
  inst->chunk_bytes = fmt->chunk_bytes;
  inst->chunk_ts = fmt->chunk_ts;
  inst->ts_shift = fmt->ts_shift;
  inst->ts_mult = fmt->ts_mult;
}

}  // namespace

int encoder_find(const encoder_desc* const* list, uint32_t codec_id, const encoder_desc** desc,
                 const codec_format** format) {
  // A format with payload type -1 accepts every id, so it hides all formats after it, and in the
  // external list the built-in codecs too.
  auto match = [codec_id](const codec_format& f) { return f.codec_id == codec_id || f.pt == -1; };
  return find_format(list, list_size(list), match, desc, format);
}

int encoder_lookup(int codec_id, encoder_instance* inst) {
  // Refused before the cast, since a negative id would become a large unsigned one that a
  // catch-all format accepts.
  if (codec_id < 0) return -1;
  const uint32_t id = static_cast<uint32_t>(codec_id);
  const encoder_desc* desc = nullptr;
  const codec_format* fmt = nullptr;
  // The built-in list is searched only after a miss in the external one; past this test both
  // pointers are set.
  if (encoder_find(dsp_ext_encoders, id, &desc, &fmt) != 0 && encoder_find(builtin_encoders, id, &desc, &fmt) != 0) {
    return -1;
  }
  // Samples per 10 ms; an external format below 100 Hz has no whole block.
  const uint32_t q = fmt->rate / 100;
  if (q == 0) return -1;
  // 0 stands for one 10 ms block.
  const uint32_t frame = fmt->frame_samples == 0 ? q : fmt->frame_samples;
  fill_lookup_fields(inst, desc, fmt);
  // For example, at 8000 Hz q is 80, so a frame of 100 samples is kept and its duration becomes
  // 1000 / 80 = 12 ms.
  inst->frame_samples = frame;
  // A frame that is not a multiple of 10 ms keeps its samples; its
  // duration is rounded down.
  inst->frame_ms = frame * 10 / q;
  return 0;
}

int decoder_find(const decoder_desc* const* list, int pt, const decoder_desc** desc, const codec_format** format,
                 int codec_id) {
  // Either key is enough, and table order decides between them: payload type 11 with the id of 8
  // kHz L16 still finds the 32 kHz row. A negative pt makes the id decide alone. The sign tests
  // also keep a pt of -1 from matching a format that holds -1.
  auto match = [pt, codec_id](const codec_format& f) {
    return (codec_id >= 0 && f.codec_id == static_cast<uint32_t>(codec_id)) || (pt >= 0 && f.pt == pt);
  };
  return find_format(list, list_size(list), match, desc, format);
}

int decoder_lookup(int pt, decoder_instance* inst, int codec_id) {
  if (pt < 0 && codec_id < 0) return -1;
  const decoder_desc* desc = nullptr;
  const codec_format* fmt = nullptr;
  if (decoder_find(dsp_ext_decoders, pt, &desc, &fmt, codec_id) != 0 &&
      decoder_find(builtin_decoders, pt, &desc, &fmt, codec_id) != 0) {
    return -1;
  }
  // Reached only after a match, so a failed lookup leaves the instance as it was.
  fill_lookup_fields(inst, desc, fmt);
  return 0;
}

void encoder_close(encoder_instance* inst) { close_instance(inst); }

void decoder_close(decoder_instance* inst) { close_instance(inst); }
