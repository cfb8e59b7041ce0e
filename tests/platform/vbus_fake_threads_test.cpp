// The fake bus under the device's three writing threads and its reader.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/vbus.h"
#include "platform/vbus_fake.h"
#include "tests/common/test_support.h"

namespace platform {
namespace {

TEST(VbusFakeThreads, ThreeWritersAndAWaitingReader) {
  VbusFake bus;
  std::string path;
  ASSERT_EQ(bus.FindDevicePath("root\\corvaneusbipenum", &path), 0);
  auto h = bus.Open(path);
  ASSERT_NE(h, nullptr);
  auto shutdown = Event::Create(ResetMode::kManual);

  constexpr int kPerWriter = 200;
  // Joined on every way out, before the bus and the handle they use go;
  // the reader ends on the shutdown event.
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        VbusHeader a;
        a.command = kVbusRetSubmit;
        a.seqnum = static_cast<uint32_t>(w * 1000 + i);
        std::vector<uint8_t> bytes(kVbusHeaderBytes + 8, static_cast<uint8_t>(w));
        StoreVbusHeader(a, VbusByteOrder::kHost, bytes.data());
        ASSERT_EQ(h->Write(bytes.data(), bytes.size()), 0);
      }
    });
  }
  std::atomic<int> read{0};
  std::jthread reader([&] {
    std::vector<uint8_t> buf(kVbusMaxRequestBytes);
    for (;;) {
      const int n = VbusWaitRead(*h, shutdown.get(), buf.data(), buf.size(), 1000);
      if (n == kVbusReadShutdown) return;
      if (n > 0) ++read;
    }
  });
  test_support::AtScopeExit stop_reader([&] {
    shutdown->Set();
    reader.join();
  });
  for (int i = 0; i < 50; ++i) bus.InjectRequest(VbusFake::MakeRequest(VbusHeader{}));
  for (auto& t : writers) t.join();
  ASSERT_TRUE(bus.WaitForAnswers(3 * kPerWriter, test_support::kHangBoundMs));
  EXPECT_TRUE(test_support::WaitUntil([&] { return read.load() == 50; }));
  EXPECT_EQ(bus.PendingRequests(), 0u);

  std::set<uint32_t> seqnums;
  for (const auto& a : bus.Answers()) {
    ASSERT_EQ(a.size(), kVbusHeaderBytes + 8);
    const VbusHeader h2 = LoadVbusHeader(a.data(), VbusByteOrder::kHost);
    seqnums.insert(h2.seqnum);
    // Each answer arrived whole: its data bytes are its writer's.
    for (size_t i = kVbusHeaderBytes; i < a.size(); ++i) EXPECT_EQ(a[i], h2.seqnum / 1000);
  }
  EXPECT_EQ(seqnums.size(), 3u * kPerWriter);
}

}  // namespace
}  // namespace platform
