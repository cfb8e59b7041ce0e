// The RX channel driven as a real call drives it: 10 ms packets sent on
// time, delayed by up to 10 ms on the way, and a block played every 10 ms,
// with the program's delays (20, 120 and 60 ms). Each case is a stream event
// that a phone or a network produces (a new source, a talkspurt after
// silence, a sender that stamps from its own clock); the buffer must be back
// at its level within 2 s after the event, and the store may neither fill
// nor throw away packets the jitter does not make late.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "channel_fixture.h"
#include "libdsp/rx_channel.h"

namespace {

using channel_fixture::Payload;
using channel_fixture::ProgramRx;
using channel_fixture::RtpPacket;

// What the sender puts on the wire for packet i (sent at 10 i ms).
struct Sent {
  bool send = true;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 0x5eed;
};

using Sender = std::function<Sent(int i, int n)>;  // n: samples per packet

struct Arrival {
  int at_ms;
  std::vector<uint8_t> bytes;
};

// One call of `blocks` blocks: buffer level (ms) after each block, and the
// counters after each block.
struct Call {
  std::vector<int> level_ms;
  std::vector<dsp_rx_counters> counters;
  int target_ms_max = 0;
};

// Delay spikes: the packets sent in blocks [first, first + blocks) are held
// until the spike ends and then arrive together.
struct Spike {
  int first;
  int blocks;
};

// packet_blocks: blocks of audio per packet; the sender is asked at every
// block and a packet goes out at every packet_blocks-th.
Call RunCall(int rate, const Sender& sender, int blocks, const std::vector<Spike>& spikes = {}, uint32_t loss_mode = 0,
             int packet_blocks = 1) {
  ProgramRx prx(rate);
  prx.rx->loss_mode = loss_mode;
  EXPECT_EQ(prx.Open(), DSP_OK);
  dsp_rx* rx = prx.rx.get();
  const int n = rate / 100;
  std::vector<Arrival> pending;
  uint32_t seed = 7;
  Call call;
  for (int k = 0; k < blocks; ++k) {
    const Sent s = sender(k, n);
    if (s.send && k % packet_blocks == 0) {
      seed = seed * 1664525u + 1013904223u;
      int at = 10 * k + static_cast<int>((seed >> 16) % 11);  // 0..10 ms
      for (const Spike& sp : spikes) {
        if (k >= sp.first && k < sp.first + sp.blocks) at += 10 * (sp.first + sp.blocks - k);
      }
      pending.push_back(
          {at, RtpPacket(108, s.seq, s.ts, s.ssrc, Payload(2 * n * packet_blocks, static_cast<uint8_t>(k)))});
    }
    std::stable_sort(pending.begin(), pending.end(), [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
    size_t used = 0;
    while (used < pending.size() && pending[used].at_ms < 10 * k + 10) prx.Write(pending[used++].bytes);
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
    prx.Step();
    dsp_rx_update_stats(rx);
    call.level_ms.push_back(rx->stats.buffer_ms);
    call.counters.push_back(rx->counters);
    call.target_ms_max = std::max(call.target_ms_max, static_cast<int>(rx->stats.target_ms));
  }
  return call;
}

// Mean buffer level over blocks [from, to).
double MeanLevel(const Call& c, int from, int to) {
  double sum = 0;
  for (int k = from; k < to; ++k) sum += c.level_ms[static_cast<size_t>(k)];
  return sum / (to - from);
}

Sent Regular(int i, int n) {
  Sent s;
  s.seq = static_cast<uint16_t>(3000 + i);
  s.ts = 50000u + static_cast<uint32_t>(i * n);
  return s;
}

struct TraceCase {
  std::string name;
  Sender sender;
  // Blocks at which an event starts and ends; the level is compared with
  // the second before the first start and checked from 2 s after each end.
  std::vector<std::pair<int, int>> events;
  int blocks;
};

// A new source whose sequence numbers lie `offset` from the old ones.
TraceCase NewSource(int offset) {
  return {"new source, sequence " + std::to_string(offset),
          [offset](int i, int n) {
            Sent s = Regular(i, n);
            if (i >= 1000) {
              s.ssrc = 0xfeed;
              s.seq = static_cast<uint16_t>(s.seq + offset);
              s.ts += 0x40000000u;
            }
            return s;
          },
          {{1000, 1000}},
          2000};
}

std::vector<TraceCase> Cases() {
  std::vector<TraceCase> cases = {NewSource(-1000), NewSource(1000)};
  // A new source every 3 s, half of them below the one before.
  TraceCase repeated{"source changes every 3 s",
                     [](int i, int n) {
                       Sent s = Regular(i, n);
                       const int source = i / 300;
                       s.ssrc = 0x100u + static_cast<uint32_t>(source);
                       s.seq = static_cast<uint16_t>(s.seq + (source % 2 == 0 ? 0 : -1000) + 77 * source);
                       s.ts += static_cast<uint32_t>(source) * 0x1234567u;
                       return s;
                     },
                     {},
                     2400};
  for (int c = 300; c < 2400; c += 300) repeated.events.push_back({c, c});
  cases.push_back(repeated);
  // A new source every 3 s whose sequence numbers go on 40 below the last
  // one's: within the reordering window, so only the measurement's restart
  // at the new source keeps each change from counting as a delay peak of
  // 41 packets (the third would raise the target to the maximum delay).
  TraceCase close_below{"source changes every 3 s, 40 below",
                        [](int i, int n) {
                          Sent s = Regular(i, n);
                          const int source = i / 300;
                          s.ssrc = 0x200u + static_cast<uint32_t>(source);
                          s.seq = static_cast<uint16_t>(s.seq - 40 * source);
                          s.ts += static_cast<uint32_t>(source) * 0x9876543u;
                          return s;
                        },
                        {},
                        1800};
  for (int c = 300; c < 1800; c += 300) close_below.events.push_back({c, c});
  cases.push_back(close_below);
  // Silence suppression: 3 s of talk, then 4 s (or 4.3 s) of nothing;
  // sequence numbers go on, timestamps follow the clock.
  for (int pause : {400, 430}) {
    const int cycle_len = 300 + pause;
    TraceCase silence{"3 s talk, pause of " + std::to_string(pause) + " blocks",
                      [cycle_len](int i, int n) {
                        Sent s;
                        const int cycle = i % cycle_len;
                        s.send = cycle < 300;
                        const int sent_before = (i / cycle_len) * 300 + (cycle < 300 ? cycle : 300);
                        s.seq = static_cast<uint16_t>(65000 + sent_before);
                        s.ts = 0xfff00000u + static_cast<uint32_t>(i * n);
                        return s;
                      },
                      {},
                      3 * cycle_len + 300};
    for (int c = 0; c < 3; ++c) silence.events.push_back({c * cycle_len + 300, (c + 1) * cycle_len});
    cases.push_back(silence);
  }
  // A sender that stamps from its own clock: +-1 and +-16 around n*i for
  // 5 s, then regular.
  for (int wobble : {1, 16}) {
    cases.push_back({"timestamps +-" + std::to_string(wobble),
                     [wobble](int i, int n) {
                       Sent s = Regular(i, n);
                       if (i >= 500 && i < 1000) s.ts += static_cast<uint32_t>((i * 7919) % 3 - 1) * wobble;
                       return s;
                     },
                     {{500, 1000}},
                     1600});
  }
  return cases;
}

class PlayoutTrace : public testing::TestWithParam<int> {};

TEST_P(PlayoutTrace, BufferReturnsToItsLevelAfterEachStreamEvent) {
  const int rate = GetParam();
  for (const TraceCase& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    const Call call = RunCall(rate, tc.sender, tc.blocks);
    const int first = tc.events.front().first;
    const double before = MeanLevel(call, first - 100, first);
    for (const auto& [start, end] : tc.events) {
      SCOPED_TRACE("event at block " + std::to_string(start));
      // Within 2 s after the event, and for the second after that.
      const int check_to = std::min(end + 300, tc.blocks);
      for (int k = end + 200; k < check_to; ++k) {
        EXPECT_NEAR(call.level_ms[static_cast<size_t>(k)], before, 20.0 + 10.0) << "block " << k;
      }
      EXPECT_NEAR(MeanLevel(call, end + 200, check_to), before, 20.0);
    }
    // Nothing refused for a full store, and no packet late that 10 ms of
    // jitter under a target of at least 20 ms would not make late.
    EXPECT_EQ(call.counters.back().store_full, 0u);
    EXPECT_EQ(call.counters.back().late, 0u);
    EXPECT_LE(call.target_ms_max, 120);
  }
}

INSTANTIATE_TEST_SUITE_P(ProgramRates, PlayoutTrace, testing::Values(16000, 32000));

// A sender whose stamps wobble around its sample count by up to a quarter
// of a 10 ms block (uniformly, the extremes included) for 20 s, in 10 and
// 20 ms packets: each packet is due where the playout stands, so nothing
// is late and the buffer keeps its level.
TEST(PlayoutTrace, TimestampWobbleWithinAQuarterBlockLosesNothing) {
  struct Case {
    int rate;
    int wobble;
  };
  const Case cases[] = {{16000, 1},  {16000, 16}, {16000, 32}, {16000, 40},
                        {32000, 2},  {32000, 32}, {32000, 64}, {32000, 80}};
  constexpr int kSpellFrom = 600, kSpellTo = 2600, kBlocks = 2900;
  for (const Case& c : cases) {
    for (int packet_blocks : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.rate) + " Hz, +-" + std::to_string(c.wobble) + ", " +
                   std::to_string(10 * packet_blocks) + " ms packets");
      const Call call = RunCall(
          c.rate,
          [&c, packet_blocks](int i, int n) {
            Sent s;
            s.seq = static_cast<uint16_t>(60000 + i / packet_blocks);
            s.ts = 0xffff0000u + static_cast<uint32_t>(i * n);
            if (i >= kSpellFrom && i < kSpellTo) {
              // Every fifth packet at an extreme, the rest uniform over the
              // whole range.
              const uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
              const int span = 2 * c.wobble + 1;
              int off = static_cast<int>((h >> 8) % static_cast<uint32_t>(span)) - c.wobble;
              if ((i / packet_blocks) % 5 == 0) off = (h >> 20) % 2 == 0 ? c.wobble : -c.wobble;
              s.ts += static_cast<uint32_t>(off);
            }
            return s;
          },
          kBlocks, {}, 0, packet_blocks);
      const double before = MeanLevel(call, kSpellFrom - 100, kSpellFrom);
      for (int k = kSpellFrom; k < kSpellTo; k += 100) {
        EXPECT_NEAR(MeanLevel(call, k, k + 100), before, 20.0) << "blocks from " << k;
      }
      EXPECT_EQ(call.counters.back().late, 0u);
      EXPECT_EQ(call.counters.back().store_full, 0u);
    }
  }
}

}  // namespace

namespace {

// A call of 12,000 packets at 16 kHz whose source changes at 30 s to one
// whose sequence numbers lie 1000 below the old ones (timestamps go on), two
// delay spikes of 100 ms having come before. The new stream is measured
// from its own first packet, so the change is no third peak: the buffer
// goes back to the level it had before, far below the maximum delay.
TEST(PlayoutTrace, NewSourceBelowTheOldSequenceKeepsTheDelay) {
  const Call call = RunCall(
      16000,
      [](int i, int n) {
        Sent s;
        s.seq = static_cast<uint16_t>(40000 + i - (i >= 3000 ? 1000 : 0));
        s.ts = 1000u + static_cast<uint32_t>(i * n);
        s.ssrc = i >= 3000 ? 0xb0b : 0xa1ce;
        return s;
      },
      12000, {{2400, 10}, {2700, 10}});
  // From 2 s after the change on, the buffer stays within the maximum
  // delay (it went to 470 ms when the change counted as a third peak).
  int worst = 0;
  for (int k = 3200; k < 12000; ++k) worst = std::max(worst, call.level_ms[static_cast<size_t>(k)]);
  EXPECT_LE(worst, 120);
  EXPECT_NEAR(MeanLevel(call, 3200, 3300), MeanLevel(call, 2900, 3000), 20.0);
  EXPECT_EQ(call.counters.back().store_full, 0u);
}

// Loss modes 1 (the decoder conceals) and 2 (the last block repeats): a
// block played without a packet adds a block of delay, which must be given
// back once the packets are there again. For 10 s every 20th packet is lost,
// or every 20th timestamp step is two packets long.
TEST(PlayoutTrace, LossModesWithoutExpandGiveBackTheDelayTheyAdd) {
  const struct {
    const char* name;
    Sender sender;
  } streams[] = {
      {"every 20th packet lost",
       [](int i, int n) {
         Sent s = Regular(i, n);
         s.send = !(i >= 500 && i < 1500 && i % 20 == 7);
         return s;
       }},
      {"every 20th timestamp step doubled",
       [](int i, int n) {
         Sent s = Regular(i, n);
         s.ts += static_cast<uint32_t>(n * (std::min(std::max(i - 500, 0), 1000) / 20));
         return s;
       }},
  };
  for (uint32_t mode : {1u, 2u}) {
    for (const auto& stream : streams) {
      SCOPED_TRACE("loss mode " + std::to_string(mode) + ", " + stream.name);
      const Call call = RunCall(16000, stream.sender, 2000, {}, mode);
      int worst = 0;
      for (int k = 500; k < 2000; ++k) worst = std::max(worst, call.level_ms[static_cast<size_t>(k)]);
      EXPECT_LE(worst, 120);
      // 3 s after the last gap the buffer is back near the target (40 ms
      // and the 20 ms minimum).
      EXPECT_LE(MeanLevel(call, 1700, 2000), 70.0);
      EXPECT_EQ(call.counters.back().store_full, 0u);
      EXPECT_EQ(call.counters.back().late, 0u);
    }
  }
}

}  // namespace

namespace {

// A stall of the network: 400 ms of packets held, then all at once. The
// store then holds more than three times the maximum delay; it is cut back
// to the target at once instead of being accelerated down over seconds,
// and the packets cut are counted as late.
TEST(PlayoutTrace, AStoreFarAboveTheMaximumDelayIsCutBackToTheTarget) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    const Call call = RunCall(rate, Regular, 1500, {{500, 40}});
    const double before = MeanLevel(call, 400, 500);
    // Within 2 s of the burst's arrival the level is back.
    EXPECT_NEAR(MeanLevel(call, 740, 840), before, 20.0);
    int worst = 0;
    for (int k = 545; k < 1500; ++k) worst = std::max(worst, call.level_ms[static_cast<size_t>(k)]);
    EXPECT_LE(worst, 120);
    EXPECT_GT(call.counters.back().late, 0u);
    EXPECT_EQ(call.counters.back().store_full, 0u);
  }
}

// A delay spike of 250 ms: the queue behind it plays out and is
// accelerated down; nothing that arrived is thrown away, and the level is
// back within 3 s.
TEST(PlayoutTrace, TheQueueBehindADelaySpikeIsPlayedNotCut) {
  for (int rate : {16000, 32000}) {
    SCOPED_TRACE(rate);
    const Call call = RunCall(rate, Regular, 1500, {{500, 25}});
    const double before = MeanLevel(call, 400, 500);
    EXPECT_NEAR(MeanLevel(call, 825, 925), before, 20.0);
    EXPECT_EQ(call.counters.back().late, 0u);
    EXPECT_EQ(call.counters.back().store_full, 0u);
  }
}

}  // namespace
