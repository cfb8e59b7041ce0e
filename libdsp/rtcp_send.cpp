/*
 * Assembles the RTCP compounds of a TX channel as big-endian bytes in the caller's buffer. SR, RR
 * and BYE requests all go through build_report, which writes the fixed part and one report block
 * per attached RX channel, then appends SDES and XR when asked; a BYE follows after that. The
 * packet and block builders return the bytes they wrote and their callers advance by that amount.
 * The figures of the last report block and XR stay in tx->stats.rtcp. rtcp_interval_setup stands
 * apart: it corrects the settings and sets the first due time.
 */
#include "libdsp/rtcp_send.h"

#include <cstring>

#include "libdsp/rtp.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"

namespace {

// One SDES item. The text may fill all 16 bytes without a NUL, because the length loop in
// rtcp_build_sdes also stops at the array size.
struct sdes_item {
  uint32_t type;
  char text[16];
};

constexpr sdes_item kSdesItems[4] = {{1, "kelvo"}, {2, "kelvo"}, {3, "kelvo"}, {4, "12345678"}};

constexpr int kSrFixed = 28;
constexpr int kRrFixed = 8;
constexpr int kReportBlock = 24;
constexpr int kXrHeader = 8;

// Both words stay zero when no clock hook is set, so the report then carries a zero NTP time.
void ntp_now(uint32_t* seconds, uint32_t* fraction) {
  *seconds = 0;
  *fraction = 0;
  if (dsp_config.get_ntp_time != nullptr) dsp_config.get_ntp_time(seconds, fraction);
}

// `bytes` must be a multiple of 4 and include the header itself: an RR with one report block is 32
// bytes and gets length 7.
void put_header(uint8_t* p, uint8_t first, uint8_t type, int bytes) {
  p[0] = first;
  p[1] = type;
  put_be16(p + 2, static_cast<uint16_t>(bytes / 4 - 1));
}

uint32_t xr_bit(int block_type) { return DSP_TX_RTCP_XR_BT1 << (block_type - 1); }

// SR or RR with their report blocks, then SDES and XR when asked.
int build_report(uint8_t* buffer, dsp_tx* tx, bool sender, int with_sdes, int with_xr) {
  int at = sender ? kSrFixed : kRrFixed;
  std::memset(buffer, 0, static_cast<size_t>(at));
  put_be32(buffer + 4, tx->ssrc);
  if (sender) {
    uint32_t sec = 0;
    uint32_t frac = 0;
    ntp_now(&sec, &frac);
    put_be32(buffer + 8, sec);
    put_be32(buffer + 12, frac);
    put_be32(buffer + 16, tx->last_sent_ts);
    put_be32(buffer + 20, tx->counters.packets_sent);
    put_be32(buffer + 24, tx->counters.payload_bytes);
  }
  uint8_t count = 0;
  // Empty slots are skipped, so the blocks lie back to back and the count in the header matches
  // them.
  for (dsp_rx* rx : tx->report_sources) {
    if (rx == nullptr) continue;
    at += rtcp_build_report_block(rx, buffer + at, tx);
    count += 1;
  }
  put_header(buffer, static_cast<uint8_t>(0x80 + count), sender ? RTCP_SR : RTCP_RR, at);
  if (with_sdes != 0) at += rtcp_build_sdes(tx, buffer + at);
  if (with_xr != 0) at += rtcp_build_xr(tx, tx->report_sources[0], buffer + at);
  return at;
}

// The XR's window (RFC 3611 4.1): the sequence numbers from `begin` up to,
// not including, `end`; `n` of them, at most 1000, the first at index 0 of
// the flag maps. With thinning T only the packets whose sequence number is
// a multiple of 2^T are reported: the first at index `first`, then every
// `step`-th, `count` in all.
struct xr_range {
  uint16_t begin;
  uint16_t end;
  uint32_t n;
  uint32_t step;
  uint32_t first;
  uint32_t count;
};

// The window starts just after begin_seq. With begin_seq 100, end_seq 120 and T = 2, begin is 101,
// end 121, n 20 and step 4; 101 & 3 is 1, so first is 3 (packet 104) and count is (20 - 3 + 3) / 4
// = 5, the last being packet 120.
xr_range xr_window(const voip_metrics& m, uint32_t thinning) {
  const auto base = static_cast<uint16_t>(m.begin_seq);
  xr_range r{base, base, 0, 1u << thinning, 0, 0};
  // The 16-bit difference stays right across a sequence wrap: 65530 to 4 gives 10.
  uint32_t n = static_cast<uint16_t>(static_cast<uint16_t>(m.end_seq) - base);
  if (n == 0) return r;
  if (n > RTCP_XR_MAX_RANGE) n = RTCP_XR_MAX_RANGE;
  r.n = n;
  r.begin = static_cast<uint16_t>(base + 1);
  r.end = static_cast<uint16_t>(r.begin + n);
  r.first = (r.step - (r.begin & (r.step - 1))) & (r.step - 1);
  r.count = n > r.first ? (n - r.first + r.step - 1) / r.step : 0;
  return r;
}

int block_header(uint8_t* p, uint8_t type, uint8_t specific, int words) {
  p[0] = type;
  p[1] = specific;
  put_be16(p + 2, static_cast<uint16_t>(words));
  return 4;
}

// Blocks 1 and 2: bit-vector chunks of the sampled flags, the first sampled
// packet in bit 14 of the first chunk, an even number of chunks.
int xr_flags_block(uint8_t* p, uint8_t type, uint32_t thinning, uint32_t ssrc, const xr_range& r, const uint8_t* flags) {
  const uint32_t count = r.count;
  // Two 16-bit chunks fill one word, so an even number keeps the block word-aligned: 31 sampled
  // packets need 3 chunks and get 4. The block length is then chunks / 2 plus two words for the
  // SSRC and the sequence range.
  uint32_t chunks = (count + 14) / 15;
  chunks += chunks % 2;
  block_header(p, type, static_cast<uint8_t>(thinning), static_cast<int>(chunks / 2 + 2));
  put_be32(p + 4, ssrc);
  put_be16(p + 8, r.begin);
  put_be16(p + 10, r.end);
  int at = 12;
  for (uint32_t c = 0; c < chunks; ++c) {
    uint16_t chunk = 0;
    const uint32_t first = c * 15;
    if (first < count) {
      chunk = 0x8000;
      for (uint32_t b = 0; b < 15 && first + b < count; ++b) {
        const uint32_t index = r.first + r.step * (first + b);
        if (flags[index] != 0) chunk = static_cast<uint16_t>(chunk | (1u << (14 - b)));
      }
    }
    put_be16(p + at, chunk);
    at += 2;
  }
  return at;
}

int rtcp_xr_loss_rle(uint8_t* p, uint32_t thinning, uint32_t ssrc, const xr_range& r, const voip_flag_copy& f) {
  return xr_flags_block(p, 1, thinning, ssrc, r, f.received);
}

int rtcp_xr_duplicate_rle(uint8_t* p, uint32_t thinning, uint32_t ssrc, const xr_range& r, const voip_flag_copy& f) {
  return xr_flags_block(p, 2, thinning, ssrc, r, f.duplicate);
}

// At most 100 times: a longer range ends just after the 100th sampled
// packet.
int rtcp_xr_receipt_times(uint8_t* p, uint32_t thinning, uint32_t ssrc, xr_range r, const voip_flag_copy& f) {
  // `r` is a copy, so the shortened end does not reach blocks built later from the same window.
  // With begin 101, first 3 and step 4 the 100th sampled packet is 500 and end becomes 501.
  if (r.count > RTCP_XR_MAX_TIMES) {
    r.count = RTCP_XR_MAX_TIMES;
    r.end = static_cast<uint16_t>(r.begin + r.first + (RTCP_XR_MAX_TIMES - 1) * r.step + 1);
  }
  block_header(p, 3, static_cast<uint8_t>(thinning), static_cast<int>(r.count + 2));
  put_be32(p + 4, ssrc);
  put_be16(p + 8, r.begin);
  put_be16(p + 10, r.end);
  int at = 12;
  for (uint32_t k = 0; k < r.count; ++k) {
    put_be32(p + at, f.receipt_times[r.first + r.step * k]);
    at += 4;
  }
  return at;
}

// Lost and duplicated packets of the window, each counted on its own
// (RFC 3611 4.6): a duplicate does not make up for a loss.
void count_window(const xr_range& r, const voip_flag_copy& f, uint32_t* lost, uint32_t* duplicated) {
  *lost = 0;
  *duplicated = 0;
  // Runs over all n packets, not just the thinned ones, so the totals match the begin and end
  // written in block 6.
  for (uint32_t i = 0; i < r.n; ++i) {
    if (f.received[i] == 0) *lost += 1;
    if (f.duplicate[i] != 0) *duplicated += 1;
  }
}

// A VoIP-metrics block without a measured stream says "unavailable"
// (RFC 3611 4.7) where a zero would read as a measurement: signal, noise
// and echo levels, R factors and MOS.
void mark_unavailable(voip_metrics* m) {
  constexpr uint32_t kUnavailable = 127;
  m->signal_level = kUnavailable;
  m->noise_level = kUnavailable;
  m->rerl = kUnavailable;
  m->r_factor = kUnavailable;
  m->ext_r_factor = kUnavailable;
  m->mos_lq = kUnavailable;
  m->mos_cq = kUnavailable;
}

}  // namespace

int rtcp_interval_setup(dsp_tx* tx) {
  // Out-of-range values fall back to the default and are not clamped: 500 ms becomes 5000, not
  // 1000.
  if (tx->rtcp_interval_ms < RTCP_INTERVAL_MIN_MS || tx->rtcp_interval_ms > RTCP_INTERVAL_MAX_MS) {
    tx->rtcp_interval_ms = RTCP_INTERVAL_DEFAULT_MS;
  }
  if (tx->xr_thinning > RTCP_XR_THINNING_MAX) tx->xr_thinning = RTCP_XR_THINNING_DEFAULT;
  if ((tx->options2 & DSP_TX_RTCP_AT_START) != 0) {
    tx->rtcp_due = tx->ts;
  } else {
    // The wait is a whole number of blocks: 5000 ms in 20 ms blocks is 250 steps of ts_per_block.
    // A zero block length makes the first report due at once.
    const uint32_t blocks = tx->block_ms == 0 ? 0 : tx->rtcp_interval_ms / tx->block_ms;
    tx->rtcp_due = tx->ts + blocks * tx->ts_per_block;
  }
  return 0;
}

int rtcp_build_sr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr) {
  return build_report(buffer, tx, true, with_sdes, with_xr);
}

int rtcp_build_rr(uint8_t* buffer, dsp_tx* tx, int with_sdes, int with_xr) {
  return build_report(buffer, tx, false, with_sdes, with_xr);
}

// The flag order differs from the SR and RR builders: XR comes before SDES here, and as both are
// ints a swap compiles silently.
int rtcp_build_bye(int with_xr, int with_sdes, uint8_t* buffer, dsp_tx* tx, int as_rr) {
  int at = build_report(buffer, tx, as_rr == 0, with_sdes, with_xr);
  put_header(buffer + at, 0x81, RTCP_BYE, 8);
  put_be32(buffer + at + 4, tx->ssrc);
  return at + 8;
}

// The figures pass through tx->stats.rtcp, so with several sources the values left there are those
// of the last block built.
int rtcp_build_report_block(dsp_rx* rx, uint8_t* buffer, dsp_tx* tx) {
  rtcp_sender_stats& s = tx->stats.rtcp;
  s.source_ssrc = rx->ssrc;
  rtcp_compute_reception(&rx->arrival, &s.last_block);
  // Jitter in ms by the channel's own codec clock.
  uint32_t per_ms = tx->codec_rate / 1000;
  // RTP units per ms: a codec rate of 16000 with multiplier 1 and shift 1 gives 8, so a jitter of
  // 160 units reads 20 ms. When the divisor comes out as zero, the raw jitter is kept.
  if (tx->encoder.ts_mult != 0) per_ms *= static_cast<uint32_t>(tx->encoder.ts_mult);
  if (tx->encoder.ts_shift > 0) per_ms >>= tx->encoder.ts_shift;
  s.jitter_ms = per_ms == 0 ? s.last_block.jitter : s.last_block.jitter / per_ms;

  const rtcp_reception& b = s.last_block;
  put_be32(buffer, s.source_ssrc);
  put_be32(buffer + 4, (b.fraction_lost & 0xff) << 24 | (b.cumulative_lost & 0xffffff));
  put_be32(buffer + 8, (b.cycles & 0xffff) << 16 | (b.highest_seq & 0xffff));
  put_be32(buffer + 12, b.jitter);
  put_be32(buffer + 16, b.lsr);
  put_be32(buffer + 20, b.dlsr);
  return kReportBlock;
}

int rtcp_build_sdes(dsp_tx* tx, uint8_t* buffer) {
  put_be32(buffer + 4, tx->ssrc);
  int at = 8;
  for (const sdes_item& item : kSdesItems) {
    uint8_t len = 0;
    while (len < sizeof item.text && item.text[len] != '\0') ++len;
    buffer[at] = static_cast<uint8_t>(item.type);
    buffer[at + 1] = len;
    std::memcpy(buffer + at + 2, item.text, len);
    at += 2 + len;
  }
  // The item list ends with at least one zero byte, up to the next word.
  do {
    // One pass is needed even on a word boundary, because a zero item type ends the list. The
    // items above end at byte 39, so one zero brings the packet to 40.
    buffer[at++] = 0;
  } while (at % 4 != 0);
  put_header(buffer, 0x81, RTCP_SDES, at);
  return at;
}

// Enabled blocks are appended in type order. With all seven, T = 0 and 1000 packets the size is 8
// + 148 + 148 + 412 + 12 + 16 + 40 + 36 = 820 bytes, the share RTCP_MAX_COMPOUND allows for; a
// larger block needs a larger limit.
int rtcp_build_xr(dsp_tx* tx, dsp_rx* rx, uint8_t* buffer) {
  voip_metrics& m = tx->stats.rtcp.xr;
  voip_flag_copy flags;
  if (rx != nullptr) {
    voip_metrics_collect(rx, &m, &flags);
  } else {
    std::memset(&m, 0, sizeof m);
    std::memset(&flags, 0, sizeof flags);
  }
  // Must follow the clearing above, which would wipe the markers.
  if (rx == nullptr || rx->xr_on == 0) mark_unavailable(&m);
  m.thinning = tx->xr_thinning;
  const uint32_t o2 = tx->options2;
  const xr_range r = xr_window(m, m.thinning);
  // These counts replace what the metrics held, so that block 6 agrees with its own sequence
  // range.
  if (rx != nullptr && rx->xr_on != 0) count_window(r, flags, &m.lost, &m.duplicated);

  put_be32(buffer + 4, tx->ssrc);
  int at = kXrHeader;
  uint8_t* p = buffer;
  if ((o2 & xr_bit(1)) != 0) at += rtcp_xr_loss_rle(p + at, m.thinning, m.source_ssrc, r, flags);
  if ((o2 & xr_bit(2)) != 0) at += rtcp_xr_duplicate_rle(p + at, m.thinning, m.source_ssrc, r, flags);
  if ((o2 & xr_bit(3)) != 0) at += rtcp_xr_receipt_times(p + at, m.thinning, m.source_ssrc, r, flags);
  if ((o2 & xr_bit(4)) != 0) {
    uint32_t sec = 0;
    uint32_t frac = 0;
    ntp_now(&sec, &frac);
    at += block_header(p + at, 4, 0, 2);
    put_be32(p + at, sec);
    put_be32(p + at + 4, frac);
    at += 8;
  }
  if ((o2 & xr_bit(5)) != 0) {
    at += block_header(p + at, 5, 0, 3);
    put_be32(p + at, m.source_ssrc);
    put_be32(p + at + 4, m.lrr);
    put_be32(p + at + 8, m.dlrr);
    at += 12;
  }
  if ((o2 & xr_bit(6)) != 0) {
    // 0xe0 sets the loss, duplicate and jitter flags. The body is 9 words: SSRC, sequence range,
    // six figures and the four TTL bytes.
    at += block_header(p + at, 6, 0xe0, 9);
    put_be32(p + at, m.source_ssrc);
    put_be16(p + at + 4, r.begin);
    put_be16(p + at + 6, r.end);
    const uint32_t words[6] = {m.lost, m.duplicated, m.jitter_min, m.jitter_max, m.jitter_mean, m.jitter_dev};
    for (int i = 0; i < 6; ++i) put_be32(p + at + 8 + 4 * i, words[i]);
    std::memcpy(p + at + 32, m.ttl, 4);
    at += 36;
  }
  if ((o2 & xr_bit(7)) != 0) {
    at += block_header(p + at, 7, 0, 8);
    uint8_t* b = p + at;
    put_be32(b, m.source_ssrc);
    b[4] = static_cast<uint8_t>(m.loss_rate);
    b[5] = static_cast<uint8_t>(m.discard_rate);
    b[6] = static_cast<uint8_t>(m.burst_density);
    b[7] = static_cast<uint8_t>(m.gap_density);
    put_be16(b + 8, static_cast<uint16_t>(m.burst_duration));
    put_be16(b + 10, static_cast<uint16_t>(m.gap_duration));
    put_be16(b + 12, static_cast<uint16_t>(m.round_trip_delay));
    put_be16(b + 14, static_cast<uint16_t>(m.end_system_delay));
    // One byte each in wire order, at offsets 16 to 25, the last one reserved. Wider values lose
    // their upper bits in the cast.
    const uint32_t bytes[10] = {m.signal_level, m.noise_level, m.rerl,    m.gmin,      m.r_factor,
                                m.ext_r_factor, m.mos_lq,      m.mos_cq,  m.rx_config, 0};
    for (int i = 0; i < 10; ++i) b[16 + i] = static_cast<uint8_t>(bytes[i]);
    put_be16(b + 26, static_cast<uint16_t>(m.jb_nominal));
    put_be16(b + 28, static_cast<uint16_t>(m.jb_maximum));
    put_be16(b + 30, static_cast<uint16_t>(m.jb_abs_max));
    at += 32;
  }
  put_header(buffer, 0x80, RTCP_XR, at);
  return at;
}
