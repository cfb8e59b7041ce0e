// Helpers of the pair manager and wire tests: a pair manager without a
// worker whose link is one end of a socket pair (the phone holds the other),
// the monotonic clock stood still, the messages the pair manager queued, and
// a loopback listener standing in for the phone's command port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pairing/pair_manager.h"
#include "platform/clock.h"
#include "tests/common/test_support.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// One queued message, its data copied out.
struct Msg {
  uint32_t type;
  int32_t cmd;
  int32_t value;
  bool has_data;
  Bytes data;
};

// A request or ack of the new framing, header and payload.
inline Bytes NewFrame(uint8_t cmd, uint8_t kind, uint8_t version, uint32_t seq, const Bytes& payload = {}) {
  pleq_frame_header h;
  h.cmd = cmd;
  h.kind = kind;
  h.version = version;
  h.seq = seq;
  h.len = static_cast<uint32_t>(payload.size());
  Bytes out(kFrameHeaderSize);
  frame_header_encode(h, out.data());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes OldFrame(uint8_t cmd, const Bytes& payload = {}) {
  Bytes out{cmd, static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes Text(const std::string& s, bool with_zero = true) {
  Bytes b(s.begin(), s.end());
  if (with_zero) b.push_back(0);
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A loopback listener on an ephemeral port in place of the phone's command
// port, and the one connection it accepts.
class Phone {
 public:
  Phone() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 1), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Phone() {
    if (conn_ >= 0) close(conn_);
    close(listener_);
  }
  uint16_t port() const { return port_; }
  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, test_support::kHangBoundMs) != 1) return false;
    conn_ = accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  Bytes Read(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{conn_, POLLIN, 0};
      if (poll(&p, 1, test_support::kHangBoundMs) != 1) break;
      ssize_t r = recv(conn_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  void Write(const Bytes& b) { EXPECT_EQ(send(conn_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

class WireTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartMs = 1000000;

  void SetUp() override {
    prev_clock_ = platform::SetClock(&clock_);
    pm_ = pair_manager_create_unstarted();
    ASSERT_NE(pm_, nullptr);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    pm_->link.sock = fds[0];
    pm_->link.trans_type = TRANS_TYPE_TCP;
    phone_ = fds[1];
  }

  void TearDown() override {
    pair_manager_destroy(pm_);
    if (phone_ >= 0) close(phone_);
    platform::SetClock(prev_clock_);
  }

  // The phone writes bytes; the pair manager reads once.
  void PhoneSends(const Bytes& b) {
    ASSERT_EQ(write(phone_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    EXPECT_EQ(recv_from_phone(pm_), 0);
  }

  // Everything the PC has written so far.
  Bytes PhoneReads() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = read(phone_, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

  // Takes every queued message out of the FIFO.
  std::vector<Msg> Queued() {
    std::vector<Msg> out;
    while (event_msg* m = event_get(pm_->fifo)) {
      Msg c{m->type, m->cmd, m->value, m->data != nullptr, {}};
      if (m->data) c.data.assign(m->data, m->data + m->len);
      out.push_back(std::move(c));
      event_msg_free(m);
    }
    return out;
  }

  platform::ManualClock clock_{kStartMs};
  platform::Clock* prev_clock_ = nullptr;
  pair_manager* pm_ = nullptr;
  int phone_ = -1;
};

}  // namespace wiretest
