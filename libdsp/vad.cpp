#include "libdsp/vad.h"

#include <cstring>

namespace {

dsp_vad* as_vad(dsp_object* obj) { return reinterpret_cast<dsp_vad*>(obj); }

// Minimal form: every block is speech.
int16_t vad_frame_speech(dsp_vad*, const int16_t*, int) { return 1; }

const dsp_methods kVadMethods = {dsp_vad_get_size, dsp_vad_init, dsp_vad_open, dsp_vad_process, dsp_vad_write,
                                 nullptr};

}  // namespace

int dsp_vad_get_size(dsp_object*, int* size, int* alignment) {
  return dsp_report_size(static_cast<int>(sizeof(dsp_vad)), size, alignment);
}

void dsp_vad_init(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  std::memset(vad, 0, sizeof *vad);
  dsp_object_set_header(obj, kVadMethods);
  vad->mode = 1;
}

int dsp_vad_open(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  if (obj->input != nullptr) {
    vad->samples = obj->input->samples;
    vad->rate_code = obj->input->rate_code;
  } else if (vad->rate_code == 0) {
    return DSP_ERR_FORMAT;
  }
  switch (vad->rate_code) {
    case 80:
    case 160:
    case 320:
    case 480:
      vad->frame_fn = vad_frame_speech;
      break;
    default:
      dsp_record_error(obj, DSP_ERR_CODEC);
      break;
  }
  vad->decision = 1;
  return DSP_OK;
}

int dsp_vad_process(dsp_object* obj) {
  dsp_vad* vad = as_vad(obj);
  if (vad->frame_fn != nullptr) vad->decision = vad->frame_fn(vad, vad->samples, static_cast<int>(vad->rate_code));
  return 0;
}

int dsp_vad_write(dsp_object* obj, const void* data, int, int count) {
  dsp_vad* vad = as_vad(obj);
  if (vad->frame_fn == nullptr) return 0;
  vad->decision = vad->frame_fn(vad, static_cast<const int16_t*>(data), count);
  return vad->decision;
}
