#include "libdsp/arrival_stats.h"

#include <cstdint>
#include <cstring>

#include "libdsp/object.h"
#include "libdsp/rtp.h"
#include "libdsp/wrap.h"

namespace {

constexpr uint32_t kMaxCumulativeLost = 0xFFFFFF;

// cycles x 65536 + max_seq - base_seq + 1, which outgrows 32 bits after 2^32
// packets.
int64_t expected_count(const rx_arrival_stats* s) {
  return static_cast<int64_t>(s->cycles) * 65536 + static_cast<int64_t>(s->max_seq & 0xffff) -
         static_cast<int64_t>(s->base_seq & 0xffff) + 1;
}

uint32_t cumulative_lost(const rx_arrival_stats* s) {
  const int64_t lost = expected_count(s) - s->received;
  if (lost <= 0) return 0;
  return lost > kMaxCumulativeLost ? kMaxCumulativeLost : static_cast<uint32_t>(lost);
}

uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// floor(sqrt(v)) for any 64-bit v, one result bit per step.
uint32_t isqrt64(uint64_t v) {
  uint64_t root = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > v) bit >>= 2;
  while (bit != 0) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<uint32_t>(root);
}

// One jitter sample D into the XR statistics. The sums must hold as many
// samples as packets were received in the interval, so the stream's first
// sample (from its second packet) counts twice.
void jitter_sample(voip_metrics_state* m, const rx_arrival_stats* s, uint32_t d) {
  m->jitter_last = d;
  if (d > m->jitter_max) m->jitter_max = d;
  if (d < m->jitter_min) m->jitter_min = d;
  const uint64_t copies = s->received == 2 ? 2 : 1;
  m->jitter_sum += copies * d;
  m->jitter_sumsq += copies * d * static_cast<uint64_t>(d);
  const uint64_t n = s->received - s->received_prior;
  if (n == 0) return;
  const uint64_t mean = m->jitter_sum / n;
  m->jitter_mean = clamp32(mean);
  if (n < 2) return;
  // sumsq - mean^2 x n, where a product beyond 64 bits exceeds any sum.
  const uint64_t mean_sq = mean * mean;  // mean < 2^32 whenever the sums are sane
  uint64_t var = 0;
  if (mean <= UINT32_MAX && mean_sq <= UINT64_MAX / n && m->jitter_sumsq > mean_sq * n) {
    var = (m->jitter_sumsq - mean_sq * n) / (n - 1);
  }
  m->jitter_var = clamp32(var);
  m->jitter_dev = isqrt64(var);
}

// The metrics' share of one packet: loss counts and the XR window.
void window_update(voip_metrics_state* m, const rx_arrival_stats* s, uint16_t seq, uint32_t arrival) {
  m->cumulative_lost = cumulative_lost(s);
  const uint32_t expected = static_cast<uint32_t>(expected_count(s));
  const auto interval =
      static_cast<int32_t>((expected - s->expected_prior) - (s->received - s->received_prior));
  m->lost_interval = interval > 0 ? static_cast<uint32_t>(interval) : 0;
  m->received = s->received;
  // Index 0 is the sequence number after the window's begin; numbers before
  // the begin wrap to the far end and fall outside.
  const int d = static_cast<uint16_t>(seq - m->begin_seq) - 1;
  if (d >= 0 && d < VOIP_WINDOW) {
    // A sequence number seen before is a duplicate whatever becomes of the
    // packet afterwards (refused as late, for a full store, or stored).
    if (m->received_flags[d] != 0) m->duplicate_flags[d] = 1;
    m->received_flags[d] = 1;
    m->receipt_times[d] = arrival;
  }
  // A late packet leaves the end where the newest one put it.
  if (static_cast<int16_t>(static_cast<uint16_t>(seq - m->end_seq)) > 0) m->end_seq = seq;
}

uint32_t time_now() {
  uint32_t now = 0;
  if (dsp_config.get_time != nullptr) dsp_config.get_time(&now);
  return now;
}

// The block bodies an XR carries; false for a block too short for its
// fields.
bool parse_xr_block(const uint8_t* b, int bytes, rtcp_remote_xr* xr) {
  switch (b[0]) {
    case 1:
      if (bytes < 12) return false;
      xr->thinning = b[1] & 0x0f;
      xr->begin_seq = get_be16(b + 8);
      xr->end_seq = get_be16(b + 10);
      return true;
    case 3:
      // A block may carry no receipt time at all (a thinning that samples
      // no packet of the range); it then reports none.
      if (bytes < 12) return false;
      xr->first_receipt = bytes >= 16 ? get_be32(b + 12) : 0;
      return true;
    case 5:
      if (bytes < 16) return false;
      xr->lrr = get_be32(b + 8);
      xr->dlrr = get_be32(b + 12);
      return true;
    case 6:
      if (bytes < 40) return false;
      xr->begin_seq = get_be16(b + 8);
      xr->end_seq = get_be16(b + 10);
      xr->lost = get_be32(b + 12);
      xr->duplicated = get_be32(b + 16);
      xr->jitter_min = get_be32(b + 20);
      xr->jitter_max = get_be32(b + 24);
      xr->jitter_mean = get_be32(b + 28);
      xr->jitter_dev = get_be32(b + 32);
      std::memcpy(xr->ttl, b + 36, 4);
      return true;
    case 7:
      if (bytes < 36) return false;
      xr->loss_rate = b[8];
      xr->discard_rate = b[9];
      xr->burst_density = b[10];
      xr->gap_density = b[11];
      xr->burst_duration = get_be16(b + 12);
      xr->gap_duration = get_be16(b + 14);
      xr->round_trip_delay = get_be16(b + 16);
      xr->end_system_delay = get_be16(b + 18);
      xr->signal_level = b[20];
      xr->noise_level = b[21];
      xr->rerl = b[22];
      xr->gmin = b[23];
      xr->r_factor = b[24];
      xr->ext_r_factor = b[25];
      xr->mos_lq = b[26];
      xr->mos_cq = b[27];
      xr->rx_config = b[28];
      xr->reserved = b[29];
      xr->jb_nominal = get_be16(b + 30);
      xr->jb_maximum = get_be16(b + 32);
      xr->jb_abs_max = get_be16(b + 34);
      return true;
    default:  // 2 and 4 carry nothing kept
      return true;
  }
}

// Walks the XR blocks behind the sender's SSRC while the words read stay
// below the word count. -1 for a block type outside 1..7 or a block reaching
// past the packet.
int parse_xr(const uint8_t* packet, int size, int words, rtcp_remote_xr* xr) {
  int read = 0;
  int pos = 8;
  while (read < words) {
    if (pos + 4 > size) return -1;
    const uint8_t* b = packet + pos;
    const int type = b[0];
    const int block_words = get_be16(b + 2) + 1;
    if (type < 1 || type > 7 || pos + 4 * block_words > size) return -1;
    if (!parse_xr_block(b, 4 * block_words, xr)) return -1;
    read += block_words;
    pos += 4 * block_words;
  }
  return 0;
}

}  // namespace

void rx_arrival_stats_reset(rx_arrival_stats* stats, uint16_t seq) {
  std::memset(stats, 0, sizeof *stats);
  stats->base_seq = seq;
  stats->max_seq = seq;
}

int rtp_update_rx_stats(uint16_t seq, voip_metrics_state* metrics, rx_arrival_stats* stats, uint32_t rtp_timestamp,
                        uint32_t arrival) {
  stats->received += 1;
  const uint16_t max_seq = static_cast<uint16_t>(stats->max_seq);
  if (static_cast<int16_t>(static_cast<uint16_t>(seq - max_seq)) >= 0) {
    if (seq < max_seq) stats->cycles += 1;
    stats->max_seq = seq;
  }
  if (metrics != nullptr) window_update(metrics, stats, seq, arrival);
  if (stats->received >= 2) {
    // The change of relative transit time, in signed 32-bit arithmetic.
    const int32_t change =
        wrap_add32(stats->transit, wrap_sub32(static_cast<int32_t>(arrival), static_cast<int32_t>(rtp_timestamp)));
    const int32_t d = wrap_abs32(change);
    stats->jitter = wrap_add32(stats->jitter, shr32(wrap_add32(wrap_sub32(wrap_mul32(16, d), stats->jitter), 8), 4));
    if (metrics != nullptr) jitter_sample(metrics, stats, static_cast<uint32_t>(d));
  }
  stats->transit = wrap_sub32(static_cast<int32_t>(rtp_timestamp), static_cast<int32_t>(arrival));
  return 0;
}

void rtcp_compute_reception(rx_arrival_stats* stats, rtcp_reception* out) {
  const uint32_t expected = static_cast<uint32_t>(expected_count(stats));
  out->cumulative_lost = cumulative_lost(stats);
  const uint32_t expected_interval = expected - stats->expected_prior;
  const uint32_t received_interval = stats->received - stats->received_prior;
  const auto lost_interval = static_cast<int32_t>(expected_interval - received_interval);
  stats->expected_prior = expected;
  stats->received_prior = stats->received;
  out->fraction_lost = 0;
  if (expected_interval != 0 && lost_interval > 0 && stats->received != 0) {
    const uint64_t f = (static_cast<uint64_t>(lost_interval) << 8) / expected_interval;
    out->fraction_lost = f > 255 ? 255 : static_cast<uint32_t>(f);
  }
  out->cycles = stats->cycles & 0xffff;
  out->highest_seq = stats->max_seq & 0xffff;
  out->jitter = static_cast<uint32_t>(stats->jitter >> 4);
  out->lsr = 0;
  out->dlsr = 0;
  if (stats->last_sr != 0 && stats->last_sr_time != 0) {
    out->lsr = stats->last_sr;
    out->dlsr = time_now() - stats->last_sr_time;
  }
}

int rtcp_parse_report(const uint8_t* packet, rtcp_remote_xr* xr, rx_arrival_stats* stats, voip_metrics_state* metrics,
                      rtcp_remote_report* report, int size) {
  const int type = packet[1];
  const int length_field = get_be16(packet + 2);
  // Each packet must hold its fixed part: the sender's SSRC, and in a sender
  // report the sender information read below.
  if (size < 8 || (type == 200 && size < 28)) return -1;

  int block_at = 0;
  int block_words = 0;  // words behind the report block's source SSRC
  if (type == 200 && size >= 52 && length_field - 7 > 0) {
    block_at = 28;
    block_words = length_field - 7;
  } else if (type == 201 && length_field - 1 > 0) {
    block_at = 8;
    block_words = length_field - 2;
  }
  if (block_words > 5) block_words = 5;

  const uint32_t now = time_now();
  report->ssrc = get_be32(packet + 4);

  bool full_block = false;
  if (block_at != 0) {
    const uint8_t* w = packet + block_at + 4;
    if (block_words >= 1) {
      report->fraction_lost = w[0];
      report->cumulative_lost = get_be32(w) & 0xFFFFFF;
    }
    if (block_words >= 2) {
      report->cycles = get_be16(w + 4);
      report->highest_seq = get_be16(w + 6);
    }
    if (block_words >= 3) report->jitter = get_be32(w + 8);
    if (block_words >= 4) report->lsr = get_be32(w + 12);
    if (block_words >= 5) report->dlsr = get_be32(w + 16);
    full_block = block_words >= 5;
    stats->last_rr_time = now;
  }

  if (type == 207 && metrics != nullptr && length_field - 1 > 0) {
    xr->ssrc = get_be32(packet + 4);
    if (parse_xr(packet, size, length_field - 1, xr) != 0) return -1;
  }

  if (type == 200) {
    stats->last_sr = get_be32(packet + 10);
    stats->last_sr_time = now;
  }

  if (metrics != nullptr && full_block && report->lsr != 0 && report->dlsr != 0) {
    voip_metrics_update_delay(now, metrics, report->dlsr, report->lsr);
  }
  return 0;
}

int rtcp_parse_compound(int length, const uint8_t* packet, rx_arrival_stats* stats, voip_metrics_state* metrics,
                        rtcp_remote_report* report, rtcp_remote_xr* xr, uint32_t* types) {
  *types = 0;
  int pos = 0;
  while (pos < length) {
    if (packet == nullptr || length - pos < 4) return -1;
    const uint8_t* p = packet + pos;
    const int size = (get_be16(p + 2) + 1) * 4;
    if (size > length - pos) return -1;
    const int type = p[1];
    if (type == 200 || type == 201 || type == 207) {
      if (rtcp_parse_report(p, xr, stats, metrics, report, size) != 0) return -1;
    } else if (type != 202 && type != 203) {
      return -1;
    }
    // Unsigned, so that the earliest types shift out at the top.
    *types = (*types | static_cast<uint32_t>(type)) << 8;
    pos += size;
  }
  return 0;
}
