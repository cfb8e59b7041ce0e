// The format table, the lookups over the external and built-in lists, and
// the codecs' framing (G.711, L16, G.722 packing).
#include "libdsp/codecs/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/l16.h"

namespace {

// One expected row of the built-in table. The lookup test compares frame_samples and frame_ms with
// the encoder instance and emodel with the decoder's format; the other numeric fields are checked
// on both sides.
struct FormatRow {
  uint32_t codec_id;
  const char* encoder;
  const char* decoder;
  int pt;
  uint32_t rate;
  uint32_t frame_samples;  // after the lookup's rounding
  uint32_t frame_ms;
  // The bytes that hold chunk_ts samples: 80 for G.711 at one byte a sample, and 1280 for L16 at
  // 32 kHz, where 640 samples take two bytes each.
  uint32_t chunk_bytes;
  // For L16 this is twice frame_samples, so a chunk lasts 20 ms while the frame lasts 10 ms: 640 /
  // 32000 against 320 / 32000.
  uint32_t chunk_ts;
  int16_t ts_shift;
  int16_t ts_mult;
  uint32_t emodel[3];
};

// Only chunk_bytes and the middle emodel value tell the three G.722 rows apart. The bytes follow
// from the bit rate: 56000 bit/s for 10 ms is 560 bits, or 70 bytes.
const FormatRow kBuiltinFormats[] = {
    {DSP_CODEC_PCMU, "G.711u Encoder", "G.711u Decoder", 0, 8000, 80, 10, 80, 80, 0, 0, {1, 0, 5}},
    {DSP_CODEC_PCMA, "G.711a Encoder", "G.711a Decoder", 8, 8000, 80, 10, 80, 80, 0, 0, {1, 0, 5}},
    {DSP_CODEC_L16_32K, "L16 Encoder", "L16 Decoder", 11, 32000, 320, 10, 1280, 640, 0, 0, {1, 0, 1}},
    {DSP_CODEC_L16_16K, "L16 Encoder", "L16 Decoder", 11, 16000, 160, 10, 640, 320, 0, 0, {1, 0, 1}},
    {DSP_CODEC_L16_8K, "L16 Encoder", "L16 Decoder", 11, 8000, 80, 10, 320, 160, 0, 0, {1, 0, 1}},
    {DSP_CODEC_G722_64K, "G.722 Encoder for 64/56/48kbps", "G.722 Decoder for 64/56/48kbps", 9, 16000, 160, 10, 80,
     160, 1, 1, {1, 13, 5}},
    {DSP_CODEC_G722_56K, "G.722 Encoder for 64/56/48kbps", "G.722 Decoder for 64/56/48kbps", 9, 16000, 160, 10, 70,
     160, 1, 1, {1, 20, 5}},
    {DSP_CODEC_G722_48K, "G.722 Encoder for 64/56/48kbps", "G.722 Decoder for 64/56/48kbps", 9, 16000, 160, 10, 60,
     160, 1, 1, {1, 31, 5}},
};

// The fields both instance types take from the format.
template <typename Instance>
void ExpectFormatFields(const Instance& inst, const FormatRow& row) {
  EXPECT_EQ(inst.codec_id, row.codec_id);
  EXPECT_EQ(inst.pt, row.pt);
  EXPECT_EQ(inst.rate, row.rate);
  EXPECT_EQ(inst.chunk_bytes, row.chunk_bytes);
  EXPECT_EQ(inst.chunk_ts, row.chunk_ts);
  EXPECT_EQ(inst.ts_shift, row.ts_shift);
  EXPECT_EQ(inst.ts_mult, row.ts_mult);
}

TEST(CodecRegistry, EveryBuiltinFormatLooksUp) {
  for (const FormatRow& row : kBuiltinFormats) {
    SCOPED_TRACE(testing::Message() << std::hex << row.codec_id);
    encoder_instance enc{};
    // ASSERT rather than EXPECT, because desc is dereferenced on the next line and a failed lookup
    // can leave it null.
    ASSERT_EQ(encoder_lookup(static_cast<int>(row.codec_id), &enc), 0);
    EXPECT_EQ(std::string(enc.desc->name), row.encoder);
    ExpectFormatFields(enc, row);
    EXPECT_EQ(enc.frame_samples, row.frame_samples);
    EXPECT_EQ(enc.frame_ms, row.frame_ms);

    decoder_instance dec{};
    // A payload type of -1 leaves the codec id to decide. The L16 rows share payload type 11 and
    // the G.722 rows share 9, so the payload type alone could not reach each row.
    ASSERT_EQ(decoder_lookup(-1, &dec, static_cast<int>(row.codec_id)), 0);
    EXPECT_EQ(std::string(dec.desc->name), row.decoder);
    ExpectFormatFields(dec, row);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dec.format->emodel[i], row.emodel[i]) << i;
  }
}

TEST(CodecRegistry, BuiltinDescriptorsOfferOnlyTheirHooks) {
  int count = 0;
  // The list ends with a null pointer, which is what stops the loop; count then shows that no
  // entry was lost or added.
  for (const decoder_desc* const* d = builtin_decoders; *d != nullptr; ++d, ++count) {
    const decoder_desc& desc = **d;
    SCOPED_TRACE(desc.name);
    EXPECT_NE(desc.decode, nullptr);
    EXPECT_EQ(desc.close, nullptr);
    EXPECT_EQ(desc.conceal, nullptr);
    EXPECT_EQ(desc.packet_hook, nullptr);
    EXPECT_EQ(desc.can_conceal, nullptr);
    EXPECT_EQ(desc.on_packet, nullptr);
    // G.722 is the one built-in decoder with state between calls, so it has open and a nonzero
    // state_size. It offers no samples_in_payload, while the others must. Each check below
    // compares a hook with this flag, which covers both directions.
    const bool g722 = std::string(desc.name).find("G.722") != std::string::npos;
    EXPECT_EQ(desc.open != nullptr, g722);
    EXPECT_EQ(desc.samples_in_payload == nullptr, g722);
    EXPECT_EQ(desc.state_size != 0, g722);
  }
  EXPECT_EQ(count, 4);
  // Seven bytes are odd on purpose: one byte a sample gives 7, while two bytes a sample gives 3
  // with the last byte dropped. The indexes below rely on the order of the built-in list.
  const uint8_t payload[7] = {};
  EXPECT_EQ(builtin_decoders[0]->samples_in_payload(nullptr, payload, 7), 7);  // G.711a
  EXPECT_EQ(builtin_decoders[2]->samples_in_payload(nullptr, payload, 7), 3);  // L16
}

TEST(CodecRegistry, DecoderLookupByPayloadTypeOrCodecId) {
  decoder_instance dec{};
  // No built-in format has payload type 108, and -1 as the codec id gives nothing else to match.
  EXPECT_EQ(decoder_lookup(108, &dec, -1), -1);
  EXPECT_EQ(decoder_lookup(-1, &dec, -1), -1);
  EXPECT_EQ(decoder_lookup(-1, &dec, 0x12345678), -1);

  // The same unmatched payload type succeeds once a codec id is given, as a call with a
  // dynamically assigned payload type needs.
  ASSERT_EQ(decoder_lookup(108, &dec, DSP_CODEC_L16_16K), 0);
  EXPECT_EQ(dec.codec_id, static_cast<uint32_t>(DSP_CODEC_L16_16K));
  EXPECT_EQ(dec.rate, 16000u);
  EXPECT_EQ(dec.chunk_bytes, 640u);

  // By payload type the first L16 format is the 32 kHz one, and G.722's the
  // 64 kbit/s one.
  const codec_format* fmt = nullptr;
  // Searches one given list directly and hands back the matching format through fmt.
  ASSERT_EQ(decoder_find(builtin_decoders, 11, nullptr, &fmt, -1), 0);
  EXPECT_EQ(fmt->codec_id, static_cast<uint32_t>(DSP_CODEC_L16_32K));
  ASSERT_EQ(decoder_lookup(9, &dec, -1), 0);
  EXPECT_EQ(dec.codec_id, static_cast<uint32_t>(DSP_CODEC_G722_64K));
  ASSERT_EQ(decoder_lookup(8, &dec, -1), 0);
  EXPECT_EQ(dec.codec_id, static_cast<uint32_t>(DSP_CODEC_PCMA));
}

TEST(CodecRegistry, EncoderLookupRefusesUnknownAndNegativeIds) {
  encoder_instance enc{};
  EXPECT_EQ(encoder_lookup(-1, &enc), -1);
  EXPECT_EQ(encoder_lookup(0x01010002, &enc), -1);
  // The instance began zeroed, so this shows that neither failed lookup left a descriptor behind.
  EXPECT_EQ(enc.desc, nullptr);
}

// These only fill the required slots of the descriptors; the tests below compare descriptors and
// never code through them.
int FakeEncode(encoder_instance*, const int16_t*, int n, uint8_t*) { return n; }
int FakeDecode(decoder_instance*, const uint8_t*, int length, int16_t*, int*) { return length; }

// Installs external descriptors for one test and removes them after.
class ExternalLists : public testing::Test {
 protected:
  // The external lists are global, so an entry left here would answer lookups in later tests.
  // TearDown runs even when an ASSERT ends the test early. It clears slot 0 only, so a test must
  // install its descriptor there.
  void TearDown() override {
    dsp_ext_encoders[0] = nullptr;
    dsp_ext_decoders[0] = nullptr;
  }
};

TEST_F(ExternalLists, SearchedBeforeTheBuiltinOnes) {
  // A decoder that claims payload type 0 takes it from G.711 mu-law.
  static const codec_format dec_formats[] = {{0x7000001, 0, 8000, 0, 0, 0, 0, 0, 0, {0, 0, 0}}};
  // Static, because the global list keeps a pointer to it until TearDown, after the test body has
  // returned.
  static const decoder_desc ext_dec = {"ext", 0, nullptr, nullptr, FakeDecode, nullptr, nullptr,
                                       nullptr, dec_formats, 1, nullptr, nullptr, nullptr, nullptr};
  dsp_ext_decoders[0] = &ext_dec;
  decoder_instance dec{};
  ASSERT_EQ(decoder_lookup(0, &dec, -1), 0);
  EXPECT_EQ(dec.desc, &ext_dec);
  // The external format has a different codec id, so the search passes it by and reaches the
  // built-in mu-law decoder.
  ASSERT_EQ(decoder_lookup(-1, &dec, DSP_CODEC_PCMU), 0);
  EXPECT_EQ(dec.desc, builtin_decoders[1]);
}

TEST_F(ExternalLists, EncoderFrameRounding) {
  // Payload type -1 catches every codec id. 100 samples at 8000 Hz is no
  // whole number of 10 ms blocks: kept, with its duration rounded down; 160
  // samples are two blocks.
  static codec_format formats[] = {{0x7000002, -1, 8000, 100, 0, 0, 0, 0, 0, {0, 0, 0}}};
  // The formats array is not const: the test edits it between lookups, and the descriptor points
  // at the same array, so each lookup sees the new values.
  static const encoder_desc ext_enc = {"ext", 0, nullptr, nullptr, FakeEncode, nullptr, formats, 1};
  dsp_ext_encoders[0] = &ext_enc;
  encoder_instance enc{};
  ASSERT_EQ(encoder_lookup(DSP_CODEC_PCMA, &enc), 0);
  EXPECT_EQ(enc.desc, &ext_enc);
  EXPECT_EQ(enc.frame_samples, 100u);
  // 100 samples at 8 per millisecond last 12.5 ms, which rounds down to 12.
  EXPECT_EQ(enc.frame_ms, 12u);

  formats[0].frame_samples = 160;
  ASSERT_EQ(encoder_lookup(DSP_CODEC_PCMA, &enc), 0);
  EXPECT_EQ(enc.frame_samples, 160u);
  EXPECT_EQ(enc.frame_ms, 20u);

  // A rate with no whole sample per 10 ms cannot be framed.
  formats[0].rate = 50;
  // In integers 50 / 100 is 0 samples per block. The codec id still matches, so the failure comes
  // from the framing.
  EXPECT_EQ(encoder_lookup(DSP_CODEC_PCMA, &enc), -1);
}

TEST(G711, KnownCodesAndExactLength) {
  // Zero and -1 fall in the smallest steps on either side of the sign, so their codes differ in
  // the top bit only: 0xff and 0x7f, or 0xd5 and 0x55 in A-law.
  EXPECT_EQ(g711_linear_to_ulaw(0), 0xff);
  EXPECT_EQ(g711_linear_to_ulaw(-1), 0x7f);
  EXPECT_EQ(g711_linear_to_alaw(0), 0xd5);
  EXPECT_EQ(g711_linear_to_alaw(-1), 0x55);
  EXPECT_EQ(g711_linear_to_ulaw(32767), 0x80);
  // -32768 has no positive counterpart in 16 bits, so it checks that taking the magnitude does not
  // overflow.
  EXPECT_EQ(g711_linear_to_ulaw(-32768), 0x00);
  EXPECT_EQ(g711_alaw_to_linear(0xaa), 32256);
  EXPECT_EQ(g711_ulaw_to_linear(0x00), -32124);

  const int16_t in[3] = {1000, -1000, 0};
  uint8_t out[5];
  // The two bytes past the three codes keep this pattern unless the encoder writes too far;
  // back[3] does the same for the decoder.
  std::memset(out, 0xee, sizeof out);
  EXPECT_EQ(g711a_encode(nullptr, in, 3, out), 3);
  EXPECT_EQ(out[3], 0xee);
  EXPECT_EQ(out[4], 0xee);
  int16_t back[4] = {7, 7, 7, 7};
  // Starts at a value the decoder does not report, so the check for 0 proves that it was written.
  int speech = -1;
  EXPECT_EQ(g711a_decode(nullptr, out, 3, back, &speech), 3);
  EXPECT_EQ(speech, 0);
  EXPECT_EQ(back[3], 7);
  // Zero does not survive the round trip: it codes as 0xd5, which decodes to 8.
  EXPECT_EQ(back[2], 8);  // the smallest A-law step
}

TEST(L16, BigEndianBothWays) {
  // -2 is 0xfffe, so the sample checks the sign as well as the byte order.
  const int16_t in[2] = {0x1234, -2};
  uint8_t out[4];
  EXPECT_EQ(l16_encode(nullptr, in, 2, out), 4);
  const uint8_t expected[4] = {0x12, 0x34, 0xff, 0xfe};
  EXPECT_EQ(std::memcmp(out, expected, 4), 0);

  // An odd last byte is ignored.
  const uint8_t payload[5] = {0x12, 0x34, 0xff, 0xfe, 0x99};
  int16_t back[3] = {0, 0, 5};
  int speech = -1;
  EXPECT_EQ(l16_decode(nullptr, payload, 5, back, &speech), 2);
  EXPECT_EQ(back[0], 0x1234);
  EXPECT_EQ(back[1], -2);
  EXPECT_EQ(back[2], 5);
  EXPECT_EQ(speech, 0);
}

TEST(Decoders, NullPayloadDecodesNothing) {
  for (const decoder_desc* const* d = builtin_decoders; *d != nullptr; ++d) {
    decoder_instance dec{};
    ASSERT_EQ(decoder_lookup((*d)->formats[0].pt, &dec, -1), 0);
    // A decoder with state must be opened before its first decode; those without state have no
    // open hook to call.
    if (dec.desc->open != nullptr) dec.desc->open(&dec, dec.codec_id, 0, 0, -1);
    int16_t out[4];
    int speech = -1;
    EXPECT_EQ(dec.desc->decode(&dec, nullptr, 0, out, &speech), 0) << (*d)->name;
    EXPECT_EQ(speech, 0);
  }
}

struct G722Framing {
  uint32_t codec_id;
  int bytes_per_10ms;
};

class G722FramingTest : public testing::TestWithParam<G722Framing> {};

// Two samples make one code of 8, 7 or 6 bits. 160 samples give 80 codes, thus 640, 560 or 480
// bits, each a whole number of bytes.
TEST_P(G722FramingTest, TenMillisecondsEndOnAByteBoundary) {
  encoder_instance enc{};
  ASSERT_EQ(encoder_lookup(static_cast<int>(GetParam().codec_id), &enc), 0);
  // Open takes the codec id that the lookup stored, so it must come after the lookup.
  ASSERT_EQ(enc.desc->open(&enc, enc.codec_id, 0, 0, -1), 0);
  decoder_instance dec{};
  ASSERT_EQ(decoder_lookup(-1, &dec, static_cast<int>(GetParam().codec_id)), 0);
  ASSERT_EQ(dec.desc->open(&dec, dec.codec_id, 0, 0, -1), 0);

  int16_t in[160];
  for (int i = 0; i < 160; ++i) in[i] = static_cast<int16_t>((i % 40) * 800 - 16000);
  uint8_t bytes[160];
  int16_t out[320];
  int speech = -1;
  // Repeating the block on the same state would show leftover bits as a changed byte count in a
  // later round.
  for (int block = 0; block < 3; ++block) {
    EXPECT_EQ(enc.desc->encode(&enc, in, 160, bytes), GetParam().bytes_per_10ms);
    EXPECT_EQ(dec.desc->decode(&dec, bytes, GetParam().bytes_per_10ms, out, &speech), 160);
    EXPECT_EQ(speech, 0);
  }
  // An odd last sample is not coded: 161 samples make 80 codes.
  EXPECT_EQ(enc.desc->encode(&enc, in, 161, bytes), GetParam().bytes_per_10ms);
}

INSTANTIATE_TEST_SUITE_P(Rates, G722FramingTest,
                         testing::Values(G722Framing{DSP_CODEC_G722_64K, 80}, G722Framing{DSP_CODEC_G722_56K, 70},
                                         G722Framing{DSP_CODEC_G722_48K, 60}));

TEST(G722, PackedCodesCarryAcrossCalls) {
  // Codes of 7 bits split at arbitrary points come out the same as in one call.
  encoder_instance whole{}, parts{};
  ASSERT_EQ(encoder_lookup(DSP_CODEC_G722_56K, &whole), 0);
  ASSERT_EQ(encoder_lookup(DSP_CODEC_G722_56K, &parts), 0);
  whole.desc->open(&whole, whole.codec_id, 0, 0, -1);
  parts.desc->open(&parts, parts.codec_id, 0, 0, -1);
  int16_t in[320];
  for (int i = 0; i < 320; ++i) in[i] = static_cast<int16_t>(i * 97 % 20000 - 10000);
  uint8_t a[140], b[140];
  ASSERT_EQ(whole.desc->encode(&whole, in, 320, a), 140);
  int n = 0;
  int prev = 0;
  // The cuts are even, since an odd last sample of a piece would be lost. The pieces make 1, 8,
  // 21, 1, 69 and 60 codes, 160 in all. The first yields only 7 bits, less than a byte, which must
  // wait in the state for the next call.
  for (int cut : {2, 18, 60, 62, 200, 320}) {
    n += parts.desc->encode(&parts, in + prev, cut - prev, b + n);
    prev = cut;
  }
  ASSERT_EQ(n, 140);
  EXPECT_EQ(std::memcmp(a, b, 140), 0);

  decoder_instance d1{}, d2{};
  ASSERT_EQ(decoder_lookup(-1, &d1, DSP_CODEC_G722_56K), 0);
  ASSERT_EQ(decoder_lookup(-1, &d2, DSP_CODEC_G722_56K), 0);
  d1.desc->open(&d1, d1.codec_id, 0, 0, -1);
  d2.desc->open(&d2, d2.codec_id, 0, 0, -1);
  int16_t o1[320], o2[330];
  int speech;
  ASSERT_EQ(d1.desc->decode(&d1, a, 140, o1, &speech), 320);
  // One bit is left over. The next 100 bytes make 801 bits with it: 114 codes and 3 bits left. The
  // last 39 bytes make 315 bits, exactly 45 codes. At two samples a code that is 2 + 228 + 90 =
  // 320.
  int m = d2.desc->decode(&d2, a, 1, o2, &speech);  // 8 bits: one code
  m += d2.desc->decode(&d2, a + 1, 100, o2 + m, &speech);
  m += d2.desc->decode(&d2, a + 101, 39, o2 + m, &speech);
  ASSERT_EQ(m, 320);
  EXPECT_EQ(std::memcmp(o1, o2, sizeof o1), 0);
}

TEST(G722, StateWithoutAModeCodesNothing) {
  encoder_instance enc{};
  ASSERT_EQ(encoder_lookup(DSP_CODEC_G722_64K, &enc), 0);
  // Resetting with an id that is not a G.722 one leaves the state without a bit rate, and the
  // encoder must then return 0 bytes.
  g722_reset(&enc.state.g722, DSP_CODEC_PCMU);
  int16_t in[160] = {};
  uint8_t out[160];
  EXPECT_EQ(enc.desc->encode(&enc, in, 160, out), 0);
}

}  // namespace
