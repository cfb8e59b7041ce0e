// The playout decision as a table: inputs and state -> code and new state.
#include "libdsp/decision.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "libdsp/jitter_control.h"
#include "libdsp/playout.h"

namespace {

// 16 kHz, 10 ms blocks and packets: with a target of one packet the
// accelerate threshold is max(256, 192 + 512) = 704 and the pre-emptive one
// 192 (Q8 packets).
constexpr int kBlock = 160;
// Far enough from both ends of the 32-bit range that the small offsets in the table do not wrap;
// the rows about wrapping set their own play_ts.
constexpr uint32_t kPlay = 48000;

// One call of the decision. The defaults describe a packet that is due now, after normal playout,
// with a level between the two thresholds, so a row names only what differs from that. Designated
// initialisers must follow the order of the fields, which matters when a field is added or moved.
struct Row {
  const char* name;
  // state
  int cn_state = 0;
  // Starting value of the comfort-noise timestamp offset. With 480 a packet only 320 ahead counts
  // as reached and plays; with 0 the same packet waits.
  int32_t cn_offset = 0;
  // Q8 packets: 256 is one packet, so 500 is just under two.
  int32_t filtered = 500;
  // With 0 samples cannot be converted to packets; the row for it accelerates at 256, the target
  // itself, in spite of its extra delay.
  int16_t packet_len = 160;
  // 20 ms are 320 samples, two packets or 512 in Q8. That lifts the pre-emptive threshold from 192
  // to 704, so 700 falls below it, and the accelerate one from 704 to 1216, so 1000 no longer
  // reaches it.
  uint32_t extra_ms = 0;
  // A row's 4 is still 2 when the decision looks at it, enough to hold back either kind of
  // scaling.
  uint32_t hold = 0;  // halved by the level filter before it is read
  // inputs
  uint32_t play_ts = kPlay;
  // Signed, so a negative value is a packet older than the playout point. It has no effect when
  // no_packet is set.
  int32_t ahead = 0;  // pkt_ts - play_ts
  int no_packet = 0;
  int pkt_cn = 0;
  int prev_op = LAST_OP_NORMAL;
  int loss_mode = 0;
  int frame_len = kBlock;
  int level = 320;
  int expand_run = 0;
  int bgn_only = 0;
  int dtmf = 0;
  // results
  int code = 0;
  int after_normal = -1;  // -1: not checked
  // The change expected in the offset, not its final value. For the SID 1000 samples ahead with a
  // target of one packet, 1000 - 160 = 840.
  int32_t cn_offset_after = 0;
};

// Many rows come in pairs that differ in one value on either side of a limit, so a comparison
// changed from "at least" to "more than" fails by name. Examples are 256 against 257 filtered
// after an expand, and 160 against 161 samples of level with short frames. The row at 2816 sits on
// 4 x 704, the level from which a hold no longer counts. Keep both halves of a pair when changing
// a limit.
const Row kRows[] = {
    {.name = "missing packet expands", .no_packet = 1, .code = 4, .after_normal = 1},
    {.name = "missing packet during DTMF plays the tone", .no_packet = 1, .dtmf = 1, .code = 10},
    {.name = "missing packet after comfort noise continues it", .cn_state = 1, .no_packet = 1, .code = 6},
    {.name = "missing packet after decoder comfort noise", .cn_state = 2, .no_packet = 1, .code = 7},
    {.name = "due packet between the thresholds plays", .filtered = 500, .code = 1, .after_normal = 1},
    {.name = "due packet at the accelerate threshold", .filtered = 704, .code = 2},
    {.name = "accelerate waits for the hold", .filtered = 704, .hold = 4, .code = 1},
    {.name = "four times the threshold ignores the hold", .filtered = 2816, .hold = 4, .code = 2},
    {.name = "below three quarters of the target", .filtered = 191, .code = 8},
    {.name = "pre-emptive expand waits for the hold", .filtered = 191, .hold = 4, .code = 1},
    {.name = "due after an expand never scales",
     .filtered = 2816,
     .prev_op = LAST_OP_EXPAND,
     .code = 1,
     .after_normal = 0},
    {.name = "due after recovery never scales",
     .filtered = 100,
     .prev_op = LAST_OP_RECOVER,
     .code = 1,
     .after_normal = 0},
    {.name = "due during DTMF never scales", .filtered = 2816, .dtmf = 1, .code = 1},
    {.name = "extra delay raises the accelerate threshold", .filtered = 1000, .extra_ms = 20, .code = 1},
    {.name = "extra delay raises the pre-emptive threshold", .filtered = 700, .extra_ms = 20, .code = 8},
    {.name = "packet length 0: the target alone", .filtered = 256, .packet_len = 0, .extra_ms = 20, .code = 2},
    {.name = "older packet resynchronises", .ahead = -160, .code = 0},
    {.name = "ahead across the wrap is not older", .play_ts = 0xFFFFFF60u, .ahead = 160, .code = 4},
    {.name = "older across the wrap", .play_ts = 0x10u, .ahead = -0x20, .code = 0},
    {.name = "30 ms ahead after one expand keeps expanding",
     .filtered = 256,
     .ahead = 480,
     .prev_op = LAST_OP_EXPAND,
     .expand_run = 1,
     .code = 4,
     .after_normal = 0},
    {.name = "after ten expands the packet is merged",
     .filtered = 256,
     .ahead = 480,
     .prev_op = LAST_OP_EXPAND,
     .expand_run = 10,
     .code = 3},
    {.name = "buffer above target after an expand merges",
     .filtered = 257,
     .ahead = 480,
     .prev_op = LAST_OP_EXPAND,
     .expand_run = 1,
     .code = 3},
    {.name = "packet inside the expanded span merges",
     .filtered = 256,
     .ahead = 320,
     .prev_op = LAST_OP_EXPAND,
     .expand_run = 3,
     .code = 3},
    {.name = "short frames with more than 20 ms buffered merge",
     .ahead = 160,
     .frame_len = 80,
     .level = 161,
     .code = 3},
    {.name = "short frames with 20 ms buffered expand", .ahead = 160, .frame_len = 80, .level = 160, .code = 4},
    {.name = "after comfort noise a packet already reached plays",
     .cn_offset = 480,
     .ahead = 320,
     .prev_op = LAST_OP_CNG,
     .level = 10,
     .code = 1},
    {.name = "after comfort noise a packet ahead waits", .ahead = 320, .prev_op = LAST_OP_CNG, .level = 10, .code = 6},
    {.name = "after decoder comfort noise a packet ahead waits",
     .ahead = 320,
     .prev_op = LAST_OP_CODEC_CNG,
     .level = 10,
     .code = 7},
    {.name = "after comfort noise a full buffer plays", .ahead = 320, .prev_op = LAST_OP_CNG, .level = 641, .code = 1},
    {.name = "background noise only waits like comfort noise", .ahead = 320, .level = 10, .bgn_only = 1, .code = 4},
    {.name = "a long expand run with a packet waiting resets", .ahead = 160, .expand_run = 101, .code = 9},
    {.name = "after a failed block without a packet", .no_packet = 1, .prev_op = LAST_OP_ERROR, .code = 4},
    {.name = "after a failed block with a packet", .prev_op = LAST_OP_ERROR, .code = 0},
    {.name = "SID ahead during comfort noise", .ahead = 100, .pkt_cn = 1, .prev_op = LAST_OP_CNG, .code = 6},
    {.name = "SID ahead after speech", .ahead = 100, .pkt_cn = 1, .code = 5},
    {.name = "SID far ahead is pulled in to one target",
     .filtered = 256,
     .ahead = 1000,
     .pkt_cn = 1,
     .prev_op = LAST_OP_CNG,
     .code = 6,
     .cn_offset_after = 840},
    {.name = "loss mode 3 expands like 0", .no_packet = 1, .loss_mode = 3, .code = 4},
    {.name = "decoder concealment, missing", .no_packet = 1, .loss_mode = 1, .code = 11},
    {.name = "decoder concealment, ahead", .ahead = 160, .loss_mode = 1, .code = 12},
    {.name = "decoder concealment, due", .loss_mode = 1, .code = 1},
    {.name = "repeat, missing", .no_packet = 1, .loss_mode = 2, .code = 13},
    {.name = "repeat, ahead", .ahead = 160, .loss_mode = 2, .code = 14},
    {.name = "repeat, ahead during decoder comfort noise", .cn_state = 2, .ahead = 160, .loss_mode = 2, .code = 7},
    {.name = "repeat, SID already due", .ahead = -10, .pkt_cn = 1, .loss_mode = 2, .code = 5},
    {.name = "unknown loss mode, missing", .no_packet = 1, .loss_mode = 5, .code = 0},
    {.name = "unknown loss mode, ahead during comfort noise", .cn_state = 1, .ahead = 160, .loss_mode = 5, .code = 0},
};

TEST(Decision, Table) {
  for (const Row& r : kRows) {
    // A zeroed object for each row keeps the state one call leaves behind from reaching the next.
    rx_jitter j;
    std::memset(&j, 0, sizeof j);
    j.ctrl.level_factor = 0;  // the filtered level stays as the row sets it
    j.ctrl.filtered_level = r.filtered;
    // One packet in Q8, which the thresholds quoted at the top assume.
    j.ctrl.target_level = 256;
    j.ctrl.packet_len = r.packet_len;
    j.ctrl.extra_delay_ms = r.extra_ms;
    j.ctrl.rescale_hold = r.hold;
    j.decision.cn_state = r.cn_state;
    j.decision.cn_ts_offset = r.cn_offset;
    // 7 is a value no row expects, so a 0 or 1 found afterwards must have been written by the
    // call.
    j.decision.after_normal = 7;
    // Unsigned addition wraps as RTP timestamps do: 0xFFFFFF60 + 160 gives 0, numerically smaller
    // yet still ahead, and 0x10 - 0x20 gives 0xFFFFFFF0, numerically larger yet older.
    const uint32_t pkt_ts = r.no_packet != 0 ? 0 : r.play_ts + static_cast<uint32_t>(r.ahead);
    const int code = jitter_choose_operation(&j, r.frame_len, r.level, r.play_ts, pkt_ts, r.no_packet, r.pkt_cn,
                                             r.prev_op, r.loss_mode, kBlock, r.expand_run, 2, r.bgn_only, r.dtmf);
    // Not fatal, so one run reports every row that fails.
    EXPECT_EQ(code, r.code) << r.name;
    if (r.after_normal >= 0) {
      EXPECT_EQ(j.decision.after_normal, r.after_normal) << r.name;
    }
    EXPECT_EQ(j.decision.cn_ts_offset, r.cn_offset + r.cn_offset_after) << r.name;
  }
}

TEST(Decision, TimeScalingFlagSurvivesOnlyATimeScaling) {
  // The four operations that scaled time are listed with three that did not, among them an
  // accelerate that failed.
  for (int op : {LAST_OP_NORMAL, LAST_OP_ACCELERATE, LAST_OP_ACCELERATE_LOW, LAST_OP_PREEMPTIVE, LAST_OP_PREEMPTIVE_LOW,
                 LAST_OP_ACCELERATE_FAIL, LAST_OP_EXPAND}) {
    rx_jitter j;
    std::memset(&j, 0, sizeof j);
    j.ctrl.packet_len = 160;
    j.ctrl.scaled = 1;
    // 160 samples are one packet of packet_len, so the discount is 256 in Q8.
    j.ctrl.scaled_samples = 160;
    j.ctrl.filtered_level = 1024;
    // A factor of 0 leaves the level alone even though the call passes an empty buffer, so any
    // change in filtered_level comes from the discount.
    j.ctrl.level_factor = 0;
    jitter_choose_operation(&j, kBlock, 0, kPlay, kPlay, 0, 0, op, 0, kBlock, 0, 2, 0, 0);
    const bool kept = op == LAST_OP_ACCELERATE || op == LAST_OP_ACCELERATE_LOW || op == LAST_OP_PREEMPTIVE ||
                      op == LAST_OP_PREEMPTIVE_LOW;
    // A scaling that took effect is discounted from the filtered level once.
    EXPECT_EQ(j.ctrl.filtered_level, kept ? 1024 - 256 : 1024) << op;
    // Cleared in both cases; a flag left set would discount the same scaling again on the next
    // block.
    EXPECT_EQ(j.ctrl.scaled, 0) << op;
    // A scaling that counted also starts the hold that keeps the next one waiting.
    EXPECT_EQ(j.ctrl.rescale_hold, kept ? 16u : 0u) << op;
  }
}

TEST(Decision, ComfortNoiseBlocksAdvanceTheTimersInsteadOfFiltering) {
  rx_jitter j;
  std::memset(&j, 0, sizeof j);
  j.ctrl.packet_len = 160;
  j.ctrl.level_factor = 250;
  j.ctrl.filtered_level = 1000;
  j.ctrl.rescale_hold = 8;
  // The level of 5000 samples would move filtered_level if the filter ran, so the unchanged 1000
  // shows that it was skipped.
  jitter_choose_operation(&j, kBlock, 5000, kPlay, 0, 1, 0, LAST_OP_CNG, 0, kBlock, 0, 2, 0, 0);
  EXPECT_EQ(j.ctrl.filtered_level, 1000);
  // Both timers count samples and grow by one block.
  EXPECT_EQ(j.ctrl.since_last_packet, 160u);
  EXPECT_EQ(j.ctrl.peak_timer, 160u);
  // The hold is halved even on blocks where the filter is skipped.
  EXPECT_EQ(j.ctrl.rescale_hold, 4u);
  // Otherwise the level filter runs: (256 - 250) x 62 packets + 1000 x 250 / 256.
  jitter_choose_operation(&j, kBlock, 5000, kPlay, 0, 1, 0, LAST_OP_NORMAL, 0, kBlock, 0, 2, 0, 0);
  // The level is still 1000 from the first call, so the order of the two calls matters. Both
  // divisions round down: 10000 / 160 is 62 and 250000 >> 8 is 976, giving 372 + 976 = 1348.
  EXPECT_EQ(j.ctrl.filtered_level, 6 * (2 * 5000 / 160) + (1000 * 250 >> 8));
}

}  // namespace
