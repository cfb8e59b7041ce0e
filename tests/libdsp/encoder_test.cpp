// The encoder instance (packet sizing, collecting blocks into packets,
// comfort-noise payloads) and the telephone-event sender (RFC 4733
// payloads, settings, queue).
#include "libdsp/encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "libdsp/object.h"
#include "libdsp/rtp.h"

namespace {

// What encoder_open reports back. ptime goes both ways: the requested packet length in, the
// accepted one out.
struct Opened {
  int rate = 0;
  int ptime = 0;
  int ts_per_block = 0;
  int ts_per_packet = 0;
};

// Opens the instance and checks the result against expect. The check is not fatal, since a
// function that returns a value cannot use ASSERT.
Opened Open(encoder_instance* inst, uint32_t codec, int ptime, int sid_mode = 0, int expect = 0) {
  Opened o;
  o.ptime = ptime;
  EXPECT_EQ(encoder_open(inst, codec, 0, 0, -1, &o.rate, &o.ptime, &o.ts_per_block, &o.ts_per_packet, sid_mode),
            expect);
  return o;
}

TEST(EncoderInstance, PacketSizes) {
  struct Case {
    uint32_t codec;
    int ptime_in;
    int ptime;
    int ts_per_block;
    int ts_per_packet;
    uint32_t packet_samples;
  };
  // 25 ms is cut to 20, while 5 and 90 ms both become 10. G.722 shows why timestamps and samples
  // are kept apart: its RTP clock runs at 8000 Hz although the audio is 16 kHz, so 20 ms are 160
  // ticks but 320 samples.
  const Case cases[] = {
      {DSP_CODEC_L16_16K, 10, 10, 160, 160, 160},   {DSP_CODEC_L16_16K, 20, 20, 160, 320, 320},
      {DSP_CODEC_L16_16K, 25, 20, 160, 320, 320},   {DSP_CODEC_L16_16K, 5, 10, 160, 160, 160},
      {DSP_CODEC_L16_16K, 90, 10, 160, 160, 160},   {DSP_CODEC_L16_32K, 10, 10, 320, 320, 320},
      {DSP_CODEC_G722_64K, 20, 20, 80, 160, 320},   {DSP_CODEC_PCMU, 30, 30, 80, 240, 240},
      {DSP_CODEC_L16_32K, 80, 80, 320, 2560, 2560},
  };
  // One instance serves all the cases, so each open must also replace what the one before it set.
  auto inst = std::make_unique<encoder_instance>();
  for (const Case& c : cases) {
    const Opened o = Open(inst.get(), c.codec, c.ptime_in);
    EXPECT_EQ(o.ptime, c.ptime) << c.codec << " " << c.ptime_in;
    EXPECT_EQ(o.ts_per_block, c.ts_per_block) << c.codec;
    EXPECT_EQ(o.ts_per_packet, c.ts_per_packet) << c.codec;
    EXPECT_EQ(inst->packet_samples, c.packet_samples) << c.codec;
  }
  // An unknown codec id is refused with -1.
  Open(inst.get(), 0x12345678, 20, 0, -1);
}

TEST(EncoderInstance, TwoBlocksMakeOneTwentyMillisecondPayload) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 20);
  int16_t a[160], b[160];
  // The blocks differ in sign and each sample in value, so swapped blocks, shifted samples or a
  // wrong byte order would be noticed.
  for (int i = 0; i < 160; ++i) {
    a[i] = static_cast<int16_t>(i);
    b[i] = static_cast<int16_t>(-i - 1);
  }
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  ASSERT_EQ(encoder_encode(inst.get(), b, 160, 1), 0);
  std::vector<uint8_t> out(640);
  int type = 0;
  ASSERT_EQ(encoder_take_payload(inst.get(), out.data(), 640, &type), 640);
  EXPECT_EQ(type, DSP_PACKET_RTP);
  EXPECT_EQ(get_be16(&out[2 * 5]), 5);
  // The second block starts at byte 320, after 160 samples of two bytes; b[5] is -5 - 1 = -6.
  EXPECT_EQ(static_cast<int16_t>(get_be16(&out[320 + 2 * 5])), -6);
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 0);  // taken
}

TEST(EncoderInstance, APacketNeverTakenIsStartedAfresh) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 10);
  int16_t a[160] = {};
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  int type = 0;
  // One block fills a 10 ms packet. The second block replaces the waiting one, so the length is
  // 320 and not 640.
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 320);
}

TEST(EncoderInstance, APayloadThatDoesNotFitIsLeftInPlace) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 10);
  int16_t a[160] = {};
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  // One byte short of the 320 the packet needs.
  uint8_t out[319];
  int type = 0;
  EXPECT_EQ(encoder_take_payload(inst.get(), out, 319, &type), -1);
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 320);
  EXPECT_EQ(encoder_take_payload(inst.get(), nullptr, 0, &type), 320);  // dropped
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 0);
}

TEST(EncoderInstance, ResetFrameDropsTheCollectedPacket) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 20);
  int16_t a[160] = {};
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  encoder_reset_frame(inst.get());
  int type = 0;
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 0);
}

// Stands in for a codec that produces nothing: encoder_encode treats a length of 0 as a failure.
int FailingEncode(encoder_instance*, const int16_t*, int, uint8_t*) { return 0; }

TEST(EncoderInstance, AFailedEncodeDropsThePacket) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 20);
  int16_t a[160] = {};
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  // The hook is changed in a copy, which leaves the codec's own descriptor as it was. The instance
  // then points at a local, so it must not be used beyond this test.
  encoder_desc failing = *inst->desc;
  failing.encode = FailingEncode;
  inst->desc = &failing;
  EXPECT_EQ(encoder_encode(inst.get(), a, 160, 1), -1);
  int type = 0;
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 0);
}

TEST(EncoderInstance, SilenceKeepsOnlyAComfortNoisePayloadThatWasProduced) {
  // The comfort-noise encoder refuses blocks above 640 samples (-1); such a
  // result must not be kept as a payload length.
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_32K, 10, 2);
  std::vector<int16_t> block(641, 100);
  ASSERT_EQ(encoder_encode(inst.get(), block.data(), 641, 0), 0);
  EXPECT_EQ(inst->sid_len, 0);
  int type = 0;
  // Without a comfort-noise payload the silent block goes out as ordinary audio, two bytes per
  // sample.
  EXPECT_EQ(encoder_peek_payload(inst.get(), &type), 2 * 641);
  EXPECT_EQ(type, DSP_PACKET_RTP);
}

TEST(EncoderInstance, AStoredSidIsTakenForASilentPacket) {
  auto inst = std::make_unique<encoder_instance>();
  Open(inst.get(), DSP_CODEC_L16_16K, 10, 1);
  // Stored by hand, so the test does not depend on when the comfort-noise encoder decides to
  // produce a payload.
  inst->sid_len = 3;
  inst->sid[0] = 40;
  inst->sid[1] = 1;
  inst->sid[2] = 2;
  int16_t a[160] = {};
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 0), 0);
  uint8_t out[16];
  int type = 0;
  ASSERT_EQ(encoder_take_payload(inst.get(), out, 16, &type), 3);
  EXPECT_EQ(type, DSP_PACKET_SID);
  EXPECT_EQ(out[0], 40);
  ASSERT_EQ(encoder_encode(inst.get(), a, 160, 1), 0);
  // The type is reported even when the payload does not fit, so a caller can tell what is waiting.
  EXPECT_EQ(encoder_take_payload(inst.get(), out, 16, &type), -1);  // speech: 320 bytes
  EXPECT_EQ(type, DSP_PACKET_RTP);
}

// ---- telephone-event sender ----

struct Sent {
  int state;
  uint8_t event;
  bool end;
  uint8_t volume;
  uint16_t duration;
};

// Drains the sender as a caller would, asking for the state before each payload until nothing is
// left. The guard ends the loop if the sender never finishes; it must stay above the longest run
// in these tests, the 80 payloads of a full queue.
std::vector<Sent> SendAll(dtmf_tx* s) {
  std::vector<Sent> out;
  for (int guard = 0; guard < 100; ++guard) {
    const int state = dtmf_tx_state(s);
    if (state == DTMF_TX_NOTHING) break;
    uint8_t p[4];
    EXPECT_EQ(dtmf_tx_build_payload(s, state, p), 4);
    // RFC 4733 layout: event, then the end bit on top of a six-bit volume, then the duration in
    // network byte order.
    out.push_back(Sent{state, p[0], (p[1] & 0x80) != 0, static_cast<uint8_t>(p[1] & 0x3f), get_be16(p + 2)});
  }
  return out;
}

TEST(DtmfSender, A120msEventIn20msPackets) {
  dtmf_tx s{};
  dtmf_tx_config(&s, 8000, 4, 20, 0);
  EXPECT_EQ(s.samples_per_packet, 160u);
  // Arguments are volume, length in ms, lead, sender, event and number of end packets.
  ASSERT_EQ(dtmf_tx_enqueue(10, 120, 0, &s, 11, 3), 0);
  const std::vector<Sent> sent = SendAll(&s);
  ASSERT_EQ(sent.size(), 9u);
  // 120 ms are six packets of 160 ticks. The durations start at 0, so six packets reach 800, and
  // the three end packets repeat the full 960.
  const uint16_t durations[9] = {0, 160, 320, 480, 640, 800, 960, 960, 960};
  // 3 opens the event, 4 continues it, 5 marks the end packets before the last and 6 the last one.
  const int states[9] = {3, 4, 4, 4, 4, 4, 5, 5, 6};
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(sent[i].state, states[i]) << i;
    EXPECT_EQ(sent[i].event, 11) << i;
    EXPECT_EQ(sent[i].volume, 10) << i;
    EXPECT_EQ(sent[i].end, i >= 6) << i;
    EXPECT_EQ(sent[i].duration, durations[i]) << i;
  }
  EXPECT_FALSE(dtmf_tx_has_queued(&s));
  // The countdown is back at the configured pause, and the counters of the finished event are
  // cleared for the next one.
  EXPECT_EQ(s.countdown, 4u);
  EXPECT_EQ(s.index, 0u);
  EXPECT_EQ(s.duration, 0u);
}

TEST(DtmfSender, LeadStartsTheDurationsOnePacketIn) {
  dtmf_tx s{};
  dtmf_tx_config(&s, 8000, 4, 20, 0);
  dtmf_tx_enqueue(10, 120, 1, &s, 1, 1);
  const std::vector<Sent> sent = SendAll(&s);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0].duration, 160);
  EXPECT_EQ(sent[5].duration, 960);
  // A lead of 1 shifts every duration by one packet, so the end carries 6 x 160 + 160 = 1120.
  EXPECT_EQ(sent[6].duration, 1120);
  EXPECT_TRUE(sent[6].end);
}

TEST(DtmfSender, OutOfRangeSettingsTakeTheirDefaults) {
  dtmf_tx s{};
  dtmf_tx_config(&s, 96000, 0, 10, 0);  // clock 8000, pause 4
  EXPECT_EQ(s.samples_per_packet, 80u);
  EXPECT_EQ(s.pause, 4u);
  // Only the pause is out of range here; 16000 is accepted and gives 160 ticks per 10 ms.
  dtmf_tx_config(&s, 16000, 33, 10, 0);
  EXPECT_EQ(s.pause, 4u);
  EXPECT_EQ(s.samples_per_packet, 160u);
  dtmf_tx_enqueue(70, 50, 2, &s, 3, 0);  // volume 10, 120 ms, lead 0, 3 end packets
  const std::vector<Sent> sent = SendAll(&s);
  // The default 120 ms at 10 ms a packet makes 12 payloads before the three end packets.
  ASSERT_EQ(sent.size(), 12u + 3u);
  EXPECT_EQ(sent[0].volume, 10);
  EXPECT_EQ(sent[0].duration, 0);
  EXPECT_EQ(sent[12].duration, 12 * 160);
}

TEST(DtmfSender, QueueHoldsSixteenInOrder) {
  dtmf_tx s{};
  dtmf_tx_config(&s, 8000, 1, 20, 0);
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(dtmf_tx_has_free(&s));
    dtmf_tx_enqueue(10, 80, 0, &s, i, 1);
  }
  EXPECT_FALSE(dtmf_tx_has_free(&s));
  // The seventeenth event is refused; the order checked below shows that it overwrote nothing.
  EXPECT_EQ(dtmf_tx_enqueue(10, 80, 0, &s, 3, 1), -1);
  const std::vector<Sent> sent = SendAll(&s);
  // 80 ms are four packets, plus one end packet, so event i starts at payload 5 * i.
  ASSERT_EQ(sent.size(), 16u * 5u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sent[static_cast<size_t>(5 * i)].event, i);
  EXPECT_TRUE(dtmf_tx_has_free(&s));
  dtmf_tx_reset_queue(&s);
  EXPECT_FALSE(dtmf_tx_has_queued(&s));
}

TEST(DtmfSender, BuildRefusesStatesOutsideTheEvent) {
  dtmf_tx s{};
  dtmf_tx_config(&s, 8000, 4, 20, 0);
  uint8_t p[4];
  EXPECT_EQ(dtmf_tx_state(&s), DTMF_TX_NOTHING);
  EXPECT_EQ(dtmf_tx_build_payload(&s, DTMF_TX_START, p), -1);  // nothing queued
  // With an event queued, the refusals of 2 and 7 can only come from the state, as they lie just
  // outside the range 3 to 6.
  dtmf_tx_enqueue(10, 120, 0, &s, 1, 3);
  EXPECT_EQ(dtmf_tx_build_payload(&s, 2, p), -1);
  EXPECT_EQ(dtmf_tx_build_payload(&s, 7, p), -1);
}

}  // namespace
