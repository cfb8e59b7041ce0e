// Voice activity detector: decides for each 10 ms block whether it holds
// speech. A libdsp object with the common header (its `read` is null).
//
// Minimal form for the program's configuration (detection off on the TX
// channel, which still sets up its built-in detector): the object
// initialises and opens at 8, 16, 32 and 48 kHz, and its frame function
// takes every block for speech.
#pragma once

#include <cstdint>

#include "libdsp/object.h"

struct dsp_vad;

using vad_frame_fn = int16_t (*)(dsp_vad* vad, const int16_t* samples, int count);

struct dsp_vad {
  dsp_object hdr;
  uint32_t mode;           // aggressiveness 0..4
  const int16_t* samples;  // the block `process` analyses
  uint32_t rate_code;      // 80, 160, 320 or 480
  int32_t decision;        // the last result: positive speech, 0 silence
  vad_frame_fn frame_fn;   // chosen by `open` from the rate; null until then
};

int dsp_vad_get_size(dsp_object* obj, int* size, int* alignment);
void dsp_vad_init(dsp_object* obj);
// Takes the input buffer's samples and rate when `input` is set; an unknown
// rate records DSP_ERR_CODEC in `status` (the result stays DSP_OK);
// DSP_ERR_FORMAT without input and without a rate.
int dsp_vad_open(dsp_object* obj);
// decision = frame_fn(samples) when a frame function is set. 0.
int dsp_vad_process(dsp_object* obj);
// Decides on `count` samples at `data` (type ignored); 0 without a frame
// function.
int dsp_vad_write(dsp_object* obj, const void* data, int type, int count);
