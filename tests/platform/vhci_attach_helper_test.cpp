// The attach helper's decisions, against a fake sysfs folder and the real
// USB/IP server with a test device plugged in; the owners of listeners and
// connections as the kernel reports them, or as a case needs them.
#include "platform/vhci_attach_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vbus_usbip.h"
#include "platform/vbus_usbip_peer.h"
#include "platform/vhci_attach.h"
#include "tests/platform/vbus_test_support.h"
#include "tests/platform/vhci_test_support.h"

namespace platform {
namespace {

using vhci_test::kStatus;
using vhci_test::ReadFile;
using vhci_test::WriteFile;

// The same with port 1 taken, as the kernel shows it once attached.
const std::string kStatusPort1Used =
    "hub port sta spd dev      sockfd local_busid\n"
    "hs  0000 006 002 00010002 000003 1-2\n"
    "hs  0001 006 002 00010001 000005 1-5\n"
    "ss  0002 006 005 00010003 000004 1-3\n"
    "ss  0003 004 000 00000000 000000 0-0\n";

TEST(HelperRequest, BusIdsAndRecords) {
  const struct {
    const char* busid;
    int n;
  } busids[] = {{"1-5", 5}, {"1-1", 1}, {"1-127", 127}, {"1-0", -1},  {"1-128", -1}, {"1-05", -1},
                {"2-5", -1}, {"1-5.1", -1}, {"1-", -1},  {"1-+5", -1}, {"", -1},     {"1-99999", -1}};
  for (const auto& c : busids) EXPECT_EQ(ParseHelperBusId(c.busid), c.n) << c.busid;

  // Any uid of 32 bits: domain users' uids are far above a million.
  const struct {
    std::string text;
    bool ok;
    uint32_t uid;
  } records[] = {{"0\n", true, 0},           {"1000\n", true, 1000},        {"1668600001\n", true, 1668600001},
                 {"4294967295\n", true, 4294967295u}, {"4294967296\n", false, 0}, {"1000", false, 0},
                 {"01000\n", false, 0},      {"-1\n", false, 0},            {"1000 \n", false, 0},
                 {"\n", false, 0},           {"99999999999\n", false, 0}};
  for (const auto& c : records) {
    uint32_t uid = 7;
    EXPECT_EQ(ParseHelperRecordUid(c.text, &uid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(uid, c.uid) << c.text;
    }
  }
}

class HelperTest : public vhci_test::FakeVhciTest {
 protected:
  HelperOptions Options() {
    HelperOptions o;
    o.sysfs_dir = dir_;
    o.state_dir = dir_ + "/state";
    o.usbip_records_dir = dir_ + "/vhci_hcd";
    o.load_module = [this](std::string* why) {
      if (!module_loads_) {
        *why = "no such module";
        return false;
      }
      WriteFile(dir_ + "/attach", "");
      return true;
    };
    // The kernel's answer, unless a case stands for another owner.
    o.listener_owner = [this](uint16_t port, uint32_t* uid) {
      if (listener_uid_ >= 0) {
        *uid = static_cast<uint32_t>(listener_uid_);
        return true;
      }
      return LoopbackListenerUid(port, uid);
    };
    o.server_owner = [this](int fd, uint32_t* uid) {
      if (server_uid_ >= 0) {
        *uid = static_cast<uint32_t>(server_uid_);
        return true;
      }
      return LoopbackServerUid(fd, uid);
    };
    return o;
  }
  uint32_t Port() const { return server_->bound_port(); }
  // Nothing reached the kernel's files.
  void ExpectNothingWritten(const std::string& name) {
    EXPECT_EQ(ReadFile(dir_ + "/attach"), "") << name;
    EXPECT_EQ(ReadFile(dir_ + "/detach"), "") << name;
  }

  bool module_loads_ = true;
  int64_t listener_uid_ = -1;
  int64_t server_uid_ = -1;
  const uint32_t me_ = getuid();
  const uint32_t other_ = getuid() + 1000;
};

// The caller's own device: the exact attach line at the free high-speed
// port, the port recorded for the caller and for `usbip port`; detached only
// for that caller, and both records go with it.
TEST_F(HelperTest, OwnDeviceAttachedAndDetachedOnlyForItsUid) {
  const HelperOptions o = Options();
  HelperResult r = HelperAttach(o, me_, "1-5", Port());
  ASSERT_EQ(r.status, HelperResult::kOk) << r.message;
  EXPECT_EQ(r.vhci_port, 1u);
  const std::string line = ReadFile(dir_ + "/attach");
  int port = -1, fd = -1;
  unsigned devid = 0, speed = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%d %d %u %u", &port, &fd, &devid, &speed), 4) << line;
  EXPECT_EQ(line, "1 " + std::to_string(fd) + " 65537 2");
  EXPECT_EQ(ReadFile(dir_ + "/state/port-1"), std::to_string(me_) + "\n");
  EXPECT_EQ(ReadFile(dir_ + "/vhci_hcd/port1"), "127.0.0.1 " + std::to_string(Port()) + " 1-5\n");
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/vhci_hcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  WriteFile(dir_ + "/status", kStatusPort1Used);
  r = HelperDetach(o, other_, 1);
  EXPECT_EQ(r.status, HelperResult::kRefused);
  EXPECT_EQ(r.message, "port 1 was attached for uid " + std::to_string(me_));
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "");
  r = HelperDetach(o, me_, 1);
  ASSERT_EQ(r.status, HelperResult::kOk) << r.message;
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "1");
  EXPECT_NE(access((dir_ + "/state/port-1").c_str(), F_OK), 0);
  EXPECT_NE(access((dir_ + "/vhci_hcd/port1").c_str(), F_OK), 0);
}

// A port the kernel reports free is forgotten with its records: the helper
// no longer detaches it for anyone.
TEST_F(HelperTest, PortFreedByTheKernelIsForgotten) {
  const HelperOptions o = Options();
  ASSERT_EQ(HelperAttach(o, me_, "1-5", Port()).status, HelperResult::kOk);
  WriteFile(dir_ + "/detach", "");
  // The status still shows port 1 free: the device went by itself.
  const HelperResult r = HelperDetach(o, me_, 1);
  EXPECT_EQ(r.status, HelperResult::kRefused);
  EXPECT_EQ(r.message, "port 1 was not attached by this helper");
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "");
  EXPECT_NE(access((dir_ + "/vhci_hcd/port1").c_str(), F_OK), 0);
}

// Every uid is recorded and read back whole: root, an ordinary user, a
// domain user above a million and the largest uid.
TEST_F(HelperTest, AnyUidAttachesAndDetaches) {
  for (const uint32_t uid : {0u, 1000u, 1668600001u, 4294967294u}) {
    listener_uid_ = server_uid_ = uid;
    const HelperOptions o = Options();
    WriteFile(dir_ + "/status", kStatus);
    const HelperResult a = HelperAttach(o, uid, "1-5", Port());
    ASSERT_EQ(a.status, HelperResult::kOk) << uid << " " << a.message;
    EXPECT_EQ(ReadFile(dir_ + "/state/port-1"), std::to_string(uid) + "\n");
    WriteFile(dir_ + "/status", kStatusPort1Used);
    EXPECT_EQ(HelperDetach(o, uid + 1, 1).status, HelperResult::kRefused) << uid;
    const HelperResult d = HelperDetach(o, uid, 1);
    EXPECT_EQ(d.status, HelperResult::kOk) << uid << " " << d.message;
    // The device is back on the server for the next round.
    device_.Stop();
    server_.reset();
    platform::VbusUsbipOptions so;
    so.port = 0;
    server_ = std::make_unique<platform::VbusUsbipServer>(so);
    ASSERT_EQ(server_->Start(), 0);
    ASSERT_EQ(device_.Start(*server_), 0);
  }
}

// Every refusal: its status and reason, nothing written to the kernel's
// files, and the device still free on the server.
TEST_F(HelperTest, RefusalsWriteNothing) {
  const std::string server = "127.0.0.1:" + std::to_string(Port());
  // Port 0 is in use and was attached for another uid.
  ASSERT_EQ(mkdir((dir_ + "/state").c_str(), 0700), 0);
  WriteFile(dir_ + "/state/port-0", std::to_string(other_) + "\n");
  struct Case {
    const char* name;
    bool attach;
    std::string busid;
    uint32_t port;  // the server's, or the vhci port to detach
    int64_t listener_uid;
    int64_t server_uid;
    HelperResult::Status status;
    std::string message;
  };
  const Case cases[] = {
      {"listener of another uid", true, "1-5", Port(), other_, -1, HelperResult::kRefused,
       "the listener on " + server + " belongs to uid " + std::to_string(other_)},
      {"accepted by another uid", true, "1-5", Port(), -1, other_, HelperResult::kRefused,
       "1-5 from " + server + " not attached: the server on " + server + " belongs to uid " +
           std::to_string(other_)},
      {"nobody listens", true, "1-5", 1, -1, -1, HelperResult::kRefused, "no local user owns the listener on 127.0.0.1:1"},
      {"malformed bus id", true, "1-5a", Port(), -1, -1, HelperResult::kRefused,
       "malformed bus id \"1-5a\" (only 1-N is attached)"},
      {"server port out of range", true, "1-5", 70000, -1, -1, HelperResult::kRefused,
       "server port 70000 out of range"},
      {"detach of another uid's port", false, "", 0, -1, -1, HelperResult::kRefused,
       "port 0 was attached for uid " + std::to_string(other_)},
      {"detach of a port never attached", false, "", 2, -1, -1, HelperResult::kRefused,
       "port 2 was not attached by this helper"},
      {"detach of a port beyond any", false, "", 1u << 20, -1, -1, HelperResult::kRefused,
       "port 1048576 was not attached by this helper"},
  };
  for (const Case& c : cases) {
    listener_uid_ = c.listener_uid;
    server_uid_ = c.server_uid;
    const HelperResult r = c.attach ? HelperAttach(Options(), me_, c.busid, c.port) : HelperDetach(Options(), me_, c.port);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    ExpectNothingWritten(c.name);
  }
  EXPECT_EQ(ReadFile(dir_ + "/state/port-0"), std::to_string(other_) + "\n");
  vbus_test::VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  EXPECT_EQ(host.Import("1-5"), 0);
}

// vhci-hcd is loaded on first use; when it cannot be, nothing is imported.
TEST_F(HelperTest, ModuleLoadedWhenMissing) {
  unlink((dir_ + "/attach").c_str());
  module_loads_ = false;
  HelperResult r = HelperAttach(Options(), me_, "1-5", Port());
  EXPECT_EQ(r.status, HelperResult::kFailed);
  EXPECT_EQ(r.message, "vhci-hcd is missing and was not loaded (no such module)");
  module_loads_ = true;
  r = HelperAttach(Options(), me_, "1-5", Port());
  EXPECT_EQ(r.status, HelperResult::kOk) << r.message;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// A fake vhci-hcd that keeps its status in step with what is attached and
// detached, as the kernel does: status, attach and detach are FIFOs served
// by one thread, which takes every attach or detach line already written
// before it answers the next read of the status. Two attaches to one port
// (which the kernel would refuse) are counted.
class LiveFakeVhci {
 public:
  static constexpr int kPorts = 8;
  explicit LiveFakeVhci(const std::string& dir) : dir_(dir) {
    for (const char* name : {"status", "attach", "detach"}) {
      const std::string path = dir + "/" + name;
      unlink(path.c_str());
      mkfifo(path.c_str(), 0600);
    }
    attach_fd_ = open((dir + "/attach").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    detach_fd_ = open((dir + "/detach").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LiveFakeVhci() {
    stop_ = true;
    thread_.join();
    close(attach_fd_);
    close(detach_fd_);
  }
  int conflicts() const { return conflicts_; }
  int attached() const { return attached_; }

 private:
  void Serve() {
    // A reader that went early makes a write fail, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!stop_) {
      const int fd = open((dir_ + "/status").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        Drain();
        usleep(500);
        continue;
      }
      Drain();
      std::string text = "hub port sta spd dev      sockfd local_busid\n";
      for (int p = 0; p < kPorts; ++p) {
        char line[64];
        snprintf(line, sizeof line, "hs  %04d %03d 000 00000000 000000 0-0\n", p, used_[p] ? 6 : 4);
        text += line;
      }
      // Small enough to go at once.
      while (write(fd, text.data(), text.size()) < 0 && errno == EAGAIN) usleep(100);
      // The next reader opens a FIFO of its own, so it never reads this
      // answer, which the last line attached may have made stale.
      const std::string path = dir_ + "/status";
      unlink(path.c_str());
      mkfifo(path.c_str(), 0600);
      close(fd);
    }
  }
  // Takes every line written so far to the attach and detach files.
  void Drain() {
    char buf[4096];
    for (const int fd : {attach_fd_, detach_fd_}) {
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::istringstream lines(std::string(buf, static_cast<size_t>(n)));
        int port = -1;
        while (lines >> port) {
          if (fd == attach_fd_) {
            std::string rest;
            lines >> rest >> rest >> rest;  // sockfd devid speed
            if (used_[port]) ++conflicts_;
            used_[port] = true;
            ++attached_;
          } else {
            used_[port] = false;
          }
        }
      }
    }
  }

  std::string dir_;
  int attach_fd_ = -1;
  int detach_fd_ = -1;
  bool used_[kPorts] = {};
  std::atomic<int> conflicts_{0};
  std::atomic<int> attached_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Calls of different users at once, each with a device of its own: every
// attach gets a port of its own and every record survives the others' calls;
// the detaches that follow at once take exactly their own.
TEST_F(HelperTest, RecordsSurviveParallelCalls) {
  constexpr int kCalls = LiveFakeVhci::kPorts;
  std::vector<std::unique_ptr<vbus_test::VbusTestDevice>> devices;
  for (int i = 1; i < kCalls; ++i) {  // bus port 5 has the fixture's device
    devices.push_back(std::make_unique<vbus_test::VbusTestDevice>(
        vbus_test::DeviceOptions{.port = i < 5 ? i : i + 1, .pace_ms = 0}));
    ASSERT_EQ(devices.back()->Start(*server_), 0);
  }
  LiveFakeVhci kernel(dir_);
  const HelperOptions o = Options();
  auto uid_of = [](int i) { return 1668600001u + static_cast<uint32_t>(i); };
  std::vector<HelperResult> results(kCalls);
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        const int bus_port = i + 1;
        // Each caller owns the server as far as the helper can tell.
        HelperOptions mine = o;
        mine.listener_owner = [&, i](uint16_t, uint32_t* uid) { *uid = uid_of(i); return true; };
        mine.server_owner = [&, i](int, uint32_t* uid) { *uid = uid_of(i); return true; };
        results[i] = HelperAttach(mine, uid_of(i), "1-" + std::to_string(bus_port), Port());
      });
    }
    for (std::thread& t : calls) t.join();
  }
  std::set<uint32_t> ports;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(results[i].status, HelperResult::kOk) << i << " " << results[i].message;
    ports.insert(results[i].vhci_port);
    EXPECT_EQ(ReadFile(dir_ + "/state/port-" + std::to_string(results[i].vhci_port)), std::to_string(uid_of(i)) + "\n");
  }
  EXPECT_EQ(ports.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(kernel.conflicts(), 0);
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] { results[i] = HelperDetach(o, uid_of(i), results[i].vhci_port); });
    }
    for (std::thread& t : calls) t.join();
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(results[i].status, HelperResult::kOk) << i << " " << results[i].message;
  }
  for (const uint32_t port : ports) {
    EXPECT_NE(access((dir_ + "/state/port-" + std::to_string(port)).c_str(), F_OK), 0) << port;
  }
  for (auto& d : devices) d->Stop();
}

}  // namespace
}  // namespace platform
