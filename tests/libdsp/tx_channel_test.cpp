// The TX channel: opening, states and changes, the RTP sender's clock,
// sources and header, refusal of a buffer that is too small.
#include "libdsp/tx_channel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/codecs/registry.h"
#include "libdsp/rtp.h"

namespace {

using channel_fixture::InstalledQueue;
using channel_fixture::ProgramTx;
using channel_fixture::SignalBlock;

// Drives a TX channel through ProgramTx and checks the packets it hands out. A test sets fields on
// the channel, opens it, steps signal blocks in and reads until an empty packet comes back, then
// decodes the RTP header by hand. Later requests are written as bits into the changes field and
// take effect at the next process call. Tests that check events install a queue before opening,
// since opening already posts one when it starts sending.
struct Header {
  bool marker;
  uint8_t pt;
  uint16_t seq;
  uint32_t ts;
  uint32_t ssrc;
};

// Needs at least 12 bytes from `at`, which is nonzero when a prefix precedes the header. The first
// byte 0x80 means RTP version 2 with no padding, extension or contributing sources, so the payload
// starts right after these 12 bytes.
Header ParseHeader(const std::vector<uint8_t>& p, size_t at = 0) {
  EXPECT_GE(p.size(), at + 12);
  EXPECT_EQ(p[at], 0x80);
  return Header{(p[at + 1] & 0x80) != 0, static_cast<uint8_t>(p[at + 1] & 0x7f), get_be16(&p[at + 2]),
                get_be32(&p[at + 4]), get_be32(&p[at + 8])};
}

// Processes `blocks` blocks of the signal, reading every packet after each.
std::vector<std::vector<uint8_t>> RunBlocks(ProgramTx& t, int blocks) {
  std::vector<std::vector<uint8_t>> packets;
  const int n = channel_fixture::BlockSamples(t.rate);
  for (int k = 0; k < blocks; ++k) {
    // The block number restarts at 0 with each call, so a second call on the same channel feeds
    // the same signal again while the channel's timestamps and sequence numbers run on.
    t.Step(SignalBlock(static_cast<uint32_t>(k), n).data());
    // One block can make several packets due, such as a keep-alive before the audio or the three
    // end packets of a digit, so a single read per block would leave some behind.
    for (;;) {
      std::vector<uint8_t> p = t.Read();
      if (p.empty()) break;
      packets.push_back(p);
    }
  }
  return packets;
}

TEST(TxChannel, InitWritesTheDefaults) {
  dsp_tx tx{};
  dsp_tx_init(&tx.hdr);
  EXPECT_EQ(tx.hdr.magic, DSP_OBJECT_MAGIC);
  EXPECT_EQ(tx.hdr.write, nullptr);
  EXPECT_EQ(tx.hdr.read, &dsp_tx_read);
  EXPECT_EQ(tx.state, DSP_TX_STATE_CLOSED);
  EXPECT_EQ(tx.codec_id, DSP_CODEC_PCMU);
  EXPECT_EQ(tx.encoder_param2, -1);
  EXPECT_EQ(tx.ptime_ms, 20u);
  EXPECT_EQ(tx.dtmf_pt, 101u);
  EXPECT_EQ(tx.dtmf_volume, 10u);
  EXPECT_EQ(tx.dtmf_duration_ms, 120u);
  EXPECT_EQ(tx.dtmf_end_packets, 3u);
  EXPECT_EQ(tx.dtmf_clock, 8000u);
  EXPECT_EQ(tx.cn_pt, 13u);
  EXPECT_EQ(tx.sid_spacing_ms, 1000u);
  EXPECT_EQ(tx.vad_mode, 3u);
  EXPECT_EQ(tx.rtcp_interval_ms, 5000u);
  EXPECT_EQ(tx.xr_thinning, 2u);
  EXPECT_EQ(tx.keepalive_pt, 127u);
  int size = 0;
  int alignment = -1;
  tx.hdr.get_size(&tx.hdr, &size, &alignment);
  EXPECT_EQ(size, static_cast<int>(sizeof(dsp_tx)));
  EXPECT_EQ(alignment, 0);
  int type = 0;
  int length = 100;
  uint8_t buf[100];
  // A closed channel answers -1, while an open one with nothing due answers 0.
  EXPECT_EQ(dsp_tx_read(&tx.hdr, buf, &type, &length), -1);  // closed
}

TEST(TxChannel, ProgramConfigurationAt16kHz) {
  InstalledQueue q(0, 8);
  ProgramTx t(16000);
  t.tx->ssrc = 0x11223344;
  t.tx->options = DSP_TX_OPT_KEEP_SSRC;
  // Two below the top of the 16-bit range, so the five packets run 65534, 65535, 0, 1, 2 and cover
  // the wrap.
  t.tx->initial_seq = 65534;
  // A multiple of the 160 units per packet, so rounding leaves it as it is and the first packet
  // carries 160160.
  t.tx->initial_ts = 160 * 1000;
  ASSERT_EQ(t.Open(), DSP_OK);
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_SENDING);
  EXPECT_EQ(t.tx->ptime_ms, 10u);
  EXPECT_EQ(t.tx->ts_per_packet, 160u);
  // Opening acts on the start request that was already pending and clears it.
  EXPECT_EQ(t.tx->changes, 0u);
  ASSERT_EQ(q.Posted(DSP_EVENT_STARTED).size(), 1u);
  EXPECT_EQ(q.Posted(DSP_EVENT_STARTED)[0].a, 0x11223344u);
  EXPECT_EQ(q.Posted(DSP_EVENT_STARTED)[0].b, 0u);

  // Before the first block nothing is due.
  int r = 0;
  EXPECT_TRUE(t.Read(nullptr, &r).empty());
  EXPECT_EQ(r, 0);

  const auto packets = RunBlocks(t, 5);
  ASSERT_EQ(packets.size(), 5u);
  for (size_t i = 0; i < packets.size(); ++i) {
    // 160 samples of two bytes each follow the header.
    ASSERT_EQ(packets[i].size(), 12u + 320u);
    const Header h = ParseHeader(packets[i]);
    EXPECT_EQ(h.marker, i == 0);
    EXPECT_EQ(h.pt, 108);
    EXPECT_EQ(h.seq, static_cast<uint16_t>(65534 + i));
    EXPECT_EQ(h.ts, 160u * 1000 + 160u * (i + 1));
    EXPECT_EQ(h.ssrc, 0x11223344u);
    const std::vector<int16_t> block = SignalBlock(static_cast<uint32_t>(i), 160);
    for (int s = 0; s < 160; ++s) {
      ASSERT_EQ(static_cast<int16_t>(get_be16(&packets[i][12 + 2 * s])), block[static_cast<size_t>(s)]);
    }
  }
  EXPECT_EQ(t.tx->counters.packets_sent, 5u);
  EXPECT_EQ(t.tx->counters.payload_bytes, 5u * 320u);
}

// With 320 units per packet, an initial 1000 rounds down to 960 and the first packet carries 960 +
// 320 = 1280. The value 0xffffff00 is already a multiple of 160, so it gains just one packet and
// stays below the 32-bit wrap.
TEST(TxChannel, FirstTimestampIsTheInitialOneRoundedDownPlusOnePacket) {
  struct Case {
    uint32_t initial;
    uint32_t ptime;
    uint32_t first_ts;
    int blocks_before;  // blocks processed before the first packet is due
  };
  // 16 kHz: 160 units per block; 10 ms packets of 160, 20 ms packets of 320.
  const Case cases[] = {
      {0, 10, 160, 1},
      {50, 10, 160, 1},
      {1000, 20, 1280, 2},
      {960, 20, 1280, 2},
      {0xffffff00u, 10, 0xffffffa0u, 1},
  };
  for (const Case& c : cases) {
    ProgramTx t(16000);
    t.tx->initial_ts = c.initial;
    t.tx->ptime_ms = c.ptime;
    ASSERT_EQ(t.Open(), DSP_OK);
    std::vector<uint8_t> p;
    int blocks = 0;
    // The limit of five blocks ends the loop if no packet ever comes; the assertion after it then
    // reports the case.
    while (p.empty() && blocks < 5) {
      t.Step(SignalBlock(static_cast<uint32_t>(blocks), 160).data());
      // Counted before the read, so the total includes the block that made the packet due.
      ++blocks;
      p = t.Read();
    }
    ASSERT_FALSE(p.empty()) << c.initial;
    EXPECT_EQ(blocks, c.blocks_before) << c.initial;
    EXPECT_EQ(ParseHeader(p).ts, c.first_ts) << c.initial;
    EXPECT_EQ(p.size(), 12u + 2u * 160u * c.ptime / 10u) << c.initial;
  }
}

TEST(TxChannel, PacketTimeFollowsTheFrames) {
  struct Case {
    uint32_t wanted;
    uint32_t used;
  };
  // The wanted time is cut down to whole 10 ms frames, with one frame as the least: 25 becomes 20
  // and 5 becomes 10. 80 is still accepted, but 90 falls back to a single frame rather than to 80.
  for (const Case c : {Case{25, 20}, Case{5, 10}, Case{90, 10}, Case{80, 80}, Case{30, 30}}) {
    ProgramTx t(16000);
    t.tx->ptime_ms = c.wanted;
    ASSERT_EQ(t.Open(), DSP_OK);
    EXPECT_EQ(t.tx->ptime_ms, c.used) << c.wanted;
    EXPECT_EQ(t.tx->ts_per_packet, 16u * c.used) << c.wanted;
  }
}

TEST(TxChannel, TwentyMillisecondPacketsCarryTwoBlocks) {
  ProgramTx t(32000);
  t.tx->ptime_ms = 20;
  ASSERT_EQ(t.Open(), DSP_OK);
  const auto packets = RunBlocks(t, 6);
  ASSERT_EQ(packets.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(packets[i].size(), 12u + 1280u);
    EXPECT_EQ(ParseHeader(packets[i]).ts, 640u * (i + 1));
    // Packet i joins blocks 2i and 2i + 1. The second one starts 320 samples, or 640 bytes, into
    // the payload, which shows that the blocks are joined in order.
    const std::vector<int16_t> second = SignalBlock(static_cast<uint32_t>(2 * i + 1), 320);
    EXPECT_EQ(static_cast<int16_t>(get_be16(&packets[i][12 + 640])), second[0]);
  }
}

TEST(TxChannel, OpenRefusesMissingAndMismatchedBuffersAndUnsupportedSettings) {
  {
    ProgramTx t(16000);
    // Without an input buffer the open fails and the channel stays closed.
    t.tx->hdr.input = nullptr;
    EXPECT_EQ(t.Open(), DSP_ERR_FORMAT);
    EXPECT_EQ(t.tx->state, DSP_TX_STATE_CLOSED);
  }
  {
    ProgramTx t(16000);
    dsp_pcm_buffer high{};
    // The high band must have the same rate as the main buffer; 8 kHz beside 16 kHz is a format
    // error.
    high.rate_code = 80;
    t.tx->hdr.input_high = &high;
    EXPECT_EQ(t.Open(), DSP_ERR_FORMAT);
  }
  {
    ProgramTx t(16000);
    t.in.rate_code = 441;  // 44.1 kHz is no input rate
    EXPECT_EQ(t.Open(), DSP_ERR_CODEC);
    int type = 0;
    int length = 1600;
    uint8_t buf[1600];
    // After a failed open, reading is refused even though the buffer has ample room.
    EXPECT_EQ(t.tx->hdr.read(&t.tx->hdr, buf, &type, &length), -1);
  }
  {
    ProgramTx t(16000);
    t.tx->codec_id = 0x7777;
    EXPECT_EQ(t.Open(), DSP_ERR_CODEC);
  }
  {
    ProgramTx t(16000);
    t.tx->keepalive_ms = 1000;
    // The same payload type as the audio, which would leave a receiver unable to tell keep-alives
    // from speech by type.
    t.tx->keepalive_pt = 108;
    EXPECT_EQ(t.Open(), DSP_ERR_CODEC);
  }
}

TEST(TxChannel, TwoBandsJoinIntoOne32kHzBlock) {
  ProgramTx t(32000);
  dsp_pcm_buffer high{};
  // Two bands of 160 samples at 16 kHz replace the single 32 kHz input, so the channel must work
  // out a block of 320 samples itself.
  t.in.rate_code = 160;
  high.rate_code = 160;
  t.tx->hdr.input_high = &high;
  ASSERT_EQ(t.Open(), DSP_OK);
  EXPECT_EQ(t.tx->in_len, 320u);
  EXPECT_EQ(t.tx->in_rate, 32000u);
  for (int i = 0; i < 160; ++i) {
    t.in.samples[i] = static_cast<int16_t>(i * 50);
    high.samples[i] = 0;
  }
  // Both buffers are already filled by hand, so process is called directly instead of stepping a
  // block in.
  t.tx->hdr.process(&t.tx->hdr);
  const std::vector<uint8_t> p = t.Read();
  ASSERT_EQ(p.size(), 12u + 640u);  // one 32 kHz block

  // A 32 kHz main buffer ignores the high band.
  ProgramTx u(32000);
  // The high band's rate differs from the main buffer's here too, yet the open succeeds, because a
  // full 32 kHz input needs no second band.
  u.tx->hdr.input_high = &high;
  ASSERT_EQ(u.Open(), DSP_OK);
  EXPECT_EQ(u.tx->in_len, 320u);
  EXPECT_EQ(u.tx->in_high, nullptr);
}

TEST(TxChannel, TooSmallABufferIsRefusedAndThePacketStaysDue) {
  ProgramTx t(32000);
  ASSERT_EQ(t.Open(), DSP_OK);
  t.Step(SignalBlock(0, 320).data());
  int type = 0;
  int result = 0;
  // One byte less than the 12 + 640 the packet takes.
  std::vector<uint8_t> p = t.Read(&type, &result, 651);
  EXPECT_TRUE(p.empty());
  EXPECT_EQ(result, -1);
  // The length word says what is needed.
  std::vector<uint8_t> buf(651);
  int length = 651;
  EXPECT_EQ(t.tx->hdr.read(&t.tx->hdr, buf.data(), &type, &length), -1);
  EXPECT_EQ(length, 652);
  EXPECT_EQ(t.tx->counters.packets_sent, 0u);
  // The refused reads must have used up nothing: the packet still has the marker and the first
  // sequence number.
  p = t.Read(&type, &result, 652);
  ASSERT_EQ(p.size(), 652u);
  EXPECT_EQ(type, DSP_PACKET_RTP);
  EXPECT_TRUE(ParseHeader(p).marker);
  EXPECT_EQ(ParseHeader(p).seq, 0);
}

TEST(TxChannel, PrefixWordPrecedesThePacket) {
  ProgramTx t(16000);
  t.tx->options = DSP_TX_OPT_RTP_PREFIX;
  t.tx->rtp_prefix = 0xcafe0102;
  ASSERT_EQ(t.Open(), DSP_OK);
  const auto packets = RunBlocks(t, 1);
  ASSERT_EQ(packets.size(), 1u);
  // The prefix adds four bytes in front, so the header is parsed from offset 4.
  ASSERT_EQ(packets[0].size(), 4u + 12u + 320u);
  EXPECT_EQ(get_be32(packets[0].data()), 0xcafe0102u);
  EXPECT_EQ(ParseHeader(packets[0], 4).pt, 108);
}

TEST(TxChannel, HoldConsumesAudioWithoutBurstAfterwards) {
  InstalledQueue q(0, 8);
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  ASSERT_EQ(RunBlocks(t, 2).size(), 2u);
  t.tx->changes = DSP_CHANGE_HOLD;
  // Held blocks still advance the clock. Two blocks were sent at 160 and 320, three pass silently
  // up to 800, and the next packet carries 960.
  EXPECT_TRUE(RunBlocks(t, 3).empty());
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_HOLD);
  // Posted on entering hold, not once per held block.
  EXPECT_EQ(q.Posted(DSP_EVENT_HOLD).size(), 1u);
  t.tx->changes = DSP_CHANGE_START;
  const auto after = RunBlocks(t, 2);
  ASSERT_EQ(after.size(), 2u);  // one per block: no backlog
  EXPECT_EQ(ParseHeader(after[0]).ts, 160u * 6);
  EXPECT_EQ(ParseHeader(after[0]).seq, 2);  // held packets took no numbers
  EXPECT_EQ(q.Posted(DSP_EVENT_STARTED).size(), 2u);
  EXPECT_EQ(q.Posted(DSP_EVENT_STARTED)[1].b, 1u);
}

TEST(TxChannel, StopPauseAndIdle) {
  InstalledQueue q(0, 8);
  ProgramTx t(16000);
  // Removes the pending start request, so opening leaves the channel idle.
  t.tx->changes = 0;
  ASSERT_EQ(t.Open(), DSP_OK);
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_IDLE);
  EXPECT_TRUE(RunBlocks(t, 2).empty());
  t.tx->changes = DSP_CHANGE_START;
  EXPECT_EQ(RunBlocks(t, 1).size(), 1u);
  t.tx->changes = DSP_CHANGE_STOP;
  // Stopping takes two steps: process moves the channel to stopping, and the next read finishes it
  // by going idle and posting the event.
  t.tx->hdr.process(&t.tx->hdr);
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_STOPPING);
  int r = 0;
  EXPECT_TRUE(t.Read(nullptr, &r).empty());
  EXPECT_EQ(r, 0);
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_IDLE);
  ASSERT_EQ(q.Posted(DSP_EVENT_STOPPED).size(), 1u);
  EXPECT_EQ(q.Posted(DSP_EVENT_STOPPED)[0].a, t.tx->ssrc);
  t.tx->changes = DSP_CHANGE_PAUSE;
  t.tx->hdr.process(&t.tx->hdr);
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_PAUSED);
  EXPECT_EQ(t.tx->pauses, 1u);
  t.Read(nullptr, &r);
  // Paused reads answer -1, unlike the stopping read above, which answers 0.
  EXPECT_EQ(r, -1);
}

TEST(TxChannel, AStateOutsideTheTableIsRecordedAsAnError) {
  InstalledQueue q(0, 4);
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  t.tx->state = 9;
  t.tx->hdr.process(&t.tx->hdr);
  // The status word holds both a count of errors and a code, and the error is posted as an event
  // as well.
  EXPECT_EQ(dsp_status_count(t.tx->hdr.status), 1u);
  EXPECT_EQ(dsp_status_code(t.tx->hdr.status), static_cast<uint32_t>(DSP_ERR_CODEC));
  ASSERT_EQ(q.Posted(DSP_EVENT_ERROR).size(), 1u);
}

TEST(TxChannel, CountersAndStatisticsClearOnlyOnRequest) {
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  RunBlocks(t, 3);
  t.tx->stats.encode_errors = 7;
  ASSERT_EQ(t.Open(), DSP_OK);  // a new open keeps them
  EXPECT_EQ(t.tx->counters.packets_sent, 3u);
  EXPECT_EQ(t.tx->stats.encode_errors, 7u);
  // Counters and statistics have separate clear bits, so the encode errors must survive this one.
  t.tx->changes = DSP_CHANGE_CLEAR_COUNTERS;
  t.tx->hdr.process(&t.tx->hdr);
  EXPECT_EQ(t.tx->counters.packets_sent, 0u);
  EXPECT_EQ(t.tx->stats.encode_errors, 7u);
  // A clear bit is also honoured by an open, not just by process.
  t.tx->changes = DSP_CHANGE_CLEAR_STATS | DSP_CHANGE_START;
  ASSERT_EQ(t.Open(), DSP_OK);
  EXPECT_EQ(t.tx->stats.encode_errors, 0u);
}

TEST(TxChannel, SsrcIsDrawnUnlessKept) {
  // The seed must be set before opening, because that is when the SSRC is drawn and the 42
  // replaced.
  dsp_config.seed = 0;
  ProgramTx t(16000);
  t.tx->ssrc = 42;
  ASSERT_EQ(t.Open(), DSP_OK);
  EXPECT_EQ(t.tx->ssrc, 0x00010000u);  // the generator's first value from seed 0
  ProgramTx u(16000);
  u.tx->ssrc = 42;
  u.tx->options = DSP_TX_OPT_KEEP_SSRC;
  ASSERT_EQ(u.Open(), DSP_OK);
  EXPECT_EQ(u.tx->ssrc, 42u);
}

TEST(TxChannel, KeepAlivesHaveTheirOwnNumbersAndMarkTheNextPacket) {
  ProgramTx t(16000);
  t.tx->keepalive_ms = 30;
  t.tx->initial_seq = 100;
  ASSERT_EQ(t.Open(), DSP_OK);
  const auto packets = RunBlocks(t, 7);
  // Audio each block; a keep-alive one unit after each due time (blocks 1,
  // 4 and 7 with a 30 ms interval), before that block's audio.
  std::vector<uint8_t> pts;
  std::vector<uint16_t> seqs;
  for (const auto& p : packets) {
    pts.push_back(ParseHeader(p).pt);
    seqs.push_back(ParseHeader(p).seq);
  }
  EXPECT_EQ(pts, (std::vector<uint8_t>{127, 108, 108, 108, 127, 108, 108, 108, 127, 108}));
  // Both number series start at the initial 100: audio runs 100 to 106 and the keep-alives 100 to
  // 102.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{100, 100, 101, 102, 101, 103, 104, 105, 102, 106}));
  EXPECT_EQ(packets[0].size(), 12u);
  EXPECT_TRUE(ParseHeader(packets[1]).marker);   // after a keep-alive
  EXPECT_FALSE(ParseHeader(packets[2]).marker);
  // The clearer proof of the marker rule, since packet 1 is also the first audio packet of the
  // stream.
  EXPECT_TRUE(ParseHeader(packets[5]).marker);
  EXPECT_EQ(t.tx->counters.keepalives, 3u);
  // Keep-alives are left out of this count.
  EXPECT_EQ(t.tx->counters.packets_sent, 7u);
}

TEST(TxChannel, CodecChangeKeepsTheStreamGoing) {
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  const auto before = RunBlocks(t, 2);
  const uint32_t ssrc = t.tx->ssrc;
  t.tx->codec_id = DSP_CODEC_G722_64K;  // at the input's rate, so nothing is converted
  t.tx->changes = DSP_CHANGE_CODEC;
  const auto after = RunBlocks(t, 2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].size(), 12u + 80u);  // 10 ms of G.722 at 64 kbit/s
  EXPECT_EQ(ParseHeader(after[0]).ssrc, ssrc);
  EXPECT_EQ(ParseHeader(after[0]).seq, 2);
  EXPECT_EQ(ParseHeader(after[0]).pt, 108);
  EXPECT_EQ(t.tx->ts_per_block, 80);  // G.722 timestamps run at 8 kHz
  // The clock carries on from the last 16 kHz timestamp, 320, and just the step changes to 80.
  EXPECT_EQ(ParseHeader(after[0]).ts, 320u + 80u);
}

TEST(TxChannel, StartTogetherWithADigitQueuesTheDigitOnly) {
  ProgramTx t(16000);
  t.tx->changes = 0;
  ASSERT_EQ(t.Open(), DSP_OK);
  t.tx->changes = DSP_CHANGE_START | DSP_CHANGE_DTMF;
  t.tx->hdr.process(&t.tx->hdr);
  // The digit takes precedence over the start in the same request.
  EXPECT_EQ(t.tx->state, DSP_TX_STATE_IDLE);
  EXPECT_TRUE(dtmf_tx_has_queued(&t.tx->dtmf));
}

TEST(TxChannel, ASeventeenthDigitIsDroppedAndCounted) {
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  // The queue holds 16 digits. Nothing is read in this loop, so no digit leaves it and the last
  // one finds no room. The remainder keeps the event codes within 0 to 15.
  for (int i = 0; i < 17; ++i) {
    t.tx->dtmf_event = static_cast<uint32_t>(i % 16);
    t.tx->changes = DSP_CHANGE_DTMF;
    t.tx->hdr.process(&t.tx->hdr);
  }
  EXPECT_EQ(t.tx->counters.dtmf_dropped, 1u);
  EXPECT_FALSE(dtmf_tx_has_free(&t.tx->dtmf));
  t.tx->changes = DSP_CHANGE_DTMF_RESET;
  t.tx->hdr.process(&t.tx->hdr);
  EXPECT_FALSE(dtmf_tx_has_queued(&t.tx->dtmf));
}

TEST(TxChannel, TelephoneEventPacketsBetweenAudio) {
  ProgramTx t(16000);
  t.tx->ptime_ms = 20;
  t.tx->dtmf_pause_packets = 2;
  t.tx->dtmf_event = 5;
  t.tx->dtmf_volume = 12;
  ASSERT_EQ(t.Open(), DSP_OK);
  t.tx->changes = DSP_CHANGE_DTMF;
  std::vector<std::vector<uint8_t>> packets = RunBlocks(t, 24);
  // Two audio packets pass (the pause), then 6 event packets of 20 ms and
  // three end packets read in one go, then audio again after the pause.
  std::vector<uint8_t> pts;
  for (const auto& p : packets) pts.push_back(ParseHeader(p).pt);
  // The default 120 ms digit fills six 20 ms packets.
  const std::vector<uint8_t> want = {108, 108, 101, 101, 101, 101, 101, 101, 101, 101, 101, 108, 108};
  ASSERT_EQ(std::vector<uint8_t>(pts.begin(), pts.begin() + 13), want);
  const uint32_t event_ts = ParseHeader(packets[2]).ts;
  EXPECT_EQ(event_ts, 3u * 320u);
  for (int i = 2; i <= 10; ++i) {
    const Header h = ParseHeader(packets[static_cast<size_t>(i)]);
    // Every packet of the event repeats the timestamp of its start; progress shows in the duration
    // field instead.
    EXPECT_EQ(h.ts, event_ts);
    EXPECT_EQ(h.marker, i == 2);
    EXPECT_EQ(h.seq, i);
    ASSERT_EQ(packets[static_cast<size_t>(i)].size(), 16u);
    const uint8_t* e = &packets[static_cast<size_t>(i)][12];
    EXPECT_EQ(e[0], 5);
    EXPECT_EQ(e[1] & 0x3f, 12);
    EXPECT_EQ((e[1] & 0x80) != 0, i >= 8);
    // Durations count in the event clock of 8000 Hz, 160 per 20 ms, although the RTP timestamps
    // step by 320. They run from 0 to 800, and the end packets repeat 960, the full 120 ms.
    EXPECT_EQ(get_be16(e + 2), i < 8 ? 160 * (i - 2) : 960);
  }
  EXPECT_TRUE(ParseHeader(packets[11]).marker);
  // Six event periods plus the one in which the end packets went out.
  EXPECT_EQ(ParseHeader(packets[11]).ts, ParseHeader(packets[10]).ts + 6u * 320u + 320u);
  EXPECT_EQ(t.tx->counters.dtmf_packets, 9u);
}

}  // namespace
