// The packet store: the jitter buffer's memory. A fixed pool inside the RX
// channel is carved into equal slots holding received RTP payloads in one
// list ordered by sequence number (with wrap-around) until the jitter
// control takes them for playout. Slots refer to each other by index.
#pragma once

#include <cstdint>

struct dsp_rx;

// The parsed form of one received packet, handed from the RTP receive path
// to the store.
struct rtp_packet_info {
  uint8_t reserved;  // always 0
  uint8_t is_cn;
  uint8_t is_sync;
  uint8_t is_dtmf;
  uint32_t timestamp;
  uint32_t ssrc;
  uint16_t seq;
  uint16_t pt;  // 7 bits used
  int payload_len;
  const uint8_t* payload;  // into the caller's packet
};

constexpr uint32_t JITTER_POOL_BYTES = 76800;
// Bytes at the start of each slot before its payload.
constexpr uint32_t JITTER_SLOT_OVERHEAD = 48;
// "No slot" in a slot link.
constexpr uint16_t JITTER_NO_SLOT = 0xffff;

// The slot header; the payload follows at JITTER_SLOT_OVERHEAD bytes from the
// slot's start. Packed so that any even slot size may carve the pool.
#pragma pack(push, 1)
struct jitter_slot {
  uint16_t next, prev;            // links in the packet or the free list
  uint16_t play_next, play_prev;  // links of the jitter control's chain of taken packets
  uint32_t age;                   // 10 ms blocks since the packet was stored
  uint32_t arrival;               // the RX channel's RTP clock when stored
  uint8_t reserved;
  uint8_t is_cn;
  uint8_t is_sync;
  uint8_t is_dtmf;
  uint32_t timestamp;  // in sample units
  uint16_t seq;
  uint16_t pt;
  uint32_t payload_len;
};
#pragma pack(pop)

static_assert(sizeof(jitter_slot) <= JITTER_SLOT_OVERHEAD, "slot header must fit before the payload");

struct jitter_list {
  uint16_t first;
  uint16_t last;
};

struct jitter_store {
  uint8_t* pool;       // JITTER_POOL_BYTES of caller memory
  uint32_t pool_size;
  uint32_t capacity;   // payload bytes per slot: the slot size less 48
  uint32_t slot_count;
  jitter_list packets;  // stored packets in ascending sequence order
  uint32_t packet_count;
  jitter_list free;
  uint32_t free_count;
  uint32_t frame_est;  // samples per packet where a duration cannot be computed
};

enum jitter_store_result {
  JITTER_OK = 0,
  JITTER_FULL = 16,
  JITTER_BAD_SIZE = 18,
  JITTER_DUPLICATE = 21,
  JITTER_SYNC_DUPLICATE = 26,
};

// Carves the pool into slots of slot_size bytes. -1 when slot_size is odd,
// too small to hold a slot header, or larger than the pool less 48, when the
// pool is null, or when fewer than 4 slots result.
int jitter_pool_init(uint32_t slot_size, jitter_store* store, uint8_t* pool);
// All slots free, no packet stored. -1 without a pool.
int jitter_pool_reset(jitter_store* store);

// Stores a copy of the packet: JITTER_BAD_SIZE for an empty or oversized
// payload, JITTER_DUPLICATE for a timestamp already stored, JITTER_FULL
// without a free slot. With accept_sync, a sync packet whose sequence
// number is stored is JITTER_SYNC_DUPLICATE and a stored sync packet gives
// way to the real packet of its sequence number.
int jitter_store_packet(jitter_store* store, const rtp_packet_info* info, uint32_t arrival, int accept_sync);
// Links a filled slot into the packet list behind the newest packet that is
// not newer than it.
void jitter_list_insert_sorted(jitter_slot* slot, jitter_store* store);
// Unlinks a stored packet and gives its slot back. 0.
int jitter_free_packet(jitter_slot* slot, jitter_store* store);
// The first packet due at t or later. Packets 1 to 29999 timestamp units
// before t are late: with a counter they are counted and freed, without one
// skipped. Null when none remains.
jitter_slot* jitter_find_packet(jitter_store* store, uint32_t* discarded, uint32_t t);
// Samples held, from each payload type's decoder where it can tell and from
// the previous packet's duration (first: frame_est) where it cannot.
int jitter_buffered_samples(const jitter_store* store, int accept_sync);
// Stores the payload in chunks of chunk_bytes at timestamps chunk_ts apart,
// all with the packet's sequence number; the first failure ends it and is
// the result (earlier chunks stay stored).
int jitter_split_payload(const rtp_packet_info* info, int chunk_bytes, jitter_store* store, uint32_t arrival,
                         uint32_t chunk_ts, int accept_sync);
// The samples in a stored packet as the RX channel's decoder's
// samples-in-payload hook tells, or def where the decoder cannot tell (or
// the slot is a sync packet while the channel accepts sync packets) or
// tells less than 1.
int packet_duration(const jitter_slot* slot, dsp_rx* rx, int def);

// Walking and addressing the store's slots.
jitter_slot* jitter_slot_at(const jitter_store* store, uint16_t index);
uint16_t jitter_slot_index(const jitter_store* store, const jitter_slot* slot);
const uint8_t* jitter_slot_payload(const jitter_slot* slot);
jitter_slot* jitter_first_packet(const jitter_store* store);
jitter_slot* jitter_next_packet(const jitter_store* store, const jitter_slot* slot);
