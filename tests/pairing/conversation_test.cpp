// The pairing conversation on a pair manager without a worker: starting
// against loopback phones (plain, TLS, silent, refusing), the announcement
// of the phone's address, the stop and what it says and ends, the keepalive
// ticks on a stood-still clock, reconnection, the lost link and the bounded
// switching of the transport.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "pairing/addr_listener.h"
#include "pairing/phone_link.h"
#include "platform/random.h"
#include "pairing_test_support.h"
#include "tests/common/log_capture.h"

namespace {

using namespace pairingtest;

// Gives 01 02 03 04 ...: a known first sequence number.
struct FixedRandom : platform::RandomSource {
  bool Fill(void* buf, size_t len) override {
    auto* out = static_cast<uint8_t*>(buf);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(i + 1);
    return true;
  }
};
using namespace std::chrono_literals;
using wiretest::Cat;

// A loopback stand-in for the phone's command port that takes any number of
// connections; or, made refusing, a port that is bound but not listening:
// every connection is refused, and no other test can take the port while
// this one relies on that.
class Listener {
 public:
  enum Mode { kListening, kRefusing };
  explicit Listener(Mode mode = kListening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (mode == kListening) {
      EXPECT_EQ(listen(fd_, 8), 0);
    }
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int c : conns_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // The next connection, or -1 when none came within the time (by
  // default only a bound on a hang).
  int Accept(int timeout_ms = test_support::kHangBoundMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    const int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) conns_.push_back(c);
    return c;
  }
  static wiretest::Bytes Read(int conn, size_t n) {
    wiretest::Bytes out(n);
    size_t got = 0;
    while (got < n) {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, test_support::kHangBoundMs) != 1) break;
      const ssize_t r = recv(conn, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> conns_;
};

class Conversation : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    // Start from a stopped pairing, as the program does.
    timer_container_destroy(&pm_->timers);
    wire_set_link_lost_handler(conversation_link_lost);
  }
  void TearDown() override {
    wire_set_link_lost_handler(nullptr);
    phone_link_set_port(kPhoneLinkDefaultPort);
    addr_listener_set_port(kAddrListenerDefaultPort);
    PairingTest::TearDown();
  }

  void WriteIni(const std::string& body) { test_support::WriteFile(GetIniFilePath(), "[common]\r\n" + body); }
  // Readable TLS credential files in the data folder (their content is not
  // looked at until a TLS link is built), or none.
  void Credentials(bool present) {
    for (const char* name : {kPhoneLinkCertFile, kPhoneLinkKeyFile, kPhoneLinkPassFile, kPhoneLinkCaFile}) {
      const std::string path = GetAppDataDir() + name;
      if (present) {
        test_support::WriteFile(path, "x");
      } else {
        std::filesystem::remove(path);
      }
    }
  }

  // A plain-TCP start against this port, with the address configured.
  void ConfigurePlain(uint16_t port) {
    WriteIni("PhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\nConvId=" + std::string(kConv) + "\r\n");
    phone_link_set_port(port);
  }

  // The credentials of the TLS link, in the data folder under the names the
  // link reads.
  void ProvisionTls() {
    const std::string dir = GetAppDataDir();
    const std::string pki = std::string(PLEQ_BINARY_DIR) + "/tests/pki/";
    namespace fs = std::filesystem;
    const auto o = fs::copy_options::overwrite_existing;
    fs::copy_file(pki + "ca.crt", dir + kPhoneLinkCaFile, o);
    fs::copy_file(pki + "client_text.crt", dir + kPhoneLinkCertFile, o);
    fs::copy_file(pki + "client_pkcs8.key", dir + kPhoneLinkKeyFile, o);
    fs::copy_file(pki + "client.pass", dir + kPhoneLinkPassFile, o);
  }

  // A plain-TCP start against this phone: the connection, its probe read.
  int StartAndTakeProbe(Listener& phone) {
    ConfigurePlain(phone.port());
    EXPECT_EQ(start_pairing(pm_), 0);
    const int conn = phone.Accept();
    EXPECT_GE(conn, 0);
    if (conn >= 0) {
      EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
    }
    return conn;
  }

  // One keepalive tick.
  void Tick() {
    clock_.Advance(conversation_get_timing().keepalive_ms);
    timer_process(&pm_->timers);
  }

  // A pairing in this state with its timers set up, the keepalive running.
  void Running(int32_t status, int peer_version = 1) {
    ASSERT_EQ(timer_container_init(&pm_->timers), 0);
    Enter(status, peer_version);
    arm_keepalive_timer(pm_);
  }

  static constexpr const char* kConv = "0f1e2d3c-4b5a-5968-8776-a5b4c3d2e1f0";
};

TEST_F(Conversation, StartOnlyFromIdleAndNotAtExit) {
  LogCapture log;
  pm_->status.store(STATUS_PAIRED);
  EXPECT_EQ(start_pairing(pm_), 0);
  pm_->status.store(STATUS_IDLE);
  pm_->exiting.store(1);
  EXPECT_EQ(start_pairing(pm_), 0);
  EXPECT_FALSE(log.Contains("Start Pair"));
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(Conversation, NoAddressWithAutomaticAddressingOff) {
  for (const char* ip : {"0.0.0.0", "255.255.255.255"}) {
    WriteIni(std::string("PhoneIP=") + ip + "\r\nAutoIP=0\r\n");
    LogCapture log;
    EXPECT_EQ(start_pairing(pm_), -1);
    EXPECT_EQ(log.Count("IP is Null\n"), 1);
    EXPECT_EQ(log.Lines().back().level, LOG_WARN);
    EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(pm_->timers.is_ready, 0);
  }
}

// The start forgets the last pairing, probes old-framed on a new connection,
// and keeps the address it used.
TEST_F(Conversation, StartProbesTheConfiguredPhone) {
  Listener phone;
  ConfigurePlain(phone.port());
  pm_->seq = 9;
  FixedRandom random;
  platform::RandomSource* before = platform::SetRandomSource(&random);
  pm_->peer_version = 2;
  pm_->signed_in = 1;
  pm_->paired_info_requested = 1;
  pm_->lync_miss_count = 5;
  std::snprintf(pm_->device_name, sizeof pm_->device_name, "old");
  pm_->unpair_reason.store(UNPAIR_REASON_USER_STOP);
  pm_->pair_check_needed = 0;
  LogCapture log;
  const int started = start_pairing(pm_);
  platform::SetRandomSource(before);
  ASSERT_EQ(started, 0);
  const int conn = phone.Accept();
  ASSERT_GE(conn, 0);
  EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_CONNECTING), Status(STATUS_PAIRING)}));
  // Numbering starts from a random value (a phone still remembers the
  // numbers of a run that ended a moment ago).
  EXPECT_EQ(pm_->seq, 0x04030201);
  EXPECT_EQ(pm_->peer_version, 0);
  EXPECT_EQ(pm_->signed_in, 0);
  EXPECT_EQ(pm_->paired_info_requested, 0);
  EXPECT_EQ(pm_->lync_miss_count, 0);
  EXPECT_STREQ(pm_->device_name, "");
  EXPECT_STREQ(pm_->conv_id, kConv);
  EXPECT_STREQ(pm_->codec_name, "L16PCM");
  EXPECT_EQ(pm_->codec_samplerate, 16000);
  EXPECT_EQ(pm_->use_tls, 0);
  EXPECT_EQ(pm_->phone_ip, INADDR_LOOPBACK);
  EXPECT_EQ(pm_->pair_check_needed, 1) << "a negative reason asks again";
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_NONE);
  EXPECT_GT(pm_->detect_timer_id, 0);
  EXPECT_EQ(log.Lines().front().text, "Start Pair\n");
  EXPECT_EQ(log.Count("start to pairing\n"), 1);
  EXPECT_NE(test_support::ReadFile(GetIniFilePath()).find("PhoneIP=127.0.0.1\r\n"), std::string::npos);

  // No answer within the timeout: the paired information, old-framed, once.
  clock_.Advance(1499);
  timer_process(&pm_->timers);
  clock_.Advance(1);
  timer_process(&pm_->timers);
  clock_.Advance(10000);
  timer_process(&pm_->timers);
  EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x19, 0x00}));
  pollfd p{conn, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0) << "asked once";
  EXPECT_EQ(pm_->paired_info_requested, 1);
}

// A phone that answers the probe in time is asked once, new-framed; the
// timeout that follows asks nothing more.
TEST_F(Conversation, AnsweredProbeIsNotFollowedByTheOldQuestion) {
  Listener phone;
  const int conn = StartAndTakeProbe(phone);
  ASSERT_GE(conn, 0);
  const uint32_t seq = static_cast<uint32_t>(pm_->seq) + 1;
  Phone(handle_support_new_format, 0x39);
  EXPECT_EQ(Listener::Read(conn, 12), wiretest::NewFrame(0x19, FRAME_KIND_REQUEST, 2, seq));
  clock_.Advance(2000);
  timer_process(&pm_->timers);
  pollfd p{conn, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST_F(Conversation, ConversationIdIsMadeOnceAndKept) {
  init_pair_conv_id("", pm_);
  const std::string made = pm_->conv_id;
  ASSERT_EQ(made.size(), 36u);
  EXPECT_EQ(g_Config.GetConvId(), made);
  EXPECT_NE(test_support::ReadFile(GetIniFilePath()).find("ConvId=" + made), std::string::npos);
  init_pair_conv_id(g_Config.GetConvId(), pm_);
  EXPECT_EQ(std::string(pm_->conv_id), made);
  init_pair_conv_id(std::string(60, 'c'), pm_);
  EXPECT_EQ(std::string(pm_->conv_id), std::string(47, 'c'));
}

// Probes that cannot be sent stop pairing with the failure's reason, without
// connecting again for the farewell, and leave no timers behind.
TEST_F(Conversation, FailedProbeStopsWithItsReason) {
  // TLS without credentials in the data folder: no connection can be made,
  // which is a TLS failure: the next start is plain.
  Listener phone;
  WriteIni("PhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=1\r\n");
  phone_link_set_port(phone.port());
  ASSERT_EQ(start_pairing(pm_), 0);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_TRANS_SWITCH);
  EXPECT_EQ(g_Config.TransType.load(), 0);
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_CONNECTING), Status(STATUS_UNPAIRING),
                                                Status(STATUS_IDLE)}));
  EXPECT_EQ(pm_->timers.is_ready, 0);
  EXPECT_EQ(phone.Accept(50), -1);

  // Nobody answers on the port: the phone is not found after the link's
  // wait, and the stop does not wait for it three times more.
  Listener refusing(Listener::kRefusing);
  ConfigurePlain(refusing.port());
  pm_->pair_check_needed = 0;
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(start_pairing(pm_), 0);
  // About 3.1 s; the four waits of the old farewell would take over 12 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_PHONE_NOT_FOUND);
  EXPECT_EQ(pm_->pair_check_needed, 1);
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_EQ(log.Count("pleq start connect phone, addr:127.0.0.1\n"), 1) << "only the probe connected";
  EXPECT_EQ(pm_->timers.is_ready, 0);
}

// A stop while the probe connects ends the attempt and leaves the reason
// the stop gave: the attempt's own end (after about 3.1 s) would have
// said the phone was not found.
TEST_F(Conversation, StopDuringTheProbeConnection) {
  Listener closed(Listener::kRefusing);
  ConfigurePlain(closed.port());
  std::jthread stopper([this] {
    test_support::WaitUntil([this] { return pm_->status.load() == STATUS_CONNECTING; });
    std::this_thread::sleep_for(100ms);  // into the attempt's waits
    // As the desktop application stops: the reason first, then the flag.
    pm_->unpair_reason.store(UNPAIR_REASON_USER_STOP);
    pm_->link.stop.store(1);
  });
  ASSERT_EQ(start_pairing(pm_), 0);
  stopper.join();
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USER_STOP);
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
}

// The stop came after the start but before the probe began to connect (a
// slow start): the send fails at once, and the reason is still the stop's,
// not a link failure. The stop is set where the probe is logged, just
// before it is sent.
pair_manager* g_stop_at_probe = nullptr;

int StopAtTheProbe(int, int, const char* fmt, va_list) {
  if (g_stop_at_probe != nullptr && std::strncmp(fmt, "Send cmd(", 9) == 0) {
    g_stop_at_probe->unpair_reason.store(UNPAIR_REASON_USER_STOP);
    g_stop_at_probe->link.stop.store(1);
    g_stop_at_probe = nullptr;
  }
  return 0;
}

TEST_F(Conversation, StopBeforeTheProbeConnects) {
  Listener phone;
  ConfigurePlain(phone.port());
  g_stop_at_probe = pm_;
  const log_hook before = g_log_hook.exchange(StopAtTheProbe);
  const int started = start_pairing(pm_);
  g_log_hook.store(before);
  g_stop_at_probe = nullptr;
  ASSERT_EQ(started, 0);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_USER_STOP);
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
  EXPECT_EQ(phone.Accept(50), -1) << "no connection was made";
}

// The phone's address from its announcement, and the wait's failures.
TEST_F(Conversation, AutomaticAddressing) {
  Listener phone;
  struct Case {
    uint8_t sum_fix;  // added to the correct sum
    bool stop;
    int32_t reason;
  };
  for (const Case& c : std::vector<Case>{{0, false, UNPAIR_REASON_NONE},
                                         {1, false, UNPAIR_REASON_LINK_FAIL},
                                         {0, true, UNPAIR_REASON_CFG_CHANGED}}) {
    Fresh();
    WriteIni("AutoIP=1\r\nTransType=0\r\n");
    phone_link_set_port(phone.port());
    addr_listener_set_port(0);
    std::jthread announcer([this, c] {
      uint16_t port = 0;
      test_support::WaitUntil([&] { return (port = addr_listener_bound_port()) != 0; });
      if (c.stop) {
        pm_->unpair_reason.store(UNPAIR_REASON_CFG_CHANGED);
        pm_->link.stop.store(1);
        return;
      }
      const uint8_t d[6] = {127, 0, 0, 1, 0, static_cast<uint8_t>(128 + c.sum_fix)};
      const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      sendto(s, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      close(s);
    });
    ASSERT_EQ(start_pairing(pm_), 0);
    announcer.join();
    if (c.reason == UNPAIR_REASON_NONE) {
      EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_GETIP), Status(STATUS_CONNECTING),
                                                    Status(STATUS_PAIRING)}));
      EXPECT_EQ(pm_->phone_ip, INADDR_LOOPBACK);
      EXPECT_EQ(g_Config.PhoneIP.load(), INADDR_LOOPBACK);
      const int conn = phone.Accept();
      ASSERT_GE(conn, 0);
      EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
      continue;
    }
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_GETIP), Status(STATUS_IDLE)}));
    EXPECT_EQ(pm_->unpair_reason.load(), c.reason);
    EXPECT_EQ(pm_->pair_check_needed, 1);
    EXPECT_EQ(pm_->timers.is_ready, 0) << "the timers of the failed start are gone";
  }
}

// A phone without TLS answers the handshake with plain bytes: the next start
// tries plain TCP. One switch there and one back; the third failure is
// reported as it is.
TEST_F(Conversation, TransportSwitchesAreBounded) {
  ProvisionTls();
  Listener phone;
  WriteIni("PhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=1\r\n");
  phone_link_set_port(phone.port());
  auto plain_answer = [&phone] {
    const int c = phone.Accept();
    if (c < 0) return;
    Listener::Read(c, 5);  // the ClientHello's record header
    const char reply[] = "\x2c\x00garbage that is no TLS record\r\n";
    send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
  };
  std::jthread t1(plain_answer);
  ASSERT_EQ(start_pairing(pm_), 0);
  t1.join();
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_TRANS_SWITCH);
  EXPECT_EQ(g_Config.TransType.load(), 0);
  EXPECT_NE(test_support::ReadFile(GetIniFilePath()).find("TransType=0\r\n"), std::string::npos);

  // Plain TCP, and the phone drops the connection while pairing.
  ASSERT_EQ(start_pairing(pm_), 0);
  int conn = phone.Accept();
  ASSERT_GE(conn, 0);
  Listener::Read(conn, 2);
  shutdown(conn, SHUT_RDWR);
  pollfd p{pm_->link.sock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
  EXPECT_EQ(recv_from_phone(pm_), -1);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_TRANS_SWITCH);
  EXPECT_EQ(g_Config.TransType.load(), 1);

  // TLS fails the same way again: no more switching.
  std::jthread t2(plain_answer);
  ASSERT_EQ(start_pairing(pm_), 0);
  t2.join();
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_LINK_FAIL);
  EXPECT_EQ(g_Config.TransType.load(), 1);
  EXPECT_EQ(pm_->status.load(), STATUS_IDLE);

  // Once the phone has been paired, switching is allowed again.
  ASSERT_EQ(timer_container_init(&pm_->timers), 0);
  Enter(STATUS_PAIRING, 1);
  Phone(handle_dev_info, 0x3c, Json("{}"));
  EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
  EXPECT_EQ(pm_->trans_switches, 0);
}

// The stop's farewell and the end of everything the pairing held.
TEST_F(Conversation, StopSaysFarewellAndEndsTheDevice) {
  struct Case {
    int32_t status;
    int version;
    int32_t reason;
    bool locks;
  };
  const std::vector<Case> cases = {
      {STATUS_PAIREDSIGNIN, 1, UNPAIR_REASON_USER_STOP, true},
      {STATUS_PAIREDSIGNIN, 0, UNPAIR_REASON_CFG_CHANGED, true},
      {STATUS_PAIREDSIGNIN, 1, UNPAIR_REASON_PAIR_MODE_SWITCH, false},
      {STATUS_PAIREDSIGNIN, 2, UNPAIR_REASON_USER_STOP, false},
      {STATUS_PAIREDSIGNIN, 1, UNPAIR_REASON_KEEPALIVE_LOST, false},
      {STATUS_PAIRED, 1, UNPAIR_REASON_USER_STOP, false},
  };
  for (const Case& c : cases) {
    Fresh();
    Running(c.status, c.version);
    pm_->unpair_reason.store(c.reason);
    pm_->sent_list.Add(pleq_frame_header{}, nullptr, 0);
    pm_->recv_list.Add(pleq_frame_header{}, nullptr, 0);
    LogCapture log;
    EXPECT_EQ(stop_pairing(pm_), 0);
    auto frame = [&](uint8_t cmd, const Bytes& payload = {}) {
      return c.version == 0 ? Old(cmd, payload) : New(cmd, payload);
    };
    Bytes expected = frame(0x41);
    if (c.locks) {
      expected = Cat({expected, frame(0x1d, c.version == 0 ? Bytes{1, 0, 0, 0} : Json("{\n\t\"phone_lock\":\t1\n}"))});
    }
    expected = Cat({expected, frame(0x2a), frame(0x3a)});
    EXPECT_EQ(PhoneReads(), expected) << c.status << "/" << c.version << "/" << c.reason;
    EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_UNPAIRING), Status(STATUS_IDLE)}));
    EXPECT_EQ(DeviceLog(), (std::vector<std::string>{"hid 9", "destroy_rtp", "unplug"}));
    EXPECT_EQ(factory_->closed, 1);
    EXPECT_EQ(pm_->usb_device, nullptr);
    EXPECT_TRUE(pm_->sent_list.IsEmpty());
    EXPECT_TRUE(pm_->recv_list.IsEmpty());
    EXPECT_FALSE(phone_link_has_socket(&pm_->link));
    EXPECT_EQ(pm_->timers.is_ready, 0);
    EXPECT_EQ(log.Lines().front().text, "|PLEQ| pair status " + std::to_string(c.status) + ", exit 0\n");
  }
}

// After the stop nothing connects again by itself: a command of the phone
// queued behind the one that stopped pairing is answered on no connection.
TEST_F(Conversation, NothingConnectsAfterTheStop) {
  Listener phone;
  phone_link_set_port(phone.port());
  Running(STATUS_PAIRED, 1);
  pm_->link.phone_ip = INADDR_LOOPBACK;
  Phone(handle_close_fd, 0x3a);
  ASSERT_EQ(pm_->status.load(), STATUS_IDLE);
  TakeEvents();
  Phone(handle_un_pair, 0x2a);
  Phone(handle_support_new_format, 0x39);
  EXPECT_EQ(phone.Accept(100), -1);
  EXPECT_EQ(stop_pairing(pm_), 0) << "a stop in STATUS_IDLE does nothing";
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(Conversation, StopMessageEndsTheWorkerOnlyAtExit) {
  Message stop(PLEQ_MSG_C2C_NOTIFY_STOP_PAIR, 0);
  handle_notify_stop_pair(pm_, stop.get());
  EXPECT_EQ(pm_->running.load(), 1);
  pm_->exiting.store(1);
  handle_notify_stop_pair(pm_, stop.get());
  EXPECT_EQ(pm_->running.load(), 0);
}

TEST_F(Conversation, KeepaliveGoesOutEveryTickUnlogged) {
  Running(STATUS_PAIRED, 1);
  LogCapture log;
  for (int i = 0; i < 2; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
    EXPECT_EQ(PhoneReads(), New(0x60));
  }
  clock_.Advance(2999);
  timer_process(&pm_->timers);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_TRUE(log.Lines().empty());
}

// Three ticks without a frame from the phone: a reconnection, which counts
// only when its probe went out; otherwise the stop, queued behind the ticks.
TEST_F(Conversation, PhoneSilenceReconnectsOrStops) {
  struct Case {
    int32_t status;
    bool listening;
    int32_t no_reconnect;
    bool reconnects;
    int32_t check_needed;  // after the stop: below STATUS_PAIRED the question is asked again
  };
  const std::vector<Case> cases = {
      {STATUS_PAIRED, true, 0, true, 7},         {STATUS_PAIRING, true, 0, true, 7},
      {STATUS_PAIREDSIGNIN, false, 0, false, 0}, {STATUS_PAIRED, true, 1, false, 0},
      {STATUS_PIN_CHECK, true, 0, false, 1},
  };
  for (const Case& c : cases) {
    Fresh();
    Listener phone(c.listening ? Listener::kListening : Listener::kRefusing);
    phone_link_set_port(phone.port());
    Running(c.status, 1);
    pm_->link.phone_ip = INADDR_LOOPBACK;
    pm_->no_reconnect.store(c.no_reconnect);
    pm_->paired_info_requested = 1;
    pm_->pair_check_needed = 7;
    pm_->sent_list.Add(pleq_frame_header{}, nullptr, 0);
    LogCapture log;
    Tick();
    Tick();
    EXPECT_EQ(pm_->phone_miss_count, 2);
    EXPECT_EQ(log.Count("3 times not receive the corvane phone keepalive\n"), 0);
    const int32_t unacked = pm_->sent_list.Count();
    Tick();
    EXPECT_EQ(pm_->phone_miss_count, 0);
    EXPECT_EQ(log.Count("3 times not receive the corvane phone keepalive\n"), 1);
    const std::vector<wiretest::Msg> queued = Queued();
    if (c.reconnects) {
      const int conn = phone.Accept();
      ASSERT_GE(conn, 0);
      EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
      EXPECT_EQ(pm_->peer_version, 0);
      EXPECT_EQ(pm_->rx_since_tick, 0) << "our own connection is no sign of the phone's life";
      EXPECT_EQ(pm_->silent_reconnects, 1);
      EXPECT_EQ(pm_->pair_check_needed, c.check_needed);
      EXPECT_TRUE(queued.empty());
      EXPECT_EQ(pm_->status.load(), c.status);
      EXPECT_EQ(pm_->sent_list.Count(), unacked + 1) << "kept for resending on the new connection";
      // Still pairing: a request acknowledged on the lost connection may
      // never be answered, so the new one asks again.
      EXPECT_EQ(pm_->paired_info_requested, c.status == STATUS_PAIRING ? 0 : 1);
      EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_NONE);
      continue;
    }
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].type, PLEQ_MSG_C2C_NOTIFY_STOP_PAIR);
    EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_KEEPALIVE_LOST);
    EXPECT_EQ(pm_->pair_check_needed, c.check_needed) << c.status;
    EXPECT_EQ(log.Count("send PLEQ_CMD_C2P_DETECT_NEW_FORMATE fail\n"), c.listening ? 0 : 1);
    if (!c.listening) {
      EXPECT_EQ(pm_->link.no_auto_connect, 1);
    }
  }
}

TEST_F(Conversation, AnyFrameFromThePhoneResetsItsMisses) {
  Running(STATUS_PAIRED, 1);
  Tick();
  Tick();
  pm_->rx_since_tick = 1;
  Tick();
  EXPECT_EQ(pm_->phone_miss_count, 0);
  EXPECT_EQ(pm_->rx_since_tick, 0);
  Tick();
  Tick();
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(pm_->phone_miss_count, 2);
}

// Lync's sign of life while signed in: eight silent ticks tell the phone
// that Lync is inactive and fall back to STATUS_PAIRED; Lync alive again
// returns to STATUS_PAIREDSIGNIN from the second tick on.
TEST_F(Conversation, LyncSilenceAndReturn) {
  Running(STATUS_PAIREDSIGNIN, 1);
  pm_->signed_in = 1;
  LogCapture log;
  for (int i = 0; i < 7; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
  }
  Device()->keepalive_seen = true;
  pm_->rx_since_tick = 1;
  Tick();
  EXPECT_EQ(pm_->lync_miss_count, 0);
  // The tick took the note; nothing is left for the HID thread to clear.
  EXPECT_FALSE(Device()->keepalive_seen);
  EXPECT_TRUE(DeviceLog().empty());
  for (int i = 0; i < 8; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
  }
  EXPECT_EQ(log.Count("send_keepalive_to_phone_cb 8 times not recv keep alive from lync\n"), 1);
  EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
  EXPECT_EQ(pm_->signed_in, 1);
  EXPECT_EQ(DeviceLog().back(), "hid 10");
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIRED)}));

  // Back: the first tick that finds Lync alive from the second on.
  pm_->rx_since_tick = 1;
  Tick();  // resignin 1, Lync silent
  Device()->keepalive_seen = true;
  pm_->rx_since_tick = 1;
  Tick();  // resignin 2, Lync alive
  EXPECT_EQ(pm_->status.load(), STATUS_PAIREDSIGNIN);
  EXPECT_EQ(pm_->resignin_count, 0);
  EXPECT_EQ(DeviceLog().back(), "hid 9");
  EXPECT_EQ(TakeEvents(), (std::vector<UiEvent>{Status(STATUS_PAIREDSIGNIN)}));
}

// Lync's keep-alive landing right after the tick looked at the flag, and
// whatever the tick asked of the HID thread applied only after that: every
// keep-alive still counts, so a Lync that answers in time is never missed.
class KeepaliveAfterTheLook : public devicetest::FakeDevice {
 public:
  bool lync_keepalive_seen() const override { return Look(false); }
  bool take_lync_keepalive() override { return Look(true); }
  int post_hid_option(int32_t option, const void* data, uint32_t len) override {
    if (option == HID_OPT_CLEAR_KEEPALIVE) flag_ = false;  // applied later, by the HID thread
    return FakeDevice::post_hid_option(option, data, len);
  }

 private:
  bool Look(bool take) const {
    const bool seen = flag_;
    if (take) flag_ = false;
    flag_ = true;  // the next keep-alive arrives
    return seen;
  }
  mutable bool flag_ = true;
};

TEST_F(Conversation, AKeepaliveArrivingBetweenTheLookAndTheClearIsKept) {
  Running(STATUS_PAIREDSIGNIN, 1);
  pm_->signed_in = 1;
  KeepaliveAfterTheLook racing;
  device_port* const real = pm_->usb_device;
  pm_->usb_device = &racing;
  for (int i = 0; i < 12; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
    EXPECT_EQ(pm_->lync_miss_count, 0) << "tick " << i;
  }
  EXPECT_EQ(pm_->status.load(), STATUS_PAIREDSIGNIN);
  pm_->usb_device = real;
}

TEST_F(Conversation, LyncInactiveIsSentAfterTheKeepalive) {
  Running(STATUS_PAIREDSIGNIN, 0);
  pm_->signed_in = 1;
  for (int i = 0; i < 7; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
  }
  PhoneReads();
  pm_->rx_since_tick = 1;
  Tick();
  EXPECT_EQ(PhoneReads(), Cat({Old(0x60), Old(0x62)}));
}

TEST_F(Conversation, WithoutSignInNoReturnToSignedIn) {
  Running(STATUS_PAIRED, 1);
  Device()->keepalive_seen = true;
  for (int i = 0; i < 3; ++i) {
    pm_->rx_since_tick = 1;
    Tick();
  }
  EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
  EXPECT_TRUE(DeviceLog().empty());
}

// What a lost link leads to, by state.
TEST_F(Conversation, LostLink) {
  struct Case {
    int32_t status;
    int32_t use_tls;
    bool listening;
    int32_t no_reconnect;
    int result;
    int32_t reason;
    int32_t check_needed;
    bool credentials = true;  // TLS credential files in the data folder
  };
  const std::vector<Case> cases = {
      {STATUS_IDLE, 1, true, 0, 0, UNPAIR_REASON_NONE, 7},
      {STATUS_PAIRING, 0, true, 0, -1, UNPAIR_REASON_TRANS_SWITCH, 7},
      // Without credentials TLS cannot work: plain TCP stays, the phone is
      // reconnected as any lost phone is.
      {STATUS_PAIRING, 0, true, 0, 0, UNPAIR_REASON_NONE, 7, false},
      {STATUS_PAIRING, 1, true, 0, 0, UNPAIR_REASON_NONE, 7},
      {STATUS_PAIRED, 0, true, 0, 0, UNPAIR_REASON_NONE, 7},
      {STATUS_PAIRED, 1, true, 1, -1, UNPAIR_REASON_LINK_FAIL, 0},
      {STATUS_PAIREDSIGNIN, 1, false, 0, -1, UNPAIR_REASON_LINK_FAIL, 0},
      {STATUS_PIN_CHECK, 1, false, 0, -1, UNPAIR_REASON_LINK_FAIL, 1},
  };
  for (const Case& c : cases) {
    Fresh();
    Credentials(c.credentials);
    g_Config.TransType.store(c.use_tls);
    Listener phone(c.listening ? Listener::kListening : Listener::kRefusing);
    phone_link_set_port(phone.port());
    Running(c.status, 1);
    pm_->use_tls = c.use_tls;
    pm_->link.phone_ip = INADDR_LOOPBACK;
    pm_->no_reconnect.store(c.no_reconnect);
    pm_->pair_check_needed = 7;
    close(phone_);
    phone_ = -1;
    EXPECT_EQ(recv_from_phone(pm_), c.result) << c.status;
    EXPECT_EQ(pm_->unpair_reason.load(), c.reason) << c.status;
    EXPECT_EQ(pm_->pair_check_needed, c.check_needed) << c.status;
    if (c.reason == UNPAIR_REASON_NONE && c.status != STATUS_IDLE) {
      const int conn = phone.Accept();
      ASSERT_GE(conn, 0) << "reconnected";
      EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
      EXPECT_EQ(pm_->status.load(), c.status);
      EXPECT_EQ(g_Config.TransType.load(), c.use_tls) << "switched without credentials";
      continue;
    }
    EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
    EXPECT_FALSE(phone_link_has_socket(&pm_->link)) << "the dead socket is not waited on again";
    if (c.reason == UNPAIR_REASON_TRANS_SWITCH) {
      EXPECT_EQ(g_Config.TransType.load(), 1);
    }
  }
}

// With its switches used up, a plain link lost while pairing is handled as
// any other lost link.
TEST_F(Conversation, LostPlainLinkAfterTheSwitchesReconnects) {
  Listener phone;
  phone_link_set_port(phone.port());
  Running(STATUS_PAIRING, 1);
  pm_->use_tls = 0;
  pm_->trans_switches = 2;
  pm_->link.phone_ip = INADDR_LOOPBACK;
  g_Config.TransType.store(0);
  close(phone_);
  phone_ = -1;
  EXPECT_EQ(recv_from_phone(pm_), 0);
  EXPECT_GE(phone.Accept(), 0);
  EXPECT_EQ(g_Config.TransType.load(), 0);
  EXPECT_EQ(pm_->status.load(), STATUS_PAIRING);
}

TEST_F(Conversation, TimersActOnlyOnTheirExpiry) {
  Running(STATUS_PAIRED, 1);
  EXPECT_EQ(detect_format_timeout_cb(pm_, 1, TIMER_EVENT_REMOVED, 0), 0);
  EXPECT_EQ(get_dev_info_timer_cb(pm_, 1, TIMER_EVENT_REMOVED, 0), 0);
  EXPECT_EQ(send_keepalive_to_phone_cb(pm_, 1, TIMER_EVENT_REMOVED, 1), 0);
  EXPECT_TRUE(PhoneReads().empty());
  EXPECT_EQ(pm_->phone_miss_count, 0);
  // The device-information timer asks once when it expires.
  arm_dev_info_timer(pm_);
  clock_.Advance(1000);
  timer_process(&pm_->timers);
  EXPECT_EQ(PhoneReads(), New(0x16));
}

// A phone that takes each connection and drops it again, or drops it only
// after something: reconnections come spaced, and those that bring no
// complete frame end pairing after the second, for the lost keepalive. A
// complete frame on a new connection renews the allowance.
TEST_F(Conversation, ReconnectionsAreSpacedAndBoundedByFrames) {
  for (const bool frame_between : {false, true}) {
    SCOPED_TRACE(frame_between ? "a frame on the first new connection" : "no frame");
    Fresh();
    Listener phone;
    phone_link_set_port(phone.port());
    Running(STATUS_PAIRED, 1);
    pm_->link.phone_ip = INADDR_LOOPBACK;
    const uint32_t spacing = conversation_get_timing().reconnect_spacing_ms;
    // The link the phone drops: read returns the end of the connection.
    auto drop = [this](int conn) {
      if (conn >= 0) shutdown(conn, SHUT_RDWR);
      pollfd p{pm_->link.sock, POLLIN, 0};
      EXPECT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
      return recv_from_phone(pm_);
    };
    close(phone_);
    phone_ = -1;
    EXPECT_EQ(recv_from_phone(pm_), 0);
    const int first = phone.Accept();
    ASSERT_GE(first, 0) << "the first reconnection goes out at once";
    EXPECT_EQ(Listener::Read(first, 2), (Bytes{0x66, 0x00}));
    EXPECT_EQ(pm_->silent_reconnects, 1);
    if (frame_between) {
      const uint8_t keepalive[] = {0x61, 0x00};
      send(first, keepalive, sizeof keepalive, MSG_NOSIGNAL);
      pollfd p{pm_->link.sock, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
      EXPECT_EQ(recv_from_phone(pm_), 0);
      EXPECT_EQ(pm_->silent_reconnects, 0);
    }
    EXPECT_EQ(drop(first), 0);
    EXPECT_FALSE(phone_link_has_socket(&pm_->link));
    EXPECT_EQ(phone.Accept(100), -1) << "not again at once";
    // Sends meanwhile do not connect either.
    send_bare_cmd(pm_, PLEQ_CMD_C2P_KEEPALIVE);
    EXPECT_EQ(phone.Accept(50), -1);
    clock_.Advance(spacing - 1);
    timer_process(&pm_->timers);
    EXPECT_EQ(phone.Accept(50), -1);
    clock_.Advance(1);
    timer_process(&pm_->timers);
    const int second = phone.Accept();
    ASSERT_GE(second, 0) << "the spaced reconnection";
    EXPECT_EQ(Listener::Read(second, 2), (Bytes{0x66, 0x00}));
    clock_.Advance(spacing);
    if (frame_between) {
      EXPECT_EQ(drop(second), 0) << "one reconnection without a frame so far";
      EXPECT_GE(phone.Accept(), 0);
      EXPECT_EQ(pm_->status.load(), STATUS_PAIRED);
      continue;
    }
    LogCapture log;
    EXPECT_EQ(drop(second), -1);
    EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_KEEPALIVE_LOST);
    EXPECT_EQ(pm_->status.load(), STATUS_IDLE);
    EXPECT_EQ(pm_->pair_check_needed, 0) << "lost after it was paired";
    EXPECT_EQ(log.Count("no frame from the phone after 2 reconnections\n"), 1);
    EXPECT_EQ(phone.Accept(50), -1) << "the farewell connects no more";
  }
}

// A phone that takes the connection and then says nothing is watched from
// the probe on: reconnected after three ticks, twice, then stopped, with the
// pairing question kept. It is sent no keepalive before it has answered.
TEST_F(Conversation, SilentPhoneIsWatchedFromTheProbe) {
  Listener phone;
  std::vector<int> conns{StartAndTakeProbe(phone)};
  ASSERT_GE(conns.back(), 0);
  EXPECT_GT(pm_->keepalive_timer_id, 0);
  for (int reconnection = 1; reconnection <= 2; ++reconnection) {
    Tick();
    Tick();
    EXPECT_EQ(phone.Accept(50), -1);
    Tick();
    conns.push_back(phone.Accept());
    ASSERT_GE(conns.back(), 0) << reconnection;
    EXPECT_EQ(pm_->status.load(), STATUS_PAIRING);
  }
  // The first connection saw the probe and the old question only.
  EXPECT_EQ(Listener::Read(conns[0], 2), (Bytes{0x19, 0x00}));
  pollfd p{conns[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "only the end of the connection, no keepalive";
  char more;
  EXPECT_EQ(recv(conns[0], &more, 1, 0), 0);
  Tick();
  Tick();
  Tick();
  const std::vector<wiretest::Msg> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, PLEQ_MSG_C2C_NOTIFY_STOP_PAIR);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_KEEPALIVE_LOST);
  EXPECT_EQ(pm_->pair_check_needed, 1);
  EXPECT_EQ(phone.Accept(50), -1);
}

// The paired information turns the watch into the keepalive proper, which
// is sent from then on.
TEST_F(Conversation, PairedInformationStartsSendingKeepalives) {
  Listener phone;
  const int conn = StartAndTakeProbe(phone);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(pm_->phone_watch_only, 1);
  pm_->pair_check_needed = 0;      // straight to the device information
  pm_->paired_info_requested = 1;  // and the probe's timeout asks nothing
  Phone(handle_paired_info, 0x2c, Bytes(144, 0));
  EXPECT_EQ(pm_->phone_watch_only, 0);
  Listener::Read(conn, 2);  // the device information question
  clock_.Advance(conversation_get_timing().keepalive_ms);
  timer_process(&pm_->timers);
  EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x60, 0x00}));
}

// Any stored transport but 0 is TLS: TransType=2 opens with a ClientHello.
TEST_F(Conversation, EveryNonZeroTransportIsTls) {
  ProvisionTls();
  Listener phone;
  WriteIni("PhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=2\r\n");
  phone_link_set_port(phone.port());
  Bytes hello;
  std::jthread peer([&phone, &hello] {
    const int c = phone.Accept();
    if (c < 0) return;
    hello = Listener::Read(c, 2);
    shutdown(c, SHUT_RDWR);  // the handshake ends at once
  });
  ASSERT_EQ(start_pairing(pm_), 0);
  peer.join();
  EXPECT_EQ(pm_->use_tls, TRANS_TYPE_TLS);
  EXPECT_EQ(hello, (Bytes{0x16, 0x03})) << "a TLS handshake record";
}

}  // namespace

namespace {

// A phone that acknowledges the paired-information request on every new
// connection and never answers it is not silent (the acknowledgement is a
// frame), so only the unanswered request ends it: after three reconnections
// pairing stops as for a silent phone, instead of reconnecting for ever.
TEST_F(Conversation, PhoneThatNeverAnswersThePairedInfoRequestIsLetGo) {
  Listener phone;
  int conn = StartAndTakeProbe(phone);
  for (int connection = 0; connection <= 3; ++connection) {
    ASSERT_GE(conn, 0) << connection;
    const uint32_t seq = static_cast<uint32_t>(pm_->seq) + 1;
    Phone(handle_support_new_format, 0x39);
    ASSERT_EQ(Listener::Read(conn, 12), wiretest::NewFrame(0x19, FRAME_KIND_REQUEST, 2, seq)) << connection;
    const Bytes ack = wiretest::NewFrame(0x19, FRAME_KIND_ACK, 2, seq);
    ASSERT_EQ(send(conn, ack.data(), ack.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ack.size()));
    pollfd p{pm_->link.sock, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
    EXPECT_EQ(recv_from_phone(pm_), 0);
    EXPECT_EQ(pm_->silent_reconnects, 0) << "the acknowledgement is a sign of life";
    // The first tick takes the acknowledgement as the phone's sign of life;
    // the phone then misses three.
    Tick();
    Tick();
    Tick();
    if (connection < 3) {
      Tick();
      conn = phone.Accept();
      ASSERT_GE(conn, 0) << connection;
      EXPECT_EQ(Listener::Read(conn, 2), (Bytes{0x66, 0x00}));
      EXPECT_TRUE(Queued().empty());
      continue;
    }
    LogCapture log;
    Tick();
    EXPECT_EQ(log.Count("no paired information from the phone after 3 reconnections\n"), 1) << log.All();
  }
  const std::vector<wiretest::Msg> queued = Queued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, PLEQ_MSG_C2C_NOTIFY_STOP_PAIR);
  EXPECT_EQ(pm_->unpair_reason.load(), UNPAIR_REASON_KEEPALIVE_LOST);
  EXPECT_EQ(phone.Accept(50), -1);
}

}  // namespace
