/*
 * Gives objects their common header, turns rate codes into rates and back, and holds the one
 * configuration block and the event queue table. An error recorded on an object updates its status
 * word and then goes out as an event through the queue its channel selects. Posting moves a node
 * from that queue's free list to the tail of its used list, so nothing is allocated. The
 * generator's seed and the queues are shared state, changed here without a lock.
 */
#include "libdsp/object.h"

#include <cstdint>

dsp_lib_config dsp_config;
dsp_event_queue* dsp_event_queues[DSP_EVENT_QUEUE_COUNT];

void dsp_object_set_header(dsp_object* obj, const dsp_methods& methods) {
  obj->magic = DSP_OBJECT_MAGIC;
  obj->reserved0 = 0;
  obj->get_size = methods.get_size;
  obj->init = methods.init;
  obj->open = methods.open;
  obj->process = methods.process;
  obj->write = methods.write;
  obj->read = methods.read;
}

int dsp_block_bands(dsp_pcm_buffer* main, dsp_pcm_buffer* high_band, int16_t** low, int16_t** high, uint32_t* len) {
  uint32_t r = main->rate_code;
  *low = main->samples;
  *high = nullptr;
  if (rate_code_to_hz(r) != 32000 && high_band != nullptr) {
    if (high_band->rate_code != r) return DSP_ERR_FORMAT;
    *high = high_band->samples;
    // Two bands of code 160 make a block of 320 samples.
    r += high_band->rate_code;
  }
  *len = r;
  return DSP_OK;
}

bool dsp_object_usable(const dsp_object* obj) {
  // The alignment is tested before the magic is read through the pointer.
  if (obj == nullptr || reinterpret_cast<uintptr_t>(obj) % 4 != 0) return false;
  return obj->magic == DSP_OBJECT_MAGIC && obj->get_size != nullptr && obj->init != nullptr &&
         obj->open != nullptr && obj->process != nullptr;
}

void dsp_record_error(dsp_object* obj, uint32_t code) {
  // The count wraps from 65535 to 0. The status keeps only the code's low byte, while the event
  // carries the whole code.
  const uint32_t count = (dsp_status_count(obj->status) + 1) & 0xffffu;
  obj->status = (obj->status & 0xff000000u) | ((code & 0xffu) << 16) | count;
  dsp_post_event(obj, DSP_EVENT_ERROR, code, count);
}

namespace {

struct rate_entry {
  uint32_t code;
  int hz;
};

// 11025 and 22050 Hz keep the codes 110 and 220 although their 10 ms blocks
// are not whole numbers of samples.
constexpr rate_entry kRates[] = {
    {80, 8000},   {110, 11025}, {120, 12000}, {160, 16000}, {220, 22050},
    {240, 24000}, {320, 32000}, {441, 44100}, {480, 48000},
};

// One step of the generator, modulo 2^31.
uint32_t lcg_step(uint32_t x) { return (69069u * x + 1u) & 0x7fffffffu; }

}  // namespace

int rate_code_to_hz(uint32_t code) {
  for (const rate_entry& r : kRates) {
    if (r.code == code) return r.hz;
  }
  return 0;
}

int hz_to_rate_code(int hz) {
  for (const rate_entry& r : kRates) {
    if (r.hz == hz) return static_cast<int>(r.code);
  }
  return 0;
}

void dsp_nop() {}

// From seed 0 the two states are 1 and 69070, so the result is 65536 and the seed becomes 69070.
uint32_t dsp_random() {
  const uint32_t x1 = lcg_step(dsp_config.seed);
  const uint32_t x2 = lcg_step(x1);
  dsp_config.seed = x2;
  return ((x2 >> 16) << 16) | (x1 >> 16);
}

void dsp_list_init(dsp_list* head) {
  head->next = head;
  head->prev = head;
}

bool dsp_list_empty(const dsp_list* head) { return head->next == head; }

void dsp_list_append(dsp_list* head, dsp_list* node) {
  node->prev = head->prev;
  node->next = head;
  // The old tail must be linked before head->prev is overwritten; in an empty list that tail is
  // the head itself.
  head->prev->next = node;
  head->prev = node;
}

void dsp_list_unlink(dsp_list* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  // Self-linking makes a second unlink harmless.
  node->next = node;
  node->prev = node;
}

int dsp_post_event(dsp_object* obj, uint32_t code, uint32_t a, uint32_t b) {
  // A channel outside the table has no queue, like an empty slot.
  if (obj->channel >= DSP_EVENT_QUEUE_COUNT) return -1;
  dsp_event_queue* q = dsp_event_queues[obj->channel];
  if (q == nullptr) return -1;
  if (dsp_list_empty(&q->free_list)) {
    q->overflow += 1;
    q->status = -1;
    return -1;
  }
  dsp_list* node = q->free_list.next;
  dsp_event* ev = dsp_event_of(node);
  ev->source = obj;
  ev->code = code;
  ev->a = a;
  ev->b = b;
  // Unlinking comes first because appending overwrites the links that the free list's repair
  // needs.
  dsp_list_unlink(node);
  dsp_list_append(&q->used_list, node);
  q->used_count += 1;
  q->free_count -= 1;
  return 0;
}
