/*
 * Produces the receive channel's audio one block at a time from a sample history and the output of
 * one operation per block. playout_init must set up rates, positions and noise state first. For
 * each block playout_get_audio asks jitter_decide for an instruction, decodes the chosen packets,
 * runs the operation, joins unplayed history to its result, pushes that result into the history,
 * then filters, converts and measures the block. cur_pos marks the next history sample to play,
 * playout_ts follows decoded audio and played_ts follows what was output; the helpers change these
 * shared fields, so their order matters.
 */
#include "libdsp/playout.h"

#include <cstring>

#include "libdsp/merge.h"
#include "libdsp/rx_channel.h"
#include "libdsp/wrap.h"

namespace {

// {old-weight start, old-weight step, new-weight start, new-weight step},
// Q15, per playout rate.
constexpr int16_t kCngFade[4][4] = {
    {27307, -5461, 5461, 5461},
    {29789, -2979, 2979, 2979},
    {31208, -1560, 1560, 1560},
    {31711, -1057, 1057, 1057},
};

int fade_row(int rate) {
  switch (rate) {
    case 8000:
      return 0;
    case 16000:
      return 1;
    case 32000:
      return 2;
    default:
      return 3;
  }
}

// The background-noise flag is carried inside last_op, so the operation can be compared only after
// the flag is masked out.
int base_op(int op) { return op & ~LAST_OP_BGN_ONLY; }

// An instruction the engine does not carry out.
constexpr int kRefused = 1;

void move(int16_t* dst, const int16_t* src, int n) {
  if (n > 0) std::memmove(dst, src, static_cast<size_t>(n) * sizeof *dst);
}

// Appends the first n samples of src to the history, dropping as many of
// its oldest.
void push_history(rx_playout* p, const int16_t* src, int n) {
  if (n <= 0) return;
  // Input longer than the history keeps its last hist_len samples; otherwise the shift would get a
  // negative length and the copy would start before the array.
  if (n > p->hist_len) {
    src += n - p->hist_len;
    n = p->hist_len;
  }
  move(p->hist, p->hist + n, p->hist_len - n);
  move(p->hist + p->hist_len - n, src, n);
}

int reopen_flags(const dsp_rx* rx) { return static_cast<int>(rx->options & DSP_RX_OPT_DECODER_FLAG); }

// Decodes the packets the decision took, in order, while fewer than 30 ms
// have been decoded. -1 when the decoder failed (the frame's duration is
// skipped in the playout timestamp).
int decode_frames(dsp_rx* rx, const playout_request* req, bool merge, int16_t* dec, int* dec_len, int* speech) {
  rx_playout* p = &rx->playout;
  const decoder_desc* desc = p->decoder.desc;
  const jitter_store* store = &rx->jitter.store;
  // At 8000 Hz the limit is 240 samples: with packets of 160, pos goes 0, 160, 320, so two are
  // decoded and a third is not.
  const int limit = 240 * p->fs_mult;
  int pos = 0;
  int type = 0;
  // The conceal hook may keep state that the merge relies on; its output
  // is overwritten.
  if (merge && desc->conceal != nullptr) desc->conceal(&p->decoder, dec, 1);
  uint16_t index = req->packet_first;
  for (int taken = 0; taken < req->packet_count && index != JITTER_NO_SLOT && pos < limit; ++taken) {
    const jitter_slot* slot = jitter_slot_at(store, index);
    index = slot->play_next;
    const int len = static_cast<int>(slot->payload_len);
    if (slot->is_sync != 0 && (rx->options & DSP_RX_OPT_AVSYNC) != 0) {
      const int n = p->last_frame_len;
      if (pos + n > PLAYOUT_DECODE_SAMPLES) break;
      std::memset(dec + pos, 0, static_cast<size_t>(n) * sizeof *dec);
      pos += n;
      continue;
    }
    // Every built-in codec gives at most two samples per payload byte.
    if (desc->decode == nullptr || pos + 2 * len > PLAYOUT_DECODE_SAMPLES) break;
    const int r = desc->decode(&p->decoder, jitter_slot_payload(slot), len, dec + pos, &type);
    if (r < 0) {
      // recover() puts out last_frame_len samples for this frame, so the timestamp moves by the
      // same amount.
      p->playout_ts += static_cast<uint32_t>(p->last_frame_len);
      *dec_len = 0;
      return -1;
    }
    if (r > 0) {
      pos += r;
      p->last_frame_len = r;
    }
    if (pos > 5760) break;
  }
  // A type of 5 leaves the timestamp alone; playout_get_audio turns the same value into
  // LAST_OP_CODEC_CNG.
  if (type != 5) p->playout_ts += static_cast<uint32_t>(pos);
  *dec_len = pos;
  *speech = type;
  return 0;
}

// A frame from the decoder without data. -1 when it cannot give one (the
// decoder is then opened afresh and the frame's duration skipped).
int decode_missing(dsp_rx* rx, int16_t* dec, int* dec_len, int* speech) {
  rx_playout* p = &rx->playout;
  const decoder_desc* desc = p->decoder.desc;
  int type = 0;
  const int r = desc->decode != nullptr ? desc->decode(&p->decoder, nullptr, 0, dec, &type) : 0;
  if (r <= 0) {
    decoder_reopen(&p->decoder, reopen_flags(rx), rx->decoder_param1, rx->decoder_param2);
    p->playout_ts += static_cast<uint32_t>(p->last_frame_len);
    *dec_len = 0;
    return -1;
  }
  if (type != 5) p->playout_ts += static_cast<uint32_t>(r);
  *dec_len = r;
  *speech = type;
  return 0;
}

// Expand until the history holds one block beyond the overlap. false when
// the concealment cannot be placed.
bool expand_into_history(dsp_rx* rx, int16_t* op, int bgn_only) {
  rx_playout* p = &rx->playout;
  const int overlap = p->expand.overlap_len;
  // Each round moves the play position back by at least one sample.
  for (int round = 0; p->hist_len - overlap - p->cur_pos < p->block_len; ++round) {
    int n = 0;
    playout_expand(&n, rx, op, bgn_only);
    if (n <= 0 || n > p->window_len || round > p->hist_len) return false;
    int16_t* window = p->hist + p->window;
    // The window ends where the history ends, so sliding it left by n and filling its tail appends
    // n samples; cur_pos moves back by n to stay on the same sample.
    move(window, window + n, p->window_len - n);
    move(window + p->window_len - n, op, n);
    p->cur_pos -= n;
  }
  return true;
}

// Comfort noise from the SID model. The first block of a comfort-noise
// period starts a new period and cross-fades its first overlap samples into
// the end of the history, so the join to what played before has no step.
int codec_cng(rx_playout* p, int16_t* dst, int n) {
  if (base_op(p->last_op) == LAST_OP_CNG) return cng_generate(&p->cng_dec, dst, n, 0) == 0 ? 0 : -1;
  const int overlap = p->expand.overlap_len;
  int16_t fresh[CNG_MAX_BLOCK];
  if (n + overlap > CNG_MAX_BLOCK || cng_generate(&p->cng_dec, fresh, n + overlap, 1) != 0) return -1;
  int32_t wo = p->cng_fade[0];
  int32_t wn = p->cng_fade[2];
  int16_t* old = p->hist + p->hist_len - overlap;
  for (int i = 0; i < overlap; ++i) {
    // Q15 weights, with 16384 added for rounding. In the 8000 Hz row they start at 27307 old and
    // 5461 new, which add up to 32768, and each step moves 5461 from old to new.
    old[i] = static_cast<int16_t>((fresh[i] * wn + old[i] * wo + 16384) >> 15);
    wo += p->cng_fade[1];
    wn += p->cng_fade[3];
  }
  move(dst, fresh + overlap, n);
  return 0;
}

// Hands the comfort-noise packets the decision took to the SID reader, in
// order, until it refuses one.
void read_sids(rx_playout* p, const jitter_store* store, const playout_request* req) {
  uint16_t index = req->packet_first;
  for (int taken = 0; taken < req->packet_count && index != JITTER_NO_SLOT; ++taken) {
    const jitter_slot* slot = jitter_slot_at(store, index);
    index = slot->play_next;
    if (slot->is_cn == 0) continue;
    // The reader may rewrite the level byte: it works on a copy, not on the
    // store's slot. Bytes beyond the decoder's order are never read.
    uint8_t sid[CNG_MAX_ORDER + 1];
    const int len = static_cast<int>(slot->payload_len) < CNG_MAX_ORDER + 1 ? static_cast<int>(slot->payload_len)
                                                                             : CNG_MAX_ORDER + 1;
    if (len > 0) std::memcpy(sid, jitter_slot_payload(slot), static_cast<size_t>(len));
    if (cng_read_sid(&p->cng_dec, sid, len) != 0) return;
  }
}

int comfort_noise(dsp_rx* rx, const playout_request* req, int16_t* op) {
  rx_playout* p = &rx->playout;
  const int n = p->block_len;
  read_sids(p, &rx->jitter.store, req);
  bool ok = false;
  if ((rx->options & DSP_RX_OPT_CN_BGN) != 0) {
    ok = playout_background_noise(n, rx, op) == n;
  } else if ((rx->options & DSP_RX_OPT_CN) != 0) {
    ok = codec_cng(p, op, n) == 0;
  }
  // With neither option set, or when the chosen source fails, the block is silence but still full
  // length, so playout goes on.
  if (!ok) std::memset(op, 0, static_cast<size_t>(n) * sizeof *op);
  p->expand.expand_count = 0;
  // Set last, because codec_cng reads the earlier value to tell a new period from a running one.
  p->last_op = LAST_OP_CNG;
  return n;
}

bool start_or_continue_tone(rx_playout* p, const playout_request* req) {
  // Only state 1 loads digit and volume into the generator; states 2 and 3 go on with the tone
  // already set, and other states give no tone.
  if (req->dtmf_state == 1) {
    dtmf_tone_set(&p->tone_gen, static_cast<unsigned>(req->dtmf_digit), req->dtmf_volume);
    return true;
  }
  return req->dtmf_state == 2 || req->dtmf_state == 3;
}

// The tone over the block, leaving what the history already holds as tone.
void dtmf_overlay(rx_playout* p, const playout_request* req, int16_t* dst) {
  if (!start_or_continue_tone(p, req)) return;
  // With tone_end 565, cur_pos 500 and a block of 80, the first 65 samples are already tone from
  // the history and only 15 are generated.
  const int d = p->tone_gen.tone_end - p->cur_pos;
  int k = d > 0 ? (d < p->block_len ? d : p->block_len) : 0;
  dtmf_tone_generate(&p->tone_gen, dst + k, p->block_len - k);
}

// A block of tone alone; the first one also replaces the unplayed history.
int dtmf_only(rx_playout* p, playout_request* req, int16_t* op) {
  if (!start_or_continue_tone(p, req)) {
    req->dtmf_state = 0;
    return 0;
  }
  const int n = p->block_len;
  dtmf_tone_generate(&p->tone_gen, op, n);
  if (base_op(p->last_op) != LAST_OP_DTMF) {
    // The generator has run for n samples and now runs for u more, giving n + u in one piece. The
    // first u replace the unplayed history and the last n become the block, so playback meets the
    // tone at once and without a seam.
    const int u = p->hist_len - p->cur_pos;
    if (u > 0 && u + n <= PLAYOUT_OP_SAMPLES) {
      dtmf_tone_generate(&p->tone_gen, op + n, u);
      move(p->hist + p->cur_pos, op, u);
      move(op, op + u, n);
    }
  }
  p->playout_ts += static_cast<uint32_t>(n);
  p->expand.expand_count = 0;
  p->last_op = LAST_OP_DTMF;
  // Cleared so that dtmf_overlay does not lay the tone over this block again.
  req->dtmf_state = 0;
  return n;
}

// Prepends `need` samples borrowed from the end of the history to the
// decoded samples.
void borrow_history(const rx_playout* p, int16_t* dec, int dec_len, int need) {
  // The decoded samples move up first, or the borrowed ones would overwrite them; dec must have
  // room for need + dec_len.
  move(dec + need, dec, dec_len);
  move(dec, p->hist + p->hist_len - need, need);
}

int accelerate(dsp_rx* rx, int16_t* dec, int dec_len, int16_t* op, int* op_len) {
  rx_playout* p = &rx->playout;
  const int want = 240 * p->fs_mult;
  if (dec_len >= want) return playout_compress(op_len, dec_len, rx, dec, op, 0);
  const int need = want - dec_len;
  borrow_history(p, dec, dec_len, need);
  if (playout_compress(op_len, 3 * p->block_len, rx, dec, op, 0) < 0) return -1;
  // Borrowed samples go back to where they came from. At 8000 Hz with 160 decoded, 80 are
  // borrowed; if 180 come out, 80 return to the history and 100 stay as output.
  if (*op_len >= need) {
    move(p->hist + p->hist_len - need, op, need);
    move(op, op + need, *op_len - need);
    *op_len -= need;
  } else {
    // More was removed than borrowed: the history shrinks from its start.
    const int gap = need - *op_len;
    move(p->hist + p->hist_len - need, op, *op_len);
    // With 80 borrowed and 60 left, gap is 20: the 60 are written where the borrowed stretch
    // began, then the history slides right by 20 so that it ends on them, and cur_pos follows.
    move(p->hist + gap, p->hist, p->hist_len - gap);
    p->cur_pos += gap;
    *op_len = 0;
  }
  return 0;
}

int preemptive(dsp_rx* rx, int16_t* dec, int dec_len, int16_t* op, int* op_len) {
  rx_playout* p = &rx->playout;
  const int want = 3 * p->block_len;
  if (dec_len >= want) return playout_stretch(op_len, rx, dec, dec_len, 0, op, 0);
  const int need = want - dec_len;
  borrow_history(p, dec, dec_len, need);
  // Counts the borrowed samples that were already played: with hist_len 565, cur_pos 500 and need
  // 80 the borrowed part starts at 485, so old is 15. A negative value means that none was.
  int old = p->cur_pos - p->hist_len + need;
  if (old < 0) old = 0;
  if (playout_stretch(op_len, rx, dec, need + dec_len, old, op, 0) < 0) return -1;
  move(p->hist + p->hist_len - need, op, need);
  move(op, op + need, *op_len - need);
  *op_len -= need;
  return 0;
}

// Recovery after a failed decode: background noise faded into the
// history, then the frame's worth of it.
int recover(dsp_rx* rx, int16_t* op) {
  rx_playout* p = &rx->playout;
  int m = p->hist_len - p->cur_pos;
  if (m > p->block_len) m = p->block_len;
  if (m + p->last_frame_len > 6480) m = 6480 - p->last_frame_len;
  if (m < 0) m = 0;
  int t = p->block_len + p->expand.overlap_len;
  playout_expand(&t, rx, op, 1);
  // t is the repeat period of the loop below, which fills m + last_frame_len samples from the
  // noise. The floor of 1 keeps a sample from being copied from itself.
  if (t < 1) t = 1;
  const int total = m + p->last_frame_len;
  for (int i = t; i < total && i < PLAYOUT_OP_SAMPLES; ++i) op[i] = op[i - t];
  int k = 0;
  for (int v = m; v >= 2; v >>= 1) ++k;
  // The fade spans the largest power of two not above m. For m = 80, k is 6 and inc 256, so the
  // old weight falls from 16384 to 0 over 64 samples and the last 16 are taken from op unfaded.
  const int32_t inc = 16384 >> k;
  int i = 0;
  for (; i < m && 16384 - i * inc > 0; ++i) {
    const int32_t w = 16384 - i * inc;
    p->hist[p->cur_pos + i] = static_cast<int16_t>((p->hist[p->hist_len - m + i] * w + op[i] * (i * inc)) >> 14);
  }
  move(p->hist + p->hist_len - m + i, op + i, m - i);
  move(op, op + m, p->last_frame_len);
  p->last_op = LAST_OP_RECOVER;
  return p->last_frame_len;
}

// After these operations playout_get_audio skips background_noise_update, so the noise model is
// not refreshed from a history that holds generated or altered samples.
bool keeps_noise_model(int op) {
  switch (op) {
    case LAST_OP_EXPAND:
    case LAST_OP_MERGE:
    case LAST_OP_ACCELERATE:
    case LAST_OP_ACCELERATE_LOW:
    case LAST_OP_DTMF:
    case LAST_OP_PREEMPTIVE:
    case LAST_OP_PREEMPTIVE_LOW:
    case LAST_OP_RECOVER:
      return true;
    default:
      return false;
  }
}

}  // namespace

int playout_init(int rate, dsp_rx* rx, int16_t bgn_mode) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  rx_playout* p = &rx->playout;
  const int fs = rate / 8000;
  p->playout_rate = rate;
  p->fs_mult = fs;
  p->block_ms = 10;
  p->block_len = hz_to_rate_code(rate);
  p->last_frame_len = 3 * p->block_len;
  // At 8000 Hz the history is 565 samples and cur_pos 560, leaving just the 5 handed to
  // playout_init_expand. The window starts at 309, is 256 long and so ends exactly at 565, which
  // expand_into_history depends on.
  p->hist_len = 565 * fs;
  p->cur_pos = 560 * fs;
  p->window = 309 * fs;
  p->window_len = 256 * fs;
  p->last_op = LAST_OP_NORMAL;
  p->last_unexpected_pt = -1;
  p->muting = 16384;
  p->rand_index = dsp_random();
  p->rand_step = 1;
  p->cng_fade = kCngFade[fade_row(rate)];
  playout_init_expand(rx, 5 * fs);
  bgn_model* b = &p->bgn;
  std::memset(b, 0, sizeof *b);
  b->bgn_lpc[0] = 4096;
  b->bgn_scale = 20000;
  b->bgn_scale_shift = 24;
  b->bgn_threshold = 500000;
  b->bgn_energy = 2500;
  p->expand.bgn_mode = bgn_mode;
  cng_decoder_init(&p->cng_dec);
  if (dtmf_tone_init(rate, &p->tone_gen) != 0) return -1;
  dsp_rx_setup_resampler(rx);
  std::memset(p->band_split_state, 0, sizeof p->band_split_state);
  dsp_rx_level_meter_init(rx);
  biquad_init(&p->lowpass, rate);
  return 0;
}

int playout_flush_history(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  std::memset(p->hist, 0, sizeof p->hist);
  p->hist_len = 565 * p->fs_mult;
  // Everything but the overlap counts as played, so nothing is ready and the next block needs
  // fresh output.
  p->cur_pos = p->hist_len - p->expand.overlap_len;
  return 0;
}

int dsp_rx_setup_resampler(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  p->converter_on = static_cast<uint32_t>(p->playout_rate) != rx->out_rate ? 1 : 0;
  if (p->converter_on != 0) resampler_lookup(p->playout_rate, &p->converter, static_cast<int>(rx->out_rate));
  return 0;
}

int dsp_rx_level_meter_init(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  p->meter_len = static_cast<int32_t>(rx->out_high != nullptr ? rx->out_len / 2 : rx->out_len);
  p->meter_buf = rx->out_low;
  // Counted in calls of dsp_rx_level_meter: a period of 95 gives 9, and anything below 10 gives 1.
  p->meter_period = static_cast<int32_t>((rx->level_period_ms < 10 ? 10 : rx->level_period_ms) / 10);
  p->meter_count = 0;
  p->meter_mean = 0;
  p->meter_level = 0;
  return 0;
}

int dsp_rx_level_meter(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  if (p->meter_buf == nullptr) return 0;
  int64_t s = 0;
  // The sum needs 64 bits: a full-scale sample adds 32768 * 32768 >> 8 = 4194304, so 512 of them
  // already reach 2^31.
  for (int i = 0; i < p->meter_len; ++i) s += (p->meter_buf[i] * p->meter_buf[i]) >> 8;
  p->meter_count += 1;
  const int64_t n = p->meter_count;
  // Running mean of the block sums: 100 and then 200 give 100, then 1 * 100 / 2 + 200 / 2 = 150.
  // The count was just raised, so it cannot be 0 here.
  const int64_t mean = (n - 1) * p->meter_mean / n + s / n;
  p->meter_mean = sat32(mean);
  if (p->meter_count >= p->meter_period) {
    p->meter_level = p->meter_mean;
    dsp_post_event(&rx->hdr, DSP_EVENT_LEVEL, 0, static_cast<uint32_t>(p->meter_mean));
    p->meter_count = 0;
    p->meter_mean = 0;
  }
  return 0;
}

int decoder_reopen(decoder_instance* dec, int flags, int param1, int param2) {
  if (dec->desc == nullptr) return -1;
  // desc and codec_id are read again after the close, so decoder_close must leave them in place.
  decoder_close(dec);
  return dec->desc->open != nullptr ? dec->desc->open(dec, dec->codec_id, flags, param1, param2) : 0;
}

int biquad_init(biquad_state* f, int rate) {
  std::memset(f, 0, sizeof *f);
  f->count = rate / 100;
  f->b0 = 3665;
  f->b1 = 7330;
  f->b2 = 3665;
  f->a1 = -7285;
  f->a2 = -3280;
  return 0;
}

int biquad_run(biquad_state* f, const int16_t* in, int16_t* out) {
  for (int i = 0; i < f->count; ++i) {
    const int16_t x = in[i];
    int32_t acc = wrap_add32(wrap_add32(f->b0 * x, f->b1 * f->x1), f->b2 * f->x2);
    // Earlier results are kept as a high part and a remainder, which gives the feedback more
    // precision than 16-bit outputs would. Together the two feedback lines add each coefficient
    // times its earlier acc, divided by 4096.
    acc = wrap_add32(acc, wrap_mul32(2, wrap_add32(f->a1 * f->h1, f->a2 * f->h2)));
    acc = wrap_add32(acc, (wrap_add32(f->a1 * f->l1, f->a2 * f->l2) >> 14) & ~1);
    const int32_t h = acc >> 13;
    f->h2 = f->h1;
    f->l2 = f->l1;
    f->h1 = low16(h);
    // For acc = 20000, h is 2 and the remainder 3616, stored times 4 as 14464.
    f->l1 = low16(wrap_shl32(wrap_sub32(acc, wrap_shl32(h, 13)), 2));
    f->x2 = f->x1;
    f->x1 = x;
    int64_t y = static_cast<int64_t>(acc) + 2048;
    // Bounds the output to -32768..32767 after the shift by 12; the feedback state above was taken
    // from the unclamped value.
    if (y > (1 << 27) - 1) y = (1 << 27) - 1;
    if (y < -(1 << 27)) y = -(1 << 27);
    out[i] = static_cast<int16_t>(y >> 12);
  }
  return 0;
}

int playout_get_audio(dsp_rx* rx, int16_t* out, int out_samples) {
  rx_playout* p = &rx->playout;
  if (p->decoder.desc == nullptr || rx->jitter.idle != 0) return -1;
  // Read before a rate change, as playout_init sets last_op to LAST_OP_NORMAL and would lose the
  // flag.
  const bool bgn_carry = (p->last_op & LAST_OP_BGN_ONLY) != 0;
  const decoder_desc* desc = p->decoder.desc;

  playout_request req{};
  req.playout_ts = p->playout_ts;
  // The last overlap samples are not counted as ready, since codec_cng may still blend new sound
  // into them.
  req.ready_samples = p->hist_len - p->expand.overlap_len - p->cur_pos;
  req.prev_op = p->last_op;
  req.frame_len = p->last_frame_len;
  req.decoder_can_conceal = desc->can_conceal != nullptr && desc->can_conceal(&p->decoder) != 0 ? 1 : 0;
  req.packet_first = JITTER_NO_SLOT;
  req.packet_last = JITTER_NO_SLOT;
  int16_t dec[PLAYOUT_DECODE_SAMPLES] = {};
  int16_t op[PLAYOUT_OP_SAMPLES] = {};

  if (jitter_decide(rx, &req) < 0) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  uint16_t instruction = req.instruction & 0xf000;
  // With a known decoder rate, a rate change starts the history positions, comfort noise and
  // converter over; both clocks are then set from the request. A codec change alone keeps history
  // and clocks.
  if ((req.change & PLAYOUT_NEW_RATE) != 0) {
    if (p->decoder.rate != 0 &&
        playout_init(static_cast<int>(p->decoder.rate), rx, static_cast<int16_t>(rx->bgn_mode)) != 0) {
      instruction = PLAYOUT_RECOVER;
    }
    decoder_reopen(&p->decoder, reopen_flags(rx), rx->decoder_param1, rx->decoder_param2);
    p->playout_ts = req.playout_ts;
    p->played_ts = req.playout_ts;
  } else if ((req.change & PLAYOUT_NEW_CODEC) != 0) {
    decoder_reopen(&p->decoder, reopen_flags(rx), rx->decoder_param1, rx->decoder_param2);
    cng_decoder_init(&p->cng_dec);
  }

  int dec_len = 0;
  int speech = 0;
  switch (instruction) {
    case PLAYOUT_NORMAL:
    case PLAYOUT_MERGE:
    case PLAYOUT_ACCELERATE:
    case PLAYOUT_PREEMPTIVE_EXPAND:
      if (decode_frames(rx, &req, instruction == PLAYOUT_MERGE, dec, &dec_len, &speech) != 0) {
        instruction = PLAYOUT_RECOVER;
      }
      break;
    case PLAYOUT_DECODE_MISSING:
      if (decode_missing(rx, dec, &dec_len, &speech) != 0) instruction = PLAYOUT_RECOVER;
      break;
    default:
      break;
  }
  // Worked out after decoding: the flag carries over from the last block only while no packet has
  // given samples.
  int bgn_only = bgn_carry && dec_len == 0 ? 1 : 0;
  p->playout_ts += static_cast<uint32_t>(req.ts_advance);

  int op_len = 0;
  const int prev_op = base_op(p->last_op);
  int r = 0;
  switch (instruction) {
    case PLAYOUT_NORMAL:
      r = playout_normal(dec, rx, dec_len, op, &op_len);
      if (speech == 5 || (prev_op == LAST_OP_CODEC_CNG && op_len == 0)) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_MERGE:
      // Nothing decoded leaves op_len at 0; the block then comes from the history alone, or fails
      // if too little is left there.
      if (dec_len > 0) r = playout_merge(op, &op_len, rx, dec, dec_len);
      if (speech == 5) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_EXPAND:
      // The new samples go straight into the history and op serves as scratch, so op_len stays 0
      // and the push further down is skipped.
      r = expand_into_history(rx, op, bgn_only) ? 0 : -1;
      break;
    case PLAYOUT_ACCELERATE:
      r = accelerate(rx, dec, dec_len, op, &op_len);
      if (speech == 5) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_CNG:
      op_len = comfort_noise(rx, &req, op);
      break;
    case PLAYOUT_DTMF:
      if ((rx->options & DSP_RX_OPT_DTMF) == 0) {
        r = kRefused;
        break;
      }
      op_len = dtmf_only(p, &req, op);
      bgn_only = 0;
      break;
    case PLAYOUT_DECODE_MISSING:
      r = playout_normal(dec, rx, dec_len, op, &op_len);
      p->last_op = LAST_OP_DECODE_MISSING;
      break;
    case PLAYOUT_CODEC_CNG: {
      int n = 0;
      if (desc->decode != nullptr && bgn_only == 0) {
        n = desc->decode(&p->decoder, nullptr, 0, dec, &speech);
        if (n < 0) n = 0;
      } else {
        n = playout_background_noise(p->block_len, rx, dec);
      }
      r = playout_normal(dec, rx, n, op, &op_len);
      p->last_op = LAST_OP_CODEC_CNG;
      p->expand.expand_count = 0;
      break;
    }
    case PLAYOUT_PREEMPTIVE_EXPAND:
      r = preemptive(rx, dec, dec_len, op, &op_len);
      if (speech == 5) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_CONCEAL:
    case PLAYOUT_CONCEAL_ADVANCE:
      if (desc->conceal != nullptr) {
        op_len = desc->conceal(&p->decoder, op, 1);
        if (op_len < 0 || op_len > PLAYOUT_OP_SAMPLES) op_len = 0;
      } else {
        // op is still all zero here, so this is a block of silence; PLAYOUT_CONCEAL counts it as
        // concealed.
        op_len = p->block_len;
        if (instruction == PLAYOUT_CONCEAL) rx->playout_counters.concealed += static_cast<uint32_t>(op_len);
      }
      if (instruction == PLAYOUT_CONCEAL_ADVANCE) p->playout_ts += static_cast<uint32_t>(op_len);
      p->expand.expand_count = 0;
      break;
    case PLAYOUT_REPEAT:
    case PLAYOUT_REPEAT_ADVANCE:
      move(op, p->hist + p->hist_len - p->block_len, p->block_len);
      op_len = p->block_len;
      if (instruction == PLAYOUT_REPEAT_ADVANCE) p->playout_ts += static_cast<uint32_t>(p->block_len);
      p->expand.expand_count = 0;
      break;
    case PLAYOUT_RECOVER:
      op_len = recover(rx, op);
      break;
    default:
      r = kRefused;
      break;
  }
  // An operation that cannot run ends the block with its own code; a
  // refused instruction is a failed block.
  if (r < 0) return -1;
  if (r == kRefused) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }

  // Assemble the block from the unplayed history and the operation's output.
  const bool convert = p->converter_on != 0;
  // Without a converter the block is written straight to out, so the room is checked before the
  // first write.
  if (!convert && p->block_len > out_samples) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  int16_t* dest = convert ? dec : out;
  bool failed = false;
  // Too few samples for a block gives silence. The steps below still run, and -1 is returned only
  // after the output has been written.
  if (p->cur_pos < 0 || p->hist_len - p->expand.overlap_len - p->cur_pos + op_len < p->block_len) {
    std::memset(dest, 0, static_cast<size_t>(p->block_len) * sizeof *dest);
    failed = true;
  } else {
    // With hist_len 565, cur_pos 545 and a block of 80, 20 samples come from the history and 60
    // from op. This must precede push_history, which shifts those samples.
    int k = p->hist_len - p->cur_pos;
    if (k > p->block_len) k = p->block_len;
    move(dest, p->hist + p->cur_pos, k);
    move(dest + k, op, p->block_len - k);
  }
  // The tone goes into the output only; the history keeps the signal beneath it. cur_pos must
  // still have its old value here, since tone_end refers to the same unshifted history.
  if (req.dtmf_state != 0) dtmf_overlay(p, &req, dest);
  if (instruction != PLAYOUT_EXPAND) {
    const int v = op_len < p->hist_len ? op_len : p->hist_len;
    push_history(p, op + op_len - v, v);
    if (instruction == PLAYOUT_DTMF) {
      p->tone_gen.tone_end = p->hist_len;
    } else if (p->tone_gen.tone_end > 0) {
      p->tone_gen.tone_end = p->tone_gen.tone_end > v ? p->tone_gen.tone_end - v : 0;
    }
    if (!keeps_noise_model(base_op(p->last_op)) && bgn_only == 0) background_noise_update(rx);
  }
  // For the 545 above and an op_len of 160, cur_pos becomes 385 and, once the block is added, 465.
  // That leaves 100 unplayed, the same as 20 + 160 - 80.
  p->cur_pos -= op_len;
  // A long output can push unplayed samples out of the history; this floor makes cur_pos at least
  // 0 once block_len is added.
  if (p->cur_pos < -p->block_len) p->cur_pos = -p->block_len;
  // Runs after the push, so the history stays unfiltered and later operations do not lead to
  // samples being filtered twice.
  if ((rx->options & DSP_RX_OPT_LOWPASS) != 0) biquad_run(&p->lowpass, dest, dest);
  bool unconverted = false;
  if (convert) {
    // A pair the converter does not know gives a silent block, reported as
    // not produced, so that the channel's output never holds stale samples.
    std::memset(out, 0, static_cast<size_t>(out_samples) * sizeof *out);
    if (p->converter.init == nullptr) {
      unconverted = true;
    } else {
      int32_t scratch[RESAMPLER_SCRATCH_WORDS];
      p->converter.process(dest, p->converter.in_code, out, p->converter.state, scratch);
    }
  }
  if (rx->xr_on != 0) voip_metrics_update_level(out_samples, out, &rx->metrics);

  if (failed) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  const int done = base_op(p->last_op);
  if (done == LAST_OP_EXPAND || done == LAST_OP_CNG) {
    p->played_ts += static_cast<uint32_t>(p->block_len);
  } else {
    // playout_ts belongs to the end of the history, so the unplayed count is taken off: 10000 -
    // 565 + 465 = 9900. The signed difference copes with the wrap at 2^32 and keeps played_ts from
    // going back.
    const uint32_t t = p->playout_ts - static_cast<uint32_t>(p->hist_len) + static_cast<uint32_t>(p->cur_pos);
    if (static_cast<int32_t>(t - p->played_ts) > 0) p->played_ts = t;
  }
  p->cur_pos += p->block_len;
  // Read back by the next call as bgn_carry.
  if (bgn_only != 0) p->last_op |= LAST_OP_BGN_ONLY;
  return unconverted ? -1 : out_samples;
}
