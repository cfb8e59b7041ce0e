#include "libdsp/rtcp_send.h"

#include <cstring>

#include "libdsp/rtp.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"

namespace {

struct sdes_item {
  uint32_t type;
  char text[16];
};

constexpr sdes_item kSdesItems[4] = {{1, "kelvo"}, {2, "kelvo"}, {3, "kelvo"}, {4, "12345678"}};

constexpr int kSrFixed = 28;
constexpr int kRrFixed = 8;
constexpr int kReportBlock = 24;
constexpr int kXrHeader = 8;

void ntp_now(uint32_t* seconds, uint32_t* fraction) {
  *seconds = 0;
  *fraction = 0;
  if (dsp_config.get_ntp_time != nullptr) dsp_config.get_ntp_time(seconds, fraction);
}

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

// The XR's window: reported begin and end, and how many sequence numbers
// the loss, duplicate and receipt-time blocks cover.
struct xr_range {
  uint16_t begin;
  uint16_t end;
  uint32_t n;
  uint32_t step;
};

xr_range xr_window(const voip_metrics& m, bool sampled_blocks, uint32_t thinning) {
  xr_range r{static_cast<uint16_t>(m.begin_seq), static_cast<uint16_t>(m.end_seq), 0, 1};
  if (!sampled_blocks) return r;
  const uint16_t old_begin = r.begin;
  r.n = static_cast<uint16_t>(r.end - r.begin);
  if (r.n > 0) {
    r.begin = static_cast<uint16_t>(old_begin + 1);
    if (r.n > RTCP_XR_MAX_RANGE) {
      r.end = static_cast<uint16_t>(old_begin + RTCP_XR_MAX_RANGE);
      r.n = RTCP_XR_MAX_RANGE;
    }
  }
  r.step = 1u << thinning;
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
  const uint32_t count = r.n / r.step;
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
        const uint32_t index = r.step * (first + b + 1) - 1;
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

int rtcp_xr_receipt_times(uint8_t* p, uint32_t thinning, uint32_t ssrc, xr_range r, const voip_flag_copy& f) {
  uint32_t count = r.n / r.step;
  if (count > RTCP_XR_MAX_TIMES) {
    count = RTCP_XR_MAX_TIMES;
    r.end = static_cast<uint16_t>(r.begin + RTCP_XR_MAX_TIMES * r.step - 1);
  }
  block_header(p, 3, static_cast<uint8_t>(thinning), static_cast<int>(count + 2));
  put_be32(p + 4, ssrc);
  put_be16(p + 8, r.begin);
  put_be16(p + 10, r.end);
  int at = 12;
  for (uint32_t k = 0; k < count; ++k) {
    put_be32(p + at, f.receipt_times[r.step * (k + 1) - 1]);
    at += 4;
  }
  return at;
}

}  // namespace

int rtcp_interval_setup(dsp_tx* tx) {
  if (tx->rtcp_interval_ms < RTCP_INTERVAL_MIN_MS || tx->rtcp_interval_ms > RTCP_INTERVAL_MAX_MS) {
    tx->rtcp_interval_ms = RTCP_INTERVAL_DEFAULT_MS;
  }
  if (tx->xr_thinning > RTCP_XR_THINNING_MAX) tx->xr_thinning = RTCP_XR_THINNING_DEFAULT;
  if ((tx->options2 & DSP_TX_RTCP_AT_START) != 0) {
    tx->rtcp_due = tx->ts;
  } else {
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

int rtcp_build_bye(int with_xr, int with_sdes, uint8_t* buffer, dsp_tx* tx, int as_rr) {
  int at = build_report(buffer, tx, as_rr == 0, with_sdes, with_xr);
  put_header(buffer + at, 0x81, RTCP_BYE, 8);
  put_be32(buffer + at + 4, tx->ssrc);
  return at + 8;
}

int rtcp_build_report_block(dsp_rx* rx, uint8_t* buffer, dsp_tx* tx) {
  rtcp_sender_stats& s = tx->stats.rtcp;
  s.source_ssrc = rx->ssrc;
  rtcp_compute_reception(&rx->arrival, &s.last_block);
  // Jitter in ms by the channel's own codec clock.
  uint32_t per_ms = tx->codec_rate / 1000;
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
    buffer[at++] = 0;
  } while (at % 4 != 0);
  put_header(buffer, 0x81, RTCP_SDES, at);
  return at;
}

int rtcp_build_xr(dsp_tx* tx, dsp_rx* rx, uint8_t* buffer) {
  voip_metrics& m = tx->stats.rtcp.xr;
  voip_flag_copy flags;
  if (rx != nullptr) {
    voip_metrics_collect(rx, &m, &flags);
  } else {
    std::memset(&m, 0, sizeof m);
    std::memset(&flags, 0, sizeof flags);
  }
  m.thinning = tx->xr_thinning;
  const uint32_t o2 = tx->options2;
  const bool sampled = (o2 & (xr_bit(1) | xr_bit(2) | xr_bit(3))) != 0;
  const xr_range r = xr_window(m, sampled, m.thinning);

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
