// libdsp allocates nothing: every call of the object model, the codecs, the
// packet store, the fixed-point routines, the band split and the channels'
// process, read and write runs inside an allocation window that must stay
// empty.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "channel_fixture.h"
#include "libdsp/band_split.h"
#include "libdsp/codecs/g711.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/fixed_point.h"
#include "libdsp/object.h"
#include "libdsp/packet_store.h"
#include "libdsp/rtp.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"
#include "libdsp/cng.h"
#include "libdsp/resampler.h"
#include "libdsp/vad.h"

namespace {

using alloc_counter::AllocationWindow;

// Without the counter every window would read zero and the checks would pass without proving
// anything. GTEST_SKIP in SetUp also keeps the test body from running.
class NoAllocation : public testing::Test {
 protected:
  void SetUp() override {
    if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  }
};

// Guards the other tests: if the counter were blind, their zero counts would mean nothing.
TEST_F(NoAllocation, TheCounterSeesAllocations) {
  AllocationWindow window;
  // Volatile, so that the compiler cannot drop the unused allocations.
  std::vector<int>* volatile v = new std::vector<int>(100);
  void* volatile p = std::malloc(10);
  std::free(p);
  delete v;
  // Three are certain: the vector object, its buffer for 100 ints and the malloc block. The check
  // is a lower bound, so further allocations by the library do no harm.
  EXPECT_GE(window.Count(), 3);
}

TEST_F(NoAllocation, ObjectModelAndEvents) {
  // Two nodes serve three posted events, so at least one post has to run without a free node and
  // that path is covered too.
  dsp_event nodes[2];
  dsp_event_queue queue{};
  dsp_list_init(&queue.free_list);
  dsp_list_init(&queue.used_list);
  for (dsp_event& e : nodes) dsp_list_append(&queue.free_list, &e.link);
  dsp_object obj{};
  // With null methods the object cannot pass dsp_object_usable. The result is ignored, because
  // only the allocation count matters here.
  const dsp_methods methods = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

  AllocationWindow window;
  // Slot 0 matches obj.channel, which is zero from the value initialisation, so the posts below
  // find this queue.
  dsp_event_queues[0] = &queue;
  dsp_object_set_header(&obj, methods);
  dsp_object_usable(&obj);
  for (int i = 0; i < 3; ++i) dsp_post_event(&obj, DSP_EVENT_LEVEL, 0, i);
  dsp_record_error(&obj, DSP_ERR_CODEC);
  uint32_t sum = 0;
  for (int i = 0; i < 100; ++i) sum += dsp_random();
  // Adds 16000 for code 160 and 441 for 44100 Hz, so the sum uses the results of both conversions.
  sum += rate_code_to_hz(160) + hz_to_rate_code(44100);
  dsp_nop();
  // The queue lives on this stack frame. Left in the table, it would be reached by later posts on
  // channel 0 after the test has returned.
  dsp_event_queues[0] = nullptr;
  EXPECT_EQ(window.Count(), 0);
  EXPECT_NE(sum, 0u);
}

TEST_F(NoAllocation, Codecs) {
  int16_t pcm[320];
  // The ramp stays within -15000 to 14999, so the cast to 16 bits loses nothing: i = 142 gives
  // 14962 and i = 143 falls back to -14827.
  for (int i = 0; i < 320; ++i) pcm[i] = static_cast<int16_t>(i * 211 % 30000 - 15000);
  // The linear codecs need the most room: 320 samples at two bytes each make 640 bytes.
  uint8_t bytes[700];
  int16_t out[700];
  int speech;
  const uint32_t ids[] = {DSP_CODEC_PCMU,    DSP_CODEC_PCMA,     DSP_CODEC_L16_32K,  DSP_CODEC_L16_16K,
                          DSP_CODEC_L16_8K, DSP_CODEC_G722_64K, DSP_CODEC_G722_56K, DSP_CODEC_G722_48K};
  encoder_instance enc{};
  decoder_instance dec{};

  AllocationWindow window;
  for (uint32_t id : ids) {
    ASSERT_EQ(encoder_lookup(static_cast<int>(id), &enc), 0);
    // The codec is chosen by its id here, with -1 in place of the payload type.
    ASSERT_EQ(decoder_lookup(-1, &dec, static_cast<int>(id)), 0);
    // The open hook is optional in a descriptor, hence the null test. The same holds for
    // samples_in_payload below.
    if (enc.desc->open != nullptr) enc.desc->open(&enc, id, 0, 0, -1);
    if (dec.desc->open != nullptr) dec.desc->open(&dec, id, 0, 0, -1);
    // Repeating the block also runs encoder and decoder with the state left by the block before.
    for (int block = 0; block < 3; ++block) {
      const int n = enc.desc->encode(&enc, pcm, 320, bytes);
      dec.desc->decode(&dec, bytes, n, out, &speech);
      if (dec.desc->samples_in_payload != nullptr) dec.desc->samples_in_payload(&dec, bytes, n);
    }
  }
  // The reverse of the loop's lookup: payload type 11 is given and -1 stands in for the id.
  decoder_lookup(11, &dec, -1);
  decoder_find(builtin_decoders, 9, nullptr, nullptr, -1);
  g711_linear_to_alaw(-5);
  g711_ulaw_to_linear(0x12);
  EXPECT_EQ(window.Count(), 0);
}

TEST_F(NoAllocation, PacketStore) {
  static uint8_t pool[JITTER_POOL_BYTES];
  jitter_store store{};
  // Made before the window opens, since the vector itself allocates.
  std::vector<uint8_t> payload(1900, 7);
  static dsp_rx rx;
  ASSERT_EQ(decoder_lookup(-1, &rx.playout.decoder, DSP_CODEC_L16_16K), 0);

  AllocationWindow window;
  ASSERT_EQ(jitter_pool_init(960, &store, pool), 0);
  rtp_packet_info info{};
  info.payload = payload.data();
  info.pt = 11;
  // Each payload of 1900 bytes splits into 640, 640 and 620 bytes, so 20 packets take 60 of the 80
  // slots that a slot size of 960 gives. The sequence numbers start at 65530 and wrap to 0 at s =
  // 6.
  for (uint16_t s = 0; s < 20; ++s) {
    info.seq = static_cast<uint16_t>(65530 + s);
    // A step of 1000 leaves room for the chunk offsets 0, 320 and 640, so no two chunks share a
    // timestamp.
    info.timestamp = 1000u * s;
    info.payload_len = 1900;
    jitter_split_payload(&info, 640, &store, s, 320, 0);
  }
  info.payload_len = 100;
  // The info still holds the last timestamp, 19000, which the first chunk of the last split
  // already has, so this call meets a duplicate.
  jitter_store_packet(&store, &info, 0, 1);
  jitter_buffered_samples(&store, 0);
  uint32_t discarded = 0;
  // Packets 0 to 4 lie before 5000, the latest chunk at 4640, so the search has late packets to
  // discard before it reaches the one at 5000.
  jitter_slot* p = jitter_find_packet(&store, &discarded, 5000);
  packet_duration(p, &rx, 160);
  if (p != nullptr) jitter_free_packet(p, &store);
  jitter_pool_reset(&store);
  EXPECT_EQ(window.Count(), 0);
  EXPECT_GT(discarded, 0u);
}

TEST_F(NoAllocation, FixedPointAndBandSplit) {
  // The calls below start at x + 10, which leaves ten earlier samples for lags and filter history.
  int16_t x[400], y[400];
  for (int i = 0; i < 400; ++i) x[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
  int32_t r[11], corr[40];
  int16_t refl[10], a[11];
  const int16_t coef[7] = {4096, -1000, 500, -250, 100, -50, 20};
  int32_t s1[BAND_FILTER_STATE_WORDS] = {}, s2[BAND_FILTER_STATE_WORDS] = {};
  // Splitting 320 samples gives two bands of 160, the length the scratch space is sized for.
  int32_t scratch[band_scratch_words(160)];
  int16_t low[160], high[160];

  AllocationWindow window;
  // Lags 0 to 10 give the eleven correlations that a recursion of order 10 needs. At k = 10 the
  // second operand starts exactly at x.
  for (int k = 0; k <= 10; ++k) r[k] = dot_product_scaled(x + 10, x + 10 - k, 6, 300);
  levinson_durbin(refl, r, a, 10);
  filter_ar_q12(300, x + 10, y + 10, coef, 7);
  filter_ma_q12(300, x + 10, y + 10, coef, 7);
  cross_correlation(2, x, 1, corr, x + 100, 60, 40);
  shift_vector_124(y, x, 3);
  shift_i32_to_i16(y, r, 4, 11);
  downsample_fir(4, 50, 5, 4, x + 4, 300, y, coef);
  // Summing the results gives every call a use, which the check on sum at the end relies on.
  int32_t sum = sqrt_fixed(123456) + isqrt_floor(99999) + sqrt_poly(1 << 30) + norm_i32(77) +
                max_abs_i16(300, x) + max_abs_i32(11, r) + div_by_split_denominator(20000, 12345, 100) +
                square_scaling(160, x, 160) + dot_product(x, x, 100);
  band_split_32k(320, scratch, x, low, high, s1, s2);
  band_join_32k(160, scratch, low, high, y, s1, s2);
  scale_add_round(x, y, 14, 8192, 8192, y, 100);
  EXPECT_EQ(window.Count(), 0);
  EXPECT_NE(sum, 0);
}

TEST_F(NoAllocation, ChannelsProcessReadAndWrite) {
  for (int rate : {16000, 32000}) {
    const int n = channel_fixture::BlockSamples(rate);
    channel_fixture::ProgramTx t(rate);
    channel_fixture::ProgramRx r(rate, DSP_RX_OPT_CN | DSP_RX_OPT_DTMF, DSP_RX_RTCP_ON | DSP_RX_XR_STATS);
    t.tx->keepalive_ms = 50;
    ASSERT_EQ(t.Open(), DSP_OK);
    ASSERT_EQ(r.Open(), DSP_OK);
    r.rx->stats_period = 3;
    const std::vector<int16_t> block = channel_fixture::SignalBlock(1, n);
    std::vector<uint8_t> buf(1600);
    const std::vector<uint8_t> rtcp = channel_fixture::Payload(40);
    std::vector<uint8_t> bad = channel_fixture::RtpPacket(108, 1, 2, 3, channel_fixture::Payload(30));
    // In RTP terms 0x9f means version 2, an extension and 15 CSRC entries. Those entries alone
    // take 60 bytes after the fixed header, while the packet was built with a payload of 30.
    bad[0] = 0x9f;

    // Construction, Open and the test's own buffers stay outside; only process, read and write are
    // measured.
    AllocationWindow window;
    for (int k = 0; k < 200; ++k) {
      // The changes are spread over the run: tones at block 20, hold from 60 to 70, then a
      // restart, and a flush of the receiver at 120.
      if (k == 20) t.tx->changes = DSP_CHANGE_DTMF;
      if (k == 60) t.tx->changes = DSP_CHANGE_HOLD;
      if (k == 70) t.tx->changes = DSP_CHANGE_START;
      if (k == 120) r.rx->changes = DSP_CHANGE_FLUSH;
      std::memcpy(t.in.samples, block.data(), static_cast<size_t>(n) * sizeof(int16_t));
      t.tx->hdr.process(&t.tx->hdr);
      for (;;) {
        int type = 0;
        // The length goes in by address as the room in buf, so it is set afresh for each read.
        int length = static_cast<int>(buf.size());
        const int got = t.tx->hdr.read(&t.tx->hdr, buf.data(), &type, &length);
        if (got <= 0) break;
        // Every tenth block's packets are lost, every third block's come twice.
        if (k % 10 != 9) r.rx->hdr.write(&r.rx->hdr, buf.data(), type, got);
        // Independent of the loss test above: block 9 meets both conditions and its packets arrive
        // once, while block 19 meets neither and is lost entirely.
        if (k % 3 == 0) r.rx->hdr.write(&r.rx->hdr, buf.data(), type, got);
      }
      r.rx->hdr.write(&r.rx->hdr, rtcp.data(), DSP_PACKET_RTCP, static_cast<int>(rtcp.size()));
      r.rx->hdr.write(&r.rx->hdr, bad.data(), DSP_PACKET_RTP, static_cast<int>(bad.size()));
      r.rx->hdr.process(&r.rx->hdr);
    }
    EXPECT_EQ(window.Count(), 0) << rate;
    // These counters show that packets and tones really flowed, so the empty window is not that of
    // idle channels.
    EXPECT_GT(r.rx->counters.packets, 150u);
    EXPECT_GT(t.tx->counters.dtmf_packets, 0u);
  }
}

// The converter, the detector at every rate, comfort noise both ways, and
// a TX channel in silence with comfort noise and RTCP with every XR block
// about an RX channel.
TEST_F(NoAllocation, ConverterDetectorComfortNoiseAndRtcp) {
  const std::vector<int16_t> block = channel_fixture::SignalBlock(3, 480);
  std::vector<int16_t> out(480);
  channel_fixture::ProgramTx t(16000, DSP_TX_OPT_VAD | DSP_TX_OPT_SID | DSP_TX_OPT_SID_EVERY);
  // Multiplying the lowest block flag by 0x7f sets it and the six bits above it.
  t.tx->options2 = DSP_TX_RTCP_ON | DSP_TX_RTCP_AT_START | DSP_TX_RTCP_SDES_SR | DSP_TX_RTCP_XR_SR |
                   DSP_TX_RTCP_SDES_RR | DSP_TX_RTCP_XR_RR | 0x7f * DSP_TX_RTCP_XR_BT1;
  t.tx->rtcp_interval_ms = 1000;
  t.tx->xr_thinning = 0;
  channel_fixture::ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(t.Open(), DSP_OK);
  ASSERT_EQ(r.Open(), DSP_OK);
  // The same receiver fills two source slots, so more than one source is configured for the
  // reports.
  t.tx->report_sources[0] = r.rx.get();
  t.tx->report_sources[1] = r.rx.get();
  std::vector<uint8_t> buf(1600);
  const std::vector<int16_t> silence(160, 0);

  AllocationWindow window;
  for (int row = 0; row < RESAMPLER_PAIRS; ++row) {
    resampler conv;
    const resample_pair& p = resampler_pair_at(row);
    resampler_lookup(p.in_hz, &conv, p.out_hz);
    int32_t scratch[RESAMPLER_SCRATCH_WORDS];
    // The input code doubles as the sample count of 10 ms, for example 480 at 48000 Hz, which is
    // why block and out hold 480 samples.
    conv.process(block.data(), conv.in_code, out.data(), conv.state, scratch);
  }
  for (uint32_t code : {80u, 160u, 320u, 480u}) {
    dsp_vad vad;
    dsp_vad_init(&vad.hdr);
    vad.rate_code = code;
    vad.hdr.open(&vad.hdr);
    for (int k = 0; k < 5; ++k) vad.hdr.write(&vad.hdr, block.data(), 1, static_cast<int>(code));
  }
  cng_encoder enc;
  cng_encoder_init(&enc, 16000);
  cng_decoder dec;
  cng_decoder_init(&dec);
  uint8_t sid[CNG_MAX_SID_BYTES];
  const int len = cng_encode_sid(&enc, block.data(), 320, sid);
  // Only a descriptor with a positive length is passed on to the decoder.
  if (len > 0) cng_read_sid(&dec, sid, len);
  cng_generate(&dec, out.data(), 320, 1);
  int rtcp = 0;
  for (int k = 0; k < 300; ++k) {
    // The first 100 blocks carry signal and the next 200 silence, so the channel has to move from
    // speech to comfort noise inside the window.
    std::memcpy(t.in.samples, k < 100 ? block.data() : silence.data(), 160 * sizeof(int16_t));
    t.tx->hdr.process(&t.tx->hdr);
    for (;;) {
      int type = 0;
      int length = static_cast<int>(buf.size());
      const int got = t.tx->hdr.read(&t.tx->hdr, buf.data(), &type, &length);
      if (got <= 0) break;
      if (type == DSP_PACKET_RTCP) rtcp += 1;
      if (type == DSP_PACKET_RTP) r.rx->hdr.write(&r.rx->hdr, buf.data(), type, got);
    }
    r.rx->hdr.process(&r.rx->hdr);
  }
  EXPECT_EQ(window.Count(), 0);
  // 300 blocks of 10 ms cover three seconds. With a report interval of 1000 ms and sending at the
  // start, three RTCP packets are the least to expect.
  EXPECT_GE(rtcp, 3);
}

}  // namespace
