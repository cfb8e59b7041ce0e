// The RX channel: opening and its checks, the classification of received
// packets and their counters, stream changes, play states, two-band output,
// the statistics snapshot, and the road from the TX channel through the
// RX channel with reordering, duplicates and loss.
#include "libdsp/rx_channel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/rtp.h"

// The counter tables name only the counters that must not be 0.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using channel_fixture::InstalledQueue;
using channel_fixture::Payload;
using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;
using channel_fixture::RtpPacket;
using channel_fixture::SignalBlock;

// The source of the packets built here unless a test passes another; the tests about a second
// source use 0x777 and 0x999.
constexpr uint32_t kSsrc = 0x5eed0001;

// The default 320 bytes are 160 two-byte samples, 10 ms at 16 kHz, so consecutive packets step ts
// by 160. With the 12-byte RTP header such a packet adds 332 to the bytes counter.
std::vector<uint8_t> Audio(uint16_t seq, uint32_t ts, int bytes = 320, uint32_t ssrc = kSsrc, uint8_t pt = 108) {
  return RtpPacket(pt, seq, ts, ssrc, Payload(bytes, static_cast<uint8_t>(seq)));
}

// Every counter, named, so that a difference says which one.
void ExpectCounters(const dsp_rx_counters& got, const dsp_rx_counters& want, const std::string& where) {
// EXPECT lets the check run on after a difference, so one run shows the wrong counters together.
// The list is kept by hand: a counter added to dsp_rx_counters goes unchecked until it gets a line
// here.
#define CHECK_COUNTER(f) EXPECT_EQ(got.f, want.f) << where << ": " #f
  CHECK_COUNTER(packets);
  CHECK_COUNTER(bytes);
  CHECK_COUNTER(malformed);
  CHECK_COUNTER(ignored_pt);
  CHECK_COUNTER(flushes);
  CHECK_COUNTER(other_pt);
  CHECK_COUNTER(late);
  CHECK_COUNTER(store_full);
  CHECK_COUNTER(sync_dropped);
  CHECK_COUNTER(duplicates);
  CHECK_COUNTER(foreign_ssrc);
  CHECK_COUNTER(unexpected_pt);
  CHECK_COUNTER(bad_size);
  CHECK_COUNTER(rtcp_packets);
  CHECK_COUNTER(rtcp_ignored);
  CHECK_COUNTER(rtcp_errors);
  CHECK_COUNTER(dtmf_events);
  CHECK_COUNTER(dtmf_rejected);
  CHECK_COUNTER(cn_packets);
  CHECK_COUNTER(cn_rejected);
#undef CHECK_COUNTER
}

TEST(RxChannel, InitWritesTheDefaults) {
  auto rx = std::make_unique<dsp_rx>();
  dsp_rx_init(&rx->hdr);
  EXPECT_EQ(rx->hdr.magic, DSP_OBJECT_MAGIC);
  // Nothing is read from an RX channel: packets enter through write and samples leave through the
  // buffer that hdr.output points to.
  EXPECT_EQ(rx->hdr.read, nullptr);
  EXPECT_EQ(rx->hdr.write, &dsp_rx_write);
  EXPECT_EQ(rx->play_state, 0);
  EXPECT_EQ(rx->codec_id, DSP_CODEC_PCMU);
  EXPECT_EQ(rx->decoder_param2, -1);
  EXPECT_EQ(rx->dtmf_pt, 101u);
  EXPECT_EQ(rx->cn_pt, 13u);
  EXPECT_EQ(rx->ignore_pt, 127u);
  EXPECT_EQ(rx->min_delay_ms, 40u);
  EXPECT_EQ(rx->max_delay_ms, 800u);
  EXPECT_EQ(rx->start_delay_ms, 40u);
  const uint32_t emodel[8] = {16, 160, 80, 0xFFDD0000, 0xFFE00000, 0x00370000, 0x00040000, 0x00010000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rx->emodel_params[i], emodel[i]) << i;
  int size = 0;
  // Starts at -1 so that the 0 expected below shows get_size wrote it.
  int alignment = -1;
  rx->hdr.get_size(&rx->hdr, &size, &alignment);
  EXPECT_EQ(size, static_cast<int>(sizeof(dsp_rx)));
  EXPECT_EQ(alignment, 0);
}

TEST(RxChannel, DelayLimitsAreCorrectedAtOpen) {
  struct Case {
    uint32_t min, max, start, added;
    uint32_t want_min, want_max, want_start, want_added;
  };
  // A row holds what the program set, then what Open leaves. A minimum of 900 falls to 40, while
  // 200/100 are swapped; a maximum of 900 is cut to 800. The start delay is held within the
  // corrected limits (500 becomes 120, 10 becomes 50), and the added delay may not pass the
  // maximum, so 300 becomes 120.
  const Case cases[] = {
      {900, 800, 40, 0, 40, 800, 40, 0},        {200, 100, 150, 0, 100, 200, 150, 0},
      {20, 900, 60, 0, 20, 800, 60, 0},         {20, 120, 500, 0, 20, 120, 120, 0},
      {50, 120, 10, 0, 50, 120, 50, 0},         {20, 120, 60, 300, 20, 120, 60, 120},
  };
  for (const Case& c : cases) {
    // A fresh channel for each row, because Open writes the corrected values back into the fields
    // the program set.
    ProgramRx r(16000);
    r.rx->min_delay_ms = c.min;
    r.rx->max_delay_ms = c.max;
    r.rx->start_delay_ms = c.start;
    r.rx->added_delay_ms = c.added;
    ASSERT_EQ(r.Open(), DSP_OK);
    EXPECT_EQ(r.rx->min_delay_ms, c.want_min) << c.min << "/" << c.max;
    EXPECT_EQ(r.rx->max_delay_ms, c.want_max) << c.min << "/" << c.max;
    EXPECT_EQ(r.rx->start_delay_ms, c.want_start) << c.min << "/" << c.max;
    EXPECT_EQ(r.rx->added_delay_ms, c.want_added) << c.min << "/" << c.max;
  }
}

TEST(RxChannel, OpenChecksTheOutputBuffers) {
  {
    ProgramRx r(16000);
    r.rx->hdr.output = nullptr;
    EXPECT_EQ(r.Open(), DSP_ERR_FORMAT);
    // A refused Open leaves the channel closed, and Write then answers -1 even to a well-formed
    // packet.
    EXPECT_EQ(r.rx->play_state, DSP_RX_PLAY_CLOSED);
    EXPECT_EQ(r.Write(Audio(1, 160)), -1);
  }
  {
    ProgramRx r(16000);
    dsp_pcm_buffer high{};
    // rate_code counts hundreds of hertz, so this is an 8 kHz high band beside a 16 kHz main
    // buffer, which Open refuses. A 16 kHz high band beside a 32 kHz main buffer is accepted but
    // left unused, as TwoSixteenKilohertzBandsPlayAs32kHz shows.
    high.rate_code = 80;
    r.rx->hdr.output_high = &high;
    EXPECT_EQ(r.Open(), DSP_ERR_FORMAT);
  }
  {
    // 11025 Hz is no playout rate: the channel stays closed and silent.
    ProgramRx r(16000);
    r.out.rate_code = 110;
    EXPECT_EQ(r.Open(), DSP_ERR_CODEC);
    EXPECT_EQ(r.rx->play_state, DSP_RX_PLAY_CLOSED);
    EXPECT_EQ(r.Write(Audio(1, 160)), -1);
    // A marker value: process on a closed channel leaves the buffer as it was, whereas an open
    // channel still waiting for packets overwrites it with zeros.
    r.out.samples[0] = 1234;
    r.rx->hdr.process(&r.rx->hdr);
    EXPECT_EQ(r.out.samples[0], 1234);  // nothing written
  }
}

// One row: the options, what is written (and the write results), and the
// counters that must follow.
struct ClassCase {
  // Becomes part of the gtest test name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  uint32_t options;
  // A function, so that the packets are built when the case runs and not when the suite is
  // instantiated.
  std::function<std::vector<std::vector<uint8_t>>()> packets;
  std::vector<int> results;
  // A bytes of 1 stands for the summed size of all packets the row writes. No real sum can be 1,
  // as the shortest packet here has 11 bytes. Rows in which a packet is refused before it is
  // counted spell out the sum, such as 12 + 320 when the sync packet is left out.
  dsp_rx_counters counters;
  // Counts store slots, not RTP packets, since a long payload takes several. At 16 kHz a chunk is
  // 640 bytes: 15999 bytes fill 24 chunks and leave 639, so 25 slots; payloads of 912 and 913
  // bytes take two slots each, so 4.
  uint32_t stored;  // packets in the store afterwards
};

// A packet of exactly total bytes. For 11 the payload is empty and resize cuts the last byte off
// the 12-byte header; for 12 the header is whole but no payload follows. The default b0 of 0x80 is
// RTP version 2 without padding, extension or CSRC entries, so the length alone is at fault.
std::vector<uint8_t> Malformed(int total, uint8_t b0 = 0x80) {
  std::vector<uint8_t> p = Audio(1, 160, total > 12 ? total - 12 : 0);
  p.resize(static_cast<size_t>(total));
  p[0] = b0;
  return p;
}

// The marker is the seven-byte payload "avsync" with its closing zero, under the same payload type
// as the audio. What tells it apart is its content, and the channel looks at that only with
// DSP_RX_OPT_AVSYNC set; otherwise it is stored as audio.
std::vector<uint8_t> Sync(uint16_t seq) {
  return RtpPacket(108, seq, 160, kSsrc, std::vector<uint8_t>{'a', 'v', 's', 'y', 'n', 'c', 0});
}

class RxClassification : public testing::TestWithParam<ClassCase> {};

TEST_P(RxClassification, Counters) {
  const ClassCase& c = GetParam();
  ProgramRx r(16000, c.options);
  // The options must be given to the constructor, ahead of Open; the counters are compared from
  // their state after Open, so a row lists the effect of its own packets.
  ASSERT_EQ(r.Open(), DSP_OK);
  std::vector<int> results;
  uint32_t bytes = 0;
  for (const auto& p : c.packets()) {
    results.push_back(r.Write(p));
    bytes += static_cast<uint32_t>(p.size());
  }
  EXPECT_EQ(results, c.results);
  dsp_rx_counters want = c.counters;
  if (want.bytes == 1) want.bytes = bytes;  // every packet written was accepted
  ExpectCounters(r.rx->counters, want, c.name);
  EXPECT_EQ(r.rx->jitter.store.packet_count, c.stored);
}

// A gapless stream with seq counting from 0 and timestamps 160 apart, so that nothing is late or
// duplicate. The store holds 80 slots, which makes the 81st packet the first without room; it
// still returns 0 and counts in packets and bytes, and shows in store_full.
std::vector<std::vector<uint8_t>> Many(int n, int bytes) {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < n; ++i) out.push_back(Audio(static_cast<uint16_t>(i), 160u * i, bytes));
  return out;
}

// The result and the counters are separate facts. A result of 0 does not mean that the packet was
// stored: a dropped other payload type, an oversized comfort noise packet and a duplicate
// timestamp all return 0 and show only in a counter. Nor does -1 mean uncounted: a telephone event
// of the wrong length returns -1 yet adds to packets and bytes. The order of packets within a row
// matters too, as comfort noise or a telephone event is refused when it comes before any audio.
INSTANTIATE_TEST_SUITE_P(
    Cases, RxClassification,
    testing::Values(
        ClassCase{"short_packet", 0, [] { return std::vector<std::vector<uint8_t>>{Malformed(11)}; }, {-1},
                  {.malformed = 1}, 0},
        ClassCase{"header_only", 0, [] { return std::vector<std::vector<uint8_t>>{Malformed(12)}; }, {-1},
                  {.malformed = 1}, 0},
        ClassCase{"payload_of_16000", 0, [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 16000)}; },
                  {-1}, {.malformed = 1}, 0},
        ClassCase{"extension_past_end", 0,
                  [] {
                    std::vector<uint8_t> p = Audio(1, 160, 40);
                    // 0x90 sets the extension bit, so bytes 12 to 15 are read as the extension
                    // header and bytes 14 and 15 as its length in 32-bit words. Twenty words would
                    // end at 12 + 4 + 80 = 96, but the packet has 52 bytes.
                    p[0] = 0x90;
                    p[14] = 0;
                    p[15] = 20;
                    return std::vector<std::vector<uint8_t>>{p};
                  },
                  {-1}, {.malformed = 1}, 0},
        ClassCase{"padding_is_the_whole_payload", 0,
                  [] {
                    std::vector<uint8_t> p = Audio(1, 160, 40);
                    // 0xa0 sets the padding bit, and the last byte then gives the padding length.
                    // 40 bytes of padding in a 40-byte payload leave no audio, which is treated
                    // like a bare header.
                    p[0] = 0xa0;
                    p.back() = 40;
                    return std::vector<std::vector<uint8_t>>{p};
                  },
                  {-1}, {.malformed = 1}, 0},
        ClassCase{"payload_of_15999_in_chunks", 0, [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 15999)}; },
                  {0}, {.packets = 1, .bytes = 1}, 25},
        ClassCase{"first_comfort_noise_refused", DSP_RX_OPT_CN,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 10, kSsrc, 13), Audio(2, 320),
                                                                Audio(3, 480, 10, kSsrc, 13)}; },
                  {-1, 0, 0}, {.packets = 2, .bytes = 12 + 320 + 12 + 10, .cn_packets = 1, .cn_rejected = 1}, 2},
        ClassCase{"oversized_comfort_noise", DSP_RX_OPT_CN,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(2, 320), Audio(3, 480, 913, kSsrc, 13)}; },
                  {0, 0}, {.packets = 2, .bytes = 1, .bad_size = 1}, 1},
        ClassCase{"first_telephone_event_refused", DSP_RX_OPT_DTMF,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 4, kSsrc, 101)}; }, {-1},
                  {.dtmf_rejected = 1}, 0},
        ClassCase{"telephone_event_of_wrong_length", DSP_RX_OPT_DTMF,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160), Audio(2, 320, 5, kSsrc, 101)}; },
                  {0, -1}, {.packets = 2, .bytes = 1, .dtmf_rejected = 1}, 1},
        ClassCase{"sync_packet_dropped", DSP_RX_OPT_AVSYNC,
                  [] { return std::vector<std::vector<uint8_t>>{Sync(1), Audio(2, 320)}; }, {-1, 0},
                  {.packets = 1, .bytes = 12 + 320, .sync_dropped = 1}, 1},
        ClassCase{"sync_marker_without_the_option_is_audio", 0,
                  [] { return std::vector<std::vector<uint8_t>>{Sync(1)}; }, {0}, {.packets = 1, .bytes = 1}, 1},
        ClassCase{"other_payload_type_dropped", 0,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160), Audio(2, 320, 320, kSsrc, 96)}; },
                  {0, 0}, {.packets = 2, .bytes = 1, .other_pt = 1, .unexpected_pt = 1}, 1},
        ClassCase{"other_payload_type_accepted", DSP_RX_OPT_ACCEPT_OTHER_PT,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160), Audio(2, 320, 320, kSsrc, 96)}; },
                  {0, 0}, {.packets = 2, .bytes = 1, .unexpected_pt = 1}, 2},
        ClassCase{"strict_ignores_its_ignored_type", DSP_RX_OPT_STRICT_PT,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 320, kSsrc, 127)}; }, {0},
                  {.ignored_pt = 1}, 0},
        ClassCase{"strict_refuses_another_type", DSP_RX_OPT_STRICT_PT,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 320, kSsrc, 96)}; }, {-1},
                  {.unexpected_pt = 1}, 0},
        ClassCase{"single_ssrc_refuses_a_second_source", DSP_RX_OPT_SINGLE_SSRC,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160), Audio(2, 320, 320, 0x777)}; },
                  {0, -1}, {.packets = 1, .bytes = 12 + 320, .foreign_ssrc = 1}, 1},
        ClassCase{"duplicate_timestamp", 0,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160), Audio(2, 160)}; }, {0, 0},
                  {.packets = 2, .bytes = 1, .duplicates = 1}, 1},
        ClassCase{"store_full", 0, [] { return Many(81, 320); }, std::vector<int>(81, 0),
                  {.packets = 81, .bytes = 81 * 332, .store_full = 1}, 80},
        ClassCase{"payloads_beyond_a_chunk_are_split", 0,
                  [] { return std::vector<std::vector<uint8_t>>{Audio(1, 160, 912), Audio(2, 800, 913)}; },
                  {0, 0}, {.packets = 2, .bytes = 1}, 4}),
    [](const testing::TestParamInfo<ClassCase>& info) { return std::string(info.param.name); });

TEST(RxChannel, RtcpIsCountedAndParsedOnlyWhenOn) {
  // Declared ahead of the channels so that it is in place before they post their first event.
  InstalledQueue q(0, 16);
  // SR with one report block, then SDES.
  std::vector<uint8_t> sr(52, 0);
  // 0x81 is version 2 with a count of one, and 200 is the sender report type. The length field
  // holds 32-bit words minus one: 52 bytes are 13 words, hence 12. The SDES packet below has 8
  // bytes, hence 1.
  sr[0] = 0x81;
  sr[1] = 200;
  put_be16(&sr[2], 12);
  put_be32(&sr[4], 0xabcdef01);
  std::vector<uint8_t> sdes = {0x81, 202, 0, 1, 0xab, 0xcd, 0xef, 0x01};
  std::vector<uint8_t> compound = sr;
  compound.insert(compound.end(), sdes.begin(), sdes.end());

  ProgramRx off(16000);
  ASSERT_EQ(off.Open(), DSP_OK);
  EXPECT_EQ(off.Write(compound, DSP_PACKET_RTCP), 0);
  EXPECT_EQ(off.rx->counters.rtcp_ignored, 1u);
  EXPECT_EQ(off.Write(compound, 9), 0);  // an unknown type is ignored
  // RTCP stays out of packets and bytes, and the packet of unknown type left no trace in the
  // counters.
  ExpectCounters(off.rx->counters, {.rtcp_ignored = 1}, "off");

  ProgramRx on(16000, 0, DSP_RX_RTCP_ON);
  ASSERT_EQ(on.Open(), DSP_OK);
  EXPECT_EQ(on.Write(compound, DSP_PACKET_RTCP), 0);
  // One byte short, the SDES length runs past the end. The whole compound is refused although its
  // sender report is intact: rtcp_packets stays at 1 and no second DSP_EVENT_RTCP is posted.
  std::vector<uint8_t> cut(compound.begin(), compound.end() - 1);
  EXPECT_EQ(on.Write(cut, DSP_PACKET_RTCP), -1);
  ExpectCounters(on.rx->counters, {.rtcp_packets = 1, .rtcp_errors = 1}, "on");
  ASSERT_EQ(q.Posted(DSP_EVENT_RTCP).size(), 1u);
  EXPECT_EQ(q.Posted(DSP_EVENT_RTCP)[0].a, 0xabcdef01u);
  // The packet types of the compound in order, one byte each from the top: 200 is 0xC8, 202 is
  // 0xCA, and the unused last byte is 0.
  EXPECT_EQ(q.Posted(DSP_EVENT_RTCP)[0].b, 0xC8CA00u);
  ASSERT_EQ(q.Posted(DSP_EVENT_RTCP_ERROR).size(), 1u);
  EXPECT_EQ(q.Posted(DSP_EVENT_RTCP_ERROR)[0].b, 1u);
}

TEST(RxChannel, StrictPayloadTypeReportsEachNewUnexpectedType) {
  InstalledQueue q(0, 16);
  ProgramRx r(16000, DSP_RX_OPT_STRICT_PT);
  ASSERT_EQ(r.Open(), DSP_OK);
  EXPECT_EQ(r.Write(Audio(1, 160, 320, kSsrc, 96)), -1);
  EXPECT_EQ(r.Write(Audio(2, 320, 320, kSsrc, 97)), -1);
  EXPECT_EQ(r.Write(Audio(3, 480, 320, kSsrc, 97)), -1);
  // a carries the previous unexpected type and b the new one, with 0xffffffff in a while there is
  // no previous one. The second packet of type 97 posts nothing, yet it is refused and counted, so
  // three packets give two events.
  const auto holds = q.Posted(DSP_EVENT_HOLD);
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds[0].a, 0xffffffffu);
  EXPECT_EQ(holds[0].b, 96u);
  EXPECT_EQ(holds[1].a, 96u);
  EXPECT_EQ(holds[1].b, 97u);
  EXPECT_EQ(r.rx->counters.unexpected_pt, 3u);
}

TEST(RxChannel, UnexpectedPayloadTypesPostEveryFifth) {
  InstalledQueue q(0, 16);
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  ASSERT_EQ(r.Write(Audio(1, 160)), 0);
  // Sequence numbers and timestamps run on normally from the first packet, so that the payload
  // type is the one thing wrong with these.
  for (int i = 0; i < 11; ++i) r.Write(Audio(static_cast<uint16_t>(2 + i), 320u + 160u * i, 320, kSsrc, 96));
  const auto events = q.Posted(DSP_EVENT_UNEXPECTED_PT);
  ASSERT_EQ(events.size(), 3u);  // the 1st, 6th and 11th
  // a is the type and b the running count of unexpected packets. An event goes out when the count
  // less one is a multiple of five: 1, 6 and 11.
  EXPECT_EQ(events[0].a, 96u);
  EXPECT_EQ(events[1].b, 6u);
  EXPECT_EQ(events[2].b, 11u);
}

TEST(RxChannel, ANewSourceEmptiesTheStoreAndRestartsTheStatistics) {
  InstalledQueue q(0, 16);
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  for (uint16_t s = 10; s < 13; ++s) ASSERT_EQ(r.Write(Audio(s, 160u * s)), 0);
  EXPECT_EQ(r.rx->jitter.store.packet_count, 3u);
  EXPECT_EQ(r.rx->arrival.received, 3u);
  // Without DSP_RX_OPT_SINGLE_SSRC another source takes the channel over. What belongs to the
  // stream starts again from this packet: the store, the arrival statistics and the playout
  // timestamp. The channel's own counters run on, so packets reaches 4.
  ASSERT_EQ(r.Write(Audio(500, 90000, 320, 0x999)), 0);
  EXPECT_EQ(r.rx->ssrc, 0x999u);
  EXPECT_EQ(r.rx->jitter.store.packet_count, 1u);
  EXPECT_EQ(r.rx->arrival.received, 1u);
  EXPECT_EQ(r.rx->arrival.base_seq, 500u);
  EXPECT_EQ(r.rx->playout.playout_ts, 90000u);
  EXPECT_EQ(r.rx->counters.packets, 4u);
  const auto started = q.Posted(DSP_EVENT_STARTED);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].a, kSsrc);
  EXPECT_EQ(started[0].b, DSP_CODEC_L16_16K);
  EXPECT_EQ(started[1].a, 0x999u);
}

TEST(RxChannel, NoDecoderForTheStreamIsReportedAndRetried) {
  InstalledQueue q(0, 16);
  ProgramRx r(16000);
  // No decoder exists for this id, yet Open succeeds: the decoder is looked for when a packet
  // arrives. Each further packet tries again and posts again, and since none is accepted, packets
  // stays 0.
  r.rx->codec_id = 0x7777;
  ASSERT_EQ(r.Open(), DSP_OK);
  EXPECT_EQ(r.Write(Audio(1, 160)), -1);
  EXPECT_EQ(r.Write(Audio(2, 320)), -1);
  EXPECT_EQ(r.rx->counters.unexpected_pt, 2u);
  EXPECT_EQ(r.rx->counters.packets, 0u);
  ASSERT_EQ(q.Posted(DSP_EVENT_CODEC_FAILED).size(), 2u);
  EXPECT_EQ(q.Posted(DSP_EVENT_CODEC_FAILED)[0].a, kSsrc);
  EXPECT_EQ(q.Posted(DSP_EVENT_CODEC_FAILED)[0].b, 108u);
  // Below 95, the payload type chooses the decoder when asked to.
  ProgramRx by_pt(16000, DSP_RX_OPT_PT_DECODER);
  // The configured id is still unusable, so success here must come from the payload type. Type 0
  // is PCMU in the standard RTP audio profile, and the choice is written back to codec_id.
  by_pt.rx->codec_id = 0x7777;
  ASSERT_EQ(by_pt.Open(), DSP_OK);
  EXPECT_EQ(by_pt.Write(Audio(1, 160, 160, kSsrc, 0)), 0);
  EXPECT_EQ(by_pt.rx->codec_id, DSP_CODEC_PCMU);
  EXPECT_EQ(by_pt.rx->payload_type, 0u);
}

TEST(RxChannel, Program32kHzPacketsOfTenAndTwentyMillisecondsAreStored) {
  // L16 at 32 kHz has 1280-byte chunks, larger than a 912-byte slot: a 10 ms
  // packet (640 bytes) fits whole, a 20 ms packet goes in two slots.
  ProgramRx r(32000);
  ASSERT_EQ(r.Open(), DSP_OK);
  ASSERT_EQ(r.Write(Audio(1, 320, 640)), 0);
  ASSERT_EQ(r.Write(Audio(2, 640, 1280)), 0);
  EXPECT_EQ(r.rx->counters.bad_size, 0u);
  ASSERT_EQ(r.rx->jitter.store.packet_count, 3u);
  // The store is walked in playing order; the pointers lead into the store itself, so nothing may
  // be written or processed while they are in use.
  const jitter_slot* a = jitter_first_packet(&r.rx->jitter.store);
  const jitter_slot* b = jitter_next_packet(&r.rx->jitter.store, a);
  const jitter_slot* c = jitter_next_packet(&r.rx->jitter.store, b);
  EXPECT_EQ(a->payload_len, 640u);
  EXPECT_EQ(b->payload_len, 640u);
  EXPECT_EQ(b->timestamp, 640u);
  // The second half starts 640 bytes, or 320 two-byte samples, after the first: 640 + 320 = 960.
  // Both halves keep the sequence number of the packet they came from.
  EXPECT_EQ(c->timestamp, 960u);
  EXPECT_EQ(c->seq, 2);
}

TEST(RxChannel, EveryProcessGivesOneBlock) {
  for (int rate : {16000, 32000}) {
    ProgramRx r(rate);
    ASSERT_EQ(r.Open(), DSP_OK);
    const int n = channel_fixture::BlockSamples(rate);
    // Before any packet: silence.
    for (int i = 0; i < n; ++i) r.out.samples[i] = 1;
    EXPECT_EQ(r.Step(), std::vector<int16_t>(static_cast<size_t>(n), 0));
    EXPECT_EQ(r.rx->clock, static_cast<uint32_t>(n));
    // A stream that stops: concealed, then silent, one block per step.
    for (uint16_t s = 0; s < 5; ++s) {
      ASSERT_EQ(r.Write(Audio(s, static_cast<uint32_t>(n) * s, 2 * n)), 0);
      r.Step();
    }
    for (int k = 0; k < 20; ++k) EXPECT_EQ(r.Step().size(), static_cast<size_t>(n));
    // The playout clock counts all 1 + 5 + 20 = 26 steps. The RTP clock starts with the first
    // packet, so the silent step before it is missing and 25 remain.
    EXPECT_EQ(r.rx->clock, static_cast<uint32_t>(n) * 26);
    EXPECT_EQ(r.rx->rtp_clock, static_cast<uint32_t>(n) * 25);
  }
}

// The program's road: a TX channel whose packets go into an RX channel, one
// step of each per 10 ms.
struct Road {
  // n comes first among the members, as members are initialised in the order they are declared.
  // EXPECT is used because gtest's fatal assertions need a function returning void, which neither
  // a constructor nor Send is.
  explicit Road(int rate) : n(channel_fixture::BlockSamples(rate)), t(rate), r(rate) {
    EXPECT_EQ(t.Open(), DSP_OK);
    EXPECT_EQ(r.Open(), DSP_OK);
  }
  // The packet of signal block k.
  std::vector<uint8_t> Send(uint32_t k) {
    // The transmitter advances by one block per call, so k must go up by one from call to call. A
    // test that loses a packet still has to call Send and drop the result, or the stream would
    // have no gap.
    t.Step(SignalBlock(k, n).data());
    std::vector<uint8_t> p = t.Read();
    EXPECT_FALSE(p.empty()) << k;
    return p;
  }
  int n;
  ProgramTx t;
  ProgramRx r;
};

TEST(RxChannel, UndisturbedStreamPlaysTheSentSamples) {
  for (int rate : {16000, 32000}) {
    Road road(rate);
    const int n = road.n;
    std::vector<int16_t> sent;
    std::vector<int16_t> played;
    for (uint32_t k = 0; k < 60; ++k) {
      // SignalBlock gives the same samples for the same k and n, so this copy equals what Send
      // feeds the transmitter.
      const std::vector<int16_t> block = SignalBlock(k, n);
      sent.insert(sent.end(), block.begin(), block.end());
      ASSERT_EQ(road.r.Write(road.Send(k)), 0);
      const std::vector<int16_t> out = road.r.Step();
      played.insert(played.end(), out.begin(), out.end());
    }
    // The output is the input behind a fixed delay: the packets play as
    // they come once the buffer has its start delay, which pre-emptive
    // expand builds only where the signal allows (never beyond the
    // largest delay, 120 ms).
    size_t delay = 0;
    while (delay <= static_cast<size_t>(12 * n) && played[delay + 2 * n] != sent[2 * n]) ++delay;
    // The search above looks for a single sample and stops one past the limit if it finds none,
    // which this check catches. 12 * n is twelve 10 ms blocks, or 120 ms.
    ASSERT_LE(delay, static_cast<size_t>(12 * n)) << rate;
    // One fixed delay must hold for all remaining samples, so a single inserted, dropped or
    // concealed sample fails here. The first two blocks are left out of the comparison.
    for (size_t i = 2 * n; i + delay < played.size(); ++i) {
      ASSERT_EQ(played[i + delay], sent[i]) << rate << " sample " << i;
    }
    ExpectCounters(road.r.rx->counters, {.packets = 60, .bytes = 60u * (12u + 2u * n)}, "undisturbed");
  }
}

// Reordering, duplicates, loss and a very late packet on the program's
// road; what each one does to the counters does not depend on how deep the
// jitter buffer is.
TEST(RxChannel, TxToRxWithReorderingDuplicatesAndLoss) {
  for (int rate : {16000, 32000}) {
    Road road(rate);
    const int n = road.n;
    ProgramRx& r = road.r;
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t k = 0; k < 300; ++k) {
      // Every block goes through the transmitter and is kept, even when its packet is then
      // withheld, so that later cases can deliver it and the numbering shows the gap.
      sent.push_back(road.Send(k));
      std::vector<std::vector<uint8_t>> now;
      switch (k) {
        case 50:   // held back one block: arrives behind packet 51
        case 250:  // held back 20 blocks: far too late
          break;
        case 51:
          now = {sent[51], sent[50]};
          break;
        case 100:  // duplicated on the way
          now = {sent[100], sent[100]};
          break;
        case 160:
        case 161:
        case 220:  // lost
          break;
        case 200:  // an old duplicate
          now = {sent[200], sent[150]};
          break;
        case 270:
          now = {sent[270], sent[250]};
          break;
        default:
          now = {sent[k]};
      }
      // Late and duplicate packets are also answered with 0; their fate shows only in the counters
      // checked at the end.
      for (const auto& p : now) ASSERT_EQ(r.Write(p), 0) << k;
      EXPECT_EQ(r.Step().size(), static_cast<size_t>(n));
    }
    const uint32_t size = 12u + 2u * static_cast<uint32_t>(n);
    // The held-back packet still played (only the 20-block one and the old
    // duplicate were too late); the losses were concealed and the stream
    // is the input again at the end, behind the delay the concealment and
    // the time scaling left, within the largest delay.
    EXPECT_GT(r.rx->playout_counters.op_samples[0], 0u);
    // Block 305 ends six blocks into the twenty collected below, which leaves room for a delay of
    // up to 14 blocks, 140 ms, more than the 120 ms limit.
    const std::vector<int16_t> tail_in = SignalBlock(305, n);
    std::vector<int16_t> tail_out;
    for (uint32_t k = 300; k < 320; ++k) {
      ASSERT_EQ(r.Write(road.Send(k)), 0);
      const std::vector<int16_t> out = r.Step();
      tail_out.insert(tail_out.end(), out.begin(), out.end());
    }
    bool found = false;
    // The delay need not be a whole number of blocks after time scaling, so the block is sought at
    // every sample offset.
    for (size_t at = 0; !found && at + tail_in.size() <= tail_out.size(); ++at) {
      found = std::equal(tail_in.begin(), tail_in.end(), tail_out.begin() + static_cast<long>(at));
    }
    EXPECT_TRUE(found) << rate;
    // 300 sent, 3 lost, 2 more copies arrived.
    ExpectCounters(r.rx->counters, {.packets = 319, .bytes = 319 * size, .late = 2, .duplicates = 1},
                   std::to_string(rate));
    EXPECT_EQ(r.rx->arrival.received, 319u);
    EXPECT_EQ(r.rx->arrival.max_seq, static_cast<uint32_t>(get_be16(&sent[299][2]) + 20));
    rtcp_reception rep{};
    rtcp_compute_reception(&r.rx->arrival, &rep);
    // The loss is expected less received, and copies count as received: three lost packets less
    // two extra copies leave 1.
    EXPECT_EQ(rep.cumulative_lost, 1u);  // expected 320, received 319
  }
}

TEST(RxChannel, StopSilencesAndEmptiesTheStoreUntilStarted) {
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  for (uint16_t s = 0; s < 4; ++s) ASSERT_EQ(r.Write(Audio(s, 160u * s)), 0);
  r.Step();
  // A change is a request bit that the next Step carries out, before it produces its block.
  r.rx->changes = DSP_CHANGE_STOP;
  EXPECT_EQ(r.Step(), std::vector<int16_t>(160, 0));
  EXPECT_EQ(r.rx->play_state, DSP_RX_PLAY_STOPPED);
  EXPECT_EQ(r.rx->jitter.store.packet_count, 0u);
  EXPECT_EQ(r.rx->jitter.idle, 1);
  // A stopped channel still accepts and stores packets, which is why idle drops to 0 here; the
  // next step empties the store again.
  ASSERT_EQ(r.Write(Audio(4, 640)), 0);  // dropped at the next block
  EXPECT_EQ(r.rx->jitter.idle, 0);
  r.Step();
  EXPECT_EQ(r.rx->jitter.store.packet_count, 0u);
  r.rx->changes = DSP_CHANGE_START;
  r.Step();
  EXPECT_EQ(r.rx->play_state, DSP_RX_PLAY_PLAYING);
  EXPECT_EQ(r.rx->jitter.idle, 1);  // the engine waits for a packet
  // Old content again, to show that a playing channel without packets writes its silence.
  for (int16_t& s : r.out.samples) s = 5;
  EXPECT_EQ(r.Step(), std::vector<int16_t>(160, 0));
}

TEST(RxChannel, FlushEmptiesTheStore) {
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  for (uint16_t s = 0; s < 4; ++s) ASSERT_EQ(r.Write(Audio(s, 160u * s)), 0);
  r.rx->changes = DSP_CHANGE_FLUSH;
  r.Step();
  EXPECT_EQ(r.rx->counters.flushes, 1u);
  EXPECT_EQ(r.rx->jitter.store.packet_count, 0u);
  // The step clears the request once it is carried out, so one flush request empties the store
  // once.
  EXPECT_EQ(r.rx->changes, 0u);
}

TEST(RxChannel, ReservedPlayStatesGiveSilenceAndAnErrorEachBlock) {
  InstalledQueue q(0, 8);
  // The 1 placed at bit 2 of the options comes back as play_state 1 after Open.
  ProgramRx r(16000, 1u << 2);
  ASSERT_EQ(r.Open(), DSP_OK);
  EXPECT_EQ(r.rx->play_state, 1);
  r.Step();
  r.Step();
  // The status word holds both a count and the last code, so two bad blocks raise the count to 2
  // while the code stays the same.
  EXPECT_EQ(dsp_status_count(r.rx->hdr.status), 2u);
  EXPECT_EQ(dsp_status_code(r.rx->hdr.status), static_cast<uint32_t>(DSP_ERR_FORMAT));
  EXPECT_EQ(q.Posted(DSP_EVENT_ERROR).size(), 2u);
}

TEST(RxChannel, TwoSixteenKilohertzBandsPlayAs32kHz) {
  ProgramRx r(32000);
  dsp_pcm_buffer high{};
  // Overrides the 32 kHz buffer of the constructor while the stream stays at 32 kHz. With two
  // buffers of 160 samples, out_len is their sum, 320.
  r.out.rate_code = 160;
  high.rate_code = 160;
  r.rx->hdr.output_high = &high;
  ASSERT_EQ(r.Open(), DSP_OK);
  EXPECT_EQ(r.rx->out_len, 320u);
  EXPECT_EQ(r.rx->out_rate, 32000u);
  // A 32 kHz stream of a low tone comes out in the low band.
  std::vector<uint8_t> payload(640);
  for (uint32_t k = 0; k < 10; ++k) {
    for (int i = 0; i < 320; ++i) {
      // A 500 Hz triangle: its harmonics fall off fast.
      const int phase = static_cast<int>((k * 320 + static_cast<uint32_t>(i)) % 64);
      // One period is 64 samples: it climbs from -8000 at phase 0 to 7500 at 31, peaks at 8000 at
      // 32 and falls to -7500 at 63. 32000 / 64 is 500 Hz, and 320 samples hold five whole
      // periods, so packets join without a jump.
      const int16_t v = static_cast<int16_t>(phase < 32 ? -8000 + 500 * phase : 8000 - 500 * (phase - 32));
      put_be16(&payload[static_cast<size_t>(2 * i)], static_cast<uint16_t>(v));
    }
    ASSERT_EQ(r.Write(RtpPacket(108, static_cast<uint16_t>(k), 320 * k, kSsrc, payload)), 0);
    r.rx->hdr.process(&r.rx->hdr);
  }
  int64_t low = 0;
  int64_t hi = 0;
  for (int i = 0; i < 160; ++i) {
    low += static_cast<int64_t>(r.out.samples[i]) * r.out.samples[i];
    hi += static_cast<int64_t>(high.samples[i]) * high.samples[i];
  }
  // Energies of the last block alone, after the earlier ones have let the band split settle; a
  // factor of 100 is 20 dB.
  EXPECT_GT(low, 100 * hi);
  EXPECT_GT(low, 0);

  ProgramRx main32(32000);
  main32.rx->hdr.output_high = &high;
  ASSERT_EQ(main32.Open(), DSP_OK);
  EXPECT_EQ(main32.rx->out_high, nullptr);
  EXPECT_EQ(main32.rx->out_len, 320u);
}

TEST(RxChannel, StatisticsSnapshotFollowsItsPeriod) {
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  for (uint16_t s = 0; s < 6; ++s) ASSERT_EQ(r.Write(Audio(s, 160u * s)), 0);
  // A marker far above the 800 ms delay limit, so a refreshed snapshot cannot match it by chance.
  r.rx->stats.target_ms = 12345;
  r.Step();
  EXPECT_EQ(r.rx->stats.target_ms, 12345u);  // period 0: never
  r.rx->stats_period = 1;
  r.Step();
  EXPECT_NE(r.rx->stats.target_ms, 12345u);
  // Four packets wait: 40 ms of them plus what the history holds unplayed.
  EXPECT_GE(r.rx->stats.buffer_ms, 40);
  r.rx->stats.target_ms = 12345;
  r.Step();  // tick never advanced: 0 % 1 == 0, refreshed again
  EXPECT_NE(r.rx->stats.target_ms, 12345u);
  r.rx->stats_period = 7;
  // 3 % 7 is not 0, so this block is not due and the marker must survive.
  r.rx->hdr.tick = 3;
  r.rx->stats.target_ms = 12345;
  r.Step();
  EXPECT_EQ(r.rx->stats.target_ms, 12345u);
}

TEST(RxChannel, ArrivalClockRunsInTheStreamsTimestampUnits) {
  // A G.722 stream at a 16 kHz output: RTP runs at 8 kHz, 80 units a block.
  ProgramRx r(16000);
  r.rx->codec_id = DSP_CODEC_G722_64K;
  ASSERT_EQ(r.Open(), DSP_OK);
  ASSERT_EQ(r.Write(RtpPacket(108, 1, 1000, kSsrc, Payload(80))), 0);
  // The step is known once a packet has set the stream's codec. It is 80 here and not the 160
  // output samples of a block; for the L16 streams above the two are equal.
  EXPECT_EQ(r.rx->rtp_clock_step, 80u);
  // Stored timestamps are in samples: the second packet, 80 units later,
  // lies 160 samples after the first.
  ASSERT_EQ(r.Write(RtpPacket(108, 2, 1080, kSsrc, Payload(80))), 0);
  const jitter_slot* a = jitter_first_packet(&r.rx->jitter.store);
  const jitter_slot* b = jitter_next_packet(&r.rx->jitter.store, a);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->timestamp - a->timestamp, 160u);
}

}  // namespace
