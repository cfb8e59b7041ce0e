// The phone-syslog receiver on real loopback sockets: what lands in the file,
// who may send, and start/stop from several threads.
#include "common/phone_syslog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "log_capture.h"
#include "platform/clock.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;

constexpr uint32_t kPhone = 0x7f000001;     // 127.0.0.1
constexpr uint32_t kStranger = 0x7f000002;  // 127.0.0.2

// A UDP sender bound to one local address.
class Sender {
 public:
  explicit Sender(uint32_t from) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(from);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Sender() { close(fd_); }
  void Send(const std::string& bytes, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(kPhone);
    EXPECT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_ = -1;
};

class PhoneSyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Log.Init(6, dir_ / "Pleq.log", dir_ / "phone/");
    mkdir((dir_ / "phone").c_str(), 0700);
    receiver_.SetPort(0);
    receiver_.SetPhoneAddress(kPhone);
    receiver_.SetPhoneSyslogFile("02:00:00:0a:0b:0c");
    file_ = dir_ / "phone/0200000a0b0c.log";
  }
  void TearDown() override {
    receiver_.StopSyslogServer();
    g_Log.SetPhoneSyslogPath("");
    g_Log.CloseFiles();
    g_log_hook.store(nullptr);
    g_log_whook.store(nullptr);
  }
  // Sends a marker of its own from the phone and waits (bounded) until it
  // is in the file: everything sent before it has then been handled.
  // Returns the file's content without the markers.
  std::string Settle() {
    const std::string marker = "<#" + std::to_string(++settles_) + "#>";
    Sender(kPhone).Send(marker, receiver_.BoundPort());
    std::string got;
    const bool arrived = test_support::WaitUntil([&] {
      got = ReadFile(file_);
      return got.size() >= marker.size() && got.compare(got.size() - marker.size(), marker.size(), marker) == 0;
    });
    if (!arrived) {
      ADD_FAILURE() << "marker never arrived";
      return {};
    }
    for (int k = 1; k <= settles_; ++k) {
      const std::string m = "<#" + std::to_string(k) + "#>";
      if (size_t at = got.find(m); at != std::string::npos) got.erase(at, m.size());
    }
    return got;
  }

  int settles_ = 0;
  TempDir dir_;
  CPhoneSyslog receiver_;
  std::string file_;
};

// The file receives each datagram as sent, cut at its first zero byte and at
// 2047 bytes, with no line ends added and none translated.
TEST_F(PhoneSyslogTest, DatagramsFromThePhoneLandAsSent) {
  const std::string big(3000, 'x');
  const std::string binary("\xff\xfe<13>\r\nline\n\x01", 12);
  struct Case {
    std::vector<std::string> sent;
    std::string stored;
  } cases[] = {
      {{"abc", "def"}, "abcdef"},
      {{big}, big.substr(0, CPhoneSyslog::kMaxDatagramBytes)},
      {{std::string("ab\0cd", 5)}, "ab"},
      {{std::string("\0cd", 3), "z"}, "z"},
      {{binary}, binary},
  };
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  Sender phone(kPhone);
  std::string expected;
  for (const Case& c : cases) {
    for (const std::string& s : c.sent) phone.Send(s, receiver_.BoundPort());
    expected += c.stored;
  }
  EXPECT_EQ(Settle(), expected);
}

// Another address is never written, and its datagrams are reported at most
// once a minute, with the count of the minute.
TEST_F(PhoneSyslogTest, OtherSendersAreDroppedAndCountedOnceAMinute) {
  platform::ManualClock clock(1000000);
  platform::Clock* previous = platform::SetClock(&clock);
  // The receiver, which reads the clock, stops before the clock goes, on
  // every way out.
  test_support::AtScopeExit stop([&] {
    receiver_.StopSyslogServer();
    platform::SetClock(previous);
  });
  LogCapture log;
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  Sender stranger(kStranger);
  for (int i = 0; i < 3; ++i) stranger.Send("spoofed", receiver_.BoundPort());
  EXPECT_EQ(Settle(), "");
  clock.Advance(CPhoneSyslog::kDropReportMs - 1);
  stranger.Send("spoofed", receiver_.BoundPort());
  Settle();
  clock.Advance(1);
  stranger.Send("spoofed", receiver_.BoundPort());
  EXPECT_EQ(Settle(), "");

  std::vector<std::string> drops;
  for (const auto& l : log.Lines()) {
    if (l.text.find("dropped") != std::string::npos) drops.push_back(l.text);
  }
  ASSERT_EQ(drops.size(), 2u) << log.All();
  EXPECT_EQ(drops[0], "syslog: dropped 1 datagram(s) not from the phone, last from 127.0.0.2\n");
  EXPECT_EQ(drops[1], "syslog: dropped 4 datagram(s) not from the phone, last from 127.0.0.2\n");
}

// Without a paired phone nothing is accepted, not even from loopback.
TEST_F(PhoneSyslogTest, NoPhoneAddressAcceptsNothing) {
  LogCapture log;
  receiver_.SetPhoneAddress(0);
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  Sender(kPhone).Send("early", receiver_.BoundPort());
  const std::string report = "syslog: dropped 1 datagram(s) not from the phone, last from 127.0.0.1\n";
  ASSERT_TRUE(test_support::WaitUntil([&] { return log.Has(report); })) << log.All();
  receiver_.SetPhoneAddress(kPhone);
  EXPECT_EQ(Settle(), "");
}

TEST_F(PhoneSyslogTest, BindFailureLogsThePortAndReportsFailure) {
  // Held, not listened on: nobody else can take it during the test.
  int held = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  LogCapture log;
  receiver_.SetPort(port);
  EXPECT_EQ(receiver_.StartSyslogServer(), 0);
  EXPECT_FALSE(receiver_.Running());
  EXPECT_EQ(log.Count("bind syslog server port(" + std::to_string(port) + ") fail\n"), 1) << log.All();
  EXPECT_EQ(receiver_.StopSyslogServer(), 1);
  close(held);
}

TEST_F(PhoneSyslogTest, FileNamesComeFromTheMacAddressOnly) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"02:00:00:0a:0b:0c", "0200000a0b0c.log"},
      {"02-00-00-0A-0B-0C", "0200000A0B0C.log"},
      {"phone_syslog", "phone_syslog.log"},
      {"", "phone_syslog.log"},
      {"../../.bashrc", "phone_syslog.log"},
      {"ab/cd", "phone_syslog.log"},
  };
  for (const auto& c : cases) {
    receiver_.SetPhoneSyslogFile(c.name);
    EXPECT_EQ(g_Log.GetPhoneSyslogPath(), dir_ / "phone/" + c.file) << c.name;
  }
}

// A start while running restarts; a stop without a start changes nothing;
// start, stop and the file's name may come from different threads at once.
TEST_F(PhoneSyslogTest, StartStopAndRestartFromSeveralThreads) {
  EXPECT_EQ(receiver_.StopSyslogServer(), 1);
  EXPECT_FALSE(receiver_.Running());
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  EXPECT_TRUE(receiver_.Running());

  std::atomic<bool> done{false};
  std::thread namer([&] {
    for (int i = 0; !done; ++i) receiver_.SetPhoneSyslogFile(i % 2 ? "02:00:00:0a:0b:0c" : "02:00:00:0a:0b:0d");
  });
  std::thread sender([&] {
    Sender phone(kPhone);
    while (!done) {
      if (uint16_t port = receiver_.BoundPort()) phone.Send("x", port);
      usleep(200);
    }
  });
  std::vector<std::thread> togglers;
  for (int t = 0; t < 2; ++t) {
    togglers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if ((i + t) % 2) {
          EXPECT_EQ(receiver_.StartSyslogServer(), 1);
        } else {
          EXPECT_EQ(receiver_.StopSyslogServer(), 1);
        }
      }
    });
  }
  for (auto& t : togglers) t.join();
  done = true;
  namer.join();
  sender.join();

  receiver_.SetPhoneSyslogFile("02:00:00:0a:0b:0c");
  ASSERT_EQ(receiver_.StartSyslogServer(), 1);
  Settle();  // still receiving after all that
  EXPECT_EQ(receiver_.StopSyslogServer(), 1);
  EXPECT_FALSE(receiver_.Running());
}

}  // namespace
