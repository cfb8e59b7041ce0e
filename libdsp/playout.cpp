#include "libdsp/playout.h"

#include <cstring>

#include "libdsp/merge.h"
#include "libdsp/rx_channel.h"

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

// Decodes the packets the decision took, in order, while fewer than 30 ms
// have been decoded. -1 when the decoder failed (the frame's duration is
// skipped in the playout timestamp).
int decode_frames(dsp_rx* rx, const playout_request* req, int16_t* dec, int* dec_len, int* speech) {
  rx_playout* p = &rx->playout;
  const jitter_store* store = &rx->jitter.store;
  const int limit = 240 * p->fs_mult;
  int pos = 0;
  int type = 0;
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
    if (pos + 2 * len > PLAYOUT_DECODE_SAMPLES) break;
    const int r = p->decoder.desc->decode(&p->decoder, jitter_slot_payload(slot), len, dec + pos, &type);
    if (r < 0) {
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
  if (type != 5) p->playout_ts += static_cast<uint32_t>(pos);
  *dec_len = pos;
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
    std::memmove(window, window + n, static_cast<size_t>(p->window_len - n) * sizeof *window);
    std::memcpy(window + p->window_len - n, op, static_cast<size_t>(n) * sizeof *op);
    p->cur_pos -= n;
  }
  return true;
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
  bgn_state* b = &p->bgn;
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
  return 0;
}

int playout_flush_history(dsp_rx* rx) {
  rx_playout* p = &rx->playout;
  std::memset(p->hist, 0, sizeof p->hist);
  p->hist_len = 565 * p->fs_mult;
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
  p->meter_period = static_cast<int32_t>((rx->level_period_ms < 10 ? 10 : rx->level_period_ms) / 10);
  p->meter_count = 0;
  p->meter_mean = 0;
  p->meter_level = 0;
  return 0;
}

// Minimal form: the output level is not measured yet.
int dsp_rx_level_meter(dsp_rx*) { return 0; }

int decoder_reopen(decoder_instance* dec, int flags, int param1, int param2) {
  if (dec->desc == nullptr) return -1;
  decoder_close(dec);
  return dec->desc->open != nullptr ? dec->desc->open(dec, dec->codec_id, flags, param1, param2) : 0;
}

int playout_get_audio(dsp_rx* rx, int16_t* out, int out_samples) {
  rx_playout* p = &rx->playout;
  if (p->decoder.desc == nullptr || rx->jitter.idle != 0) return -1;
  const bool bgn_carry = (p->last_op & LAST_OP_BGN_ONLY) != 0;

  playout_request req{};
  req.playout_ts = p->playout_ts;
  req.ready_samples = p->hist_len - p->expand.overlap_len - p->cur_pos;
  req.prev_op = p->last_op;
  req.frame_len = p->last_frame_len;
  const decoder_desc* desc = p->decoder.desc;
  req.decoder_can_conceal = desc->can_conceal != nullptr && desc->can_conceal(&p->decoder) != 0 ? 1 : 0;
  req.packet_first = JITTER_NO_SLOT;
  req.packet_last = JITTER_NO_SLOT;
  int16_t dec[PLAYOUT_DECODE_SAMPLES];
  int16_t op[PLAYOUT_OP_SAMPLES];

  if (jitter_decide(rx, &req) < 0) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  uint16_t instruction = req.instruction & 0xf000;
  const int flags = static_cast<int>(rx->options & DSP_RX_OPT_DECODER_FLAG);
  if ((req.change & PLAYOUT_NEW_RATE) != 0) {
    if (p->decoder.rate != 0 &&
        playout_init(static_cast<int>(p->decoder.rate), rx, static_cast<int16_t>(rx->bgn_mode)) != 0) {
      instruction = PLAYOUT_RECOVER;
    }
    decoder_reopen(&p->decoder, flags, rx->decoder_param1, rx->decoder_param2);
    p->playout_ts = req.playout_ts;
    p->played_ts = req.playout_ts;
  } else if ((req.change & PLAYOUT_NEW_CODEC) != 0) {
    decoder_reopen(&p->decoder, flags, rx->decoder_param1, rx->decoder_param2);
    cng_decoder_init(&p->cng_dec);
  }

  int dec_len = 0;
  int speech = 0;
  if ((instruction == PLAYOUT_NORMAL || instruction == PLAYOUT_MERGE) &&
      decode_frames(rx, &req, dec, &dec_len, &speech) != 0) {
    instruction = PLAYOUT_RECOVER;
  }
  const int bgn_only = bgn_carry && dec_len == 0 ? 1 : 0;
  p->playout_ts += static_cast<uint32_t>(req.ts_advance);

  int op_len = 0;
  const int prev_op = p->last_op;
  switch (instruction) {
    case PLAYOUT_NORMAL:
      if (playout_normal(dec, rx, dec_len, op, &op_len) < 0) return -1;
      if (speech == 5 || (prev_op == LAST_OP_CODEC_CNG && op_len == 0)) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_MERGE:
      if (dec_len > 0) playout_merge(op, &op_len, rx, dec, dec_len);
      if (speech == 5) p->last_op = LAST_OP_CODEC_CNG;
      break;
    case PLAYOUT_EXPAND:
      if (!expand_into_history(rx, op, bgn_only)) {
        p->last_op = LAST_OP_ERROR;
        return -1;
      }
      break;
    default:
      // Minimal form: the other operations are not built yet.
      p->last_op = LAST_OP_ERROR;
      return -1;
  }

  // Assemble the block from the unplayed history and the operation's output.
  const bool convert = p->converter_on != 0;
  if (!convert && p->block_len > out_samples) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  int16_t* dest = convert ? dec : out;
  bool failed = false;
  if (p->cur_pos < 0 || p->hist_len - p->expand.overlap_len - p->cur_pos + op_len < p->block_len) {
    std::memset(dest, 0, static_cast<size_t>(p->block_len) * sizeof *dest);
    failed = true;
  } else {
    int k = p->hist_len - p->cur_pos;
    if (k > p->block_len) k = p->block_len;
    std::memcpy(dest, p->hist + p->cur_pos, static_cast<size_t>(k) * sizeof *dest);
    std::memcpy(dest + k, op, static_cast<size_t>(p->block_len - k) * sizeof *dest);
  }
  if (instruction != PLAYOUT_EXPAND && op_len > 0) {
    const int v = op_len < p->hist_len ? op_len : p->hist_len;
    std::memmove(p->hist, p->hist + v, static_cast<size_t>(p->hist_len - v) * sizeof *p->hist);
    std::memcpy(p->hist + p->hist_len - v, op + op_len - v, static_cast<size_t>(v) * sizeof *op);
  }
  p->cur_pos -= op_len;
  if (p->cur_pos < -p->block_len) p->cur_pos = -p->block_len;
  if (convert) {
    // A converter without a member writes nothing: the block stays silent.
    std::memset(out, 0, static_cast<size_t>(out_samples) * sizeof *out);
    int32_t scratch[RESAMPLER_SCRATCH_WORDS];
    p->converter.process(dest, p->converter.in_code, out, p->converter.state, scratch);
  }

  if (failed) {
    p->last_op = LAST_OP_ERROR;
    return -1;
  }
  if (p->last_op == LAST_OP_EXPAND || p->last_op == LAST_OP_CNG) {
    p->played_ts += static_cast<uint32_t>(p->block_len);
  } else {
    const uint32_t t = p->playout_ts - static_cast<uint32_t>(p->hist_len) + static_cast<uint32_t>(p->cur_pos);
    if (static_cast<int32_t>(t - p->played_ts) > 0) p->played_ts = t;
  }
  p->cur_pos += p->block_len;
  if (bgn_only != 0) p->last_op |= LAST_OP_BGN_ONLY;
  return out_samples;
}
