// The server's queues of reused slots: they keep a queue's order through
// wrapping, growth and removals from the middle, and a slot's room goes to
// the element pushed into it next.
#include "platform/vbus_usbip_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace platform::usbip {
namespace {

struct Item {
  int value = 0;
  std::vector<uint8_t> room;
};

std::vector<int> Values(const ReuseRing<Item>& r) {
  std::vector<int> v;
  for (size_t i = 0; i < r.size(); ++i) v.push_back(r[i].value);
  return v;
}

// A long random run of every operation against std::deque, starting small
// so that the ring wraps and grows while elements sit across its end.
TEST(ReuseRing, KeepsTheOrderOfAQueueThroughWrapsGrowthAndRemovals) {
  std::mt19937 rng(41);
  ReuseRing<Item> ring(2);
  std::deque<int> model;
  int next = 0;
  for (int step = 0; step < 20000; ++step) {
    const unsigned op = rng() % 10;
    if (op < 4 || model.empty()) {
      ring.PushBack().value = next;
      model.push_back(next++);
    } else if (op < 7) {
      ring.PopFront();
      model.pop_front();
    } else if (op < 9) {
      const size_t at = rng() % model.size();
      ring.Erase(at);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const int mod = 2 + static_cast<int>(rng() % 3);
      ring.EraseIf([&](const Item& e) { return e.value % mod == 0; });
      std::erase_if(model, [&](int v) { return v % mod == 0; });
    }
    ASSERT_EQ(Values(ring), std::vector<int>(model.begin(), model.end())) << "step " << step;
    if (!model.empty()) {
      ASSERT_EQ(ring.front().value, model.front());
      ASSERT_EQ(ring.back().value, model.back());
    }
  }
  ring.Clear();
  EXPECT_TRUE(ring.empty());
}

TEST(ReuseRing, ASlotsRoomGoesToTheNextElementPushedIntoIt) {
  ReuseRing<Item> ring(4);
  // Every slot once holds a large element, removed in each of the ways.
  for (int i = 0; i < 4; ++i) ring.PushBack().room.assign(1000, 1);
  ring.PopFront();
  ring.Erase(1);
  ring.EraseIf([](const Item&) { return true; });
  // Many more elements, never more than the ring holds: no slot is new.
  for (int i = 0; i < 40; ++i) {
    Item& e = ring.PushBack();
    EXPECT_GE(e.room.capacity(), 1000u) << i;
    e.room.assign(1000, 2);
    if (ring.size() == 4) ring.PopFront();
  }
  EXPECT_EQ(ring.capacity(), 4u);
}

}  // namespace
}  // namespace platform::usbip
