/*
 * Keeps received RTP payloads in equal slots of a caller-supplied pool, linked by index into a
 * free list and a packet list in sequence order. jitter_pool_init must run first, as slot
 * addresses come from the pool pointer and capacity it sets. Storing checks the packet, takes the
 * head of the free list, copies the payload and inserts by sequence number; freeing puts the slot
 * back at the tail. The counters change together with the links, so code that moves a slot must
 * update both.
 */
#include "libdsp/packet_store.h"

#include <cstdint>
#include <cstring>

#include "libdsp/codecs/registry.h"
#include "libdsp/rx_channel.h"

namespace {

uint32_t slot_size_of(const jitter_store* store) { return store->capacity + JITTER_SLOT_OVERHEAD; }

uint8_t* payload_of(jitter_slot* slot) { return reinterpret_cast<uint8_t*>(slot) + JITTER_SLOT_OVERHEAD; }

void list_clear(jitter_list* list) {
  list->first = JITTER_NO_SLOT;
  list->last = JITTER_NO_SLOT;
}

void list_append(jitter_store* store, jitter_list* list, uint16_t index) {
  jitter_slot* s = jitter_slot_at(store, index);
  s->next = JITTER_NO_SLOT;
  s->prev = list->last;
  if (list->last == JITTER_NO_SLOT) {
    list->first = index;
  } else {
    jitter_slot_at(store, list->last)->next = index;
  }
  list->last = index;
}

// Links `index` behind `after` (at the head when `after` is JITTER_NO_SLOT).
void list_insert_after(jitter_store* store, jitter_list* list, uint16_t after, uint16_t index) {
  jitter_slot* s = jitter_slot_at(store, index);
  s->prev = after;
  // The successor is read before any neighbour changes; once `after` points at the new slot, the
  // rest of the list could no longer be reached through it.
  s->next = after == JITTER_NO_SLOT ? list->first : jitter_slot_at(store, after)->next;
  if (after == JITTER_NO_SLOT) {
    list->first = index;
  } else {
    jitter_slot_at(store, after)->next = index;
  }
  if (s->next == JITTER_NO_SLOT) {
    list->last = index;
  } else {
    jitter_slot_at(store, s->next)->prev = index;
  }
}

// The slot must be in the list passed: without a predecessor or successor it moves that list's own
// ends, so the wrong list would lose its slots.
void list_unlink(jitter_store* store, jitter_list* list, uint16_t index) {
  jitter_slot* s = jitter_slot_at(store, index);
  if (s->prev == JITTER_NO_SLOT) {
    list->first = s->next;
  } else {
    jitter_slot_at(store, s->prev)->next = s->next;
  }
  if (s->next == JITTER_NO_SLOT) {
    list->last = s->prev;
  } else {
    jitter_slot_at(store, s->next)->prev = s->prev;
  }
  s->next = JITTER_NO_SLOT;
  s->prev = JITTER_NO_SLOT;
}

// Whether sequence number s lies 1 to 30000 numbers before p, counting
// around the wrap from 65535 to 0: such a packet is older than p.
bool seq_older(uint16_t s, uint16_t p) {
  // The cast keeps the difference in 16 bits: s = 65534 and p = 1 give 3, so s is older. Equal
  // numbers give 0 and a number just ahead of p gives 65535, so neither counts as older.
  const uint16_t behind = static_cast<uint16_t>(p - s);
  return behind >= 1 && behind <= 30000;
}

// Timestamps 1 to 29999 units before t are late.
bool ts_late(uint32_t ts, uint32_t t) {
  // A timestamp ahead of t wraps to a huge difference and is not late: ts = 170 and t = 160 give
  // 4294967286.
  const uint32_t behind = t - ts;
  return behind >= 1 && behind <= 29999;
}

}  // namespace

jitter_slot* jitter_slot_at(const jitter_store* store, uint16_t index) {
  return reinterpret_cast<jitter_slot*>(store->pool + static_cast<size_t>(index) * slot_size_of(store));
}

uint16_t jitter_slot_index(const jitter_store* store, const jitter_slot* slot) {
  const auto offset = reinterpret_cast<const uint8_t*>(slot) - store->pool;
  return static_cast<uint16_t>(static_cast<uint32_t>(offset) / slot_size_of(store));
}

const uint8_t* jitter_slot_payload(const jitter_slot* slot) {
  return reinterpret_cast<const uint8_t*>(slot) + JITTER_SLOT_OVERHEAD;
}

jitter_slot* jitter_first_packet(const jitter_store* store) {
  return store->packets.first == JITTER_NO_SLOT ? nullptr : jitter_slot_at(store, store->packets.first);
}

jitter_slot* jitter_next_packet(const jitter_store* store, const jitter_slot* slot) {
  return slot->next == JITTER_NO_SLOT ? nullptr : jitter_slot_at(store, slot->next);
}

int jitter_pool_init(uint32_t slot_size, jitter_store* store, uint8_t* pool) {
  // A slot smaller than its header would overlap the next one (and size 0
  // would divide by zero), so such sizes are refused with the odd ones.
  if (slot_size % 2 != 0 || slot_size < JITTER_SLOT_OVERHEAD || slot_size + JITTER_SLOT_OVERHEAD > JITTER_POOL_BYTES ||
      pool == nullptr) {
    return -1;
  }
  std::memset(store, 0, sizeof *store);
  store->capacity = slot_size - JITTER_SLOT_OVERHEAD;
  store->pool = pool;
  store->pool_size = JITTER_POOL_BYTES;
  // With at least 48 bytes per slot there are at most 1600 slots, so an index fits in 16 bits and
  // cannot equal JITTER_NO_SLOT. Slots of 240 bytes give 320.
  store->slot_count = JITTER_POOL_BYTES / slot_size;
  jitter_pool_reset(store);
  // The store is already set up when this returns -1; slot sizes above 19200 bytes get there.
  return store->slot_count < 4 ? -1 : 0;
}

int jitter_pool_reset(jitter_store* store) {
  if (store->pool == nullptr) return -1;
  list_clear(&store->packets);
  list_clear(&store->free);
  store->packet_count = 0;
  store->free_count = 0;
  for (uint32_t i = 0; i < store->slot_count; ++i) {
    const uint16_t index = static_cast<uint16_t>(i);
    jitter_slot* s = jitter_slot_at(store, index);
    // The play links point at the slot itself, so a walk along them must be bounded by a packet
    // count, not by JITTER_NO_SLOT alone.
    s->play_next = index;
    s->play_prev = index;
    list_append(store, &store->free, index);
    store->free_count += 1;
  }
  return 0;
}

int jitter_store_packet(jitter_store* store, const rtp_packet_info* info, uint32_t arrival, int accept_sync) {
  if (info->payload_len <= 0 || static_cast<uint32_t>(info->payload_len) > store->capacity) return JITTER_BAD_SIZE;

  if (accept_sync != 0) {
    // Runs before the timestamp check so that a sync marker is gone by then; otherwise a real
    // packet with the marker's timestamp would be turned away as a duplicate.
    for (jitter_slot* p = jitter_first_packet(store); p != nullptr; p = jitter_next_packet(store, p)) {
      if (p->seq != info->seq) continue;
      if (info->is_sync != 0) return JITTER_SYNC_DUPLICATE;
      if (p->is_sync != 0) {
        // The real packet replaces the marker.
        jitter_free_packet(p, store);
        // p is now on the free list, so following its links would leave the packet list.
        break;
      }
    }
  }

  for (jitter_slot* p = jitter_first_packet(store); p != nullptr; p = jitter_next_packet(store, p)) {
    if (p->timestamp == info->timestamp) return JITTER_DUPLICATE;
  }

  if (store->free.first == JITTER_NO_SLOT) return JITTER_FULL;
  // Slots are taken from the head and given back at the tail, so a freed slot's payload lasts
  // until the other free slots have been used.
  const uint16_t index = store->free.first;
  list_unlink(store, &store->free, index);
  store->free_count -= 1;

  jitter_slot* s = jitter_slot_at(store, index);
  s->age = 0;
  s->arrival = arrival;
  s->reserved = info->reserved;
  s->is_cn = info->is_cn;
  s->is_sync = info->is_sync;
  s->is_dtmf = info->is_dtmf;
  s->timestamp = info->timestamp;
  s->seq = info->seq;
  s->pt = info->pt;
  s->payload_len = static_cast<uint32_t>(info->payload_len);
  std::memcpy(payload_of(s), info->payload, static_cast<size_t>(info->payload_len));
  jitter_list_insert_sorted(s, store);
  return JITTER_OK;
}

void jitter_list_insert_sorted(jitter_slot* slot, jitter_store* store) {
  const uint16_t index = jitter_slot_index(store, slot);
  // In-order packets belong at the end, so the walk starts from the newest.
  uint16_t after = store->packets.last;
  // With 10, 11 and 13 stored, 12 passes 13, stops at 11 and is linked behind it. A number older
  // than all of them ends at JITTER_NO_SLOT and becomes the head.
  while (after != JITTER_NO_SLOT) {
    const jitter_slot* p = jitter_slot_at(store, after);
    // Equal sequence numbers stop the walk too, so chunks from jitter_split_payload keep the order
    // in which they were stored.
    if (!seq_older(slot->seq, p->seq)) break;
    after = p->prev;
  }
  list_insert_after(store, &store->packets, after, index);
  store->packet_count += 1;
}

int jitter_free_packet(jitter_slot* slot, jitter_store* store) {
  const uint16_t index = jitter_slot_index(store, slot);
  list_unlink(store, &store->packets, index);
  list_append(store, &store->free, index);
  store->free_count += 1;
  store->packet_count -= 1;
  return 0;
}

jitter_slot* jitter_find_packet(jitter_store* store, uint32_t* discarded, uint32_t t) {
  // The late window applies to the first packet too: a packet stamped just
  // below the 32-bit wrap is late for a target just above it, and would
  // otherwise stay at the head of the list forever.
  jitter_slot* p = jitter_first_packet(store);
  while (p != nullptr) {
    if (!ts_late(p->timestamp, t)) return p;
    // The successor is fetched first because jitter_free_packet relinks p into the free list.
    jitter_slot* next = jitter_next_packet(store, p);
    if (discarded != nullptr) {
      *discarded += 1;
      jitter_free_packet(p, store);
    }
    p = next;
  }
  return nullptr;
}

int jitter_buffered_samples(const jitter_store* store, int accept_sync) {
  int total = 0;
  int duration = static_cast<int>(store->frame_est);
  int prev_pt = -1;
  const decoder_desc* desc = nullptr;
  for (const jitter_slot* p = jitter_first_packet(store); p != nullptr; p = jitter_next_packet(store, p)) {
    if (p->is_sync != 0) continue;
    // The lookup is repeated only when the payload type changes; dsp_ext_decoders is asked first
    // and so overrides the built-in decoders.
    if (p->pt != prev_pt) {
      prev_pt = p->pt;
      desc = nullptr;
      if (decoder_find(dsp_ext_decoders, p->pt, &desc, nullptr, -1) != 0) {
        decoder_find(builtin_decoders, p->pt, &desc, nullptr, -1);
      }
    }
    if (desc != nullptr && desc->samples_in_payload != nullptr && !(p->is_sync != 0 && accept_sync != 0)) {
      // The hook gets no decoder instance here, unlike in packet_duration. A result of 0 counts as
      // a duration; a negative one keeps the previous packet's.
      const int d = desc->samples_in_payload(nullptr, jitter_slot_payload(p), static_cast<int>(p->payload_len));
      if (d >= 0) duration = d;
    }
    // With frame_est 160 and three packets giving unknown, 240 and unknown, the total is 160 + 240
    // + 240 = 640.
    total += duration;
  }
  return total;
}

int jitter_split_payload(const rtp_packet_info* info, int chunk_bytes, jitter_store* store, uint32_t arrival,
                         uint32_t chunk_ts, int accept_sync) {
  if (chunk_bytes <= 0 || info->is_sync != 0) return jitter_store_packet(store, info, arrival, accept_sync);
  rtp_packet_info chunk = *info;
  int remaining = info->payload_len;
  for (;;) {
    // 400 bytes in chunks of 160 with chunk_ts 160 are stored as 160, 160 and 80 bytes at
    // timestamps T, T + 160 and T + 320. An empty payload makes one attempt, which returns
    // JITTER_BAD_SIZE.
    chunk.payload_len = remaining < chunk_bytes ? remaining : chunk_bytes;
    const int r = jitter_store_packet(store, &chunk, arrival, accept_sync);
    if (r != JITTER_OK || remaining <= chunk_bytes) return r;
    chunk.timestamp += chunk_ts;
    chunk.payload += chunk_bytes;
    remaining -= chunk_bytes;
  }
}

int packet_duration(const jitter_slot* slot, dsp_rx* rx, int def) {
  if (slot == nullptr || rx == nullptr) return def;
  decoder_instance* dec = &rx->playout.decoder;
  if (dec->desc == nullptr || dec->desc->decode == nullptr || dec->desc->samples_in_payload == nullptr ||
      (rx->accept_sync != 0 && slot->is_sync != 0)) {
    return def;
  }
  const int d = dec->desc->samples_in_payload(dec, jitter_slot_payload(slot), static_cast<int>(slot->payload_len));
  return d < 1 ? def : d;
}
