// The object header, status word, rate codes, generator and event queues.
#include "libdsp/object.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <vector>

#include "channel_fixture.h"

namespace {

int FakeGetSize(dsp_object*, int* size, int* alignment) {
  *size = sizeof(dsp_object);
  *alignment = 0;
  return 0;
}
void FakeInit(dsp_object*) {}
int FakeOpen(dsp_object*) { return DSP_OK; }
int FakeProcess(dsp_object*) { return 0; }

// The last two methods stay null on purpose: an object counts as usable without them.
constexpr dsp_methods kFakeMethods = {FakeGetSize, FakeInit, FakeOpen, FakeProcess, nullptr, nullptr};

using channel_fixture::InstalledQueue;

TEST(DspObject, SetHeaderWritesMagicAndMethods) {
  dsp_object obj{};
  // A nonzero value beforehand shows that setting the header clears this field rather than leaving
  // it alone.
  obj.reserved0 = 77;
  dsp_object_set_header(&obj, kFakeMethods);
  EXPECT_EQ(obj.magic, DSP_OBJECT_MAGIC);
  EXPECT_EQ(obj.reserved0, 0u);
  EXPECT_EQ(obj.open, &FakeOpen);
  EXPECT_EQ(obj.write, nullptr);
  EXPECT_TRUE(dsp_object_usable(&obj));
}

TEST(DspObject, UsableNeedsAlignmentMagicAndTheFourMethods) {
  // The eight spare bytes keep a whole object inside the buffer when the pointer is moved by two
  // to make it misaligned.
  alignas(8) unsigned char raw[sizeof(dsp_object) + 8] = {};
  auto* obj = reinterpret_cast<dsp_object*>(raw);
  dsp_object_set_header(obj, kFakeMethods);
  ASSERT_TRUE(dsp_object_usable(obj));

  EXPECT_FALSE(dsp_object_usable(nullptr));
  EXPECT_FALSE(dsp_object_usable(reinterpret_cast<const dsp_object*>(raw + 2)));

  struct Case {
    const char* what;
    // Lambdas without captures convert to this plain function pointer, so each case can carry its
    // own way to break the object.
    void (*spoil)(dsp_object*);
  };
  const Case cases[] = {
      {"magic", [](dsp_object* o) { o->magic = 0xdcbaabce; }},
      {"get_size", [](dsp_object* o) { o->get_size = nullptr; }},
      {"init", [](dsp_object* o) { o->init = nullptr; }},
      {"open", [](dsp_object* o) { o->open = nullptr; }},
      {"process", [](dsp_object* o) { o->process = nullptr; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of a good object, so exactly one thing is wrong when it
    // is refused.
    dsp_object copy = *obj;
    c.spoil(&copy);
    EXPECT_FALSE(dsp_object_usable(&copy)) << c.what;
  }
}

TEST(RateCodes, MapBothWaysAndRefuseOthers) {
  // A code is the rate divided by 100 and rounded down, so 11025 becomes 110 and 22050 becomes
  // 220.
  const struct {
    uint32_t code;
    int hz;
  } table[] = {{80, 8000},   {110, 11025}, {120, 12000}, {160, 16000}, {220, 22050},
               {240, 24000}, {320, 32000}, {441, 44100}, {480, 48000}};
  for (const auto& r : table) {
    EXPECT_EQ(rate_code_to_hz(r.code), r.hz) << r.code;
    EXPECT_EQ(hz_to_rate_code(r.hz), static_cast<int>(r.code)) << r.hz;
  }
  for (uint32_t code : {0u, 100u, 441u + 1u, 0xffffffffu}) EXPECT_EQ(rate_code_to_hz(code), 0) << code;
  // 11000 divided by 100 would give the valid code 110, yet the answer is 0: the rate has to match
  // exactly.
  for (int hz : {0, 11000, 44000, -16000}) EXPECT_EQ(hz_to_rate_code(hz), 0) << hz;
}

TEST(DspRandom, SequenceFromSeedZero) {
  dsp_config.seed = 0;
  // Two generator steps per value: the second state's top 15 bits above the
  // first state's.
  const uint32_t expected[] = {0x00010000, 0x43591c59, 0x67232e13, 0x631363cc, 0x61d779d7, 0x23882f8f};
  // The values fit steps of seed * 69069 + 1. From 0 the states are 1 and 69070; shifted right by
  // 16 they give 0 and 1, hence 0x00010000. The next state, 475628535, gives the low half 0x1c59
  // of the second value.
  EXPECT_EQ(dsp_random(), expected[0]);
  EXPECT_EQ(dsp_config.seed, 69070u);
  for (size_t i = 1; i < std::size(expected); ++i) EXPECT_EQ(dsp_random(), expected[i]) << i;
  EXPECT_EQ(dsp_config.seed, 596140964u);
}

TEST(DspRandom, BitsFifteenAndThirtyOneStayClear) {
  dsp_config.seed = 0x7fffffff;
  // Each half of the value holds 15 bits, so the top bit of both halves must be zero whatever the
  // seed.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(dsp_random() & 0x80008000u, 0u);
}

TEST(DspEvents, PostedInOrderWithTheirFields) {
  // The queue sits in slot 1 with three nodes; obj.channel has to name the same slot for the posts
  // to reach it.
  InstalledQueue q(1, 3);
  dsp_object obj{};
  obj.channel = 1;
  EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_STARTED, 0x1234, 0), 0);
  EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_STOPPED, 0x1234, 7), 0);
  const std::vector<dsp_event> posted = q.Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].code, DSP_EVENT_STARTED);
  EXPECT_EQ(posted[1].code, DSP_EVENT_STOPPED);
  EXPECT_EQ(posted[1].source, &obj);
  EXPECT_EQ(posted[1].a, 0x1234u);
  EXPECT_EQ(posted[1].b, 7u);
  EXPECT_EQ(q.queue().used_count, 2u);
  EXPECT_EQ(q.queue().free_count, 1u);
  EXPECT_EQ(q.queue().status, 0);
}

TEST(DspEvents, FullQueueCountsEachLostEvent) {
  // With a single node the first event fills the queue. The two that follow are refused and
  // counted, and the stored event is not overwritten.
  InstalledQueue q(0, 1);
  dsp_object obj{};
  EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_LEVEL, 0, 1), 0);
  EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_LEVEL, 0, 2), -1);
  EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_LEVEL, 0, 3), -1);
  EXPECT_EQ(q.queue().overflow, 2u);
  EXPECT_EQ(q.queue().status, -1);
  EXPECT_EQ(q.queue().used_count, 1u);
  EXPECT_EQ(q.Posted()[0].b, 1u);
}

TEST(DspEvents, ChannelWithoutQueueDropsEvents) {
  InstalledQueue q(3, 2);
  dsp_object obj{};
  // An empty slot, and channels past the table, have no queue.
  for (uint32_t channel : {2u, 4u, 0x80000000u}) {
    // The value 0x80000000 would be negative as a signed index, so it also checks that the bound
    // is tested unsigned.
    obj.channel = channel;
    EXPECT_EQ(dsp_post_event(&obj, DSP_EVENT_ERROR, 9, 1), -1) << channel;
  }
  EXPECT_TRUE(q.Posted().empty());
  // An event without a queue is not charged to the queue of another channel.
  EXPECT_EQ(q.queue().overflow, 0u);
}

TEST(DspStatus, ErrorCountWrapsWithinSixteenBits) {
  InstalledQueue q(2, 4);
  dsp_object obj{};
  obj.channel = 2;
  obj.status = 0xab00ffffu;  // reserved top byte set, count at its maximum
  dsp_record_error(&obj, DSP_ERR_CODEC);
  // The status word holds a reserved byte, the error code and a 16-bit count. Adding one to 0xffff
  // gives 0 with no carry into the code, which becomes 0x0c, and the byte 0xab survives.
  EXPECT_EQ(obj.status, 0xab0c0000u);
  EXPECT_EQ(dsp_status_count(obj.status), 0u);
  EXPECT_EQ(dsp_status_code(obj.status), static_cast<uint32_t>(DSP_ERR_CODEC));
  dsp_record_error(&obj, DSP_ERR_FORMAT);
  EXPECT_EQ(obj.status, 0xab090001u);

  const std::vector<dsp_event> posted = q.Posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].code, DSP_EVENT_ERROR);
  EXPECT_EQ(posted[0].a, static_cast<uint32_t>(DSP_ERR_CODEC));
  // The event carries the count after the increment, here the wrapped 0, so it agrees with the
  // status word.
  EXPECT_EQ(posted[0].b, 0u);
  EXPECT_EQ(posted[1].a, static_cast<uint32_t>(DSP_ERR_FORMAT));
  EXPECT_EQ(posted[1].b, 1u);
}

TEST(DspStatus, ErrorIsRecordedEvenWhenTheEventIsLost) {
  dsp_object obj{};
  obj.channel = 1;  // no queue installed
  // The status must be updated whether or not the post succeeds, since the event has nowhere to go
  // here.
  dsp_record_error(&obj, DSP_ERR_FORMAT);
  EXPECT_EQ(dsp_status_count(obj.status), 1u);
  EXPECT_EQ(dsp_status_code(obj.status), static_cast<uint32_t>(DSP_ERR_FORMAT));
}

}  // namespace
