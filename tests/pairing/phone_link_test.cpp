// The phone link against real peers on 127.0.0.1: openssl s_server and the
// Python stand-in phone (tests/tools/tls_peer.py), plain sockets for TCP.
#include "pairing/phone_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/paths.h"
#include "link_test_support.h"

namespace {

using namespace std::chrono_literals;
using linktest::LogCapture;
using linktest::PeerProcess;
using linktest::PkiFile;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
const std::string kPeerScript = std::string(PLEQ_SOURCE_DIR) + "/tests/tools/tls_peer.py";

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A TCP socket bound to an ephemeral loopback port, not yet listening.
int BoundLoopbackSocket(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no loopback socket";
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A listening socket on an ephemeral port whose accept queue is full, so a
// further connection attempt gets no answer at all: a phone that is not
// there.
class SilentListener {
 public:
  SilentListener() {
    fd_ = BoundLoopbackSocket(&port_);
    listen(fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port_);
    // Fill the queue; connections that the kernel completes stay unaccepted.
    for (int i = 0; i < 2; ++i) {
      int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    // The queue is full once the first filler is connected; waited for, not
    // slept for, so a busy machine cannot leave room for the link's attempt.
    pollfd p{fillers_[0], POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
  }
  ~SilentListener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Opens the link without sending anything, as the first send would.
int Open(phone_link* link) {
  int ret = phone_link_create_socket(link);
  return ret != 0 ? ret : phone_link_connect(link, link->phone_ip);
}

class PhoneLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("APPDATA");
    if (old) old_appdata_ = old;
    setenv("APPDATA", data_root_.path().c_str(), 1);
    data_dir_ = GetAppDataDir();
    ASSERT_FALSE(data_dir_.empty());
    ASSERT_TRUE(std::ifstream(PkiFile("ca.crt")).good()) << "test PKI missing: build the pleq_test_pki target";
    Provision("ca.crt", "client_text.crt", "client_pkcs8.key");
    link_.phone_ip = kLoopback;
    link_.trans_type = TRANS_TYPE_TLS;
  }

  void TearDown() override {
    phone_link_close(&link_);
    phone_link_set_port(kPhoneLinkDefaultPort);
    if (old_appdata_.empty()) unsetenv("APPDATA");
    else setenv("APPDATA", old_appdata_.c_str(), 1);
    // The pass phrase never reaches the log, whatever the test did.
    std::string pass = ReadWhole(PkiFile("client.pass"));
    pass = pass.substr(0, pass.find('\n'));
    ASSERT_FALSE(pass.empty());
    EXPECT_FALSE(log_.HasFragment(pass));
  }

  // Puts the credentials into the data folder under the names the link reads.
  void Provision(const std::string& ca, const std::string& cert, const std::string& key,
                 const std::string& pass = "client.pass") {
    ASSERT_TRUE(linktest::CopyFile(PkiFile(ca), data_dir_ + kPhoneLinkCaFile));
    ASSERT_TRUE(linktest::CopyFile(PkiFile(cert), data_dir_ + kPhoneLinkCertFile));
    ASSERT_TRUE(linktest::CopyFile(PkiFile(key), data_dir_ + kPhoneLinkKeyFile));
    ASSERT_TRUE(linktest::CopyFile(PkiFile(pass), data_dir_ + kPhoneLinkPassFile));
  }

  // Starts the stand-in phone and points the link at it.
  std::unique_ptr<PeerProcess> StartPeer(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", kPeerScript});
    auto peer = std::make_unique<PeerProcess>(args);
    EXPECT_TRUE(peer->running());
    std::optional<std::string> line = peer->WaitFor("PORT ", test_support::kHangBound);
    EXPECT_TRUE(line.has_value()) << peer->Seen();
    if (line) phone_link_set_port(static_cast<uint16_t>(std::stoi(line->substr(5))));
    return peer;
  }

  std::unique_ptr<PeerProcess> StartTlsPeer(const std::string& cert, const std::string& key,
                                            std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--mode",      "tls",          "--cert",
                                     PkiFile(cert), "--key",        PkiFile(key),
                                     "--client-ca", PkiFile("ca.crt")};
    args.insert(args.end(), more.begin(), more.end());
    return StartPeer(args);
  }

  // Total application bytes the peer reports once the link has gone.
  int PeerReceived(PeerProcess& peer) {
    std::optional<std::string> line = peer.WaitFor("RECEIVED ", test_support::kHangBound);
    EXPECT_TRUE(line.has_value()) << peer.Seen();
    return line ? std::stoi(line->substr(9)) : -1;
  }

  // Reads as the worker does, waiting for the socket between tries, until
  // something other than "nothing yet" comes back (bounded).
  int RecvSettled(std::vector<char>& buf) {
    buf.assign(kPhoneLinkReadSize, 0);
    int ret = LINK_ERR_RETRY;
    for (int i = 0; i < 100 && ret == LINK_ERR_RETRY; ++i) {
      pollfd p{link_.sock, POLLIN, 0};
      poll(&p, 1, 50);
      ret = phone_link_recv(&link_, buf.data());
    }
    return ret;
  }

  // Sends the format probe while another thread sets the stop flag after
  // the delay; expects the stop's result, not the attempt's own end.
  void ExpectStopEndsSend(std::chrono::milliseconds delay) {
    std::jthread stopper([&] {
      std::this_thread::sleep_for(delay);
      link_.stop.store(1);
    });
    const std::string frame("\x66\x00", 2);
    int ret = phone_link_send(frame.size(), &link_, frame.data());
    stopper.join();
    EXPECT_EQ(ret, LINK_ERR_STOPPED);
    ExpectClosed();
  }

  // A plain TCP connection that is never made: 31 waits of 100 ms.
  void ExpectConnectTimesOut() {
    link_.trans_type = TRANS_TYPE_TCP;
    const auto start = Clock::now();
    EXPECT_EQ(Open(&link_), LINK_ERR_TIMEOUT);
    const long long ms = MsSince(start);
    EXPECT_GE(ms, 3050);
    EXPECT_LT(ms, test_support::kHangBoundMs);  // ends at all; a busy machine stretches the waits
    ExpectClosed();
  }

  void ExpectClosed() {
    EXPECT_FALSE(phone_link_has_socket(&link_));
    EXPECT_EQ(link_.ssl, nullptr);
    EXPECT_EQ(link_.ssl_ctx, nullptr);
  }

  LogCapture log_;
  linktest::TempDir data_root_;
  std::string data_dir_;
  std::string old_appdata_;
  phone_link link_;
};

TEST_F(PhoneLinkTest, TlsOneZeroWithClientCertificateAgainstOpensslServer) {
  PeerProcess server({"openssl", "s_server", "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0", "-Verify", "2",
                      "-verify_return_error", "-CAfile", PkiFile("ca.crt"), "-cert", PkiFile("phone.crt"),
                      "-key", PkiFile("phone.key"), "-accept", "127.0.0.1:0", "-naccept", "1"});
  std::optional<std::string> accept = server.WaitFor("ACCEPT 127.0.0.1:", test_support::kHangBound);
  ASSERT_TRUE(accept) << server.Seen();
  phone_link_set_port(static_cast<uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1))));

  const std::string frame = "hello from the pc\n";
  ASSERT_EQ(phone_link_send(frame.size(), &link_, frame.data()), static_cast<int>(frame.size())) << log_.All();
  EXPECT_EQ(SSL_version(link_.ssl), TLS1_VERSION);
  EXPECT_TRUE(server.WaitFor("hello from the pc", test_support::kHangBound)) << server.Seen();
  // The server checked our client certificate against the CA.
  EXPECT_NE(server.Seen().find("CN = Corvane Pleq Connector Test"), std::string::npos) << server.Seen();

  EXPECT_TRUE(log_.Has("pleq start connect phone, addr:127.0.0.1\n"));
  EXPECT_TRUE(log_.Has("SSL_connect success\n"));
  EXPECT_TRUE(log_.Has("depth=1:/O=Corvane Test/CN=Corvane Test CA\n")) << log_.All();
  EXPECT_TRUE(log_.Has("depth=0:/O=Corvane Test/CN=Corvane Test Phone\n")) << log_.All();
}

// Both PEM styles of the encrypted key, behind a certificate file that starts
// with a text dump, against a Python server that demands the certificate.
class KeyFormTest : public PhoneLinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyFormTest, HandshakeAndEchoRoundTrip) {
  Provision("ca.crt", "client_text.crt", GetParam());
  auto peer = StartTlsPeer("phone.crt", "phone.key");
  const std::string frame("\x66\x00", 2);
  ASSERT_EQ(phone_link_send(frame.size(), &link_, frame.data()), 2) << log_.All();
  EXPECT_TRUE(peer->WaitFor("HANDSHAKE TLSv1 ", test_support::kHangBound)) << peer->Seen();

  std::vector<char> buf;
  ASSERT_EQ(RecvSettled(buf), 2);
  EXPECT_EQ(std::string(buf.data(), 2), frame);

  phone_link_close(&link_);
  ExpectClosed();
  EXPECT_EQ(PeerReceived(*peer), 2);
}

INSTANTIATE_TEST_SUITE_P(Pem, KeyFormTest, ::testing::Values("client_pkcs8.key", "client_legacy.key"));

TEST_F(PhoneLinkTest, PhoneThatCanDoBetterGetsBetter) {
  auto peer = StartTlsPeer("phone.crt", "phone.key", {"--max", "TLSv1.2"});
  ASSERT_EQ(Open(&link_), LINK_OK) << log_.All();
  EXPECT_EQ(SSL_version(link_.ssl), TLS1_2_VERSION);
}

TEST_F(PhoneLinkTest, PhoneFromAnotherCaIsRefusedBeforeAnythingIsSent) {
  auto peer = StartTlsPeer("other_phone.crt", "other_phone.key");
  const std::string frame("\x66\x00", 2);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_VERIFY);
  ExpectClosed();
  EXPECT_TRUE(peer->WaitFor("HANDSHAKE ", test_support::kHangBound)) << peer->Seen();
  EXPECT_EQ(PeerReceived(*peer), 0);
  EXPECT_TRUE(log_.Has("SSL_connect success\n"));
  EXPECT_TRUE(log_.Has("verification failure: unable to verify the first certificate\n")) << log_.All();
  EXPECT_TRUE(log_.HasFragment("verify error:num=20:unable to get local issuer certificate:depth=0:")) << log_.All();
  EXPECT_TRUE(log_.Has("Failed to verify remote certificate\n"));
}

// The root of the phone's chain may sit at depth 10, not deeper.
struct DepthCase {
  const char* chain;
  int result;
};

void PrintTo(const DepthCase& c, std::ostream* os) { *os << c.chain; }

class ChainDepthTest : public PhoneLinkTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(ChainDepthTest, DeepestAcceptedRootIsAtDepthTen) {
  Provision("deep_ca.crt", "client_text.crt", "client_pkcs8.key");
  const std::string chain = GetParam().chain;
  auto peer = StartTlsPeer(chain + "_chain.crt", chain + "_chain.key");
  EXPECT_EQ(Open(&link_), GetParam().result) << log_.All();
  const bool too_long = log_.HasFragment("verify error:num=22:certificate chain too long:depth=11:");
  EXPECT_EQ(too_long, GetParam().result == LINK_ERR_VERIFY) << log_.All();
  if (GetParam().result == LINK_ERR_VERIFY) {
    EXPECT_TRUE(log_.Has("verification failure: certificate chain too long\n")) << log_.All();
  } else {
    EXPECT_TRUE(log_.Has("depth=10:/O=Corvane Test/CN=Deep Root\n")) << log_.All();
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, ChainDepthTest,
                         ::testing::Values(DepthCase{"deep9", LINK_OK}, DepthCase{"deep10", LINK_ERR_VERIFY}));

TEST_F(PhoneLinkTest, ServerThatDemandsACertificateWeDoNotHaveIsAProtocolError) {
  // The server only takes client certificates of the other CA.
  PeerProcess server({"openssl", "s_server", "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0", "-Verify", "2",
                      "-verify_return_error", "-CAfile", PkiFile("other_ca.crt"), "-cert",
                      PkiFile("phone.crt"), "-key", PkiFile("phone.key"), "-accept", "127.0.0.1:0",
                      "-naccept", "1"});
  std::optional<std::string> accept = server.WaitFor("ACCEPT 127.0.0.1:", test_support::kHangBound);
  ASSERT_TRUE(accept) << server.Seen();
  phone_link_set_port(static_cast<uint16_t>(std::stoi(accept->substr(accept->rfind(':') + 1))));

  const std::string frame("\x66\x00", 2);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_TLS) << log_.All();
  ExpectClosed();
  EXPECT_FALSE(log_.Has("SSL_connect success\n"));
}

TEST_F(PhoneLinkTest, ServerThatRefusesTlsIsAProtocolError) {
  auto peer = StartPeer({"--mode", "not-tls"});
  const std::string frame("\x66\x00", 2);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_TLS) << log_.All();
  ExpectClosed();
}

TEST_F(PhoneLinkTest, ServerThatAcceptsThenClosesIsALostConnection) {
  auto peer = StartPeer({"--mode", "tcp-close"});
  const std::string frame("\x66\x00", 2);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_CLOSED) << log_.All();
  ExpectClosed();
  EXPECT_TRUE(log_.Has("socket closed, may be cert verify failed by peer.\n")) << log_.All();
}

// After the handshake, a phone that goes away is a lost link whether or not
// it says goodbye; never a protocol error.
class PeerGoneTest : public PhoneLinkTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerGoneTest, ReadReportsLostConnection) {
  auto peer = StartTlsPeer("phone.crt", "phone.key", {"--after", GetParam()});
  ASSERT_EQ(Open(&link_), LINK_OK) << log_.All();
  ASSERT_TRUE(peer->WaitFor("DONE", test_support::kHangBound)) << peer->Seen();
  std::vector<char> buf;
  EXPECT_EQ(RecvSettled(buf), LINK_ERR_CLOSED) << log_.All();
  EXPECT_TRUE(log_.Has("The connect socket maybe closed\n")) << log_.All();
  // A frame to the vanished phone fails without ending the process.
  const std::string frame(64, 'x');
  int ret = 0;
  for (int i = 0; i < 20 && ret >= 0; ++i) ret = phone_link_send(frame.size(), &link_, frame.data());
  EXPECT_LT(ret, 0);
}

INSTANTIATE_TEST_SUITE_P(Goodbyes, PeerGoneTest, ::testing::Values("close", "notify"));

TEST_F(PhoneLinkTest, SilentServerTimesOutAfterFortyPauses) {
  auto peer = StartPeer({"--mode", "silent"});
  const std::string frame("\x66\x00", 2);
  const auto start = Clock::now();
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_TIMEOUT);
  const long long ms = MsSince(start);
  EXPECT_GE(ms, 1950);
  EXPECT_LT(ms, test_support::kHangBoundMs);  // ends at all; a busy machine stretches the pauses
  EXPECT_TRUE(log_.Has("SSL_connect timeout\n"));
  ExpectClosed();
}

TEST_F(PhoneLinkTest, StopEndsAHandshakeWithinTheWait) {
  auto peer = StartPeer({"--mode", "silent"});
  ExpectStopEndsSend(300ms);
}

TEST_F(PhoneLinkTest, UnansweredConnectionTimesOutAfterThirtyOneWaits) {
  SilentListener nobody;
  phone_link_set_port(nobody.port());
  ExpectConnectTimesOut();
}

TEST_F(PhoneLinkTest, RefusedConnectionTimesOutAfterThirtyOneWaits) {
  // A port with a bound socket that never listens refuses every attempt.
  uint16_t port = 0;
  int holder = BoundLoopbackSocket(&port);
  phone_link_set_port(port);
  ExpectConnectTimesOut();

  // A phone that starts listening while we keep trying is reached.
  std::jthread late([&] {
    std::this_thread::sleep_for(500ms);
    listen(holder, 4);
  });
  EXPECT_EQ(Open(&link_), LINK_OK) << log_.All();
  late.join();
  close(holder);
}

TEST_F(PhoneLinkTest, StopEndsAConnectionAttemptWithin100Ms) {
  SilentListener nobody;
  phone_link_set_port(nobody.port());
  ExpectStopEndsSend(450ms);
}

TEST_F(PhoneLinkTest, SendWithoutSocketConnectsOnlyWhenAllowed) {
  const std::string frame("\x66\x00", 2);
  link_.stop.store(1);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR);
  link_.stop.store(0);
  link_.no_auto_connect = 1;
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR);
  link_.trans_type = TRANS_TYPE_TCP;
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR);
  EXPECT_FALSE(log_.HasFragment("pleq start connect phone")) << log_.All();
  ExpectClosed();

  link_.no_auto_connect = 0;
  EXPECT_EQ(phone_link_send(0, &link_, frame.data()), LINK_ERR);
  EXPECT_EQ(phone_link_send(frame.size(), &link_, nullptr), LINK_ERR);
  EXPECT_EQ(phone_link_write(&link_, frame.data(), frame.size()), LINK_ERR);
  std::vector<char> buf(kPhoneLinkReadSize);
  EXPECT_EQ(phone_link_read(&link_, buf.data()), LINK_ERR);
  EXPECT_FALSE(log_.HasFragment("pleq start connect phone")) << log_.All();
}

TEST_F(PhoneLinkTest, PartialRecordIsNothingYetThenTheWholeRecord) {
  const std::string payload = "0102030405060708090a";
  auto peer = StartTlsPeer("phone.crt", "phone.key", {"--after", "split", "--send", payload});
  ASSERT_EQ(Open(&link_), LINK_OK) << log_.All();
  // Wait for the first half of the record, then read: it cannot complete.
  pollfd p{link_.sock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, test_support::kHangBoundMs), 1);
  std::vector<char> buf(kPhoneLinkReadSize);
  EXPECT_EQ(phone_link_read(&link_, buf.data()), LINK_ERR_RETRY);
  ASSERT_EQ(RecvSettled(buf), 10);
  EXPECT_EQ(std::string(buf.data(), 10), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
}

TEST_F(PhoneLinkTest, PlainTcpSendAndReceive) {
  link_.trans_type = TRANS_TYPE_TCP;
  auto peer = StartPeer({"--mode", "plain", "--close-after", "6"});
  ASSERT_EQ(Open(&link_), LINK_OK);
  EXPECT_EQ(link_.ssl, nullptr);
  EXPECT_EQ(link_.ssl_ctx, nullptr);
  std::vector<char> buf(kPhoneLinkReadSize);
  EXPECT_EQ(phone_link_recv(&link_, buf.data()), LINK_ERR_RETRY);  // nothing sent, nothing back

  const std::string frame("\x66\x00\x19\x00\x16\x00", 6);
  ASSERT_EQ(phone_link_send(frame.size(), &link_, frame.data()), 6);
  std::string echoed;
  int ret = 0;
  while (echoed.size() < 6 && (ret = RecvSettled(buf)) > 0) echoed.append(buf.data(), static_cast<size_t>(ret));
  EXPECT_EQ(echoed, frame);
  // The peer closed after six bytes.
  EXPECT_EQ(RecvSettled(buf), LINK_ERR_CLOSED);
}

TEST_F(PhoneLinkTest, PlainSendPushesOutAWholeLargeFrame) {
  link_.trans_type = TRANS_TYPE_TCP;
  auto peer = StartPeer({"--mode", "silent"});
  const std::string frame(8 * 1024 * 1024, '\x5a');
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), static_cast<int>(frame.size()));
  phone_link_close(&link_);
  EXPECT_EQ(PeerReceived(*peer), static_cast<int>(frame.size()));
}

TEST_F(PhoneLinkTest, PlainSendToAPhoneThatNeverReadsGivesUp) {
  link_.trans_type = TRANS_TYPE_TCP;
  // A listener whose connection is never accepted: it completes, nobody reads.
  uint16_t port = 0;
  int l = BoundLoopbackSocket(&port);
  ASSERT_EQ(listen(l, 4), 0);
  phone_link_set_port(port);
  ASSERT_EQ(Open(&link_), LINK_OK);

  const std::string frame(64 * 1024 * 1024, '\x5a');
  const auto start = Clock::now();
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR);
  EXPECT_LT(MsSince(start), 10000);
  close(l);
}

// Credential failures stop before any connection is made.
struct CredentialCase {
  const char* name;
  const char* ca;
  const char* cert;
  const char* key;
  const char* pass;  // a PKI file name, or literal text after "="
  const char* line;  // the failure line, null for success
};

void PrintTo(const CredentialCase& c, std::ostream* os) { *os << c.name; }

class CredentialTest : public PhoneLinkTest, public ::testing::WithParamInterface<CredentialCase> {};

TEST_P(CredentialTest, ContextFromTheDataFolder) {
  const CredentialCase& c = GetParam();
  Provision("ca.crt", "client_text.crt", "client_pkcs8.key");
  auto place = [&](const char* source, const char* target) {
    std::string path = data_dir_ + target;
    if (!source) {
      unlink(path.c_str());
    } else if (source[0] == '=') {
      ASSERT_TRUE(linktest::WriteFile(path, source + 1));
    } else {
      ASSERT_TRUE(linktest::CopyFile(PkiFile(source), path));
    }
  };
  place(c.ca, kPhoneLinkCaFile);
  place(c.cert, kPhoneLinkCertFile);
  place(c.key, kPhoneLinkKeyFile);
  if (c.pass && c.pass[0] == '=' && std::string(c.pass) == "=CRLF") {
    std::string pass = ReadWhole(PkiFile("client.pass"));
    pass = pass.substr(0, pass.find('\n')) + "\r\n";
    ASSERT_TRUE(linktest::WriteFile(data_dir_ + kPhoneLinkPassFile, pass));
  } else {
    place(c.pass, kPhoneLinkPassFile);
  }

  if (!c.line) {
    EXPECT_EQ(phone_link_ssl_ctx_init(&link_), 0) << log_.All();
    EXPECT_NE(link_.ssl_ctx, nullptr);
    return;
  }
  const std::string frame("\x66\x00", 2);
  // Credentials that cannot be used fail the link as TLS does, so the
  // conversation may go back to plain TCP.
  EXPECT_EQ(phone_link_send(frame.size(), &link_, frame.data()), LINK_ERR_TLS);
  EXPECT_TRUE(log_.Has(c.line)) << log_.All();
  EXPECT_FALSE(log_.HasFragment("pleq start connect phone")) << log_.All();
  ExpectClosed();
}

INSTANTIATE_TEST_SUITE_P(
    Files, CredentialTest,
    ::testing::Values(
        CredentialCase{"Pkcs8", "ca.crt", "client_text.crt", "client_pkcs8.key", "client.pass", nullptr},
        CredentialCase{"Legacy", "ca.crt", "client_text.crt", "client_legacy.key", "client.pass", nullptr},
        CredentialCase{"PassWithCrLf", "ca.crt", "client_text.crt", "client_pkcs8.key", "=CRLF", nullptr},
        CredentialCase{"NoCa", nullptr, "client_text.crt", "client_pkcs8.key", "client.pass",
                       "Couldn't read CA list\n"},
        CredentialCase{"NoCert", "ca.crt", nullptr, "client_pkcs8.key", "client.pass",
                       "Couldn't read pleq certificate file!\n"},
        CredentialCase{"NoKey", "ca.crt", "client_text.crt", nullptr, "client.pass",
                       "Couldn't read pleq pkey file\n"},
        CredentialCase{"WrongPass", "ca.crt", "client_text.crt", "client_pkcs8.key", "=not the pass\n",
                       "Couldn't read pleq pkey file\n"},
        CredentialCase{"WrongPassLegacy", "ca.crt", "client_text.crt", "client_legacy.key", "=not the pass\n",
                       "Couldn't read pleq pkey file\n"},
        CredentialCase{"NoPassFile", "ca.crt", "client_text.crt", "client_pkcs8.key", nullptr,
                       "Couldn't read pleq pkey file\n"},
        CredentialCase{"EmptyPass", "ca.crt", "client_text.crt", "client_pkcs8.key", "=\n",
                       "Couldn't read pleq pkey file\n"},
        CredentialCase{"KeyOfAnotherCert", "ca.crt", "client_text.crt", "wrong_pkcs8.key", "client.pass",
                       "Private key does not match the certificate public key!\n"}),
    [](const ::testing::TestParamInfo<CredentialCase>& info) { return std::string(info.param.name); });

TEST_F(PhoneLinkTest, VerifyErrorTexts) {
  struct {
    long result;
    const char* line;
  } cases[] = {
      {2, "verification failure: unable to get issuer certificate\n"},
      {20, "verification failure: unable to get local issuer certificate\n"},
      {32, "verification failure: key usage does not include certificate signing\n"},
      {50, "verification failure: application verification failure\n"},
      {0, "verification failure: unknown errror\n"},
      {1, "verification failure: unknown errror\n"},
      {33, "verification failure: unknown errror\n"},
      {-1, "verification failure: unknown errror\n"},
  };
  for (const auto& c : cases) {
    LogCapture one;
    print_verify_error(c.result);
    ASSERT_EQ(one.Lines().size(), 1u) << c.result;
    EXPECT_EQ(one.Lines()[0].text, c.line) << c.result;
    EXPECT_EQ(one.Lines()[0].level, 6);
  }
}

TEST_F(PhoneLinkTest, ResetClosesAndClearsTheLink) {
  link_.trans_type = TRANS_TYPE_TCP;
  auto peer = StartPeer({"--mode", "plain"});
  ASSERT_EQ(Open(&link_), LINK_OK);
  link_.stop.store(1);
  link_.no_auto_connect = 1;
  phone_link_reset(&link_, TRANS_TYPE_TLS);
  ExpectClosed();
  EXPECT_EQ(link_.stop.load(), 0);
  EXPECT_EQ(link_.no_auto_connect, 0);
  EXPECT_EQ(link_.phone_ip, 0u);
  EXPECT_EQ(link_.trans_type, TRANS_TYPE_TLS);
  EXPECT_EQ(PeerReceived(*peer), 0);
}

}  // namespace

namespace {

// A FIFO in place of a credential file: nothing waits on it (OpenSSL would
// have waited for a writer for ever, holding the worker and the exit); TLS
// is refused at once with the file named once, and the conversation's check
// before a switch to TLS names it as missing, so pairing stays on TCP.
TEST_F(PhoneLinkTest, FifoInPlaceOfACredentialIsRefusedAtOnce) {
  for (const char* name : {kPhoneLinkCaFile, kPhoneLinkCertFile, kPhoneLinkKeyFile, kPhoneLinkPassFile}) {
    Provision("ca.crt", "client_text.crt", "client_pkcs8.key");
    const std::string path = data_dir_ + name;
    ASSERT_EQ(unlink(path.c_str()), 0) << name;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << name;
    LogCapture log;
    EXPECT_EQ(phone_link_ssl_ctx_init(&link_), -1) << name;
    EXPECT_EQ(link_.ssl_ctx, nullptr);
    EXPECT_EQ(phone_link_missing_credential(), path);
    EXPECT_EQ(phone_link_ssl_ctx_init(&link_), -1) << name;
    EXPECT_EQ(log.Count("credential file " + path + " is not a regular file: not read, no TLS with the phone\n"), 1)
        << name << "\n" << log.All();
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

}  // namespace
