// The USB/IP server through its handles and a bare host on 127.0.0.1: the
// bus-driver calls, the device list and import rules, unlinks, answers from
// several threads at once, and what happens to hosts that misbehave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip.h"
#include "platform/vbus_usbip_peer.h"
#include "tests/libdsp/alloc_counter.h"
#include "tests/platform/vbus_test_support.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using vbus_test::VbusTestDevice;
using vbus_test::VbusTestHost;

// Stops a test's host thread and joins it on every way out of the test,
// a failed assertion included.
struct StopHost {
  std::atomic<bool>& stop;
  std::jthread& t;
  ~StopHost() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

constexpr uint8_t kGetDeviceDescriptor[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};

class Logs {
 public:
  std::function<void(int, const std::string&)> Sink() {
    return [this](int level, const std::string& text) {
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(std::to_string(level) + " " + text);
        hook = on_line_;
      }
      if (hook) hook(text);
    };
  }
  // Runs for each line after it is kept, on the server's calling thread
  // (with the server's lock held). The server's threads log from their
  // start, so the hook is handed over under the lines' mutex.
  void OnLine(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> g(mu_);
    on_line_ = std::move(hook);
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Waits (bounded) for a line the server's thread writes.
  bool WaitFor(const std::string& part) {
    return test_support::WaitUntil([&] { return Contains(part); });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> on_line_;
};

class VbusUsbipTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(StartServer(1000), 0); }

  int StartServer(int descriptor_wait_ms, int idle_timeout_ms = 10000) {
    VbusUsbipOptions o;
    o.port = 0;
    o.descriptor_wait_ms = descriptor_wait_ms;
    o.idle_timeout_ms = idle_timeout_ms;
    o.log = logs_.Sink();
    server_ = std::make_unique<VbusUsbipServer>(o);
    return server_->Start();
  }

  std::unique_ptr<VbusHandle> OpenHandle() {
    std::string path;
    EXPECT_EQ(server_->FindDevicePath("root\\corvaneusbipenum", &path), 0);
    return server_->Open(path);
  }

  static std::vector<uint8_t> Record(int port, uint16_t vendor = 0xFFF0) {
    VbusPluginInfo info{0x00010001, vendor, 0x0101, 0x0100, 2, 4, 0, 0, 0, static_cast<int8_t>(port)};
    std::vector<uint8_t> r(kVbusPluginInfoBytes);
    EncodeVbusPluginInfo(info, r.data());
    return r;
  }

  // Reads one forwarded request from a handle, waiting (bounded) for it.
  static std::vector<uint8_t> ReadRequest(VbusHandle& h) {
    std::vector<uint8_t> buf(kVbusMaxRequestBytes);
    const int n = VbusWaitRead(h, nullptr, buf.data(), buf.size(), test_support::kHangBoundMs);
    if (n <= 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  static void Answer(VbusHandle& h, const std::vector<uint8_t>& request, std::vector<uint8_t> data) {
    const VbusHeader r = LoadVbusHeader(request.data(), VbusByteOrder::kBig);
    VbusHeader a;
    a.command = kVbusRetSubmit;
    a.seqnum = r.seqnum;
    a.direction = r.direction;
    a.ep = r.ep;
    a.transfer_buffer_length = r.direction ? static_cast<uint32_t>(data.size()) : 0;
    std::vector<uint8_t> bytes(kVbusHeaderBytes);
    StoreVbusHeader(a, VbusByteOrder::kHost, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    ASSERT_EQ(h.Write(bytes.data(), bytes.size()), 0);
  }

  // Answers the server's GET_DESCRIPTOR requests the way the test device
  // does, until stop.
  static void ServeDescriptors(VbusHandle& h, std::atomic<bool>& stop) {
    std::vector<uint8_t> buf(kVbusMaxRequestBytes);
    while (!stop) {
      const int n = VbusWaitRead(h, nullptr, buf.data(), buf.size(), 20);
      if (n <= 0) continue;
      std::vector<uint8_t> r(buf.begin(), buf.begin() + n);
      const VbusHeader rh = LoadVbusHeader(r.data(), VbusByteOrder::kBig);
      auto d = rh.setup[3] == 1 ? vbus_test::DeviceDescriptor({}) : vbus_test::ConfigDescriptor({});
      d.resize(std::min<size_t>(d.size(), rh.transfer_buffer_length));
      Answer(h, r, d);
    }
  }

  // Plugs a handle in at port 1 and answers the server's descriptor
  // requests; with an event, the handle takes its interrupt requests apart.
  std::unique_ptr<VbusHandle> PlugInReady(Event* interrupts = nullptr) {
    auto h = OpenHandle();
    if (interrupts != nullptr) EXPECT_TRUE(h->TakeInterruptRequests(interrupts));
    EXPECT_EQ(h->PlugIn(Record(1).data(), 16), 0);
    std::atomic<bool> stop{false};
    std::thread serve([&] { ServeDescriptors(*h, stop); });
    // The list waits for the descriptors.
    const auto list = VbusTestHost::DeviceList(server_->bound_port());
    stop = true;
    serve.join();
    EXPECT_EQ(list.size(), 12u + 312u + 16u);
    return h;
  }

  Logs logs_;
  std::unique_ptr<VbusUsbipServer> server_;
};

TEST_F(VbusUsbipTest, ListensOnlyWhereItIsTold) {
  EXPECT_NE(server_->bound_port(), 0);
  struct Case {
    const char* address;
    const char* log;
  };
  for (const Case& c : {Case{"0.0.0.0", "all interfaces"}, Case{"localhost", "not an IPv4 address"},
                        Case{"", "not an IPv4 address"}, Case{"::1", "not an IPv4 address"}}) {
    VbusUsbipOptions o;
    o.address = c.address;
    o.port = 0;
    o.log = logs_.Sink();
    VbusUsbipServer s(o);
    EXPECT_EQ(s.Start(), -1) << c.address;
    EXPECT_TRUE(logs_.Contains(c.log)) << c.address;
  }
  // The port taken by the first server.
  VbusUsbipOptions o;
  o.port = server_->bound_port();
  o.log = logs_.Sink();
  VbusUsbipServer second(o);
  EXPECT_EQ(second.Start(), -1);
  EXPECT_TRUE(logs_.Contains("cannot listen"));
  EXPECT_EQ(server_->Start(), -1);  // already started
}

TEST_F(VbusUsbipTest, FindOpenAndPortsStatus) {
  std::string path;
  EXPECT_EQ(server_->FindDevicePath("root\\CorvaneUsbipEnum", &path), -1);
  EXPECT_EQ(server_->FindDevicePath("root\\corvaneusbipenum", &path), 0);
  EXPECT_EQ(server_->Open(path + "x"), nullptr);
  auto a = server_->Open(path);
  auto b = server_->Open(path);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  uint8_t status[kVbusPortsStatusBytes];
  EXPECT_EQ(a->GetPortsStatus(status, 127), -1);
  ASSERT_EQ(a->GetPortsStatus(status, sizeof status), 128);
  EXPECT_TRUE(std::all_of(status, status + 128, [](uint8_t v) { return v == 0; }));

  const auto five = Record(5);
  EXPECT_EQ(a->PlugIn(five.data(), five.size()), 0);
  EXPECT_EQ(a->PlugIn(five.data(), five.size()), -1);  // taken
  EXPECT_EQ(b->PlugIn(five.data(), five.size()), -1);
  EXPECT_EQ(a->PlugIn(five.data(), 15), -1);
  EXPECT_EQ(a->PlugIn(Record(0).data(), 16), -1);
  EXPECT_EQ(a->PlugIn(Record(-128).data(), 16), -1);
  ASSERT_EQ(b->GetPortsStatus(status, sizeof status), 128);
  EXPECT_EQ(status[5], 1);
  EXPECT_EQ(status[4] + status[6], 0);

  uint8_t unplug[kVbusUnplugInfoBytes];
  EncodeVbusUnplugInfo(5, unplug);
  EXPECT_EQ(b->Unplug(unplug, sizeof unplug), -1);  // not its device
  EXPECT_EQ(a->Unplug(unplug, 3), -1);
  EXPECT_EQ(a->Unplug(unplug, sizeof unplug), 0);
  EXPECT_EQ(a->Unplug(unplug, sizeof unplug), -1);
  ASSERT_EQ(a->GetPortsStatus(status, sizeof status), 128);
  EXPECT_EQ(status[5], 0);

  // Closing a handle unplugs what it plugged in.
  ASSERT_EQ(b->PlugIn(Record(9).data(), 16), 0);
  b.reset();
  ASSERT_EQ(a->GetPortsStatus(status, sizeof status), 128);
  EXPECT_EQ(status[9], 0);
}

TEST_F(VbusUsbipTest, ListShowsTheDescriptorsTheDeviceAnswered) {
  VbusTestDevice device(vbus_test::DeviceOptions{.port = 6});
  ASSERT_EQ(device.Start(*server_), 0);
  const auto list = VbusTestHost::DeviceList(server_->bound_port());
  ASSERT_EQ(list.size(), 12u + 312u + 16u);
  EXPECT_EQ(LoadBe32(&list[0]), 0x01110005u);
  EXPECT_EQ(LoadBe32(&list[4]), 0u);
  EXPECT_EQ(LoadBe32(&list[8]), 1u);
  const uint8_t* rec = &list[12];
  EXPECT_STREQ(reinterpret_cast<const char*>(rec + 256), "1-6");
  EXPECT_EQ(LoadBe32(rec + 288), 1u);  // busnum and devnum of the plug-in record's devid
  EXPECT_EQ(LoadBe32(rec + 292), 1u);
  EXPECT_EQ(LoadBe32(rec + 296), 2u);  // full speed
  EXPECT_EQ(LoadBe16(rec + 300), 0xFFF0);
  EXPECT_EQ(LoadBe16(rec + 302), 0x0101);
  EXPECT_EQ(LoadBe16(rec + 304), 0x0100);
  EXPECT_EQ(rec[309], 1);  // bConfigurationValue
  EXPECT_EQ(rec[310], 1);  // bNumConfigurations
  EXPECT_EQ(rec[311], 4);
  EXPECT_EQ(std::vector<uint8_t>(rec + 312, rec + 328),
            (std::vector<uint8_t>{1, 1, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 3, 0, 0, 0}));
  // The descriptors came from the device: it read exactly the three
  // GET_DESCRIPTOR requests and no host request yet.
  EXPECT_EQ(device.requests_read(), 3);
}

TEST_F(VbusUsbipTest, DeviceThatNeverAnswersIsNotListedNorImportable) {
  server_.reset();
  ASSERT_EQ(StartServer(150), 0);
  auto silent = OpenHandle();
  ASSERT_EQ(silent->PlugIn(Record(2).data(), 16), 0);
  const auto list = VbusTestHost::DeviceList(server_->bound_port());
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(LoadBe32(&list[8]), 0u);
  EXPECT_TRUE(logs_.Contains("descriptors of 1-2 not available: no answer from the device"));
  EXPECT_TRUE(logs_.Contains("1-2 left out of the device list"));

  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  EXPECT_EQ(host.Import("1-2"), 3);  // device error
  EXPECT_TRUE(host.WaitClosed());

  // A device that starts answering is asked again by the next list, and
  // its answers to the requests of the failed attempts go nowhere.
  std::atomic<bool> stop{false};
  std::thread serve([&] { ServeDescriptors(*silent, stop); });
  const auto later = VbusTestHost::DeviceList(server_->bound_port());
  stop = true;
  serve.join();
  ASSERT_EQ(later.size(), 12u + 312u + 16u);
  EXPECT_EQ(LoadBe32(&later[8]), 1u);
  EXPECT_TRUE(logs_.Contains("answer to seqnum 1 dropped"));
}

TEST_F(VbusUsbipTest, ImportRules) {
  VbusTestDevice device(vbus_test::DeviceOptions{.port = 3});
  ASSERT_EQ(device.Start(*server_), 0);
  const uint16_t port = server_->bound_port();
  struct Case {
    const char* busid;
    int status;
  };
  for (const Case& c : {Case{"1-4", 4}, Case{"1-03", 4}, Case{"2-3", 4}, Case{"", 4}, Case{"1-3x", 4}}) {
    VbusTestHost h;
    ASSERT_TRUE(h.Connect(port));
    EXPECT_EQ(h.Import(c.busid), c.status) << c.busid;
    EXPECT_TRUE(h.WaitClosed()) << c.busid;
  }
  VbusTestHost first;
  ASSERT_TRUE(first.Connect(port));
  uint32_t devid = 0;
  ASSERT_EQ(first.Import("1-3", &devid), 0);
  EXPECT_EQ(devid, 0x00010001u);

  VbusTestHost second;
  ASSERT_TRUE(second.Connect(port));
  EXPECT_EQ(second.Import("1-3"), 2);  // busy
  EXPECT_TRUE(second.WaitClosed());

  first.Close();
  ASSERT_TRUE(logs_.WaitFor("1-3 released by"));
  ASSERT_TRUE(second.Connect(port));
  EXPECT_EQ(second.Import("1-3"), 0);
  second.Submit(0, kVbusDirIn, 18, kGetDeviceDescriptor, {}, 0);
  VbusTestHost::Ret ret;
  ASSERT_TRUE(second.Receive(&ret));
  EXPECT_EQ(ret.data, vbus_test::DeviceDescriptor({}));
}

// What an unlink does depends on who holds the request: a control request
// the device holds is cancelled and its late answer dropped; an interrupt
// or isochronous request the server holds is withdrawn, and what the device
// does for it goes to the host's next request on that endpoint.
TEST_F(VbusUsbipTest, UnlinksCancelOrWithdrawAndLoseNothing) {
  auto h = PlugInReady();
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  ASSERT_EQ(host.Import("1-1"), 0);
  VbusTestHost::Ret ret;
  auto unlink = [&](uint32_t target, int32_t status) {
    const uint32_t seq = host.Unlink(target);
    ASSERT_TRUE(host.Receive(&ret));
    EXPECT_EQ(ret.header.command, kVbusRetUnlink);
    EXPECT_EQ(ret.header.seqnum, seq);
    EXPECT_EQ(static_cast<int32_t>(ret.header.transfer_flags), status) << target;
  };

  // Control, at the device: cancelled, and its late answer goes nowhere.
  const uint32_t control = host.Submit(0, kVbusDirIn, 18, kGetDeviceDescriptor, {}, 0);
  const auto control_request = ReadRequest(*h);
  ASSERT_FALSE(control_request.empty());
  unlink(control, -ECONNRESET);
  Answer(*h, control_request, vbus_test::DeviceDescriptor({}));
  EXPECT_TRUE(logs_.WaitFor("dropped"));

  // Interrupt: the device holds one request for the endpoint; the host
  // unlinks its own, the device's report goes to the next one at once.
  const uint32_t report_1 = host.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
  const auto interrupt = ReadRequest(*h);
  ASSERT_FALSE(interrupt.empty());
  EXPECT_EQ(LoadVbusHeader(interrupt.data(), VbusByteOrder::kBig).ep, 3u);
  unlink(report_1, -ECONNRESET);
  Answer(*h, interrupt, {0x01, 0x02, 0x03});
  const uint32_t report_2 = host.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
  ASSERT_TRUE(host.Receive(&ret));
  EXPECT_EQ(ret.header.seqnum, report_2);
  EXPECT_EQ(ret.data, (std::vector<uint8_t>{0x01, 0x02, 0x03}));
  // Several unlinked while the device holds one: still one at the device.
  for (int i = 0; i < 5; ++i) unlink(host.Submit(3, kVbusDirIn, 64, nullptr, {}, 0), -ECONNRESET);
  const auto second_interrupt = ReadRequest(*h);
  ASSERT_FALSE(second_interrupt.empty());
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(h->Read(buf.data(), buf.size()), 0);

  // Capture: the server hands the device ten-packet requests of its own;
  // an unlinked host request takes none of their blocks.
  const uint32_t capture_1 = host.Submit(2, kVbusDirIn, 320, nullptr, {}, 10);
  const auto block_1 = ReadRequest(*h);
  const auto block_2 = ReadRequest(*h);
  ASSERT_FALSE(block_1.empty());
  ASSERT_FALSE(block_2.empty());
  for (const auto& r : {block_1, block_2}) {
    const VbusHeader rh = LoadVbusHeader(r.data(), VbusByteOrder::kBig);
    EXPECT_EQ(rh.ep, 2u);
    EXPECT_EQ(rh.number_of_packets, 10u);
    EXPECT_EQ(rh.transfer_buffer_length, 320u);
  }
  unlink(capture_1, -ECONNRESET);
  const uint32_t capture_2 = host.Submit(2, kVbusDirIn, 320, nullptr, {}, 10);
  Answer(*h, block_1, std::vector<uint8_t>(320, 0xA1));
  ASSERT_TRUE(host.Receive(&ret));
  EXPECT_EQ(ret.header.seqnum, capture_2);
  EXPECT_EQ(ret.data, std::vector<uint8_t>(320, 0xA1));
  // Answered: its unlink finds nothing to cancel.
  unlink(capture_2, 0);
  // The device never saw an unlink.
  for (const auto& r : {control_request, interrupt, block_1, block_2}) {
    EXPECT_EQ(LoadVbusHeader(r.data(), VbusByteOrder::kBig).command, kVbusCmdSubmit);
  }
}

// The server's end of the one host connection: the socket of this process
// whose local port is the server's and that has a peer. -1 when none.
int ServerSideFd(uint16_t port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof local;
    socklen_t peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return fd;
  }
  return -1;
}

int LowWater(int fd) {
  int mark = -1;
  socklen_t len = sizeof mark;
  return getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, &len) == 0 ? mark : -1;
}

// Bytes the host has sent that wait unread on the server's socket.
int Unread(int fd) {
  int n = -1;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A device that takes its interrupt requests apart, with a host that asks
// again as soon as it has each answer, the way a HID host does.
class InterruptApart : public VbusUsbipTest {
 protected:
  void SetUp() override {
    VbusUsbipTest::SetUp();
    arrived_ = Event::Create(ResetMode::kAuto);
    ASSERT_NE(arrived_, nullptr);
    h_ = PlugInReady(arrived_.get());
    ASSERT_TRUE(host_.Connect(server_->bound_port()));
    ASSERT_EQ(host_.Import("1-1"), 0);
    fd_ = ServerSideFd(server_->bound_port());
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(LowWater(fd_), 1);
    // The first request, with nothing expected, wakes the server and
    // reaches the device apart from Read.
    asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
    ASSERT_EQ(arrived_->Wait(test_support::kHangBoundMs), 0);
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(h_->Read(buf.data(), buf.size()), 0);
  }

  // One tick of the device: takes the host's interrupt request and answers
  // it with one byte; the host gets it.
  void Tick(uint8_t report) {
    std::vector<uint8_t> request(4096);
    const int n = h_->ReadInterrupt(request.data(), request.size());
    ASSERT_GT(n, 0);
    request.resize(static_cast<size_t>(n));
    const VbusHeader rh = LoadVbusHeader(request.data(), VbusByteOrder::kBig);
    EXPECT_EQ(rh.ep, 3u);
    EXPECT_EQ(rh.direction, kVbusDirIn);
    Answer(*h_, request, {report});
    VbusTestHost::Ret ret;
    ASSERT_TRUE(host_.Receive(&ret));
    EXPECT_EQ(ret.header.seqnum, asked_);
    EXPECT_EQ(ret.data, std::vector<uint8_t>{report});
  }

  std::unique_ptr<Event> arrived_;
  std::unique_ptr<VbusHandle> h_;
  VbusTestHost host_;
  int fd_ = -1;
  uint32_t asked_ = 0;
};

TEST_F(InterruptApart, TheHostsResubmissionWaitsOnTheSocketForTheNextTick) {
  const long server_sleeps = test_support::ThreadSleeps("pleq-usbip");
  ASSERT_GE(server_sleeps, 0);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_NO_FATAL_FAILURE(Tick(static_cast<uint8_t>(round)));
    EXPECT_EQ(LowWater(fd_), static_cast<int>(kVbusHeaderBytes) + 1);
    asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
    // Unread: the server's thread did not take it.
    ASSERT_TRUE(test_support::WaitUntil([&] { return Unread(fd_) == static_cast<int>(kVbusHeaderBytes); }))
        << round << ": " << Unread(fd_);
  }
  // None of the resubmissions woke the server's thread (the allowance is
  // loose: a pass may still have been under way when counting began).
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(test_support::ThreadSleeps("pleq-usbip") - server_sleeps, 2 + seconds);
  // Each was taken by the tick that read it: nothing said to wake the device.
  EXPECT_FALSE(arrived_->TryWait());

  // The host stops asking: the tick after the last answer finds nothing,
  // and from then on the host's requests wake the server again.
  ASSERT_NO_FATAL_FAILURE(Tick(0xEE));
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(h_->ReadInterrupt(buf.data(), buf.size()), 0);
  EXPECT_EQ(LowWater(fd_), 1);
  asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
  ASSERT_EQ(arrived_->Wait(test_support::kHangBoundMs), 0);
  ASSERT_NO_FATAL_FAILURE(Tick(0x01));
}

// Whether a thread of this process is asleep in ppoll (as /proc shows the
// system call it waits in).
bool WaitsInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(in >> number) && number == SYS_ppoll;
}

// A device imported and idle but for the interrupt request a HID host
// always keeps waiting: the device's interrupt thread answers it at its
// 100 ms tick and takes the host's next one off the socket itself, and the
// server's thread, with nothing due, sleeps through two seconds of it
// without waking once.
TEST_F(InterruptApart, TheServersThreadSleepsWhileOnlyInterruptAnswersGo) {
  const pid_t server = alloc_counter::ThreadNamed("pleq-usbip");
  ASSERT_NE(server, 0);
  // Counted from a moment it waits: a pass still under way when counting
  // began would end in a sleep of its own.
  ASSERT_TRUE(test_support::WaitUntil([&] { return WaitsInPoll(server); }));
  const long before = test_support::ThreadSleeps("pleq-usbip");
  for (int round = 0; round < 20; ++round) {
    ASSERT_NO_FATAL_FAILURE(Tick(static_cast<uint8_t>(round)));
    asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
    ASSERT_TRUE(test_support::WaitUntil([&] { return Unread(fd_) == static_cast<int>(kVbusHeaderBytes); }));
    // The device's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(test_support::WaitUntil([&] { return WaitsInPoll(server); }));
  EXPECT_EQ(test_support::ThreadSleeps("pleq-usbip") - before, 0);
}

// The server's thread may sleep with no end, yet a connection another
// thread finds broken is still closed at once and its device set free: the
// interrupt thread's read below the low-water mark finds a command no host
// may send.
TEST_F(InterruptApart, AConnectionKilledByAnotherThreadIsClosedAndItsDeviceFreed) {
  ASSERT_NO_FATAL_FAILURE(Tick(0x20));
  ASSERT_EQ(LowWater(fd_), static_cast<int>(kVbusHeaderBytes) + 1);
  VbusHeader bad;
  bad.command = 0x99;
  bad.seqnum = 77;
  std::vector<uint8_t> bytes(kVbusHeaderBytes);
  StoreVbusHeader(bad, VbusByteOrder::kBig, bytes.data());
  ASSERT_TRUE(host_.SendAll(bytes));
  ASSERT_TRUE(test_support::WaitUntil([&] { return Unread(fd_) == static_cast<int>(kVbusHeaderBytes); }));
  std::vector<uint8_t> buf(4096);
  EXPECT_EQ(h_->ReadInterrupt(buf.data(), buf.size()), 0);
  EXPECT_TRUE(host_.WaitClosed());
  EXPECT_TRUE(logs_.Contains("unknown command 153"));
  VbusTestHost next;
  ASSERT_TRUE(next.Connect(server_->bound_port()));
  EXPECT_EQ(next.Import("1-1"), 0);
}

// What else a host may send between an answer and the next tick.
TEST_F(InterruptApart, OtherRequestsAfterAnAnswerAreStillServed) {
  struct Case {
    const char* what;
    bool resubmit;  // the interrupt request goes along with the control request
  };
  for (const Case c : {Case{"a lone control request waits for the tick", false},
                       Case{"two requests wake the server at once", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Tick(0x10));
    ASSERT_EQ(LowWater(fd_), static_cast<int>(kVbusHeaderBytes) + 1);
    if (c.resubmit) asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
    const uint32_t control = host_.Submit(0, kVbusDirIn, 18, kGetDeviceDescriptor, {}, 0);
    if (!c.resubmit) {
      // A bare header alone: it waits on the socket until the device's
      // tick reads it, which finds no interrupt request and hands the
      // control request to Read.
      ASSERT_TRUE(test_support::WaitUntil([&] { return Unread(fd_) == static_cast<int>(kVbusHeaderBytes); }));
      std::vector<uint8_t> buf(4096);
      EXPECT_EQ(h_->Read(buf.data(), buf.size()), 0);
      EXPECT_EQ(h_->ReadInterrupt(buf.data(), buf.size()), 0);
    }
    const auto request = ReadRequest(*h_);
    ASSERT_FALSE(request.empty());
    EXPECT_EQ(LoadVbusHeader(request.data(), VbusByteOrder::kBig).ep, 0u);
    Answer(*h_, request, vbus_test::DeviceDescriptor({}));
    VbusTestHost::Ret ret;
    ASSERT_TRUE(host_.Receive(&ret));
    EXPECT_EQ(ret.header.seqnum, control);
    EXPECT_EQ(ret.data.size(), 18u);
    EXPECT_EQ(LowWater(fd_), 1);
    if (c.resubmit) {
      // The server read the interrupt request too, and told the device.
      EXPECT_EQ(arrived_->Wait(test_support::kHangBoundMs), 0);
    } else {
      asked_ = host_.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
      ASSERT_EQ(arrived_->Wait(test_support::kHangBoundMs), 0);
    }
  }
  ASSERT_NO_FATAL_FAILURE(Tick(0x11));
}

TEST_F(VbusUsbipTest, AnswersFromThreeThreadsReachTheHostWhole) {
  auto h = PlugInReady();
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  ASSERT_EQ(host.Import("1-1"), 0);

  constexpr int kRequests = 300;
  for (int i = 0; i < kRequests; ++i) {
    const uint8_t setup[8] = {0xC0, 1, static_cast<uint8_t>(i), 0, 0, 0, 64, 0};
    host.Submit(0, kVbusDirIn, 64, setup, {}, 0);
  }
  std::vector<std::vector<uint8_t>> requests;
  while (static_cast<int>(requests.size()) < kRequests) {
    auto r = ReadRequest(*h);
    ASSERT_FALSE(r.empty());
    requests.push_back(std::move(r));
  }
  // Joined on every way out, before the requests and the handle go.
  std::vector<std::jthread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (size_t i = static_cast<size_t>(w); i < requests.size(); i += 3) {
        const VbusHeader rh = LoadVbusHeader(requests[i].data(), VbusByteOrder::kBig);
        // 40 bytes that name their request.
        Answer(*h, requests[i], std::vector<uint8_t>(40, rh.setup[2]));
      }
    });
  }
  int received = 0;
  for (; received < kRequests; ++received) {
    VbusTestHost::Ret ret;
    ASSERT_TRUE(host.Receive(&ret)) << received;
    ASSERT_EQ(ret.header.command, kVbusRetSubmit);
    ASSERT_EQ(ret.data.size(), 40u);
    const uint8_t tag = static_cast<uint8_t>(ret.header.seqnum - 1);
    EXPECT_TRUE(std::all_of(ret.data.begin(), ret.data.end(), [&](uint8_t b) { return b == tag; }));
  }
  for (auto& t : writers) t.join();
}

// The device's audio thread writes the isochronous answers while other
// threads (a normal-priority one among them) hold the server's lock: its
// writes wait for no lock and allocate nothing, with the host keeping
// Linux's request shapes, and what it wrote while the lock was held still
// reaches the host.
class HeldLock {
 public:
  // Blocks the caller (the server's thread holding its lock) until opened,
  // or for at most the hang bound.
  void Hold() {
    std::unique_lock<std::mutex> g(mu_);
    held_ = true;
    cv_.notify_all();
    timed_out_ = !cv_.wait_for(g, std::chrono::milliseconds(test_support::kHangBoundMs), [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(test_support::kHangBoundMs), [&] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool timed_out() {
    std::lock_guard<std::mutex> g(mu_);
    return timed_out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool open_ = false;
  bool timed_out_ = false;
};

TEST_F(VbusUsbipTest, IsochronousAnswersNeitherWaitForTheLockNorAllocate) {
  HeldLock held;
  logs_.OnLine([&](const std::string& text) {
    if (text.find("plugged in at 1-5") != std::string::npos) held.Hold();
  });
  auto h = PlugInReady();
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  ASSERT_EQ(host.Import("1-1"), 0);

  // The host: one-packet capture requests, twelve in flight; six-packet
  // playback requests, three in flight; each replaced when answered.
  constexpr uint32_t kPacket = 32;
  std::atomic<int> capture_replies{0};
  std::atomic<bool> host_failed{false};
  std::atomic<bool> stop{false};
  std::jthread host_thread([&] {
    // A reply's direction word is not the request's: the host tells its
    // replies apart by seqnum.
    std::set<uint32_t> capture_seqs;
    auto capture = [&] { capture_seqs.insert(host.Submit(2, kVbusDirIn, kPacket, nullptr, {}, 1)); };
    auto play = [&] { host.Submit(1, kVbusDirOut, 6 * kPacket, nullptr, std::vector<uint8_t>(6 * kPacket, 0x5A), 6); };
    for (int i = 0; i < 12; ++i) capture();
    for (int i = 0; i < 3; ++i) play();
    while (!stop) {
      VbusTestHost::Ret ret;
      if (!host.Receive(&ret, 50)) continue;
      if (ret.header.command != kVbusRetSubmit || static_cast<int32_t>(ret.header.transfer_flags) != 0) {
        host_failed = true;
        return;
      }
      if (capture_seqs.erase(ret.header.seqnum) != 0) {
        ++capture_replies;
        capture();
      } else {
        play();
      }
    }
  });
  StopHost stop_host{stop, host_thread};

  // The device: the server's ten-packet requests, one answer per direction
  // each 10 ms step, as the audio thread writes them.
  auto answer_bytes = [](const VbusHeader& r, uint32_t pcm_bytes) {
    VbusHeader a;
    a.command = kVbusRetSubmit;
    a.seqnum = r.seqnum;
    a.direction = r.direction;
    a.ep = r.ep;
    a.number_of_packets = r.number_of_packets;
    a.transfer_buffer_length = pcm_bytes;
    std::vector<uint8_t> bytes(kVbusHeaderBytes + pcm_bytes + 160, 0x33);
    StoreVbusHeader(a, VbusByteOrder::kHost, bytes.data());
    for (uint32_t i = 0; i < 10; ++i) {
      uint8_t* d = bytes.data() + kVbusHeaderBytes + pcm_bytes + 16 * i;
      const uint32_t words[4] = {i * kPacket, kPacket, kPacket, 0};
      std::memcpy(d, words, sizeof words);
    }
    return bytes;
  };
  std::deque<std::vector<uint8_t>> capture_answers;
  std::deque<std::vector<uint8_t>> playback_answers;
  std::vector<uint8_t> buf(kVbusMaxRequestBytes);
  constexpr int kSteps = 200;
  constexpr int kHoldAt = 120;
  constexpr int kHeldSteps = 3;
  long allocations_after_first_second = 0;
  int written = 0;
  int written_held = 0;
  int at_release = 0;
  std::unique_ptr<VbusHandle> h2;
  std::jthread plug;
  for (int step = 0; step < kSteps; ++step) {
    // Reading is the device's reader thread's part, which does take the
    // lock: while it is held only answers already read are written.
    const bool lock_held = step >= kHoldAt && step < kHoldAt + kHeldSteps;
    // The hold begins after the reading of its first step: the device
    // holds a step's requests (one per direction, as the server hands them
    // over once per step) to answer while the lock is held.
    while (!lock_held || step == kHoldAt) {
      const int n = VbusWaitRead(*h, nullptr, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const VbusHeader r = LoadVbusHeader(buf.data(), VbusByteOrder::kBig);
      if (r.ep == 2) capture_answers.push_back(answer_bytes(r, 10 * kPacket));
      if (r.ep == 1) playback_answers.push_back(answer_bytes(r, 0));
    }
    if (step == kHoldAt) {
      // Another port's plug-in: the server logs it with its lock held, and
      // the log line holds it there.
      h2 = OpenHandle();
      ASSERT_NE(h2, nullptr);
      plug = std::jthread([&] { h2->PlugIn(Record(5).data(), 16); });
      ASSERT_TRUE(held.WaitHeld());
    }
    for (auto* q : {&capture_answers, &playback_answers}) {
      if (q->empty()) continue;
      const std::vector<uint8_t> bytes = std::move(q->front());
      q->pop_front();
      int result = -1;
      {
        alloc_counter::ThreadAllocationWindow window;
        result = h->Write(bytes.data(), bytes.size());
        if (step >= 100) allocations_after_first_second += window.Count();
      }
      EXPECT_EQ(result, 0);
      ++written;
      if (lock_held) ++written_held;
    }
    if (step == kHoldAt + kHeldSteps - 1) {
      // Every write of these steps returned while the lock was still held.
      EXPECT_FALSE(held.timed_out());
      held.Open();
      plug.join();
      at_release = capture_replies.load();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(written_held, 2) << "the device had nothing to answer while the lock was held";
  if (alloc_counter::Enabled()) EXPECT_EQ(allocations_after_first_second, 0);
  // The stream goes on after the lock is let go: the answers handed over
  // reach the host.
  EXPECT_TRUE(test_support::WaitUntil([&] { return capture_replies.load() > at_release + 10 || host_failed; }))
      << "capture replies " << capture_replies.load() << " at release " << at_release;
  EXPECT_FALSE(host_failed);
  EXPECT_GT(written, kSteps) << "capture replies " << capture_replies.load() << " at release " << at_release;
}

TEST_F(VbusUsbipTest, UnplugDisconnectsTheHost) {
  VbusTestDevice device;
  ASSERT_EQ(device.Start(*server_), 0);
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  ASSERT_EQ(host.Import("1-1"), 0);
  host.Submit(2, kVbusDirIn, 320, nullptr, {}, 10);
  EXPECT_EQ(device.Unplug(), 0);
  EXPECT_TRUE(host.WaitClosed());
  EXPECT_TRUE(logs_.Contains("1-1 unplugged"));
  const auto list = VbusTestHost::DeviceList(server_->bound_port());
  ASSERT_EQ(list.size(), 12u);
}

TEST_F(VbusUsbipTest, MisbehavingHostsAreDisconnectedWithALogLine) {
  VbusTestDevice device;
  ASSERT_EQ(device.Start(*server_), 0);
  const uint16_t port = server_->bound_port();
  {
    VbusTestHost h;
    ASSERT_TRUE(h.Connect(port));
    ASSERT_TRUE(h.SendAll({0x01, 0x11, 0x12, 0x34, 0, 0, 0, 0}));
    EXPECT_TRUE(h.WaitClosed());
    EXPECT_TRUE(logs_.WaitFor("unknown operation 0x1234"));
  }
  // Seqnum 7 submitted again while the first is in flight.
  VbusHeader s;
  s.command = kVbusCmdSubmit;
  s.seqnum = 7;
  s.devid = 0x00010001;
  s.direction = kVbusDirIn;
  s.ep = 2;
  s.transfer_buffer_length = 32;
  s.number_of_packets = 1;
  std::vector<uint8_t> once(48);
  StoreVbusHeader(s, VbusByteOrder::kBig, once.data());
  const uint8_t packet[16] = {0, 0, 0, 0, 0, 0, 0, 32};
  once.insert(once.end(), packet, packet + 16);
  std::vector<uint8_t> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  struct Case {
    std::vector<uint8_t> bytes;
    const char* log;
  };
  for (const Case& c : {Case{std::vector<uint8_t>(48, 0xFF), "unknown command 4294967295"},
                        Case{twice, "seqnum 7 submitted twice"}}) {
    VbusTestHost h;
    ASSERT_TRUE(h.Connect(port));
    ASSERT_EQ(h.Import("1-1"), 0);
    ASSERT_TRUE(h.SendAll(c.bytes));
    EXPECT_TRUE(h.WaitClosed()) << c.log;
    EXPECT_TRUE(logs_.WaitFor(c.log));
  }
  // The server goes on serving.
  VbusTestHost h;
  ASSERT_TRUE(h.Connect(port));
  ASSERT_EQ(h.Import("1-1"), 0);
}

TEST_F(VbusUsbipTest, WritesThatCannotBeAnswersAndHandlesAfterStop) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> answer(48, 0);
  EXPECT_EQ(h->Write(answer.data(), 47), -1);
  EXPECT_TRUE(logs_.Contains("answer of 47 bytes refused"));
  EXPECT_EQ(h->Write(answer.data(), answer.size()), 0);  // no one to go to: dropped
  server_->Stop();
  uint8_t buf[64];
  EXPECT_EQ(h->Read(buf, sizeof buf), -1);
  EXPECT_EQ(h->Write(answer.data(), answer.size()), -1);
  EXPECT_EQ(h->PlugIn(Record(1).data(), 16), -1);
  std::string path;
  ASSERT_EQ(server_->FindDevicePath("root\\corvaneusbipenum", &path), 0);
  EXPECT_EQ(server_->Open(path), nullptr);
}

// Connects to port as uid and asks for the device list: 0 when the server
// closed the connection without a byte, 1 when it answered, 2 on a local
// failure. It runs in a child forked from a process with threads: raw
// system calls only (the child has one thread, so the kernel's per-thread
// ids are the process's), and an alarm so it can never hang the test.
int ListAs(uid_t uid, uint16_t port) {
  alarm(20);
  if (syscall(SYS_setgid, uid) != 0 || syscall(SYS_setuid, uid) != 0) return 2;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 2;
  const uint8_t devlist[8] = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
  if (send(fd, devlist, sizeof devlist, MSG_NOSIGNAL) != sizeof devlist) return 0;
  uint8_t buf[64];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? 1 : 0;
}

// Only root and the program's own user reach the device: another local user
// is refused at the door with a log line (the test runs as root in CI, and
// switches a child to nobody).
TEST_F(VbusUsbipTest, ConnectionsOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  VbusTestDevice device;
  ASSERT_EQ(device.Start(*server_), 0);
  struct Case {
    uid_t uid;
    int result;
  };
  // Read before forking: the child must take no lock another thread may hold.
  const uint16_t port = server_->bound_port();
  for (const Case& c : {Case{65534, 0}, Case{0, 1}}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(ListAs(c.uid, port));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.result) << c.uid;
  }
  EXPECT_TRUE(logs_.WaitFor("refused: uid 65534 is neither root nor the program's user"));
  // The refused user did not take the device: the real host imports it.
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(port));
  EXPECT_EQ(host.Import("1-1"), 0);
}

// Any local user can knock: a thousand refused connections make a few lines
// and a count, not a thousand lines.
TEST_F(VbusUsbipTest, RefusedConnectionsAreRateLimitedInTheLog) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another uid needs root";
  const uint16_t port = server_->bound_port();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < 1000; ++i) {
      if (ListAs(65534, port) != 0) _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LE(logs_.Count("refused"), 6);
  EXPECT_GE(logs_.Count("refused: uid 65534"), 1);
}

TEST_F(VbusUsbipTest, ThePeerOfALoopbackConnectionIsOurUser) {
  const auto list = VbusTestHost::DeviceList(server_->bound_port());
  EXPECT_EQ(list.size(), 12u);  // accepted: same user
  // Nothing owns a connection to a port nobody listens on from here.
  uint32_t uid = 12345;
  EXPECT_FALSE(LoopbackPeerUid(TcpConnectionId{0x7F000001, 1, 0x7F000001, 2}, &uid));
}

// Idle sockets are closed after the timeout, and at the connection limit
// the oldest idle one makes room: they cannot lock a real host out.
TEST_F(VbusUsbipTest, IdleConnectionsAreClosedAndMakeRoom) {
  server_.reset();
  ASSERT_EQ(StartServer(1000, 300), 0);
  VbusTestDevice device;
  ASSERT_EQ(device.Start(*server_), 0);
  const uint16_t port = server_->bound_port();
  VbusTestHost idle;
  ASSERT_TRUE(idle.Connect(port));
  VbusTestHost imported;
  ASSERT_TRUE(imported.Connect(port));
  ASSERT_EQ(imported.Import("1-1"), 0);
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(logs_.WaitFor("no operation within 300 ms"));
  // The importer stays: it completed its operation.
  imported.Submit(0, kVbusDirIn, 18, kGetDeviceDescriptor, {}, 0);
  VbusTestHost::Ret ret;
  ASSERT_TRUE(imported.Receive(&ret));
  EXPECT_EQ(ret.data, vbus_test::DeviceDescriptor({}));
  imported.Close();
  ASSERT_TRUE(logs_.WaitFor("1-1 released by"));

  server_.reset();
  ASSERT_EQ(StartServer(1000), 0);
  VbusTestDevice device2(vbus_test::DeviceOptions{.port = 2});
  ASSERT_EQ(device2.Start(*server_), 0);
  std::vector<std::unique_ptr<VbusTestHost>> crowd;
  for (int i = 0; i < 70; ++i) {
    crowd.push_back(std::make_unique<VbusTestHost>());
    ASSERT_TRUE(crowd.back()->Connect(server_->bound_port()));
  }
  VbusTestHost real;
  ASSERT_TRUE(real.Connect(server_->bound_port()));
  EXPECT_EQ(real.Import("1-2"), 0);
  EXPECT_TRUE(logs_.Contains("idle while the connection limit is reached"));
  EXPECT_TRUE(crowd.front()->WaitClosed());
}


// How the device's stream requests reach it: read as every request is, or
// taken on the server's thread without waking a reader.
enum class StreamWay { kRead, kTaken };

class VbusUsbipStepTest : public VbusUsbipTest, public ::testing::WithParamInterface<StreamWay> {};

int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A host with Linux's request shapes (one-packet capture requests, twelve
// in flight; six-packet playback requests, three in flight) against a
// device that answers one ten-packet request per direction each 10 ms step.
// The host's packets come out whole and in order, none lost or repeated,
// and never before their time: a capture packet not before its frame of the
// block the device answered, a playback request not before its frames
// passed. When the device stops stepping, what the server holds still
// reaches the host. (A host thread held up for a few steps on a loaded
// machine looks like a host that paused: the server then starts afresh
// with a log line, and the sound may break there, but only there.)
TEST_P(VbusUsbipStepTest, LinuxShapesGetTheDeviceStepsNeverEarlyNoneLost) {
  auto h = PlugInReady();
  std::mutex taken_mu;
  std::deque<std::vector<uint8_t>> taken;
  // The server's thread calls the taker until it is let go, which must
  // happen before what it fills goes out of scope.
  struct LetGo {
    VbusHandle& h;
    ~LetGo() { h.TakeIsochronous(nullptr); }
  } let_go{*h};
  if (GetParam() == StreamWay::kTaken) {
    ASSERT_TRUE(h->TakeIsochronous([&](uint8_t* request, size_t size) {
      std::lock_guard<std::mutex> g(taken_mu);
      taken.emplace_back(request, request + size);
      return true;
    }));
  }
  VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  ASSERT_EQ(host.Import("1-1"), 0);

  constexpr uint32_t kPacket = 32;
  constexpr size_t kPlayBytes = 6 * kPacket;
  auto played_byte = [](size_t i) { return static_cast<uint8_t>(i % 251); };
  struct CaptureReply {
    int64_t at_us;
    std::vector<uint8_t> data;
  };
  std::mutex host_mu;
  std::vector<CaptureReply> capture_replies;
  std::vector<int64_t> playback_reply_us;
  int64_t first_play_us = 0;
  std::atomic<bool> host_failed{false};
  std::atomic<bool> stop{false};
  std::jthread host_thread([&] {
    std::set<uint32_t> capture_seqs;
    size_t play_pos = 0;
    auto capture = [&] { capture_seqs.insert(host.Submit(2, kVbusDirIn, kPacket, nullptr, {}, 1)); };
    auto play = [&] {
      std::vector<uint8_t> pcm(kPlayBytes);
      for (auto& b : pcm) b = played_byte(play_pos++);
      host.Submit(1, kVbusDirOut, kPlayBytes, nullptr, pcm, 6);
    };
    first_play_us = SteadyUs();
    for (int i = 0; i < 3; ++i) play();
    for (int i = 0; i < 12; ++i) capture();
    while (!stop) {
      VbusTestHost::Ret ret;
      if (!host.Receive(&ret, 50)) continue;
      const int64_t at = SteadyUs();
      if (ret.header.command != kVbusRetSubmit || static_cast<int32_t>(ret.header.transfer_flags) != 0) {
        host_failed = true;
        return;
      }
      const bool is_capture = capture_seqs.erase(ret.header.seqnum) != 0;
      {
        std::lock_guard<std::mutex> g(host_mu);
        if (is_capture) {
          capture_replies.push_back(CaptureReply{at, ret.data});
        } else {
          playback_reply_us.push_back(at);
        }
      }
      is_capture ? capture() : play();
    }
  });
  StopHost stop_host{stop, host_thread};

  // The device. Packet j of block k carries the number 10 k + j.
  std::deque<std::vector<uint8_t>> capture_requests;
  std::deque<std::vector<uint8_t>> playback_requests;
  std::vector<int64_t> block_written_us;
  std::vector<uint8_t> played;
  int requests_read = 0;
  std::vector<uint8_t> buf(kVbusMaxRequestBytes);
  auto sort_request = [&](std::vector<uint8_t> r) {
    const VbusHeader rh = LoadVbusHeader(r.data(), VbusByteOrder::kBig);
    if (rh.ep == 2) capture_requests.push_back(std::move(r));
    if (rh.ep == 1) playback_requests.push_back(std::move(r));
  };
  constexpr size_t kBlocks = 30;
  // Bounded: a device whose requests stopped coming would step forever.
  for (int step = 0; step < 3000 && block_written_us.size() < kBlocks; ++step) {
    for (;;) {
      const int n = VbusWaitRead(*h, nullptr, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      ++requests_read;
      sort_request(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
    {
      std::lock_guard<std::mutex> g(taken_mu);
      for (auto& r : taken) sort_request(std::move(r));
      taken.clear();
    }
    if (!capture_requests.empty()) {
      const VbusHeader r = LoadVbusHeader(capture_requests.front().data(), VbusByteOrder::kBig);
      capture_requests.pop_front();
      EXPECT_EQ(r.number_of_packets, 10u);
      const uint16_t first = static_cast<uint16_t>(10 * block_written_us.size());
      std::vector<uint8_t> answer(kVbusHeaderBytes + 10 * kPacket + 10 * kVbusIsoPacketBytes);
      VbusHeader a;
      a.command = kVbusRetSubmit;
      a.seqnum = r.seqnum;
      a.direction = kVbusDirIn;
      a.ep = 2;
      a.number_of_packets = 10;
      a.transfer_buffer_length = 10 * kPacket;
      StoreVbusHeader(a, VbusByteOrder::kHost, answer.data());
      for (uint32_t j = 0; j < 10; ++j) {
        for (uint32_t b = 0; b < kPacket; b += 2) {
          StoreLe16(answer.data() + kVbusHeaderBytes + j * kPacket + b, static_cast<uint16_t>(first + j));
        }
        StoreVbusIsoPacket(VbusIsoPacket{j * kPacket, kPacket, kPacket, 0},
                           answer.data() + kVbusHeaderBytes + 10 * kPacket + j * kVbusIsoPacketBytes);
      }
      block_written_us.push_back(SteadyUs());
      EXPECT_EQ(h->Write(answer.data(), answer.size()), 0);
    }
    if (!playback_requests.empty()) {
      const std::vector<uint8_t> r = std::move(playback_requests.front());
      playback_requests.pop_front();
      const VbusHeader rh = LoadVbusHeader(r.data(), VbusByteOrder::kBig);
      EXPECT_EQ(rh.number_of_packets, 10u);
      EXPECT_EQ(rh.transfer_buffer_length, 10 * kPacket);
      played.insert(played.end(), r.begin() + kVbusHeaderBytes, r.end());
      VbusHeader a;
      a.command = kVbusRetSubmit;
      a.seqnum = rh.seqnum;
      a.ep = 1;
      a.number_of_packets = 10;
      std::vector<uint8_t> answer(kVbusHeaderBytes + 10 * kVbusIsoPacketBytes);
      StoreVbusHeader(a, VbusByteOrder::kHost, answer.data());
      EXPECT_EQ(h->Write(answer.data(), answer.size()), 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(block_written_us.size(), kBlocks);

  // The device has stopped: the packets of its last block still come.
  const uint16_t last = static_cast<uint16_t>(10 * kBlocks - 1);
  const std::string capture_paused = "capture on endpoint 2 paused by the host";
  EXPECT_TRUE(test_support::WaitUntil([&] {
    if (host_failed || logs_.Contains(capture_paused)) return true;
    std::lock_guard<std::mutex> g(host_mu);
    return !capture_replies.empty() && capture_replies.back().data.size() == kPacket &&
           LoadLe16(capture_replies.back().data.data()) == last;
  }));
  stop = true;
  host_thread.join();
  EXPECT_FALSE(host_failed);

  const int capture_pauses = logs_.Count(capture_paused);
  int breaks = 0;
  int next = 0;
  for (const CaptureReply& r : capture_replies) {
    ASSERT_EQ(r.data.size(), kPacket);
    const uint16_t m = LoadLe16(r.data.data());
    for (uint32_t b = 0; b < kPacket; b += 2) ASSERT_EQ(LoadLe16(r.data.data() + b), m) << "a packet of two";
    ASSERT_GE(m, next) << "repeated or out of order";
    breaks += m != next;
    next = m + 1;
    const int64_t frame_us = block_written_us[m / 10] + static_cast<int64_t>(m % 10) * 1000;
    EXPECT_GE(r.at_us, frame_us) << "packet " << m << " early by " << frame_us - r.at_us << " us";
  }
  EXPECT_LE(breaks, capture_pauses);
  if (capture_pauses == 0) EXPECT_EQ(next, last + 1);
  // The device got the host's sound in order, block after block.
  ASSERT_FALSE(played.empty());
  EXPECT_EQ(played.size() % (10 * kPacket), 0u);
  if (!logs_.Contains("playback on endpoint 1 paused by the host")) {
    for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], played_byte(i)) << i;
  }
  ASSERT_FALSE(playback_reply_us.empty());
  for (size_t i = 0; i < playback_reply_us.size(); ++i) {
    const int64_t frames_us = first_play_us + static_cast<int64_t>(i + 1) * 6000;
    EXPECT_GE(playback_reply_us[i], frames_us) << "playback request " << i;
  }
  if (GetParam() == StreamWay::kTaken) {
    // The reader had nothing to do: every stream request was taken.
    EXPECT_EQ(requests_read, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, VbusUsbipStepTest, ::testing::Values(StreamWay::kRead, StreamWay::kTaken),
                         [](const auto& info) { return info.param == StreamWay::kRead ? "Read" : "Taken"; });

}  // namespace
}  // namespace platform
