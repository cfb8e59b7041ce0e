// What every libdsp object has in common: the header with its methods, the
// audio block record, the error status word, the rate codes, the library's
// one configuration block with its pseudo-random generator, and the event
// queues through which objects report what happened.
//
// libdsp allocates nothing, starts no thread, takes no lock and writes no
// log: objects live in caller memory and time advances only when the caller
// processes a 10 ms block.
#pragma once

#include <cstdint>

constexpr uint32_t DSP_OBJECT_MAGIC = 0xdcbaabcd;

// The largest block: 10 ms at 48000 Hz.
constexpr int DSP_MAX_BLOCK_SAMPLES = 480;

// One 10 ms block of mono 16-bit samples shared by a caller and an object.
struct dsp_pcm_buffer {
  uint32_t reserved0;
  uint32_t rate_code;  // samples in the block, also the rate's rate code
  uint32_t reserved1[2];
  int16_t samples[DSP_MAX_BLOCK_SAMPLES];
};

struct dsp_object;

using dsp_get_size_fn = int (*)(dsp_object* obj, int* size, int* alignment);
using dsp_init_fn = void (*)(dsp_object* obj);
using dsp_open_fn = int (*)(dsp_object* obj);
using dsp_process_fn = int (*)(dsp_object* obj);
using dsp_write_fn = int (*)(dsp_object* obj, const void* data, int type, int length);
using dsp_read_fn = int (*)(dsp_object* obj, uint8_t* buffer, int* type, int* length);

// The methods an object type offers; `dsp_object_set_header` copies them
// into the header.
struct dsp_methods {
  dsp_get_size_fn get_size;
  dsp_init_fn init;
  dsp_open_fn open;
  dsp_process_fn process;
  dsp_write_fn write;  // null where the object takes nothing
  dsp_read_fn read;    // null where the object gives nothing
};

// The header at the start of every libdsp object.
struct dsp_object {
  uint32_t magic;
  uint32_t reserved0;
  dsp_get_size_fn get_size;
  dsp_init_fn init;
  dsp_open_fn open;
  dsp_process_fn process;
  dsp_write_fn write;
  dsp_read_fn read;
  dsp_pcm_buffer* input;
  dsp_pcm_buffer* input_high;
  dsp_pcm_buffer* output;
  dsp_pcm_buffer* output_high;
  uint32_t reserved1;
  uint32_t status;   // bits 0-15 error count, 16-23 last error code, 24-31 reserved
  uint32_t tick;     // block count the caller may advance; read only here
  uint32_t channel;  // event queue 0..3
};

// What every get_size method answers: the object's byte size, and 0 for an
// alignment beyond the natural word alignment. 0.
inline int dsp_report_size(int bytes, int* size, int* alignment) {
  *size = bytes;
  *alignment = 0;
  return 0;
}

// The block a buffer and its optional high band make: two bands of one
// rate code are the low and high half of a block at twice the rate, and a
// main buffer at 32000 Hz ignores the high band. *low and *high (null when
// not in use) get the samples, *len both bands' count together.
// DSP_ERR_FORMAT when the bands' rate codes differ, else DSP_OK.
int dsp_block_bands(dsp_pcm_buffer* main, dsp_pcm_buffer* high_band, int16_t** low, int16_t** high, uint32_t* len);

// Writes the magic, the reserved word and the methods.
void dsp_object_set_header(dsp_object* obj, const dsp_methods& methods);

// Whether a pointer supplied by a caller may be used as a libdsp object:
// non-null, 4-aligned, carrying the magic and the four mandatory methods.
bool dsp_object_usable(const dsp_object* obj);

// ---- results and codes ----

enum dsp_error {
  DSP_OK = 0,
  DSP_ERR_FORMAT = 9,  // missing or mismatched buffers, a play state not served
  DSP_ERR_CODEC = 12,  // codec, rate, converter or sub-object set-up failed
};

enum dsp_packet_type {
  DSP_PACKET_RTP = 2,
  DSP_PACKET_RTCP = 3,
  DSP_PACKET_RTP_ALT = 4,  // taken as RTP by the RX channel
  DSP_PACKET_SID = 5,      // a comfort-noise payload from the encoder instance
};

// Pending-change flags a caller sets in a channel's pending-change word.
enum dsp_change : uint32_t {
  DSP_CHANGE_CLEAR_COUNTERS = 0x1,
  DSP_CHANGE_CLEAR_STATS = 0x2,
  DSP_CHANGE_FLUSH = 0x4,
  DSP_CHANGE_START = 0x10000,
  DSP_CHANGE_HOLD = 0x20000,
  DSP_CHANGE_STOP = 0x40000,
  DSP_CHANGE_PAUSE = 0x80000,
  DSP_CHANGE_DTMF = 0x100000,
  DSP_CHANGE_DTMF_RESET = 0x200000,
  DSP_CHANGE_DTMF_CONFIG = 0x400000,
  DSP_CHANGE_CODEC = 0x800000,
};

// ---- error status word ----

inline uint32_t dsp_status_count(uint32_t status) { return status & 0xffffu; }
inline uint32_t dsp_status_code(uint32_t status) { return (status >> 16) & 0xffu; }

// Records a failure inside `process` (or a detector's `open`): the error
// count grows within its 16 bits, the code byte takes `code`, the top byte
// stays, and DSP_EVENT_ERROR is posted with the code and the new count.
void dsp_record_error(dsp_object* obj, uint32_t code);

// ---- rate codes: a sample rate written as its samples per 10 ms ----

// 80, 110, 120, 160, 220, 240, 320, 441, 480 to their rates; anything else 0.
int rate_code_to_hz(uint32_t code);
// The inverse; a rate not in the table gives 0.
int hz_to_rate_code(int hz);

// ---- library configuration ----

using dsp_hook = void (*)();
using dsp_time_hook = int (*)(uint32_t* now);
using dsp_ntp_time_hook = int (*)(uint32_t* seconds, uint32_t* fraction);

// The one global configuration block, filled by the application once before
// any object is used. The library calls a hook only when it is non-null.
struct dsp_lib_config {
  uint32_t reserved0;  // the application writes 4
  uint32_t reserved1;
  uint32_t seed;       // state of `dsp_random`
  dsp_hook hooks[3];   // never called by the library
  dsp_time_hook clock_hooks[2];  // never called by the library
  dsp_ntp_time_hook get_ntp_time;  // wallclock in NTP format
  dsp_time_hook get_time;          // current time in 1/65536 s
  uint32_t reserved2[4];
};

extern dsp_lib_config dsp_config;

// The empty hook.
void dsp_nop();

// The next pseudo-random value: two steps of x = (69069 x + 1) mod 2^31 on
// the seed; the second state's top 15 bits in bits 16..30, the first
// state's in bits 0..14.
uint32_t dsp_random();

// ---- events ----

// A circular doubly linked list: the head links to itself when empty.
struct dsp_list {
  dsp_list* next;
  dsp_list* prev;
};

void dsp_list_init(dsp_list* head);
bool dsp_list_empty(const dsp_list* head);
void dsp_list_append(dsp_list* head, dsp_list* node);
void dsp_list_unlink(dsp_list* node);

enum dsp_event_code : uint32_t {
  DSP_EVENT_ERROR = 3,
  DSP_EVENT_STARTED = 0x30000000,
  DSP_EVENT_STOPPED = 0x30000001,
  DSP_EVENT_HOLD = 0x30000002,
  DSP_EVENT_DTMF_END = 0x30000008,
  DSP_EVENT_RTCP = 0x30000009,
  DSP_EVENT_BYE = 0x3000000a,
  DSP_EVENT_LEVEL = 0x3000000c,
  DSP_EVENT_CODEC_FAILED = 0x30000010,
  DSP_EVENT_RTCP_ERROR = 0x30000011,
  DSP_EVENT_UNEXPECTED_PT = 0x30000012,
};

// One event node; `link` comes first so a list node converts to its event.
struct dsp_event {
  dsp_list link;
  dsp_object* source;
  uint32_t code;
  uint32_t a;
  uint32_t b;
};

inline dsp_event* dsp_event_of(dsp_list* node) { return reinterpret_cast<dsp_event*>(node); }

// A queue whose nodes the installer provides on `free_list`; a consumer
// outside the library takes events from the head of `used_list` and gives
// the nodes back to `free_list`.
struct dsp_event_queue {
  int status;         // -1 once an event was lost
  uint32_t overflow;  // events lost for want of a free node
  dsp_list free_list;
  uint32_t free_count;
  dsp_list used_list;  // posted events, oldest first
  uint32_t used_count;
};

constexpr int DSP_EVENT_QUEUE_COUNT = 4;

// Indexed by an object's `channel`; an empty slot drops that channel's events.
extern dsp_event_queue* dsp_event_queues[DSP_EVENT_QUEUE_COUNT];

// 0 when posted; -1 when the object's channel has no queue (a channel
// outside 0..3 has none) or the queue has no free node.
int dsp_post_event(dsp_object* obj, uint32_t code, uint32_t a, uint32_t b);
