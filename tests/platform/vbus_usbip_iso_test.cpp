// The isochronous adaptation on its own, with time given by hand: a device
// that answers one 10 ms block per step, hosts that submit requests of the
// sizes Linux's audio driver uses, and what comes out: every byte in order,
// at one packet per millisecond, with nothing kept across a pause.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip_iso.h"

namespace platform::usbip {
namespace {

constexpr IsoStreamShape kShape16k{32, 1000};

UrbCommand Request(uint32_t seqnum, uint32_t direction, const std::vector<uint32_t>& packets) {
  UrbCommand c;
  c.header.command = kVbusCmdSubmit;
  c.header.seqnum = seqnum;
  c.header.direction = direction;
  c.iso = true;
  uint32_t offset = 0;
  for (uint32_t n : packets) {
    c.packets.push_back(IsoPacket{offset, n});
    offset += n;
  }
  c.header.transfer_buffer_length = offset;
  c.header.number_of_packets = static_cast<uint32_t>(packets.size());
  c.data_offset = 0;
  c.data_length = direction == kVbusDirOut ? offset : 0;
  return c;
}

// What one answer carries: its packets' actual lengths and IN data.
struct Parsed {
  uint32_t seqnum;
  uint32_t actual_length;
  std::vector<uint32_t> actual;
  std::vector<uint8_t> data;
};

Parsed Parse(const IsoAnswer& a, uint32_t direction, size_t packets) {
  const VbusHeader h = LoadVbusHeader(a.ret.data(), VbusByteOrder::kBig);
  Parsed p{h.seqnum, h.transfer_buffer_length, {}, {}};
  const size_t data = direction == kVbusDirIn ? h.transfer_buffer_length : 0;
  p.data.assign(a.ret.begin() + kVbusHeaderBytes, a.ret.begin() + kVbusHeaderBytes + data);
  EXPECT_EQ(h.number_of_packets, packets);
  EXPECT_EQ(a.ret.size(), kVbusHeaderBytes + data + packets * kVbusIsoPacketBytes);
  for (size_t i = 0; i < packets; ++i) {
    p.actual.push_back(LoadBe32(a.ret.data() + kVbusHeaderBytes + data + i * kVbusIsoPacketBytes + 8));
  }
  return p;
}

// The device's block n: a counting pattern, so a lost or repeated byte shows.
std::vector<uint8_t> Block(uint32_t n, size_t bytes) {
  std::vector<uint8_t> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<uint8_t>(n * bytes + i);
  return b;
}

// A capture run: the device answers a block every 10 ms (at 10 ms + its
// offset) as long as the adapter has a request out at it; the host keeps
// in_flight requests of the given shapes (taken in turn) submitted.
struct CaptureRun {
  std::vector<uint8_t> bytes;          // what the host received, in order
  std::vector<int64_t> packet_due_us;  // per completed request: its due time
  std::vector<size_t> packets;         // per completed request: its packets
  std::vector<int64_t> block_us;       // when each block arrived
  int gaps = 0;
};

CaptureRun RunCapture(IsoStreamShape shape, const std::vector<std::vector<uint32_t>>& shapes,
                      size_t in_flight, int64_t run_us, int64_t device_offset_us = 250) {
  IsoCapture cap(shape);
  CaptureRun out;
  uint32_t seq = 1;
  size_t next_shape = 0;
  uint32_t at_device = 0;
  uint32_t blocks = 0;
  size_t open = 0;
  std::vector<IsoAnswer> answers;
  for (int64_t now = 0; now <= run_us; now += 250) {
    while (open < in_flight) {
      cap.Submit(Request(seq++, kVbusDirIn, shapes[next_shape++ % shapes.size()]), now);
      ++open;
    }
    at_device += cap.DeviceRequestsWanted(at_device, now);
    if (now % 10000 == device_offset_us && at_device > 0 && now > 0) {
      --at_device;
      const auto b = Block(blocks++, shape.block_bytes());
      cap.Block(b.data(), b.size(), now);
      out.block_us.push_back(now);
    }
    cap.Complete(now, &answers);
    for (const IsoAnswer& a : answers) {
      EXPECT_LE(a.due_us, now);
      const VbusHeader h = LoadVbusHeader(a.ret.data(), VbusByteOrder::kBig);
      const Parsed p = Parse(a, kVbusDirIn, h.number_of_packets);
      out.bytes.insert(out.bytes.end(), p.data.begin(), p.data.end());
      out.packet_due_us.push_back(a.due_us);
      out.packets.push_back(h.number_of_packets);
      --open;
    }
    answers.clear();
    if (cap.TakeGap()) ++out.gaps;
  }
  return out;
}

// Linux's capture shape (one packet, a dozen in flight), ten-packet
// requests, and a mix: at 16 and 32 kHz every byte the device gave arrives
// once and in order, at one packet per millisecond over the run.
TEST(IsoCapture, EveryShapeGetsTheBlocksInOrderAtOnePacketPerMillisecond) {
  struct Case {
    const char* name;
    IsoStreamShape shape;
    std::vector<std::vector<uint32_t>> shapes;
    size_t in_flight;
  };
  const Case cases[] = {
      {"1 packet x12 16k", {32, 1000}, {{32}}, 12},
      {"1 packet x12 32k", {64, 1000}, {{64}}, 12},
      {"10 packets x3", {32, 1000}, {std::vector<uint32_t>(10, 32)}, 3},
      {"mix 1..6", {64, 1000}, {{64}, {64, 64, 64}, std::vector<uint32_t>(6, 64), {64, 64}}, 4},
      // Linux asks a capture packet for its whole wMaxPacketSize or more.
      {"oversized packets", {32, 1000}, {{40, 40}}, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureRun r = RunCapture(c.shape, c.shapes, c.in_flight, 1000000);
    ASSERT_GT(r.bytes.size(), 0u);
    // In order, nothing lost or repeated: the counting pattern holds.
    for (size_t i = 0; i < r.bytes.size(); ++i) {
      ASSERT_EQ(r.bytes[i], static_cast<uint8_t>(i)) << i;
    }
    size_t packets = 0;
    for (size_t n : r.packets) packets += n;
    // One second: 1000 packets, less the first block's wait.
    EXPECT_GE(packets, 975u);
    EXPECT_LE(packets, 1000u);
    EXPECT_EQ(r.gaps, 0);
  }
}

TEST(IsoCapture, TenPacketRequestsCompleteWhenTheirBlockArrives) {
  const CaptureRun r = RunCapture(kShape16k, {std::vector<uint32_t>(10, 32)}, 3, 200000);
  ASSERT_GE(r.packet_due_us.size(), 15u);
  for (size_t i = 0; i < r.packet_due_us.size(); ++i) EXPECT_EQ(r.packet_due_us[i], r.block_us[i]) << i;
}

TEST(IsoCapture, OnePacketRequestsFollowTheirBlockOneFrameApart) {
  const CaptureRun r = RunCapture(kShape16k, {{32}}, 12, 200000);
  ASSERT_GE(r.packet_due_us.size(), 150u);
  for (size_t i = 0; i < 150; ++i) {
    EXPECT_EQ(r.packet_due_us[i], r.block_us[i / 10] + static_cast<int64_t>(i % 10) * 1000) << i;
  }
}

// A block that comes late holds the packets after it back; the schedule
// catches up within a few packets without ever running at more than twice
// real time.
TEST(IsoCapture, ALateBlockIsCaughtUpWithoutABurst) {
  IsoCapture cap(kShape16k);
  std::vector<IsoAnswer> answers;
  uint32_t seq = 1;
  for (int i = 0; i < 30; ++i) cap.Submit(Request(seq++, kVbusDirIn, {32}), 0);
  auto b0 = Block(0, 320), b1 = Block(1, 320);
  cap.Block(b0.data(), b0.size(), 1500);  // due at 0, 1.5 ms late
  cap.Block(b1.data(), b1.size(), 10000);
  cap.Complete(40000, &answers);
  ASSERT_EQ(answers.size(), 20u);
  EXPECT_EQ(answers[0].due_us, 1500);
  for (size_t i = 1; i < answers.size(); ++i) {
    EXPECT_GE(answers[i].due_us - answers[i - 1].due_us, 500) << i;
  }
  // Back on the second block's own frames by its third packet.
  EXPECT_EQ(answers[10].due_us, 11000);
  EXPECT_EQ(answers[12].due_us, 12000);
  EXPECT_EQ(answers[19].due_us, 19000);
}

TEST(IsoCapture, APausedHostResumesWithTheNewestBlockAndTheGapIsReportedOnce) {
  IsoCapture cap(kShape16k);
  std::vector<IsoAnswer> answers;
  cap.Submit(Request(1, kVbusDirIn, std::vector<uint32_t>(10, 32)), 0);
  auto b = Block(0, 320);
  cap.Block(b.data(), b.size(), 10000);
  cap.Complete(10000, &answers);
  ASSERT_EQ(answers.size(), 1u);
  // No request for three blocks: only the newest is kept.
  for (uint32_t n = 1; n <= 3; ++n) {
    b = Block(n, 320);
    cap.Block(b.data(), b.size(), 10000 + n * 10000);
  }
  EXPECT_EQ(cap.buffered(), 320u);
  EXPECT_TRUE(cap.TakeGap());
  EXPECT_FALSE(cap.TakeGap());
  answers.clear();
  cap.Submit(Request(2, kVbusDirIn, std::vector<uint32_t>(10, 32)), 41000);
  cap.Complete(41000, &answers);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Parse(answers[0], kVbusDirIn, 10).data, Block(3, 320));

  // A host back after the device stopped answering for it gets nothing stale.
  b = Block(4, 320);
  cap.Block(b.data(), b.size(), 50000);
  answers.clear();
  cap.Submit(Request(3, kVbusDirIn, std::vector<uint32_t>(10, 32)), 500000);
  EXPECT_EQ(cap.buffered(), 0u);
  EXPECT_TRUE(cap.TakeGap());
  cap.Complete(500000, &answers);
  EXPECT_TRUE(answers.empty());
}

// A host whose requests all got their answers a moment ago has its next
// ones on the way: the blocks that come meanwhile are kept for them, not
// taken for a pause.
TEST(IsoCapture, AHostWhoseRequestsJustRanOutKeepsItsSound) {
  IsoCapture cap(kShape16k);
  std::vector<IsoAnswer> answers;
  cap.Submit(Request(1, kVbusDirIn, std::vector<uint32_t>(10, 32)), 0);
  const auto b0 = Block(0, 320), b1 = Block(1, 320), b2 = Block(2, 320);
  cap.Block(b0.data(), b0.size(), 0);
  cap.Block(b1.data(), b1.size(), 4000);
  cap.Complete(5000, &answers);
  ASSERT_EQ(answers.size(), 1u);
  // None waits, a whole block is kept, the last request came 6 ms ago.
  cap.Block(b2.data(), b2.size(), 6000);
  EXPECT_FALSE(cap.TakeGap());
  EXPECT_EQ(cap.buffered(), 640u);
  for (uint32_t seq : {2u, 3u}) cap.Submit(Request(seq, kVbusDirIn, std::vector<uint32_t>(10, 32)), 7000);
  answers.clear();
  cap.Complete(30000, &answers);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(Parse(answers[0], kVbusDirIn, 10).data, b1);
  EXPECT_EQ(Parse(answers[1], kVbusDirIn, 10).data, b2);
}

TEST(IsoCapture, DeviceRequestsKeepTwoAtTheDeviceOnlyWhileTheHostStreams) {
  IsoCapture cap(kShape16k);
  EXPECT_EQ(cap.DeviceRequestsWanted(0, 0), 0u);  // no host yet
  cap.Submit(Request(1, kVbusDirIn, {32}), 0);
  EXPECT_EQ(cap.DeviceRequestsWanted(0, 0), 2u);
  EXPECT_EQ(cap.DeviceRequestsWanted(1, 0), 1u);
  EXPECT_EQ(cap.DeviceRequestsWanted(2, 0), 0u);
  // A device that answers at once fills no more than a few blocks ahead.
  for (uint32_t n = 0; n < 3; ++n) {
    auto b = Block(n, 320);
    cap.Block(b.data(), b.size(), 0);
  }
  EXPECT_EQ(cap.DeviceRequestsWanted(0, 0), 0u);
  // A request larger than that lead still gets its data.
  IsoCapture big(kShape16k);
  big.Submit(Request(1, kVbusDirIn, std::vector<uint32_t>(64, 32)), 0);
  for (uint32_t n = 0; n < 7; ++n) {
    EXPECT_GT(big.DeviceRequestsWanted(0, 0), 0u) << n;
    auto b = Block(n, 320);
    big.Block(b.data(), b.size(), 0);
  }
  std::vector<IsoAnswer> answers;
  big.Complete(64000, &answers);
  ASSERT_EQ(answers.size(), 1u);
  // The host stopped: after a while no more requests on its behalf.
  cap.Complete(100000, &answers);
  EXPECT_EQ(cap.DeviceRequestsWanted(0, 100000), 0u);
}

TEST(IsoCapture, AnUnlinkedRequestTakesNoData) {
  IsoCapture cap(kShape16k);
  for (uint32_t s = 1; s <= 4; ++s) cap.Submit(Request(s, kVbusDirIn, {32, 32, 32, 32, 32}), 0);
  EXPECT_TRUE(cap.Unlink(2));
  EXPECT_FALSE(cap.Unlink(2));
  EXPECT_FALSE(cap.Holds(2));
  EXPECT_TRUE(cap.Holds(3));
  auto b0 = Block(0, 320), b1 = Block(1, 320);
  cap.Block(b0.data(), b0.size(), 0);
  cap.Block(b1.data(), b1.size(), 10000);
  std::vector<IsoAnswer> answers;
  cap.Complete(30000, &answers);
  ASSERT_EQ(answers.size(), 3u);
  std::vector<uint8_t> got;
  for (const IsoAnswer& a : answers) {
    const Parsed p = Parse(a, kVbusDirIn, 5);
    got.insert(got.end(), p.data.begin(), p.data.end());
  }
  EXPECT_EQ((std::vector<uint32_t>{answers[0].host_seqnum, answers[1].host_seqnum, answers[2].host_seqnum}),
            (std::vector<uint32_t>{1, 3, 4}));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<uint8_t>(i));
}

// --- Playback ---

std::vector<uint8_t> Pcm(uint32_t& next, size_t bytes) {
  std::vector<uint8_t> d(bytes);
  for (auto& v : d) v = static_cast<uint8_t>(next++);
  return d;
}

TEST(IsoPlayback, PacketsOfAnySizeMakeWholeBlocksInOrderAtOnePacketPerMillisecond) {
  struct Case {
    const char* name;
    IsoStreamShape shape;
    std::vector<size_t> sizes;  // packets per request, in turn
    size_t in_flight;
  };
  const Case cases[] = {
      {"6 packets 16k", {32, 1000}, {6}, 2},
      {"1..6 packets 32k", {64, 1000}, {1, 2, 3, 4, 5, 6}, 3},
      {"10 packets", {32, 1000}, {10}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IsoPlayback pb(c.shape);
    uint32_t next_byte = 0, seq = 1;
    size_t open = 0, turn = 0, packets_done = 0;
    std::vector<uint8_t> device;
    std::vector<IsoAnswer> answers;
    int64_t last_due = -1;
    for (int64_t now = 0; now <= 1000000; now += 250) {
      while (open < c.in_flight) {
        const size_t n = c.sizes[turn++ % c.sizes.size()];
        UrbCommand cmd = Request(seq++, kVbusDirOut, std::vector<uint32_t>(n, c.shape.frame_bytes));
        const auto data = Pcm(next_byte, cmd.data_length);
        pb.Submit(cmd, data.data(), now);
        ++open;
      }
      std::vector<uint8_t> block;
      while (pb.TakeBlock(0, &block)) {
        ASSERT_EQ(block.size(), c.shape.block_bytes());
        device.insert(device.end(), block.begin(), block.end());
      }
      pb.Tick(now);
      pb.Complete(now, &answers);
      for (const IsoAnswer& a : answers) {
        const VbusHeader h = LoadVbusHeader(a.ret.data(), VbusByteOrder::kBig);
        const Parsed p = Parse(a, kVbusDirOut, h.number_of_packets);
        EXPECT_EQ(p.actual_length, h.number_of_packets * c.shape.frame_bytes);
        if (last_due >= 0) {
          EXPECT_EQ(a.due_us - last_due, h.number_of_packets * 1000);
        }
        last_due = a.due_us;
        packets_done += h.number_of_packets;
        --open;
      }
      answers.clear();
    }
    EXPECT_FALSE(pb.TakeGap());
    EXPECT_GE(packets_done, 995u);
    EXPECT_LE(packets_done, 1010u);
    for (size_t i = 0; i < device.size(); ++i) ASSERT_EQ(device[i], static_cast<uint8_t>(i)) << i;
    EXPECT_GE(device.size(), 99 * c.shape.block_bytes());
  }
}

TEST(IsoPlayback, AHalfBlockIsCompletedWithSilenceAfterAGap) {
  IsoPlayback pb(kShape16k);
  uint32_t next = 1;
  const auto d = Pcm(next, 4 * 32);
  pb.Submit(Request(1, kVbusDirOut, {32, 32, 32, 32}), d.data(), 0);
  std::vector<uint8_t> block;
  EXPECT_FALSE(pb.TakeBlock(0, &block));
  EXPECT_EQ(pb.NextDueUs(), 4000);  // the request's frames
  pb.Tick(IsoPlayback::kGapUs - 1);
  EXPECT_FALSE(pb.TakeBlock(0, &block));
  pb.Tick(IsoPlayback::kGapUs);
  ASSERT_TRUE(pb.TakeBlock(0, &block));
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 128), d);
  EXPECT_EQ(std::vector<uint8_t>(block.begin() + 128, block.end()), std::vector<uint8_t>(192, 0));
  EXPECT_TRUE(pb.TakeGap());
  EXPECT_FALSE(pb.TakeGap());
  // The host's sound after the gap starts a block of its own.
  const auto e = Pcm(next, 320);
  pb.Submit(Request(2, kVbusDirOut, std::vector<uint32_t>(10, 32)), e.data(), 50000);
  ASSERT_TRUE(pb.TakeBlock(0, &block));
  EXPECT_EQ(block, e);
  // It completes from its arrival, not from the frames before the gap.
  std::vector<IsoAnswer> answers;
  pb.Complete(60000, &answers);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].due_us, 60000);
}

TEST(IsoPlayback, AnUnlinkWithdrawsTheDataNotYetInAWholeBlock) {
  IsoPlayback pb(kShape16k);
  uint32_t next = 0;
  const auto a = Pcm(next, 6 * 32), b = Pcm(next, 6 * 32), c = Pcm(next, 6 * 32);
  pb.Submit(Request(1, kVbusDirOut, std::vector<uint32_t>(6, 32)), a.data(), 0);
  pb.Submit(Request(2, kVbusDirOut, std::vector<uint32_t>(6, 32)), b.data(), 0);
  // Request 2's first four packets completed block 1; two are still waiting.
  std::vector<uint8_t> block;
  ASSERT_TRUE(pb.TakeBlock(0, &block));
  EXPECT_TRUE(pb.Unlink(2));
  EXPECT_FALSE(pb.Holds(2));
  pb.Submit(Request(3, kVbusDirOut, std::vector<uint32_t>(6, 32)), c.data(), 0);
  EXPECT_FALSE(pb.TakeBlock(0, &block));  // 6 packets collected, not 8
  std::vector<IsoAnswer> answers;
  pb.Complete(100000, &answers);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].host_seqnum, 3u);
  // The device holds enough: whole blocks wait.
  IsoPlayback full(kShape16k);
  const auto d = Pcm(next, 320);
  full.Submit(Request(1, kVbusDirOut, std::vector<uint32_t>(10, 32)), d.data(), 0);
  EXPECT_FALSE(full.TakeBlock(IsoPlayback::kAtDevice, &block));
  EXPECT_EQ(full.queued_blocks(), 1u);
  // Whole blocks not yet at the device go with the requests they carry;
  // one that also carries a standing request's sound stays.
  const auto e = Pcm(next, 5 * 32), f = Pcm(next, 15 * 32);
  full.Submit(Request(2, kVbusDirOut, std::vector<uint32_t>(5, 32)), e.data(), 0);
  full.Submit(Request(3, kVbusDirOut, std::vector<uint32_t>(15, 32)), f.data(), 0);
  EXPECT_EQ(full.queued_blocks(), 3u);
  EXPECT_TRUE(full.Unlink(1));
  EXPECT_EQ(full.queued_blocks(), 2u);
  EXPECT_TRUE(full.Unlink(3));
  EXPECT_EQ(full.queued_blocks(), 1u);  // request 2's half block stays
  ASSERT_TRUE(full.TakeBlock(0, &block));
  EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 160), e);
  // A device that takes nothing: the server keeps a bounded queue.
  IsoPlayback stuck(kShape16k);
  for (uint32_t s = 1; s <= IsoPlayback::kMaxQueuedBlocks + 10; ++s) {
    stuck.Submit(Request(s, kVbusDirOut, std::vector<uint32_t>(10, 32)), Pcm(next, 320).data(), 0);
  }
  EXPECT_EQ(stuck.queued_blocks(), IsoPlayback::kMaxQueuedBlocks);
  EXPECT_EQ(stuck.TakeDropped(), 10u);
  EXPECT_EQ(stuck.TakeDropped(), 0u);
}

TEST(IsoPeriod, FromTheEndpointIntervalAndTheSpeed) {
  EXPECT_EQ(IsoPeriodUs(1, 2), 1000);
  EXPECT_EQ(IsoPeriodUs(0, 2), 1000);
  EXPECT_EQ(IsoPeriodUs(4, 2), 8000);
  EXPECT_EQ(IsoPeriodUs(1, 3), 125);
  EXPECT_EQ(IsoPeriodUs(200, 2), 1000LL << 15);
}

}  // namespace
}  // namespace platform::usbip
