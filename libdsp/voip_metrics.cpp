#include "libdsp/voip_metrics.h"

#include <cstring>

int voip_metrics_init(voip_metrics_state* m, const uint32_t* params, uint32_t block_duration_ms,
                      uint32_t output_rate) {
  std::memset(m, 0, sizeof *m);
  if (params == nullptr) return -1;
  m->params = params;
  m->block_duration_ms = block_duration_ms;
  m->output_rate = output_rate;
  m->gmin = params[0];
  m->rtd_config = params[1];
  m->esd_config = params[2];
  m->rtd_ms = params[1] != 0 ? params[1] : 160;
  m->esd_ms = params[2] != 0 ? params[2] : 80;
  m->jitter_min = 0xffff;
  std::memset(m->duplicate_flags, 1, sizeof m->duplicate_flags);
  return 0;
}

// Minimal form: round-trip estimates from reports are not built yet.
void voip_metrics_update_delay(uint32_t, voip_metrics_state*, uint32_t, uint32_t) {}

// Minimal form: the round-trip, end-system and buffer delays as they stand.
void voip_metrics_delay_words(const voip_metrics_state* m, uint32_t out[3]) {
  out[0] = m->rtd_ms;
  out[1] = m->esd_ms;
  out[2] = m->jb_level / 128;
}
