// The packet store: pool carving, ordering by sequence number across the
// wrap, duplicates, the late window, payload splitting and the sample count.
#include "libdsp/packet_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "libdsp/codecs/registry.h"
#include "libdsp/rx_channel.h"

namespace {

// Each test starts with an empty store of 80 slots, each with room for 912 payload bytes. Store
// builds a packet from its arguments and stores it; Sequence and Timestamps read the list back in
// playing order.
class PacketStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(jitter_pool_init(960, &store_, pool_), 0); }

  // Stores a packet whose payload is `len` bytes of `fill`.
  int Store(uint16_t seq, uint32_t ts, int len = 160, uint16_t pt = 0, uint8_t fill = 0x5a, bool sync = false) {
    // At least one byte is kept so that the payload pointer is valid when a zero or negative
    // length is tested; the packet info still gets len as passed. The assignment may move the
    // buffer, so it has to come before Info takes its address.
    payload_.assign(static_cast<size_t>(len > 0 ? len : 1), fill);
    return jitter_store_packet(&store_, &Info(seq, ts, len, pt, sync), 1234, accept_sync_);
  }

  // Returns the shared info_, which the next call overwrites. A test that changes fields or keeps
  // them across calls copies it first.
  rtp_packet_info& Info(uint16_t seq, uint32_t ts, int len, uint16_t pt, bool sync) {
    info_ = {};
    info_.seq = seq;
    info_.timestamp = ts;
    info_.payload_len = len;
    info_.pt = pt;
    info_.is_sync = sync ? 1 : 0;
    info_.payload = payload_.data();
    return info_;
  }

  // Walks the list by its links, so the result is the store's own order and not the order of slots
  // in the pool.
  std::vector<uint16_t> Sequence() const {
    std::vector<uint16_t> out;
    for (const jitter_slot* p = jitter_first_packet(&store_); p != nullptr; p = jitter_next_packet(&store_, p)) {
      out.push_back(p->seq);
    }
    return out;
  }

  std::vector<uint32_t> Timestamps() const {
    std::vector<uint32_t> out;
    for (const jitter_slot* p = jitter_first_packet(&store_); p != nullptr; p = jitter_next_packet(&store_, p)) {
      out.push_back(p->timestamp);
    }
    return out;
  }

  alignas(4) uint8_t pool_[JITTER_POOL_BYTES];
  jitter_store store_{};
  std::vector<uint8_t> payload_;
  rtp_packet_info info_{};
  // Passed to every Store call; a test sets it to 1 to have sync markers treated as such.
  int accept_sync_ = 0;
};

TEST(PacketStorePool, SlotSizes) {
  alignas(4) static uint8_t pool[JITTER_POOL_BYTES];
  struct Case {
    uint32_t slot_size;
    int result;
    uint32_t slots;
    uint32_t capacity;
  };
  // The slot count is 76800 divided by the slot size and rounded down: 960 gives 80 and 962 gives
  // 79. The capacity is the slot size less a header of 48 bytes, so 960 leaves 912. Fewer than
  // four slots are refused, which is why 19200 passes and 25600 does not.
  const Case cases[] = {
      {960, 0, 80, 912},
      {19200, 0, 4, 19152},
      {19201, -1, 0, 0},  // odd
      {25600, -1, 0, 0},  // three slots
      {76752, -1, 0, 0},  // one slot
      {76754, -1, 0, 0},  // larger than the pool less 48
      {0, -1, 0, 0},      // no slot header fits
      {46, -1, 0, 0},
      {48, 0, 1600, 0},   // headers only: every payload is refused
      {962, 0, 79, 914},  // an even size that puts slots on 2-byte boundaries
  };
  for (const Case& c : cases) {
    jitter_store store{};
    EXPECT_EQ(jitter_pool_init(c.slot_size, &store, pool), c.result) << c.slot_size;
    if (c.result != 0) continue;
    EXPECT_EQ(store.slot_count, c.slots) << c.slot_size;
    EXPECT_EQ(store.capacity, c.capacity) << c.slot_size;
    EXPECT_EQ(store.free_count, c.slots);
    EXPECT_EQ(store.packet_count, 0u);
  }
  jitter_store store{};
  EXPECT_EQ(jitter_pool_init(960, &store, nullptr), -1);
  // The failed init leaves the store without a pool, so there is nothing for a reset to rebuild.
  EXPECT_EQ(jitter_pool_reset(&store), -1);
}

TEST_F(PacketStore, OrderAcrossTheSequenceWrap) {
  struct Case {
    std::vector<uint16_t> arrivals;
    std::vector<uint16_t> order;
  };
  const Case cases[] = {
      {{65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
      {{65534, 65535, 1, 0}, {65534, 65535, 0, 1}},
      // A packet from before the wrap arriving after it is older, not newer.
      {{65534, 0, 1, 65535}, {65534, 65535, 0, 1}},
      {{1, 0, 65535}, {65535, 0, 1}},
      {{10, 12, 11, 9}, {9, 10, 11, 12}},
      {{30000, 0}, {0, 30000}},
      // More than 30000 apart counts as a wrap.
      {{30001, 0}, {30001, 0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(jitter_pool_reset(&store_), 0);
    uint32_t ts = 0;
    // Timestamps rise with arrival, so no packet counts as a duplicate, and only the sequence
    // numbers can produce the expected order.
    for (uint16_t seq : c.arrivals) ASSERT_EQ(Store(seq, ts += 160), JITTER_OK);
    EXPECT_EQ(Sequence(), c.order) << "arrival order starting " << c.arrivals[0] << ", " << c.arrivals[1];
    EXPECT_EQ(store_.packet_count, c.arrivals.size());
  }
}

// Chunks split from one payload share a sequence number, so their order in the list rests on this
// rule. The timestamps 100, 300, 200 show that time plays no part in it.
TEST_F(PacketStore, EqualSequenceNumbersKeepArrivalOrder) {
  ASSERT_EQ(Store(7, 100), JITTER_OK);
  ASSERT_EQ(Store(7, 300), JITTER_OK);
  ASSERT_EQ(Store(7, 200), JITTER_OK);
  EXPECT_EQ(Timestamps(), (std::vector<uint32_t>{100, 300, 200}));
}

TEST_F(PacketStore, RefusesDuplicatesBadSizesAndOverflow) {
  ASSERT_EQ(Store(1, 1000), JITTER_OK);
  EXPECT_EQ(Store(2, 1000), JITTER_DUPLICATE);  // same timestamp, other sequence number
  EXPECT_EQ(Store(3, 2000, 0), JITTER_BAD_SIZE);
  EXPECT_EQ(Store(3, 2000, -5), JITTER_BAD_SIZE);
  // 913 is one byte above the capacity of 912, which the next store fills exactly.
  EXPECT_EQ(Store(3, 2000, 913), JITTER_BAD_SIZE);
  EXPECT_EQ(Store(3, 2000, 912), JITTER_OK);
  // Sequence numbers 4 to 81 add 78 packets to the two already stored and use up all 80 slots.
  for (uint16_t s = 4; s < 82; ++s) ASSERT_EQ(Store(s, 1000u * s), JITTER_OK) << s;
  EXPECT_EQ(store_.free_count, 0u);
  // Both numbers are new, so only the lack of a free slot can cause the refusal.
  EXPECT_EQ(Store(200, 999999), JITTER_FULL);
  EXPECT_EQ(store_.packet_count, 80u);
}

TEST_F(PacketStore, KeepsTheFieldsAndPayload) {
  payload_ = {1, 2, 3, 4, 5};
  // Copied so that is_cn can be set, since Store offers no argument for it. The payload is filled
  // beforehand because Info records its address.
  rtp_packet_info info = Info(9, 4321, 5, 11, false);
  info.is_cn = 1;
  ASSERT_EQ(jitter_store_packet(&store_, &info, 777, 0), JITTER_OK);
  const jitter_slot* p = jitter_first_packet(&store_);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->seq, 9);
  EXPECT_EQ(p->timestamp, 4321u);
  EXPECT_EQ(p->pt, 11);
  EXPECT_EQ(p->arrival, 777u);
  EXPECT_EQ(p->age, 0u);
  EXPECT_EQ(p->is_cn, 1);
  EXPECT_EQ(p->payload_len, 5u);
  EXPECT_EQ(std::memcmp(jitter_slot_payload(p), payload_.data(), 5), 0);
}

TEST_F(PacketStore, FreedSlotsComeBack) {
  // Fills the store completely, so the slot freed below is the only one the next packet can take.
  for (uint16_t s = 0; s < 80; ++s) ASSERT_EQ(Store(s, 160u * s), JITTER_OK);
  jitter_slot* second = jitter_next_packet(&store_, jitter_first_packet(&store_));
  EXPECT_EQ(jitter_free_packet(second, &store_), 0);
  EXPECT_EQ(store_.packet_count, 79u);
  EXPECT_EQ(store_.free_count, 1u);
  EXPECT_EQ(Store(500, 99999), JITTER_OK);
  // Slots were handed out in pool order, so the second packet had slot 1, and packet 500 now
  // occupies it.
  EXPECT_EQ(jitter_slot_index(&store_, second), 1);
  EXPECT_EQ(Sequence().back(), 500);
}

TEST_F(PacketStore, FindDiscardsLatePackets) {
  for (uint32_t ts : {900u, 950u, 1100u}) ASSERT_EQ(Store(static_cast<uint16_t>(ts), ts), JITTER_OK);

  // Without a counter late packets are skipped and stay.
  const jitter_slot* p = jitter_find_packet(&store_, nullptr, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->timestamp, 1100u);
  EXPECT_EQ(store_.packet_count, 3u);

  uint32_t discarded = 0;
  p = jitter_find_packet(&store_, &discarded, 1000);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->timestamp, 1100u);
  EXPECT_EQ(discarded, 2u);
  EXPECT_EQ(store_.packet_count, 1u);
  EXPECT_EQ(store_.free_count, 79u);

  // The packet at 1100 is late for 1200 and is dropped as well, leaving nothing to return. The
  // counter is added to and not reset, so it goes from 2 to 3.
  EXPECT_EQ(jitter_find_packet(&store_, &discarded, 1200), nullptr);
  EXPECT_EQ(discarded, 3u);
}

TEST_F(PacketStore, LateWindowEdges) {
  struct Case {
    uint32_t ts;
    uint32_t target;
    bool late;
  };
  // A packet is late when the target less its timestamp, taken modulo 2^32, lies between 1 and
  // 29999. From 0xffffff00 to 100 that is 356, so it is late. The other way round the distance is
  // far above 30000, so the packet is played.
  const Case cases[] = {
      {1000, 1000, false},
      {999, 1000, true},
      {1000u - 29999u, 1000, true},
      {1000u - 30000u, 1000, false},  // 30000 or more behind: a jump back, played
      {1000u - 30001u, 1000, false},
      {1001, 1000, false},
      // Just below the 32-bit wrap is late for a target just above it, also
      // as the first packet of the list.
      {0xffffff00u, 100, true},
      {100, 0xffffff00u, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(jitter_pool_reset(&store_), 0);
    ASSERT_EQ(Store(1, c.ts), JITTER_OK);
    uint32_t discarded = 0;
    const jitter_slot* p = jitter_find_packet(&store_, &discarded, c.target);
    // The store holds a single packet, so a null result means that it was discarded.
    EXPECT_EQ(p == nullptr, c.late) << c.ts << " for " << c.target;
    EXPECT_EQ(discarded, c.late ? 1u : 0u) << c.ts << " for " << c.target;
  }
}

TEST_F(PacketStore, PacketBelowTheWrapDoesNotBlockTheStore) {
  ASSERT_EQ(Store(65535, 0xffffff00u), JITTER_OK);
  ASSERT_EQ(Store(0, 200), JITTER_OK);
  uint32_t discarded = 0;
  // The head of the list is 356 samples behind the target across the wrap. If it were taken for a
  // packet far ahead, it would be returned in place of the one at 200.
  const jitter_slot* p = jitter_find_packet(&store_, &discarded, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->timestamp, 200u);
  EXPECT_EQ(discarded, 1u);
}

TEST_F(PacketStore, SplitsPayloadsIntoChunks) {
  payload_.resize(1900);
  // The pattern repeats every 256 bytes and a chunk is 640 long, so neighbouring chunks start at
  // different points and copying from the wrong offset shows.
  for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<uint8_t>(i * 7);
  rtp_packet_info info = Info(42, 5000, 1900, 11, false);
  // A chunk of 640 bytes holds 320 two-byte samples, so each chunk's timestamp lies 320 after the
  // one before. The last chunk takes the remaining 620 bytes.
  ASSERT_EQ(jitter_split_payload(&info, 640, &store_, 1, 320, 0), JITTER_OK);
  ASSERT_EQ(store_.packet_count, 3u);
  const uint32_t lengths[] = {640, 640, 620};
  int k = 0;
  for (const jitter_slot* p = jitter_first_packet(&store_); p != nullptr; p = jitter_next_packet(&store_, p), ++k) {
    EXPECT_EQ(p->seq, 42);
    EXPECT_EQ(p->timestamp, 5000u + 320u * k);
    EXPECT_EQ(p->payload_len, lengths[k]);
    EXPECT_EQ(std::memcmp(jitter_slot_payload(p), payload_.data() + 640 * k, lengths[k]), 0) << k;
  }
}

TEST_F(PacketStore, SplitStopsAtTheFirstFailure) {
  // Leaves two of the 80 slots free for a payload that needs three.
  for (uint16_t s = 0; s < 78; ++s) ASSERT_EQ(Store(s, 100000u + 160u * s), JITTER_OK);
  payload_.assign(1900, 1);
  rtp_packet_info info = Info(500, 5000, 1900, 11, false);
  EXPECT_EQ(jitter_split_payload(&info, 640, &store_, 1, 320, 0), JITTER_FULL);
  // The split does not undo its work, so a caller that gets JITTER_FULL may have part of the
  // payload in the store.
  EXPECT_EQ(store_.packet_count, 80u);  // the first two chunks stay

  // Without a chunk size (or for a sync packet) the payload goes whole.
  ASSERT_EQ(jitter_pool_reset(&store_), 0);
  info = Info(500, 5000, 1900, 11, false);
  // Unsplit, 1900 bytes exceed the slot capacity of 912, while the 900 bytes tried next fit.
  EXPECT_EQ(jitter_split_payload(&info, 0, &store_, 1, 320, 0), JITTER_BAD_SIZE);
  info.payload_len = 900;
  EXPECT_EQ(jitter_split_payload(&info, -1, &store_, 1, 320, 0), JITTER_OK);
  EXPECT_EQ(store_.packet_count, 1u);
}

TEST_F(PacketStore, SyncMarkersWithSyncAccepted) {
  accept_sync_ = 1;
  ASSERT_EQ(Store(5, 800, 7, 0, 0, true), JITTER_OK);
  // A second marker is refused by its sequence number alone, although its timestamp differs.
  EXPECT_EQ(Store(5, 900, 7, 0, 0, true), JITTER_SYNC_DUPLICATE);
  // The real packet of that sequence number replaces the marker.
  ASSERT_EQ(Store(5, 800, 160), JITTER_OK);
  ASSERT_EQ(store_.packet_count, 1u);
  EXPECT_EQ(jitter_first_packet(&store_)->is_sync, 0);
  // The real packet is not displaced: a marker that comes after it with the same number is
  // refused.
  EXPECT_EQ(Store(5, 1000, 7, 0, 0, true), JITTER_SYNC_DUPLICATE);

  // Without sync acceptance the marker is an ordinary packet.
  accept_sync_ = 0;
  ASSERT_EQ(jitter_pool_reset(&store_), 0);
  ASSERT_EQ(Store(5, 800, 7, 0, 0, true), JITTER_OK);
  // With the flag off, the equal timestamp makes the second packet a plain duplicate and the
  // marker stays.
  EXPECT_EQ(Store(5, 800, 160), JITTER_DUPLICATE);
}

TEST_F(PacketStore, BufferedSamplesFollowEachPayloadType) {
  // An odd value that none of the decoders below would give, so its share in the total can be told
  // apart.
  store_.frame_est = 111;
  EXPECT_EQ(jitter_buffered_samples(&store_, 0), 0);
  ASSERT_EQ(Store(1, 100, 50, 96), JITTER_OK);    // no decoder: frame_est
  ASSERT_EQ(Store(2, 200, 640, 11), JITTER_OK);   // L16: 320
  ASSERT_EQ(Store(3, 300, 100, 9), JITTER_OK);    // G.722 cannot tell: 320 again
  ASSERT_EQ(Store(4, 400, 80, 0), JITTER_OK);     // G.711: 80
  ASSERT_EQ(Store(5, 500, 7, 0, 0, true), JITTER_OK);  // sync packets are skipped
  ASSERT_EQ(Store(6, 600, 40, 0), JITTER_OK);     // 40
  // The total is 871. A packet whose decoder gives no count repeats the last known one, so 320
  // appears twice, and the marker adds nothing.
  EXPECT_EQ(jitter_buffered_samples(&store_, 0), 111 + 320 + 320 + 80 + 40);
}

// Stands in for a decoder hook that finds no samples in a payload.
int ZeroSamples(decoder_instance*, const uint8_t*, int) { return 0; }

TEST_F(PacketStore, PacketDuration) {
  ASSERT_EQ(Store(1, 100, 640, 11), JITTER_OK);
  ASSERT_EQ(Store(2, 200, 7, 11, 0, true), JITTER_OK);
  const jitter_slot* audio = jitter_first_packet(&store_);
  const jitter_slot* sync = jitter_next_packet(&store_, audio);

  // The duration comes from the RX channel's decoder and sync acceptance.
  auto rx = std::make_unique<dsp_rx>();
  decoder_instance& dec = rx->playout.decoder;
  ASSERT_EQ(decoder_lookup(-1, &dec, DSP_CODEC_L16_16K), 0);
  const decoder_instance l16 = dec;

  EXPECT_EQ(packet_duration(audio, rx.get(), 5), 320);
  EXPECT_EQ(packet_duration(nullptr, rx.get(), 5), 5);
  // Unless sync is accepted, the marker's 7 bytes are measured as linear audio: three whole
  // samples. Once it is accepted, the default of 5 applies.
  EXPECT_EQ(packet_duration(sync, rx.get(), 5), 3);
  rx->accept_sync = 1;
  EXPECT_EQ(packet_duration(sync, rx.get(), 5), 5);
  rx->accept_sync = 0;

  // An empty decoder has no descriptor to ask, so the default is returned.
  dec = decoder_instance{};
  EXPECT_EQ(packet_duration(audio, rx.get(), 5), 5);
  ASSERT_EQ(decoder_lookup(-1, &dec, DSP_CODEC_G722_64K), 0);
  EXPECT_EQ(packet_duration(audio, rx.get(), 5), 5);

  // A hook that answers less than 1 leaves the default.
  decoder_desc zero = *l16.desc;
  zero.samples_in_payload = ZeroSamples;
  dec = l16;
  dec.desc = &zero;
  EXPECT_EQ(packet_duration(audio, rx.get(), 5), 5);
}

}  // namespace
