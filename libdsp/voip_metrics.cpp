/*
 * Turns the running state of a received stream into one quality record per report interval. Small
 * update functions feed a shared voip_metrics_state with loss events, round-trip delay, output
 * power and buffer level. voip_metrics_collect then derives rates, durations, decibel levels and
 * the E-model ratings from it, copies the per-packet maps and resets the interval counters last.
 * voip_metrics_init has to run first, since it stores the parameter record that Gmin and the
 * ratings come from. Nothing here takes a lock, so callers must keep updates and gathering from
 * overlapping.
 */
#include "libdsp/voip_metrics.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "libdsp/rx_channel.h"

namespace {

// Smoothing of the speech and noise powers, Q10.
constexpr uint32_t kPowerNew = 395;
// The two weights add up to 1024, so blending and dividing by 1024 leaves a steady power
// unchanged. Changing one means changing the other.
constexpr uint32_t kPowerOld = 629;
constexpr uint32_t kSpeechPower = 500;
// Block powers from 100 to 500 inclusive count as neither speech nor silence and leave both
// estimates alone.
constexpr uint32_t kSilencePower = 100;
constexpr uint32_t kDefaultRtdMs = 160;
constexpr uint32_t kDefaultEsdMs = 80;
constexpr uint32_t kMaxTr = 1000;

// x * 256 / of, limited to 255 (also when x >= of); 0 when either is 0.
uint32_t rate_256(uint32_t x, uint32_t of) {
  if (x == 0 || of == 0) return 0;
  if (x >= of) return 255;
  // The product needs 64 bits because x * 256 no longer fits in 32 from x = 2^24 on. Example: 5 of
  // 200 gives 1280 / 200 = 6, rounded down.
  const uint64_t r = uint64_t{x} * 256 / of;
  return r > 255 ? 255 : static_cast<uint32_t>(r);
}

// Negative values are caught before the cast, since converting a double of -1 or below to an
// unsigned type is undefined. The rest loses its fraction: 25.75 becomes 25.
uint32_t emodel_truncate(double v) { return v <= 0 ? 0 : static_cast<uint32_t>(v); }

// Fixed-point dB with 15 fraction bits: 32768 stands for 1 dB, 16384 for 0.5 dB.
double q15_db(int32_t v) { return v / 32768.0; }

// The packet-loss-concealment bits of the receiver configuration byte.
uint32_t plc_bits(uint32_t loss_mode) {
  switch (loss_mode) {
    case 0:
    case 3:
      return 0x80;
    case 1:
      return 0x40;
    case 2:
      return 0xc0;
    default:
      return 0;
  }
}

}  // namespace

int voip_metrics_init(voip_metrics_state* m, const uint32_t* params, uint32_t block_duration_ms,
                      uint32_t output_rate) {
  // Cleared before params is checked, so a refused call still leaves m->params null, which
  // voip_metrics_quality reads as "no rating possible".
  std::memset(m, 0, sizeof *m);
  if (params == nullptr) return -1;
  m->params = params;
  m->block_duration_ms = block_duration_ms;
  m->output_rate = output_rate;
  m->gmin = params[0];
  m->rtd_config = params[1];
  m->esd_config = params[2];
  // The default is only a starting value. The raw 0 stays in rtd_config and esd_config and makes
  // voip_metrics_update_delay write 0 from its first call on.
  m->rtd_ms = params[1] != 0 ? params[1] : kDefaultRtdMs;
  m->esd_ms = params[2] != 0 ? params[2] : kDefaultEsdMs;
  m->jitter_min = 0xffff;
  return 0;
}

void voip_metrics_clear_maps(voip_metrics_state* m) {
  std::memset(m->received_flags, 0, sizeof m->received_flags);
  // RFC 3611 sense: a packet is flagged when it came again.
  std::memset(m->duplicate_flags, 0, sizeof m->duplicate_flags);
  std::memset(m->receipt_times, 0, sizeof m->receipt_times);
}

// The noise estimate, the delay figures and the buffer levels carry over into the new interval,
// while the speech power starts again from 0.
void voip_metrics_reset(voip_metrics_state* m) {
  voip_metrics_clear_maps(m);
  m->blocks = 0;
  m->lost_total = 0;
  m->discard_total = 0;
  m->last_loss_at = 0;
  m->burst_blocks = 0;
  m->burst_lost = 0;
  m->gap_blocks = 0;
  m->gap_lost = 0;
  m->jitter_max = 0;
  m->jitter_mean = 0;
  m->jitter_sum = 0;
  m->jitter_sumsq = 0;
  m->signal_power = 0;
  m->jitter_min = 0xffff;
  m->begin_seq = m->end_seq;
}

void voip_metrics_count_burst(voip_metrics_state* m, uint32_t lost, uint32_t discarded) {
  m->lost_total += lost;
  m->discarded += discarded;
  m->discard_total += discarded;
  const uint32_t n = lost + discarded;
  // Distance in blocks from the previous event. With gmin 16, events at blocks 90 and 100 lie 10
  // apart, so the second adds its packets and those 10 blocks to the burst. The extra test on
  // blocks is needed because last_loss_at is 0 after a reset without any event there; an event at
  // block 5 would otherwise look like a burst.
  const uint32_t since = m->blocks - m->last_loss_at;
  m->last_loss_at = m->blocks;
  if (m->blocks > m->gmin && since < m->gmin) {
    m->burst_lost = static_cast<uint16_t>(m->burst_lost + n);
    m->burst_blocks += since;
  } else {
    m->gap_lost = static_cast<uint16_t>(m->gap_lost + n);
    m->gap_blocks += since;
  }
}

void voip_metrics_update_delay(uint32_t now, voip_metrics_state* m, uint32_t dlsr, uint32_t lsr) {
  if (m->rtd_config == 0) {
    m->rtd_ms = 0;
  } else if (now - dlsr < lsr) {
    m->rtd_invalid += 1;
  } else {
    // A - LSR - DLSR is already the whole round trip (RFC 3550 6.4.1).
    const uint32_t a = now - dlsr - lsr;
    // The difference is in 1/65536 s, so the high half holds seconds and the low half the
    // fraction: 0x18000 gives 1000 + 500 = 1500 ms. Splitting it keeps the products within 32
    // bits. A result of 31 s (0x1f0000) or more is ignored and the previous delay stays.
    if (a < 0x1f0000) m->rtd_ms = (a >> 16) * 1000 + (((a & 0xffff) * 1000) >> 16);
  }
  m->esd_ms = m->esd_config != 0 ? m->jb_level / 128 + 40 : 0;
}

void voip_metrics_update_level(int count, const int16_t* samples, voip_metrics_state* m) {
  if (count <= 0 || samples == nullptr) return;
  // The mean power of the block as the output level meter measures it: the
  // sum of x*x >> 8 over the samples, divided by their count and saturated
  // to 16 bits.
  uint64_t sum = 0;
  // The largest square, 32768 * 32768 = 2^30, still fits in an int. The shift is applied per
  // sample, so a sample below 16 in magnitude adds nothing.
  for (int i = 0; i < count; ++i) sum += static_cast<uint32_t>(samples[i] * samples[i]) >> 8;
  const uint64_t mean = sum / static_cast<uint64_t>(count);
  const auto p = static_cast<uint32_t>(mean > 0xffff ? 0xffff : mean);
  // From 0, a block of power 1000 moves the speech estimate to 395000 / 1024 = 385; quieter blocks
  // do not pull it down unless they exceed the speech threshold too.
  if (p > kSpeechPower) m->signal_power = (m->signal_power * kPowerOld + p * kPowerNew) / 1024;
  if (p < kSilencePower) {
    // The noise estimate falls at once and rises slowly.
    m->noise_power = m->noise_power < p ? (p * kPowerNew + m->noise_power * kPowerOld) / 1024 : p;
  }
}

void voip_metrics_track_value(uint32_t value, voip_metrics_state* m) {
  const uint64_t x16 = uint64_t{value} * 16;
  // Levels are kept in sixteenths and held at 0x7fffff. Readers divide by 128, which yields an
  // eighth of the given value: 100 is stored as 1600 and read as 12.
  const uint32_t v = x16 > 0x7ffff0 ? 0x7fffff : static_cast<uint32_t>(x16);
  m->jb_level = v;
  m->jb_level_smooth = v / 256 + static_cast<uint32_t>(uint64_t{m->jb_level_smooth} * 255 / 256);
  if (v > m->jb_level_max) m->jb_level_max = v;
}

void voip_metrics_delay_words(const voip_metrics_state* m, uint32_t out[3]) {
  out[0] = m->rtd_ms;
  out[1] = m->esd_ms;
  out[2] = m->jb_level / 128;
}

int32_t voip_metrics_levels_db(uint32_t power) {
  if (power == 0) return static_cast<int32_t>(VOIP_UNAVAILABLE);
  // Only the position of the highest set bit counts, so the level moves in steps of about 6 dB per
  // doubling. Power 256 gives n = 24, then 48000 / 332 = 144 and a level of -42; the largest
  // 16-bit power gives 0.
  const int32_t n = static_cast<int32_t>(std::bit_width(power)) - 1 + 16;
  return 2000 * n / 332 - 186;
}

void emodel_compute(uint32_t* r_factor, uint32_t* mos_lq, uint32_t* mos_cq, int32_t nc, int32_t nfor, int32_t wepl,
                    int32_t slr, int32_t rlr, uint32_t qdu, uint32_t ie, uint32_t bpl, uint32_t tr, uint32_t ta,
                    uint32_t t, uint32_t loss_percent, uint32_t echo_loss) {
  // Terminal values of a handset.
  constexpr double kPs = 35, kPr = 35, kDs = 3, kStmr = 15, kLstr = 18, kA = 0, kBurstR = 1;
  const double Nc = q15_db(nc), Nfor = q15_db(nfor), Wepl = q15_db(wepl), Slr = q15_db(slr), Rlr = q15_db(rlr);
  const double T = t, Ta = ta, Tr = tr;
  const double telr = Slr + Rlr + echo_loss;
  const double olr = Slr + Rlr;
  // The packet loss enters as a percentage.
  const double ppl = loss_percent;

  // Basic signal-to-noise ratio.
  const double nfo = Nfor + Rlr;
  const double nos = kPs - Slr - kDs - 100 + 0.004 * std::pow(kPs - olr - kDs - 14, 2);
  const double pre = kPr + 10 * std::log10(1 + std::pow(10, (10 - kLstr) / 10));
  const double nor = Rlr - 121 + pre + 0.008 * std::pow(pre - 35, 2);
  // Noise sources add as powers, not as decibels, so each leaves the log domain, is summed, and
  // the total is converted back.
  const double no = 10 * std::log10(std::pow(10, Nc / 10) + std::pow(10, nos / 10) + std::pow(10, nor / 10) +
                                    std::pow(10, nfo / 10));
  const double ro = 15 - 1.5 * (Slr + no);

  // Simultaneous impairments.
  const double xolr = olr + 0.2 * (64 + no - Rlr);
  const double iolr = 20 * (std::pow(1 + std::pow(xolr / 8, 8), 1.0 / 8) - xolr / 8);
  const double stmro = -10 * std::log10(std::pow(10, -kStmr / 10) + std::exp(-T / 4) * std::pow(10, -telr / 10));
  const double ist = 12 * std::pow(1 + std::pow((stmro - 13) / 6, 8), 1.0 / 8) -
                     28 * std::pow(1 + std::pow((stmro + 1) / 19.4, 35), 1.0 / 35) -
                     13 * std::pow(1 + std::pow((stmro - 3) / 33, 13), 1.0 / 13) + 29;
  // A qdu of 0 is taken as 1, because the logarithm of 0 is minus infinity and would spoil the
  // whole rating.
  const double q = 37 - 15 * std::log10(qdu == 0 ? 1.0 : static_cast<double>(qdu));
  const double g = 1.07 + 0.258 * q + 0.0602 * q * q;
  const double y = (ro - 100) / 15 + 46 / 8.4 - g / 9;
  const double z = 46.0 / 30 - g / 40;
  const double iq = 15 * std::log10(1 + std::pow(10, y) + std::pow(10, z));
  const double is = iolr + ist + iq;

  // Delay impairments: talker echo, listener echo, absolute delay.
  const double terv = telr - 40 * std::log10((1 + T / 10) / (1 + T / 150)) + 6 * std::exp(-0.3 * T * T);
  const double roe = -1.5 * (no - Rlr);
  const double re = 80 + 2.5 * (terv - 14);
  const double idte = ((roe - re) / 2 + std::sqrt((roe - re) * (roe - re) / 4 + 100) - 1) * (1 - std::exp(-T));
  const double rle = 10.5 * (Wepl + 7) * std::pow(Tr + 1, -0.25);
  const double idle = (ro - rle) / 2 + std::sqrt((ro - rle) * (ro - rle) / 4 + 169);
  double idd = 0;
  // Absolute delay costs nothing up to 100 ms. At 200 ms x is 1 and the impairment comes to about
  // 3 points.
  if (Ta > 100) {
    const double x = std::log10(Ta / 100) / std::log10(2.0);
    idd = 25 * (std::pow(1 + std::pow(x, 6), 1.0 / 6) - 3 * std::pow(1 + std::pow(x / 3, 6), 1.0 / 6) + 2);
  }
  const double id = idte + idle + idd;

  // Equipment impairment under packet loss.
  const double ie_eff = ie + (95.0 - ie) * ppl / (ppl / kBurstR + bpl + 1e-6);

  auto limit = [](double v) { return v < 10 ? 10.0 : (v > 100 ? 100.0 : v); };
  const double r = limit(ro - is - id - ie_eff + kA);
  const double r_lq = limit(ro - is - ie_eff + kA);
  // The limit to 10..100 keeps this cubic inside its useful range. A rating of 50 gives 1 + 1.75 -
  // 0.175 = 2.575, reported as 25.
  auto mos = [](double x) { return 1 + 0.035 * x + 7e-6 * x * (x - 60) * (100 - x); };
  *r_factor = emodel_truncate(r);
  *mos_cq = emodel_truncate(mos(r) * 10);
  *mos_lq = emodel_truncate(mos(r_lq) * 10);
}

namespace {

// Loss and discard rates of the interval, in 1/256.
void voip_metrics_loss_rates(const voip_metrics_state* m, voip_metrics* out) {
  out->loss_rate = rate_256(m->cumulative_lost, m->received);
  out->discard_rate = m->received == 0 ? 0 : rate_256(m->discarded, m->received);
}

// Density (in 1/256) and duration of the bursts and of the gaps.
void voip_metrics_burst_gap(const voip_metrics_state* m, voip_metrics* out) {
  // The block count is the divisor and the duration's base; without one the fields keep the 0 that
  // voip_metrics_collect put there.
  if (m->burst_blocks != 0) {
    out->burst_density = rate_256(m->burst_lost, m->burst_blocks);
    out->burst_duration = m->block_duration_ms * m->burst_blocks;
  }
  if (m->gap_blocks != 0) {
    out->gap_density = rate_256(m->gap_lost, m->gap_blocks);
    out->gap_duration = m->block_duration_ms * m->gap_blocks;
  }
}

// R factor and MOS from the E-model with the channel's parameters, the
// round trip and the loss; 127 ("unavailable") without parameters.
void voip_metrics_quality(const dsp_rx* rx, const voip_metrics_state* m, voip_metrics* out) {
  out->r_factor = VOIP_UNAVAILABLE;
  out->ext_r_factor = VOIP_UNAVAILABLE;
  if (m->params == nullptr) return;
  const uint32_t* p = m->params;
  const uint32_t tr = m->rtd_ms < kMaxTr ? m->rtd_ms : kMaxTr;
  // With nothing received the loss counts as total. Otherwise 3 lost and 1 discarded against 200
  // received make 400 / 200 = 2 percent.
  uint32_t loss = 100;
  if (m->received != 0) {
    const uint64_t l = (uint64_t{m->discarded} + m->cumulative_lost) * 100 / m->received;
    loss = l > 100 ? 100 : static_cast<uint32_t>(l);
  }
  // qdu, Ie and Bpl are the current codec's, which the channel keeps.
  emodel_compute(&out->r_factor, &out->mos_lq, &out->mos_cq, static_cast<int32_t>(p[3]), static_cast<int32_t>(p[4]),
                 static_cast<int32_t>(p[5]), static_cast<int32_t>(p[6]), static_cast<int32_t>(p[7]), rx->codec_emodel[0],
                 rx->codec_emodel[1], rx->codec_emodel[2], tr, tr / 2, tr / 2, loss, VOIP_RERL);
}

}  // namespace

int voip_metrics_collect(dsp_rx* rx, voip_metrics* out, voip_flag_copy* flags) {
  // Both outputs are cleared first, so a channel with xr_on 0 returns zeros rather than old
  // contents.
  std::memset(out, 0, sizeof *out);
  if (flags != nullptr) std::memset(flags, 0, sizeof *flags);
  if (rx->xr_on == 0) return 0;
  voip_metrics_state* m = &rx->metrics;
  out->source_ssrc = rx->ssrc;
  out->begin_seq = m->begin_seq;
  out->end_seq = m->end_seq;
  out->start_clock = m->start_clock;
  // No receiver reference time of the peer is kept, so LRR and DLRR stay 0
  // ("no reference time received", RFC 3611 4.5).
  out->lost = m->lost_interval;
  out->duplicated = rx->counters.duplicates;
  out->jitter_min = m->jitter_min;
  out->jitter_max = m->jitter_max;
  out->jitter_mean = m->jitter_mean;
  out->jitter_dev = m->jitter_dev;

  voip_metrics_loss_rates(m, out);
  voip_metrics_burst_gap(m, out);
  out->round_trip_delay = m->rtd_ms;
  out->end_system_delay = m->esd_ms;
  // Levels are usually negative and travel as two's complement in the unsigned field; readers must
  // convert back to a signed type.
  out->signal_level = static_cast<uint32_t>(voip_metrics_levels_db(m->signal_power));
  out->noise_level = static_cast<uint32_t>(voip_metrics_levels_db(m->noise_power));
  out->rerl = VOIP_RERL;
  out->gmin = m->gmin;

  voip_metrics_quality(rx, m, out);

  uint32_t config = plc_bits(rx->loss_mode);
  // Without jitter samples the maximum (0) lies below the minimum (0xFFFF):
  // that, too, reads as a buffer that did not adapt.
  if (rx->start_delay_ms == rx->min_delay_ms || out->jitter_max <= out->jitter_min) {
    config |= 0x20;  // non-adaptive
  } else {
    // The jitter spread is measured in units of two blocks: 40 to 200 with 20 ms blocks gives 160
    // / 40 = 4, hence 0x34. A block duration of 0 takes the top rate instead of dividing by zero.
    const uint32_t span = m->block_duration_ms == 0 ? 15 : (out->jitter_max - out->jitter_min) / (2 * m->block_duration_ms);
    config |= 0x30 | (span > 15 ? 15 : span);  // the rate field holds at most 15
  }
  out->rx_config = config;
  out->jb_nominal = m->jb_level / 128;
  out->jb_maximum = m->jb_level_max / 128;
  out->jb_abs_max = rx->max_delay_ms + rx->added_delay_ms;

  if (flags != nullptr) {
    std::memcpy(flags->received, m->received_flags, sizeof flags->received);
    std::memcpy(flags->duplicate, m->duplicate_flags, sizeof flags->duplicate);
    std::memcpy(flags->receipt_times, m->receipt_times, sizeof flags->receipt_times);
  }
  // Must stay last: it wipes the maps, burst counts and jitter extremes read above, and moves
  // begin_seq up to end_seq.
  voip_metrics_reset(m);
  return 0;
}
