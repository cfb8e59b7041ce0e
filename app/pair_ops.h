// The pair manager's API as the desktop application calls it. The program
// uses the real functions; tests put a recording fake in their place and
// hand out a pair manager record without a worker.
#pragma once

#include <cstdint>

#include "pairing/pair_manager.h"

class pair_ops {
 public:
  virtual ~pair_ops() = default;
  virtual int init(pair_manager** out) { return pair_manager_init(out); }
  virtual int start_pair(pair_manager* pm) { return pair_manager_start_pair(pm); }
  virtual int stop_pair(pair_manager* pm, int32_t reason) { return pair_manager_stop_pair(pm, reason); }
  virtual int update_pc_status(pair_manager* pm, int32_t flags) { return pair_manager_update_pc_status(pm, flags); }
  virtual int pair_code(pair_manager* pm, int32_t result, const char* code, uint32_t len) {
    return pair_manager_pair_code(pm, result, code, len);
  }
  virtual int set_syslog(pair_manager* pm, int32_t on) { return pair_manager_set_syslog(pm, on); }
  virtual int set_audio_debug(pair_manager* pm, int32_t value) { return pair_manager_set_audio_debug(pm, value); }
  virtual int enter_pin_check(pair_manager* pm) { return pair_manager_enter_pin_check(pm); }
  virtual void set_device_factory(pair_manager* pm, device_factory* f) { pair_manager_set_device_factory(pm, f); }
  virtual int deinit(pair_manager* pm) { return pair_manager_deinit(pm); }
};
