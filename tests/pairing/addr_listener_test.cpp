// The address listener over real UDP on 127.0.0.1, on a port the kernel
// picks, and its datagram check as a table.
#include "pairing/addr_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "link_test_support.h"
#include "pairing/phone_link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const Bytes kVector = {0xC0, 0xA8, 0x01, 0x0A, 0x01, 0x73};  // 192.168.1.10
constexpr uint32_t kVectorIp = 0xC0A8010A;

struct ParseCase {
  Bytes datagram;
  int result;
  uint32_t ip;
};

TEST(AddrDatagram, ParseTable) {
  const ParseCase cases[] = {
      {kVector, 0, kVectorIp},
      {{0xC0, 0xA8, 0x01, 0x0A, 0x01, 0x74}, -1, 0},  // wrong sum
      {{0xC0, 0xA8, 0x01, 0x0A, 0x00, 0x73}, -1, 0},  // high byte of the sum wrong
      {{0, 0, 0, 0, 0, 0}, 0, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0xFC}, 0, 0xFFFFFFFF},  // the largest sum, 1020
      {{0x0A, 0x00, 0x00, 0x01, 0x00, 0x0B}, 0, 0x0A000001},
      {{0xC0, 0xA8, 0x01, 0x0A, 0x01}, -1, 0},              // 5 bytes
      {{0xC0, 0xA8, 0x01, 0x0A, 0x01, 0x73, 0x00}, -1, 0},  // 7 bytes
  };
  for (const ParseCase& c : cases) {
    uint32_t ip = 0x12345678;
    EXPECT_EQ(addr_datagram_parse(c.datagram.data(), c.datagram.size(), &ip), c.result);
    EXPECT_EQ(ip, c.result == 0 ? c.ip : 0x12345678u);
  }
}

class AddrListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addr_listener_set_port(0);
    sender_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sender_, 0);
  }
  void TearDown() override {
    // A listener still waiting (the test failed) is stopped and waited for.
    link_.stop.store(1);
    if (result_.valid()) result_.wait();
    close(sender_);
    addr_listener_set_port(kAddrListenerDefaultPort);
  }

  // Runs the listener on its own thread and waits until it has bound.
  void Start() {
    // Before the thread: a late test thread cannot make the wait look short.
    started_at_ = Clock::now();
    result_ = std::async(std::launch::async, [this] {
      int ret = get_ip_by_pc(&ip_, &link_);
      ended_at_ = Clock::now();
      return ret;
    });
    test_support::WaitUntil([] { return addr_listener_bound_port() != 0; });
    port_ = addr_listener_bound_port();
    ASSERT_NE(port_, 0);
  }

  void Send(const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  int Result() {
    EXPECT_EQ(result_.wait_for(test_support::kHangBound), std::future_status::ready);
    return result_.get();
  }

  long long ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended_at_ - started_at_).count();
  }

  linktest::LogCapture log_;
  phone_link link_;
  uint32_t ip_ = 0x12345678;
  int sender_ = -1;
  uint16_t port_ = 0;
  std::future<int> result_;
  Clock::time_point started_at_;
  Clock::time_point ended_at_;
};

TEST_F(AddrListenerTest, AnnouncedAddressIsTaken) {
  Start();
  Send(kVector);
  EXPECT_EQ(Result(), 0);
  EXPECT_EQ(ip_, kVectorIp);
  EXPECT_TRUE(log_.Has("get ip by pc socket success\n"));
  EXPECT_EQ(addr_listener_bound_port(), 0);  // the socket is gone
}

TEST_F(AddrListenerTest, WrongSumEndsTheWaitAtOnce) {
  Start();
  Send({0xC0, 0xA8, 0x01, 0x0A, 0x01, 0x74});
  EXPECT_EQ(Result(), -1);
  EXPECT_EQ(ip_, 0x12345678u);
  EXPECT_TRUE(log_.Lines().empty()) << log_.All();
}

TEST_F(AddrListenerTest, DatagramsOfOtherSizesAreIgnored) {
  Start();
  Send({0xC0, 0xA8, 0x01, 0x0A, 0x01});
  Send({0xC0, 0xA8, 0x01, 0x0A, 0x01, 0x74, 0x00});
  Send(Bytes(200, 0x01));
  Send({});
  Send({0x0A, 0x00, 0x00, 0x02, 0x00, 0x0C});
  EXPECT_EQ(Result(), 0);
  EXPECT_EQ(ip_, 0x0A000002u);
}

TEST_F(AddrListenerTest, SilenceTimesOutAfterFortyOneWaits) {
  Start();
  EXPECT_EQ(Result(), -3);
  EXPECT_GE(ElapsedMs(), 4000);
  EXPECT_LT(ElapsedMs(), test_support::kHangBoundMs);  // ends at all; a busy machine stretches the waits
  EXPECT_EQ(ip_, 0x12345678u);
}

TEST_F(AddrListenerTest, WrongSizesDoNotChangeTheTimeout) {
  Start();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    Send(Bytes(i % 2 ? 5 : 7, 0x01));
  }
  EXPECT_EQ(Result(), -3);
  EXPECT_GE(ElapsedMs(), 4000);
  EXPECT_LT(ElapsedMs(), test_support::kHangBoundMs);  // ends at all; a busy machine stretches the waits
}

// The stop's result, not the silence's (-3).
TEST_F(AddrListenerTest, StopEndsTheWait) {
  Start();
  std::this_thread::sleep_for(350ms);  // into the waits
  link_.stop.store(1);
  EXPECT_EQ(Result(), -4);
}

TEST_F(AddrListenerTest, StopSetBeforeTheWait) {
  link_.stop.store(1);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -4);
  EXPECT_EQ(ip_, 0x12345678u);
  EXPECT_EQ(get_ip_by_pc(nullptr, &link_), -1);
  EXPECT_EQ(get_ip_by_pc(&ip_, nullptr), -1);
}

TEST_F(AddrListenerTest, BindFailureIsLoggedOnceUntilABindSucceeds) {
  // Another program holds the port.
  int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t held = ntohs(a.sin_port);

  link_.stop.store(1);  // a successful bind then returns at once
  const std::string line = "bind error, code:" + std::to_string(EADDRINUSE) + "\n";
  addr_listener_set_port(0);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -4);
  addr_listener_set_port(held);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -1);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -1);
  EXPECT_EQ(log_.Count(line), 1) << log_.All();
  addr_listener_set_port(0);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -4);
  addr_listener_set_port(held);
  EXPECT_EQ(get_ip_by_pc(&ip_, &link_), -1);
  EXPECT_EQ(log_.Count(line), 2) << log_.All();
  close(holder);
}

}  // namespace
