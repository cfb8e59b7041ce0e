// The RTCP sender: the packets of a compound byte by byte, the report
// block's figures from a real RX channel, the XR blocks and their window,
// the schedule, and the TX channel's framing of compounds with the real
// builders.
#include "libdsp/rtcp_send.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rtp.h"
#include "libdsp/tx_channel.h"
#include "rtcp_fixture.h"

namespace {

using channel_fixture::InstalledQueue;
using channel_fixture::ProgramRx;
using channel_fixture::ProgramTx;
using rtcp_fixture::FeedRx;
using rtcp_fixture::kRemoteSsrc;
using rtcp_fixture::NtpHook;

// The 0xee fill makes a byte that the builder skipped differ from an expected zero. The buffer is
// then cut to the returned length, which must not be negative and is taken as the compound's size.
std::vector<uint8_t> Built(int (*build)(uint8_t*, dsp_tx*, int, int), dsp_tx* tx, int sdes, int xr) {
  std::vector<uint8_t> buf(RTCP_MAX_COMPOUND, 0xee);
  buf.resize(static_cast<size_t>(build(buf.data(), tx, sdes, xr)));
  return buf;
}

// RTCP stores a packet's length in 32-bit words minus one, at bytes 2 and 3 of its header: an
// 8-byte packet reads 1, a 76-byte one 18. `at` is where the packet starts inside a compound.
uint16_t LengthField(const std::vector<uint8_t>& p, size_t at = 0) { return get_be16(&p[at + 2]); }

TEST(RtcpSend, ReceiverAndSenderReportsWithNoneAndTwoSources) {
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  // With no report source set the report is still a valid packet: 4 header bytes and the sender's
  // SSRC, with a block count of 0 in the low bits of the first byte.
  const std::vector<uint8_t> rr = Built(rtcp_build_rr, t.tx.get(), 0, 0);
  ASSERT_EQ(rr.size(), 8u);
  EXPECT_EQ(rr[0], 0x80);
  EXPECT_EQ(rr[1], RTCP_RR);
  EXPECT_EQ(LengthField(rr), 1);
  EXPECT_EQ(get_be32(&rr[4]), t.tx->ssrc);

  ProgramRx a(16000, 0, DSP_RX_XR_STATS);
  ProgramRx b(16000);
  ASSERT_EQ(a.Open(), DSP_OK);
  ASSERT_EQ(b.Open(), DSP_OK);
  FeedRx(a, 100, {0, 1, 2, 3});
  FeedRx(b, 7, {0, 1});
  t.tx->report_sources[0] = a.rx.get();
  t.tx->report_sources[1] = b.rx.get();
  // The hook has to be in place before the sender report is built, since the build reads the
  // clock. The two words differ so that swapped halves would show.
  NtpHook ntp(0x11223344, 0x55667788);
  const std::vector<uint8_t> sr = Built(rtcp_build_sr, t.tx.get(), 0, 0);
  // 28 bytes of header and sender information plus two report blocks of 24 make 76. The blocks
  // therefore start at 28 and 52, and the first byte is version 2 with a count of 2.
  ASSERT_EQ(sr.size(), 76u);
  EXPECT_EQ(sr[0], 0x82);
  EXPECT_EQ(sr[1], RTCP_SR);
  EXPECT_EQ(LengthField(sr), 18);
  EXPECT_EQ(get_be32(&sr[8]), 0x11223344u);
  EXPECT_EQ(get_be32(&sr[12]), 0x55667788u);
  EXPECT_EQ(get_be32(&sr[16]), t.tx->last_sent_ts);
  EXPECT_EQ(get_be32(&sr[28]), kRemoteSsrc);
  EXPECT_EQ(get_be32(&sr[52]), kRemoteSsrc);
}

// Sequence numbers 65534, 65535, 0, 1 and 3: one lost of six expected, one
// wrap.
TEST(RtcpSend, ReportBlockCarriesTheReceptionFigures) {
  ProgramTx t(16000);
  ASSERT_EQ(t.Open(), DSP_OK);
  ProgramRx r(16000);
  ASSERT_EQ(r.Open(), DSP_OK);
  // Offset 5 gives 65539, which wraps to 3, and offset 4 (number 2) is left out. Expected are
  // 65534 to 3, six numbers, of which five arrive.
  FeedRx(r, 65534, {0, 1, 2, 3, 5});
  uint8_t block[24] = {};
  EXPECT_EQ(rtcp_build_report_block(r.rx.get(), block, t.tx.get()), 24);
  EXPECT_EQ(get_be32(block), kRemoteSsrc);
  // The fraction lost is in 256ths, rounded down: 256 / 6 = 42. The same word holds the cumulative
  // loss in its low 24 bits, hence the mask on the next line.
  EXPECT_EQ(block[4], 1 * 256 / 6);
  EXPECT_EQ(get_be32(block + 4) & 0xffffff, 1u);
  // The upper half counts sequence number wraps and the lower half is the highest number received:
  // one wrap and number 3 give 0x10003.
  EXPECT_EQ(get_be32(block + 8), 0x10003u);
  EXPECT_EQ(get_be32(block + 16), 0u);  // no sender report received
  EXPECT_EQ(t.tx->stats.rtcp.source_ssrc, kRemoteSsrc);
  EXPECT_EQ(t.tx->stats.rtcp.last_block.cumulative_lost, 1u);
  // Jitter is carried in timestamp units; at 16000 Hz a millisecond is 16 of them.
  EXPECT_EQ(t.tx->stats.rtcp.jitter_ms, t.tx->stats.rtcp.last_block.jitter / 16);
}

TEST(RtcpSend, SourceDescriptionAndGoodbye) {
  ProgramTx t(16000);
  t.tx->ssrc = 0x01020304;
  // The expected bytes below contain the SSRC set above, so Open has to leave it as it is.
  t.tx->options = DSP_TX_OPT_KEEP_SSRC;
  ASSERT_EQ(t.Open(), DSP_OK);
  std::vector<uint8_t> sdes(64, 0xee);
  ASSERT_EQ(rtcp_build_sdes(t.tx.get(), sdes.data()), 40);
  sdes.resize(40);
  // The length 9 stands for 40 bytes: 8 up to the SSRC, three items of 2 + 5, one of 2 + 8, and a
  // zero that ends the list. The items end at byte 39, so this single zero also fills the last
  // word.
  const std::vector<uint8_t> want = {0x81, 202, 0, 9, 1, 2, 3, 4,   1,   5,   'k', 'e', 'l', 'v',
                                     'o',  2,   5, 'k', 'e', 'l', 'v', 'o', 3,   5,   'k', 'e',
                                     'l',  'v', 'o', 4, 8,   '1', '2', '3', '4', '5', '6', '7', '8', 0};
  EXPECT_EQ(sdes, want);

  std::vector<uint8_t> bye(RTCP_MAX_COMPOUND);
  // The first flag asks for XR, the second for SDES, and the last selects a receiver report (1) or
  // a sender report (0) as the opening packet. Here that gives RR, SDES and BYE, so the goodbye
  // starts at 8 + 40 = 48.
  const int n = rtcp_build_bye(0, 1, bye.data(), t.tx.get(), 1);
  ASSERT_EQ(n, 8 + 40 + 8);
  EXPECT_EQ(bye[1], RTCP_RR);
  EXPECT_EQ(bye[9], RTCP_SDES);
  const std::vector<uint8_t> tail(bye.begin() + 48, bye.begin() + 56);
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x81, 203, 0, 1, 1, 2, 3, 4}));
  EXPECT_EQ(rtcp_build_bye(0, 0, bye.data(), t.tx.get(), 0), 28 + 8);
  EXPECT_EQ(bye[1], RTCP_SR);
}

// The rows sit on and just outside the limits. Intervals of 1000 and 3600000 ms are kept, while 0,
// 500 and 3600001 become 5000; a thinning of 15 is kept and 16 becomes 2.
TEST(RtcpSend, IntervalAndThinningAreCorrectedAtSetUp) {
  const struct {
    uint32_t interval, thinning, options2;
    uint32_t want_interval, want_thinning;
    bool due_now;
  } cases[] = {
      {500, 16, 0, 5000, 2, false},          {1000, 15, 0, 1000, 15, false},
      {3600000, 0, 0, 3600000, 0, false},    {3600001, 2, DSP_TX_RTCP_AT_START, 5000, 2, true},
      {0, 3, 0, 5000, 3, false},
  };
  for (const auto& c : cases) {
    ProgramTx t(16000);
    t.tx->rtcp_interval_ms = c.interval;
    t.tx->xr_thinning = c.thinning;
    t.tx->options2 = c.options2;
    t.tx->initial_ts = 1000;
    ASSERT_EQ(t.Open(), DSP_OK);
    EXPECT_EQ(t.tx->rtcp_interval_ms, c.want_interval) << c.interval;
    EXPECT_EQ(t.tx->xr_thinning, c.want_thinning) << c.thinning;
    // The due time is a timestamp: whole 10 ms blocks of 160 samples after the initial one. An
    // interval of 5000 gives 1000 + 500 * 160 = 81000; with the at-start option the report is due
    // at 1000 itself.
    EXPECT_EQ(t.tx->rtcp_due, c.due_now ? 1000u : 1000u + c.want_interval / 10 * 160) << c.interval;
  }
}

TEST(RtcpSend, ScheduleIsFixedOrDrawnWithinHalfToOneAndAHalfIntervals) {
  ProgramTx t(16000);
  t.tx->options2 = DSP_TX_RTCP_FIXED_INTERVAL;
  ASSERT_EQ(t.Open(), DSP_OK);
  rtcp_schedule_next(5000, t.tx.get());
  EXPECT_EQ(t.tx->rtcp_due - t.tx->ts, 500u * 160);
  t.tx->options2 = 0;
  uint32_t lo = UINT32_MAX, hi = 0;
  for (int i = 0; i < 1000; ++i) {
    rtcp_schedule_next(5000, t.tx.get());
    // The unsigned difference stays right even if the due time has wrapped past the end of the
    // 32-bit timestamp.
    const uint32_t blocks = (t.tx->rtcp_due - t.tx->ts) / 160;
    lo = std::min(lo, blocks);
    hi = std::max(hi, blocks);
  }
  // An interval of 5000 ms is 500 blocks, so draws lie from 250 up to but not including 750. The
  // tighter checks after these rely on chance: with even draws, 1000 of them all missing the
  // lowest tenth of the range has odds of 0.9^1000.
  EXPECT_GE(lo, 250u);
  EXPECT_LT(hi, 750u);
  EXPECT_LT(lo, 300u);  // the draws spread over the range
  EXPECT_GT(hi, 700u);
}

// A sender and a receiver for testing rtcp_build_xr alone. The receiver is handed straight to the
// builder and is not entered as a report source. Options and thinning are set before Open because
// set-up may correct them.
struct XrCase {
  ProgramTx t{16000};
  ProgramRx r{16000, 0, DSP_RX_XR_STATS};
  XrCase(uint32_t blocks, uint32_t thinning) {
    t.tx->options2 = blocks;
    t.tx->xr_thinning = thinning;
    EXPECT_EQ(t.Open(), DSP_OK);
    EXPECT_EQ(r.Open(), DSP_OK);
  }
  std::vector<uint8_t> Xr() {
    std::vector<uint8_t> buf(RTCP_MAX_COMPOUND, 0xee);
    buf.resize(static_cast<size_t>(rtcp_build_xr(t.tx.get(), r.rx.get(), buf.data())));
    return buf;
  }
};

// The block switches are consecutive bits in the order of the block types, so type 1 is the base
// bit and type 4 lies three above it. Valid types here are 1 to 7.
uint32_t Bt(int type) { return DSP_TX_RTCP_XR_BT1 << (type - 1); }

TEST(RtcpSend, ExtendedReportWithOnlyTheReferenceTime) {
  XrCase x(Bt(4), 2);
  NtpHook ntp(7, 9);
  const std::vector<uint8_t> xr = x.Xr();
  // An 8-byte packet header and a 12-byte block. The receiver has been fed nothing, so this block
  // does not depend on any reception; with no block selected, as in the second case, the header
  // alone remains.
  ASSERT_EQ(xr.size(), 20u);
  EXPECT_EQ(LengthField(xr), 4);
  EXPECT_EQ(xr[1], RTCP_XR);
  EXPECT_EQ(xr[8], 4);
  EXPECT_EQ(get_be32(&xr[12]), 7u);
  EXPECT_EQ(get_be32(&xr[16]), 9u);
  XrCase none(0, 2);
  EXPECT_EQ(none.Xr().size(), 8u);
}

// 31 packets after the window's start at T = 0, packet 3 missing: three
// bit-vector chunks and a zero chunk.
TEST(RtcpSend, LossBlockChunksTheReceivedFlags) {
  XrCase x(Bt(1) | Bt(2), 0);
  std::vector<int> offsets;
  for (int i = 0; i <= 31; ++i) {
    if (i != 3) offsets.push_back(i);
  }
  offsets.push_back(5);  // a duplicate
  FeedRx(x.r, 1000, offsets);
  const std::vector<uint8_t> xr = x.Xr();
  // Each block is a 12-byte head and four 2-byte chunks. The 31 flags fill chunks of 15, 15 and 1,
  // and the fourth chunk pads the block to a whole number of words, giving a block length field of
  // 20 / 4 - 1 = 4.
  ASSERT_EQ(xr.size(), 8u + 2 * 20);
  const uint8_t* b1 = &xr[8];
  EXPECT_EQ(b1[0], 1);
  EXPECT_EQ(b1[1], 0);
  EXPECT_EQ(get_be16(b1 + 2), 4);
  EXPECT_EQ(get_be32(b1 + 4), kRemoteSsrc);
  EXPECT_EQ(get_be16(b1 + 8), 1001);
  EXPECT_EQ(get_be16(b1 + 10), 1032);  // one past the last, RFC 3611
  // The top bit marks a bit vector and bit 14 is the first packet of the window, 1001. The missing
  // 1003 is two further on, in bit 12, so the chunk reads 0xefff.
  EXPECT_EQ(get_be16(b1 + 12), 0xffff & ~(1 << (14 - 2)));
  EXPECT_EQ(get_be16(b1 + 14), 0xffff);
  EXPECT_EQ(get_be16(b1 + 16), 0xc000);  // one flag left, in bit 14
  EXPECT_EQ(get_be16(b1 + 18), 0);
  // The duplicate block flags the packet that came twice.
  const uint8_t* b2 = &xr[28];
  EXPECT_EQ(b2[0], 2);
  // Packet 1005 is the fifth of the window, which puts it in bit 10: 0x8400. The next chunk keeps
  // its marker bit although no packet in it came twice.
  EXPECT_EQ(get_be16(b2 + 12), 0x8000 | (1 << (14 - 4)));
  EXPECT_EQ(get_be16(b2 + 14), 0x8000);
}

// A packet that comes again after its first copy was played is refused as
// late, not as a duplicate in the store; it is a duplicate all the same.
TEST(RtcpSend, DuplicateBlockFlagsACopyRefusedForAnotherReason) {
  XrCase x(Bt(2), 0);
  // One packet and one step at a time lets playout keep up with the arrivals. The 30 steps after
  // the loop add no input, so 1004 is well behind the playout when its copy comes.
  for (int i = 0; i <= 15; ++i) {
    FeedRx(x.r, 1000, {i});
    x.r.Step();
  }
  for (int k = 0; k < 30; ++k) x.r.Step();
  // Taken just before the copy is fed, so that the check measures this packet alone, whatever the
  // steps before it counted.
  const uint32_t late = x.r.rx->counters.late;
  FeedRx(x.r, 1000, {4});
  x.r.Step();
  EXPECT_EQ(x.r.rx->counters.duplicates, 0u);
  EXPECT_EQ(x.r.rx->counters.late, late + 1);
  const std::vector<uint8_t> xr = x.Xr();
  const uint8_t* b2 = &xr[8];
  ASSERT_EQ(b2[0], 2);
  EXPECT_EQ(get_be16(b2 + 12), 0x8000 | (1 << (14 - 3)));  // 1004, the fourth after 1000
}

TEST(RtcpSend, AllSevenBlocksAtZeroThinningMakeTheLargestCompound) {
  ProgramTx t(16000);
  t.tx->options2 = 0x7f * DSP_TX_RTCP_XR_BT1;
  t.tx->xr_thinning = 0;
  ASSERT_EQ(t.Open(), DSP_OK);
  ProgramRx a(16000, 0, DSP_RX_XR_STATS);
  ProgramRx b(16000);
  ASSERT_EQ(a.Open(), DSP_OK);
  ASSERT_EQ(b.Open(), DSP_OK);
  std::vector<int> offsets;
  for (int i = 0; i <= 1200; ++i) offsets.push_back(i);
  // The numbers run to 61200 without a wrap. That is 1200 packets after the first, more than the
  // window takes, so the builder has to cut the range off.
  FeedRx(a, 60000, offsets);
  FeedRx(b, 1, {0});
  t.tx->report_sources[0] = a.rx.get();
  t.tx->report_sources[1] = b.rx.get();
  // The 16 spare bytes keep their 0xee fill, and the first of them shows whether the builder wrote
  // past the limit.
  std::vector<uint8_t> buf(RTCP_MAX_COMPOUND + 16, 0xee);
  const int n = rtcp_build_bye(1, 1, buf.data(), t.tx.get(), 0);
  EXPECT_EQ(n, RTCP_MAX_COMPOUND);
  EXPECT_EQ(buf[RTCP_MAX_COMPOUND], 0xee);
  // The XR after SR and SDES: its window is the first 1000 packets, block 3
  // the first 100 receipt times.
  const uint8_t* xr = &buf[76 + 40];
  // The 820 bytes are 8 of header, 148 for each of the two loss and duplicate blocks, 412 for
  // block 3 and 104 for the remaining four. In a 148-byte block, 1000 flags need 67 chunks, padded
  // to 68: 12 + 136.
  EXPECT_EQ(get_be16(xr + 2), 820 / 4 - 1);
  EXPECT_EQ(get_be16(xr + 8 + 8), 60001);
  EXPECT_EQ(get_be16(xr + 8 + 10), static_cast<uint16_t>(60001 + 1000));
  const uint8_t* b3 = xr + 8 + 148 + 148;
  EXPECT_EQ(b3[0], 3);
  // 12 bytes of head and 100 times of 4 bytes are 412 bytes, or 103 words, and the field holds one
  // less.
  EXPECT_EQ(get_be16(b3 + 2), 102);
  EXPECT_EQ(get_be16(b3 + 10), 60001 + 100);
}

// What the sender builds, the receiver's parser reads back: the packet
// types in order, the report block and the XR blocks' fields.
TEST(RtcpSend, CompoundsParseBackWithTheReceiversParser) {
  for (uint32_t thinning : {0u, 2u, 8u}) {
    ProgramTx t(16000);
    t.tx->options2 = 0x7f * DSP_TX_RTCP_XR_BT1;
    t.tx->xr_thinning = thinning;
    ASSERT_EQ(t.Open(), DSP_OK);
    ProgramRx a(16000, 0, DSP_RX_XR_STATS);
    ASSERT_EQ(a.Open(), DSP_OK);
    std::vector<int> offsets;
    for (int i = 0; i < 300; ++i) {
      // Leaves out offsets 3, 10 and so on to 297, which is 43 of 300. The first and the last
      // packet are both sent, so the window's ends stay fixed.
      if (i % 7 != 3) offsets.push_back(i);
    }
    FeedRx(a, 65000, offsets);
    t.tx->report_sources[0] = a.rx.get();
    std::vector<uint8_t> buf(RTCP_MAX_COMPOUND);
    const int n = rtcp_build_bye(1, 1, buf.data(), t.tx.get(), 0);
    ASSERT_LE(n, RTCP_MAX_COMPOUND);

    rx_arrival_stats stats{};
    voip_metrics_state metrics{};
    rtcp_remote_report report{};
    rtcp_remote_xr xr{};
    uint32_t types = 0;
    ASSERT_EQ(rtcp_parse_compound(n, buf.data(), &stats, &metrics, &report, &xr, &types), 0) << thinning;
    // The types are collected one byte each, with one shift more than there are types. In 32 bits
    // this pushes the leading 200 out and leaves a zero at the bottom: 202, 207, 203, 0, or
    // 0xcacfcb00.
    EXPECT_EQ(types, (((200u << 8 | 202u) << 8 | 207u) << 8 | 203u) << 8 & 0xffffffffu) << std::hex << types;
    EXPECT_EQ(report.ssrc, t.tx->ssrc);
    EXPECT_EQ(report.cumulative_lost, t.tx->stats.rtcp.last_block.cumulative_lost);
    EXPECT_EQ(report.highest_seq, static_cast<uint32_t>(static_cast<uint16_t>(65000 + 299)));
    EXPECT_EQ(xr.ssrc, t.tx->ssrc);
    EXPECT_EQ(xr.thinning, thinning);
    EXPECT_EQ(xr.begin_seq, 65001u);
    EXPECT_EQ(xr.end_seq, static_cast<uint32_t>(static_cast<uint16_t>(65000 + 300)));
    EXPECT_EQ(xr.lost, t.tx->stats.rtcp.xr.lost);
    EXPECT_EQ(xr.gmin, 16);
    EXPECT_EQ(xr.rerl, 55);
    EXPECT_EQ(xr.r_factor, t.tx->stats.rtcp.xr.r_factor);
    EXPECT_EQ(xr.jb_abs_max, a.rx->max_delay_ms + a.rx->added_delay_ms);
  }
}

// At the coarsest thinning the receipt-times block samples no packet of
// the range and carries no time; the other end's RX channel still takes the
// whole compound, and a time from an earlier report does not linger.
TEST(RtcpSend, ReceiptTimesBlockWithoutTimesIsAccepted) {
  ProgramTx t(16000);
  t.tx->options2 = 0x7f * DSP_TX_RTCP_XR_BT1;
  // Thinning T samples the sequence numbers that are multiples of 2^T. At 15 that is 32768, and
  // the range from 101 to 139 holds no multiple of it.
  t.tx->xr_thinning = 15;
  ASSERT_EQ(t.Open(), DSP_OK);
  ASSERT_EQ(t.tx->xr_thinning, 15u);
  ProgramRx a(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(a.Open(), DSP_OK);
  std::vector<int> offsets;
  for (int i = 0; i < 40; ++i) offsets.push_back(i);
  FeedRx(a, 100, offsets);
  t.tx->report_sources[0] = a.rx.get();
  std::vector<uint8_t> buf(RTCP_MAX_COMPOUND);
  buf.resize(static_cast<size_t>(rtcp_build_bye(1, 1, buf.data(), t.tx.get(), 0)));
  // The receipt-times block is its 12-byte head alone.
  bool empty_block3 = false;
  // Walks the compound packet by packet, and inside the XR (207) block by block. Both levels store
  // their length in words minus one, so the step is four times the field plus one and cannot be
  // zero.
  for (size_t pos = 0; pos + 8 <= buf.size();) {
    const size_t len = 4 * ((size_t{buf[pos + 2]} << 8 | buf[pos + 3]) + 1);
    if (buf[pos + 1] == 207) {
      for (size_t b = pos + 8; b + 4 <= pos + len;) {
        const size_t blen = 4 * ((size_t{buf[b + 2]} << 8 | buf[b + 3]) + 1);
        if (buf[b] == 3) empty_block3 = blen == 12;
        b += blen;
      }
    }
    pos += len;
  }
  ASSERT_TRUE(empty_block3);

  ProgramRx peer(16000, 0, DSP_RX_RTCP_ON | DSP_RX_XR_STATS);
  ASSERT_EQ(peer.Open(), DSP_OK);
  // Plants a stale value. The report carries no time, so the parser has to set the field to 0
  // rather than leave it untouched.
  peer.rx->remote_xr.first_receipt = 0x5555;
  EXPECT_EQ(peer.Write(buf, DSP_PACKET_RTCP), 0);
  EXPECT_EQ(peer.rx->counters.rtcp_packets, 1u);
  EXPECT_EQ(peer.rx->counters.rtcp_errors, 0u);
  EXPECT_EQ(peer.rx->remote_xr.ssrc, t.tx->ssrc);
  EXPECT_EQ(peer.rx->remote_xr.thinning, 15u);
  EXPECT_EQ(peer.rx->remote_xr.first_receipt, 0u);
  EXPECT_EQ(peer.rx->remote_xr.r_factor, t.tx->stats.rtcp.xr.r_factor);

  // A block 3 cut shorter than its head is still refused.
  rx_arrival_stats stats{};
  voip_metrics_state metrics{};
  rtcp_remote_report report{};
  rtcp_remote_xr xr{};
  uint32_t types = 0;
  // The packet length of 3 matches the 16 bytes given, so only the block is wrong: type 3 with a
  // length of 1 spans 8 bytes, four short of its head.
  const std::vector<uint8_t> cut = {0x80, 207, 0, 3, 0, 0, 0, 1, 3, 15, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(rtcp_parse_compound(static_cast<int>(cut.size()), cut.data(), &stats, &metrics, &report, &xr, &types), -1);
}

// The TX channel sends its first report as an RR without XR, then SRs with
// SDES and XR, one interval apart, each behind the prefix word, and posts
// an event for each.
TEST(RtcpSend, TxChannelFramesAndSchedulesCompounds) {
  InstalledQueue q(0, 64);
  ProgramTx t(16000, DSP_TX_OPT_RTCP_PREFIX);
  t.tx->options2 = DSP_TX_RTCP_ON | DSP_TX_RTCP_FIXED_INTERVAL | DSP_TX_RTCP_SDES_SR | DSP_TX_RTCP_XR_SR |
                   DSP_TX_RTCP_EVENTS | DSP_TX_RTCP_BYE | Bt(7);
  t.tx->rtcp_interval_ms = 1000;
  t.tx->rtcp_prefix = 0xcafebabe;
  ASSERT_EQ(t.Open(), DSP_OK);
  ProgramRx r(16000, 0, DSP_RX_XR_STATS);
  ASSERT_EQ(r.Open(), DSP_OK);
  t.tx->report_sources[0] = r.rx.get();
  std::vector<int> rtcp_blocks;
  std::vector<std::vector<uint8_t>> compounds;
  // 350 blocks of 10 ms cover three intervals of 100 blocks. Without the at-start option the first
  // report waits a full interval, so a fourth would not fall due before block 400.
  for (int k = 0; k < 350; ++k) {
    FeedRx(r, static_cast<uint16_t>(k), {0});
    t.Step(channel_fixture::SignalBlock(static_cast<uint32_t>(k), 160).data());
    // A step can leave both an RTP packet and a compound to read, so the queue is emptied each
    // time; an empty read ends the loop.
    for (;;) {
      int type = 0;
      std::vector<uint8_t> p = t.Read(&type);
      if (p.empty()) break;
      if (type == DSP_PACKET_RTCP) {
        rtcp_blocks.push_back(k);
        compounds.push_back(p);
      }
    }
  }
  ASSERT_EQ(rtcp_blocks.size(), 3u);
  EXPECT_EQ(rtcp_blocks[1] - rtcp_blocks[0], 100);
  EXPECT_EQ(rtcp_blocks[2] - rtcp_blocks[1], 100);
  EXPECT_EQ(get_be32(compounds[0].data()), 0xcafebabeu);
  // The 4-byte prefix moves every offset, so the packet type sits at 5 instead of 1.
  EXPECT_EQ(compounds[0][5], RTCP_RR);
  EXPECT_EQ(compounds[0].size(), 4u + 8 + 24);
  EXPECT_EQ(compounds[1][5], RTCP_SR);
  // After the prefix come a sender report with one block (28 + 24), the 40-byte SDES, and an XR of
  // 8 + 36 for block 7.
  EXPECT_EQ(compounds[1].size(), 4u + 52 + 40 + 44);
  const auto events = q.Posted(DSP_EVENT_RTCP);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].b, 3u);

  // Stopping sends the goodbye: an SR without SDES and XR (those follow the
  // receiver-report bits), then BYE.
  t.tx->changes = DSP_CHANGE_STOP;
  t.Step(channel_fixture::SignalBlock(0, 160).data());
  int type = 0;
  // A single read must deliver the goodbye, so no audio packet may come out ahead of it in the
  // stopping step.
  const std::vector<uint8_t> bye = t.Read(&type);
  ASSERT_EQ(type, DSP_PACKET_RTCP);
  ASSERT_EQ(bye.size(), 4u + 52 + 8);
  EXPECT_EQ(bye[4 + 52 + 1], RTCP_BYE);
  EXPECT_EQ(q.Posted(DSP_EVENT_BYE).size(), 1u);
}

}  // namespace
