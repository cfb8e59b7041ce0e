#include "libdsp/rtcp_send.h"

#include "libdsp/tx_channel.h"

int rtcp_interval_setup(dsp_tx* tx) {
  if (tx->rtcp_interval_ms < 1000 || tx->rtcp_interval_ms > 3600000) tx->rtcp_interval_ms = 5000;
  if (tx->xr_thinning > 15) tx->xr_thinning = 2;
  if ((tx->options2 & DSP_TX_RTCP_AT_START) != 0) {
    tx->rtcp_due = tx->ts;
  } else {
    const uint32_t blocks = tx->block_ms == 0 ? 0 : tx->rtcp_interval_ms / tx->block_ms;
    tx->rtcp_due = tx->ts + blocks * tx->ts_per_block;
  }
  return 0;
}

// Minimal form: no compound is built yet.
int rtcp_build_sr(uint8_t*, dsp_tx*, int, int) { return 0; }
int rtcp_build_rr(uint8_t*, dsp_tx*, int, int) { return 0; }
int rtcp_build_bye(int, int, uint8_t*, dsp_tx*, int) { return 0; }
