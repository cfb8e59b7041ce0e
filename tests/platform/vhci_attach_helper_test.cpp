// The attach helper's decisions, against a fake sysfs folder and the real
// USB/IP server with a test device plugged in, with a fixed authorisation
// answer in place of polkit.
#include "platform/vhci_attach_helper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/vbus_usbip.h"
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

TEST(HelperRequest, OnlyExactRequestsForLoopbackAndBusOne) {
  const struct {
    std::string line;
    bool ok;
    const char* why;
  } cases[] = {
      {"attach 127.0.0.1 3240 1-5", true, ""},
      {"attach 127.0.0.1 1 1-127", true, ""},
      {"detach 0", true, ""},
      {"detach 65535", true, ""},
      {"attach 127.0.0.2 3240 1-5", false, "server address is not 127.0.0.1"},
      {"attach 192.168.1.2 3240 1-5", false, "server address is not 127.0.0.1"},
      {"attach localhost 3240 1-5", false, "server address is not 127.0.0.1"},
      {"attach 0x7f000001 3240 1-5", false, "server address is not 127.0.0.1"},
      {"attach 127.0.0.1 0 1-5", false, "malformed server port"},
      {"attach 127.0.0.1 65536 1-5", false, "malformed server port"},
      {"attach 127.0.0.1 +3240 1-5", false, "malformed server port"},
      {"attach 127.0.0.1 3240 2-5", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-0", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-128", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-05", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-5.1", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-", false, "malformed bus id (only 1-N is attached)"},
      {"attach 127.0.0.1 3240 1-5 extra", false, "not a request"},
      {"attach  127.0.0.1 3240 1-5", false, "not a request"},
      {"attach 127.0.0.1 3240", false, "not a request"},
      {"detach -1", false, "malformed vhci port"},
      {"detach 65536", false, "malformed vhci port"},
      {"detach 1 2", false, "not a request"},
      {"DETACH 1", false, "not a request"},
      {"", false, "not a request"},
      {std::string("attach 127.0.0.1\0 3240 1-5", 26), false, "not a request"},
  };
  for (const auto& c : cases) {
    HelperRequest r;
    std::string why;
    EXPECT_EQ(ParseHelperRequest(c.line, &r, &why), c.ok) << c.line;
    if (!c.ok) {
      EXPECT_EQ(why, c.why) << c.line;
    }
  }
  HelperRequest r;
  std::string why;
  ASSERT_TRUE(ParseHelperRequest("attach 127.0.0.1 4000 1-12", &r, &why));
  EXPECT_EQ(r.kind, HelperRequest::kAttach);
  EXPECT_EQ(r.server_port, 4000);
  EXPECT_EQ(r.bus_port, 12);
  ASSERT_TRUE(ParseHelperRequest("detach 7", &r, &why));
  EXPECT_EQ(r.kind, HelperRequest::kDetach);
  EXPECT_EQ(r.vhci_port, 7);
}

class HelperTest : public vhci_test::FakeVhciTest {
 protected:
  void SetUp() override {
    FakeVhciTest::SetUp();
    sysfs_ = dir_;
  }
  HelperOptions Options() {
    HelperOptions o;
    o.sysfs_dir = sysfs_;
    o.state_dir = dir_ + "/state";
    o.authorise = [this](const HelperCaller&, std::string* why) {
      *why = "fixed answer";
      return authorised_;
    };
    o.load_module = [this](std::string* why) {
      if (!module_loads_) {
        *why = "no such module";
        return false;
      }
      WriteFile(sysfs_ + "/attach", "");
      return true;
    };
    o.server_owner = LoopbackServerUid;
    o.log = [this](const std::string& text) { log_.push_back(text); };
    return o;
  }
  std::string AttachRequest(const char* busid = "1-5") const {
    return "attach 127.0.0.1 " + std::to_string(server_->bound_port()) + " " + busid;
  }
  // Nothing reached the kernel's files.
  void ExpectNothingWritten() {
    EXPECT_EQ(ReadFile(sysfs_ + "/attach"), "");
    EXPECT_EQ(ReadFile(sysfs_ + "/detach"), "");
  }

  std::string sysfs_;
  bool authorised_ = true;
  bool module_loads_ = true;
  std::vector<std::string> log_;
  const uint32_t me_ = getuid();
  const uint32_t other_ = getuid() + 1000;
};

// The caller's own device: the exact attach line at the free high-speed
// port, the port recorded for the caller; detached only for that caller,
// forgotten once the kernel reports the port free.
TEST_F(HelperTest, OwnDeviceAttachedAndDetachedOnlyForItsUid) {
  const HelperOptions o = Options();
  ASSERT_EQ(HandleHelperRequest(AttachRequest(), {me_, 1}, o), "ok 1");
  const std::string line = ReadFile(sysfs_ + "/attach");
  int port = -1, fd = -1;
  unsigned devid = 0, speed = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%d %d %u %u", &port, &fd, &devid, &speed), 4) << line;
  EXPECT_EQ(line, "1 " + std::to_string(fd) + " 65537 2");
  EXPECT_EQ(ReadFile(dir_ + "/state/port-1"), std::to_string(me_) + "\n");

  WriteFile(sysfs_ + "/status", kStatusPort1Used);
  EXPECT_EQ(HandleHelperRequest("detach 1", {other_, 2}, o), "refused port 1 was attached for uid " + std::to_string(me_));
  EXPECT_EQ(ReadFile(sysfs_ + "/detach"), "");
  EXPECT_EQ(HandleHelperRequest("detach 1", {me_, 1}, o), "ok");
  EXPECT_EQ(ReadFile(sysfs_ + "/detach"), "1");

  // Attached again, then the device went by itself: the port is free and
  // the helper no longer detaches it for anyone.
  WriteFile(sysfs_ + "/detach", "");
  WriteFile(sysfs_ + "/status", kStatusPort1Used);
  WriteFile(dir_ + "/state/port-1", std::to_string(me_) + "\n");
  WriteFile(sysfs_ + "/status", kStatus);
  EXPECT_EQ(HandleHelperRequest("detach 1", {me_, 1}, o), "refused port 1 was not attached by this helper");
  EXPECT_EQ(ReadFile(sysfs_ + "/detach"), "");
}

// Every refusal: its answer, one log line with the reason, nothing written
// to the kernel's files and no device imported.
TEST_F(HelperTest, RefusalsWriteNothing) {
  const std::string port = std::to_string(server_->bound_port());
  // Port 0 is in use and was attached for another uid.
  ASSERT_EQ(mkdir((dir_ + "/state").c_str(), 0700), 0);
  WriteFile(dir_ + "/state/port-0", std::to_string(other_) + "\n");
  const struct {
    const char* name;
    std::string request;
    uint32_t uid;
    bool authorised;
    std::string answer;
  } cases[] = {
      {"server of another uid", AttachRequest(), other_, true,
       "refused 1-5 from 127.0.0.1:" + port + " not imported: the server on 127.0.0.1:" + port +
           " belongs to uid " + std::to_string(me_)},
      {"not loopback", "attach 10.1.2.3 " + port + " 1-5", me_, true, "refused server address is not 127.0.0.1"},
      {"malformed bus id", AttachRequest("1-5a"), me_, true, "refused malformed bus id (only 1-N is attached)"},
      {"garbage", "\x16\x03\x01\x02\x00", me_, true, "refused not a request"},
      {"not authorised", AttachRequest(), me_, false, "refused not authorised by polkit (fixed answer)"},
      {"not authorised to detach", "detach 0", other_, false, "refused not authorised by polkit (fixed answer)"},
      {"detach of another uid's port", "detach 0", me_, true,
       "refused port 0 was attached for uid " + std::to_string(other_)},
      {"detach of a port never attached", "detach 2", me_, true, "refused port 2 was not attached by this helper"},
  };
  for (const auto& c : cases) {
    authorised_ = c.authorised;
    log_.clear();
    EXPECT_EQ(HandleHelperRequest(c.request, {c.uid, 42}, Options()), c.answer) << c.name;
    ASSERT_EQ(log_.size(), 1u) << c.name;
    EXPECT_EQ(log_[0], "refused uid " + std::to_string(c.uid) + " pid 42: " + c.answer.substr(8)) << c.name;
    ExpectNothingWritten();
  }
  vbus_test::VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  EXPECT_EQ(host.Import("1-5"), 0);
}

// vhci-hcd is loaded on first use; when it cannot be, nothing is imported.
TEST_F(HelperTest, ModuleLoadedWhenMissing) {
  unlink((sysfs_ + "/attach").c_str());
  module_loads_ = false;
  EXPECT_EQ(HandleHelperRequest(AttachRequest(), {me_, 1}, Options()),
            "refused vhci-hcd is missing and was not loaded (no such module)");
  module_loads_ = true;
  EXPECT_EQ(HandleHelperRequest(AttachRequest(), {me_, 1}, Options()), "ok 1");
}

// Over a connection: the caller is who the kernel says; a request longer
// than allowed, or more than one line, is refused unread.
TEST_F(HelperTest, ConnectionCallerAndOverlongRequest) {
  const struct {
    const char* name;
    std::string sent;
    std::string answer;
  } cases[] = {
      {"one request", AttachRequest() + "\n", "ok 1\n"},
      {"overlong", std::string(kHelperRequestMax + 10, 'a') + "\n",
       "refused not one request line of at most 128 bytes\n"},
      {"two lines", "detach 1\n" + AttachRequest() + "\n", "refused not one request line of at most 128 bytes\n"},
      {"no line end", "detach 1", "refused not one request line of at most 128 bytes\n"},
  };
  for (const auto& c : cases) {
    WriteFile(sysfs_ + "/attach", "");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ASSERT_EQ(send(sv[1], c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size())) << c.name;
    shutdown(sv[1], SHUT_WR);
    HelperOptions o = Options();
    o.timeout_ms = 10000;
    ServeHelperConnection(sv[0], o);
    char buf[256];
    const ssize_t n = recv(sv[1], buf, sizeof buf, 0);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.answer) << c.name;
    if (c.answer != "ok 1\n") {
      EXPECT_EQ(ReadFile(sysfs_ + "/attach"), "") << c.name;
    }
  }
  EXPECT_EQ(ReadFile(dir_ + "/state/port-1"), std::to_string(me_) + "\n");
}

// The fixed test answer is refused where systemd started the helper.
TEST(HelperProgram, TestAuthorizationRefusedUnderSystemd) {
  const std::string cmd = "INVOCATION_ID=1 " PLEQ_BINARY_DIR "/helper/pleq-connector-attach --test-authorization yes "
                          "</dev/null 2>/dev/null";
  const int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace platform
