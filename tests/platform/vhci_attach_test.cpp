// Attaching the program's own USB/IP device to vhci-hcd, against a fake
// sysfs folder and the real USB/IP server with a test device plugged in.
#include "platform/vhci_attach.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "platform/vbus_usbip.h"
#include "platform/vbus_usbip_peer.h"
#include "platform/vhci_attach_helper.h"
#include "tests/platform/vbus_test_support.h"
#include "tests/platform/vhci_test_support.h"

namespace platform {
namespace {

using vhci_test::kStatus;
using vhci_test::ReadFile;
using vhci_test::WriteFile;

TEST(VhciStatus, FreePortOfTheDevicesSpeed) {
  const std::string all_hs_used =
      "hub port sta spd dev      sockfd local_busid\n"
      "hs  0000 006 002 00010002 000003 1-2\n"
      "ss  0001 004 000 00000000 000000 0-0\n";
  const std::string old_layout =
      "port sta spd bus dev socket           local_busid\n"
      "0000 006 002 001 002 ffff8800 1-2\n"
      "0001 004 000 000 000 0000000000000000 0-0\n";
  const std::string malformed = "hs  zz 004\nhs 0005\n\nss 0006 004 000 0 0 0-0\n";
  const struct {
    const char* name;
    std::string status;
    uint32_t speed;
    int port;
  } cases[] = {
      {"full speed takes the free high-speed port", kStatus, kUsbSpeedFull, 1},
      {"low speed too", kStatus, kUsbSpeedLow, 1},
      {"high speed too", kStatus, kUsbSpeedHigh, 1},
      {"super speed takes the free super-speed port", kStatus, kUsbSpeedSuper, 3},
      {"super speed plus too", kStatus, kUsbSpeedSuperPlus, 3},
      {"no free port of the speed", all_hs_used, kUsbSpeedFull, -1},
      {"old layout without hubs", old_layout, kUsbSpeedFull, 1},
      {"bad lines skipped", malformed, kUsbSpeedSuper, 6},
      {"empty", "", kUsbSpeedFull, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PickVhciPort(ParseVhciStatus(c.status), c.speed), c.port) << c.name;
  }
}

class Logs {
 public:
  std::function<void(int, const std::string&)> Sink() {
    return [this](int level, const std::string& text) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(std::to_string(level) + " " + text);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A private message bus of the test's own (a dbus-daemon), started on first
// use and stopped with the test.
class PrivateBus {
 public:
  ~PrivateBus() {
    if (bus_ != nullptr) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
  }
  std::string Address() {
    if (bus_ == nullptr) {
      bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
      g_test_dbus_up(bus_);
    }
    return g_test_dbus_get_bus_address(bus_);
  }

 private:
  GTestDBus* bus_ = nullptr;
};

// The bus's answer while nobody serves the helper's name.
std::string NoHelper() {
  return std::string("The name ") + kAttachHelperBusName + " was not provided by any .service files";
}

class VhciAttachTest : public vhci_test::FakeVhciTest {
 protected:
  void SetUp() override {
    // The private bus forks a watcher process that later runs the exit
    // handlers, a sanitizer's leak check among them. Forked while the
    // server's threads run, it could wait for good on a lock one of them
    // held at the fork, and keep the test's output open: so the bus comes
    // up first, while this process has one thread.
    bus_.Address();
    FakeVhciTest::SetUp();
  }
  VhciOptions Options() {
    VhciOptions o;
    o.sysfs_dir = dir_;
    o.server_port = server_->bound_port();
    o.log = logs_.Sink();
    o.helper_bus = bus_.Address();
    return o;
  }
  std::string UsbipCommand() const {
    return "\"sudo usbip --tcp-port " + std::to_string(server_->bound_port()) + " attach -r 127.0.0.1 -b 1-5\"";
  }

  Logs logs_;
  PrivateBus bus_;
};

// The line names the free high-speed port, a socket connected to our server
// that imported the device (a request on it is answered), the device's id
// and full speed. Unplugging detaches that port and closes the socket.
TEST_F(VhciAttachTest, AttachWritesTheLineAndDetachUndoesIt) {
  VhciAttacher vhci(Options());
  ASSERT_EQ(vhci.Attach(5), 1);
  int port = -1, fd = -1;
  unsigned devid = 0, speed = 0;
  const std::string line = ReadFile(dir_ + "/attach");
  ASSERT_EQ(sscanf(line.c_str(), "%d %d %u %u", &port, &fd, &devid, &speed), 4) << line;
  EXPECT_EQ(line, "1 " + std::to_string(fd) + " " + std::to_string((1u << 16) | 1u) + " 2");

  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7f000001u);
  EXPECT_EQ(ntohs(peer.sin_port), server_->bound_port());

  // CMD_SUBMIT GET_DESCRIPTOR(device) on the imported connection.
  uint8_t submit[48] = {};
  const uint32_t words[10] = {htonl(1), htonl(1), htonl(devid), htonl(1), 0, 0, htonl(18), 0, 0, 0};
  memcpy(submit, words, sizeof words);
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  memcpy(submit + 40, setup, 8);
  ASSERT_EQ(send(fd, submit, sizeof submit, MSG_NOSIGNAL), 48);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t ret[48 + 18];
  ASSERT_EQ(recv(fd, ret, sizeof ret, MSG_WAITALL), static_cast<ssize_t>(sizeof ret));
  EXPECT_EQ(ret[3], 3);  // RET_SUBMIT
  EXPECT_EQ(ret[48], 18);
  EXPECT_EQ(ret[49], 1);  // a device descriptor

  // A second plug-in report of the same device changes nothing.
  EXPECT_EQ(vhci.Attach(5), 1);
  EXPECT_EQ(vhci.Detach(5), 0);
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "1");
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(vhci.Detach(5), 0);  // nothing left to detach
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "6 vhci: 1-5 attached at port 1");
  EXPECT_EQ(lines[1], "6 vhci: 1-5 detached from port 1");
}

// At exit the attacher detaches what it attached.
TEST_F(VhciAttachTest, ExitDetaches) {
  {
    VhciAttacher vhci(Options());
    ASSERT_EQ(vhci.Attach(5), 1);
  }
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "1");
}

// The kernel refusing the write (the port went meanwhile, or another
// reason) leaves nothing attached and the socket closed.
TEST_F(VhciAttachTest, RefusedAttachIsLogged) {
  VhciOptions o = Options();
  unlink((dir_ + "/attach").c_str());
  ASSERT_EQ(mkdir((dir_ + "/attach").c_str(), 0755), 0);  // exists, but a write fails
  VhciAttacher vhci(o);
  EXPECT_EQ(vhci.Attach(5), -1);
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("3 vhci: attaching 1-5 failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "");
}

// Without the module and the helper nothing is imported and one line says
// what is missing and how to attach by hand meanwhile; a second plug-in says
// nothing more.
TEST_F(VhciAttachTest, MissingModuleIsSaidOnce) {
  unlink((dir_ + "/attach").c_str());
  VhciAttacher vhci(Options());
  EXPECT_EQ(vhci.Attach(5), -1);
  EXPECT_EQ(vhci.Attach(5), -1);
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "4 vhci: vhci-hcd is not loaded (" + dir_ + "/attach is missing) and the attach helper "
                          "is not installed (" + NoHelper() + "), so the "
                          "device is on the USB/IP server only: install the package's attach helper; meanwhile "
                          "attach it with " + UsbipCommand());
  // The device is still free for that command.
  vbus_test::VbusTestHost host;
  ASSERT_TRUE(host.Connect(server_->bound_port()));
  EXPECT_EQ(host.Import("1-5"), 0);
}

// Without the right to write the attach file (as any user but root) and
// without a bus to reach the helper, one line says so and names the manual
// command.
TEST_F(VhciAttachTest, MissingRightIsSaid) {
#if defined(__SANITIZE_THREAD__)
  // The child starts GLib's bus threads after a fork of a process with
  // threads, which ThreadSanitizer cannot follow; the message itself is
  // shown in the other trees.
  GTEST_SKIP() << "threads started after a fork are beyond ThreadSanitizer";
#endif
  chmod((dir_ + "/attach").c_str(), 0444);
  // Everything the child needs is made before the fork: the server's
  // threads may hold its lock at that moment.
  // No bus here: the child never meets the parent's bus threads.
  VhciOptions o = Options();
  o.helper_bus = "unix:path=" + dir_ + "/no-bus";
  const std::string expected = "4 vhci: no right to attach (" + dir_ + "/attach: Permission denied) and the "
                               "attach helper is unreachable: Could not connect: No such file or directory, so the "
                               "device is on the USB/IP server only: the system bus and the helper's log say why; "
                               "meanwhile attach it with " + UsbipCommand() + "\n";
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);  // it can never hang the test
    close(pipefd[0]);
    // Root may write anything: run as nobody to meet the check.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string all;
    o.log = [&all](int level, const std::string& text) { all += std::to_string(level) + " " + text + "\n"; };
    VhciAttacher vhci(o);
    const int r = vhci.Attach(5);
    if (write(pipefd[1], all.data(), all.size()) < 0) _exit(3);
    _exit(r == -1 ? 0 : 1);
  }
  close(pipefd[1]);
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(got, expected);
}

// The attach helper as the program meets it on the bus: a service of the
// fixture's private bus that does the helper's work for this uid, or gives
// the error a case asks for.
class FakeHelperService {
 public:
  FakeHelperService(const std::string& address, HelperOptions options) : opt_(std::move(options)) {
    context_ = g_main_context_new();
    thread_ = std::thread([this, address] { Run(address); });
    std::unique_lock<std::mutex> lock(mu_);
    ready_.wait(lock, [this] { return started_; });
  }
  ~FakeHelperService() {
    g_main_context_invoke(context_, [](gpointer d) {
      g_main_loop_quit(static_cast<GMainLoop*>(d));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_context_unref(context_);
  }
  bool Owned() const { return owned_; }
  // The next calls fail with this D-Bus error and text; empty: served.
  void FailWith(const std::string& error, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    error_ = error;
    text_ = text;
  }

 private:
  void Run(const std::string& address) {
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.corvane.PleqConnectorAttach1'>"
        "<method name='Attach'><arg type='s' direction='in'/><arg type='q' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='Detach'><arg type='u' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {Call, nullptr, nullptr, {}};
    if (bus != nullptr) {
      g_dbus_connection_register_object(bus, kAttachHelperPath, node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", kAttachHelperBusName, 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
  }
  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeHelperService*>(data);
    std::string error, text;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      error = self->error_;
      text = self->text_;
    }
    if (!error.empty()) {
      g_dbus_method_invocation_return_dbus_error(invocation, error.c_str(), text.c_str());
      return;
    }
    HelperResult r;
    if (g_strcmp0(method, "Attach") == 0) {
      const gchar* busid = nullptr;
      guint16 port = 0;
      g_variant_get(params, "(&sq)", &busid, &port);
      r = HelperAttach(self->opt_, getuid(), busid, port);
    } else {
      guint32 port = 0;
      g_variant_get(params, "(u)", &port);
      r = HelperDetach(self->opt_, getuid(), port);
    }
    if (r.status == HelperResult::kOk) {
      g_dbus_method_invocation_return_value(invocation,
                                            g_strcmp0(method, "Attach") == 0 ? g_variant_new("(u)", r.vhci_port) : nullptr);
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, r.status == HelperResult::kRefused ? kAttachHelperRefused : kAttachHelperFailed,
          r.message.c_str());
    }
  }

  HelperOptions opt_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_;
  bool started_ = false;
  bool owned_ = false;
  std::string error_;
  std::string text_;
};

// Without the module, the program asks the helper: it loads the module,
// attaches the program's device and detaches it again on unplugging.
TEST_F(VhciAttachTest, HelperAttachesWhenTheProgramCannot) {
  unlink((dir_ + "/attach").c_str());
  HelperOptions h;
  h.sysfs_dir = dir_;
  h.state_dir = dir_ + "/state";
  h.usbip_records_dir = dir_ + "/vhci_hcd";
  h.load_module = [this](std::string*) {
    WriteFile(dir_ + "/attach", "");
    return true;
  };
  h.listener_owner = LoopbackListenerUid;
  h.server_owner = LoopbackServerUid;
  FakeHelperService helper(bus_.Address(), h);
  ASSERT_TRUE(helper.Owned());
  {
    VhciAttacher vhci(Options());
    ASSERT_EQ(vhci.Attach(5), 1);
    const std::string line = ReadFile(dir_ + "/attach");
    int fd = -1;
    ASSERT_EQ(sscanf(line.c_str(), "1 %d", &fd), 1) << line;
    EXPECT_EQ(line, "1 " + std::to_string(fd) + " 65537 2");
    // As the kernel reports the port once attached.
    WriteFile(dir_ + "/status", std::string(kStatus).replace(kStatus.find("hs  0001 004"), 12, "hs  0001 006"));
  }
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "1");
  const std::vector<std::string> lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "6 vhci: 1-5 attached at port 1 by the attach helper");
  EXPECT_EQ(lines[1], "6 vhci: 1-5 detached from port 1");
}

// Each way a call to the helper can end without an attach is one line that
// tells them apart, and names what to do and the manual command.
TEST_F(VhciAttachTest, HelperAnswersAreToldApart) {
  HelperOptions h;
  h.sysfs_dir = dir_;
  h.state_dir = dir_ + "/state";
  FakeHelperService helper(bus_.Address(), h);
  ASSERT_TRUE(helper.Owned());
  const std::string own = "vhci-hcd is not loaded (" + dir_ + "/attach is missing)";
  const std::string tail = "; meanwhile attach it with " + UsbipCommand();
  const struct {
    const char* name;
    std::string bus;  // empty: the fixture's
    std::string error;
    std::string line;
  } cases[] = {
      {"not authorised", "", kAttachHelperNotAuthorized,
       "4 vhci: the attach helper refused 1-5: the reason, so the device is on the USB/IP server only: polkit "
       "allows it to the user of an active local session" + tail},
      {"refused", "", kAttachHelperRefused,
       "4 vhci: the attach helper refused 1-5: the reason, so the device is on the USB/IP server only: the "
       "helper's log says more" + tail},
      {"failed", "", kAttachHelperFailed,
       "4 vhci: the attach helper failed to attach 1-5: the reason, so the device is on the USB/IP server only: "
       "the helper's log says more" + tail},
      {"no bus", "unix:path=" + dir_ + "/no-bus", "",
       "4 vhci: " + own + " and the attach helper is unreachable: Could not connect: No such file or directory, so "
       "the device is on the USB/IP server only: the system bus and the helper's log say why" + tail},
  };
  unlink((dir_ + "/attach").c_str());
  for (const auto& c : cases) {
    helper.FailWith(c.error, "the reason");
    VhciOptions o = Options();
    if (!c.bus.empty()) o.helper_bus = c.bus;
    Logs logs;
    o.log = logs.Sink();
    VhciAttacher vhci(o);
    EXPECT_EQ(vhci.Attach(5), -1) << c.name;
    const std::vector<std::string> lines = logs.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.line) << c.name;
  }
  EXPECT_EQ(ReadFile(dir_ + "/detach"), "");
}

TEST(VhciCommand, UsbipAttachCommandNamesTheServerPortOnlyWhenNotTheDefault) {
  EXPECT_EQ(UsbipAttachCommand("127.0.0.1", 3240, 1), "sudo usbip attach -r 127.0.0.1 -b 1-1");
  EXPECT_EQ(UsbipAttachCommand("127.0.0.1", 5000, 12), "sudo usbip --tcp-port 5000 attach -r 127.0.0.1 -b 1-12");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Another USB/IP server on the port: the program's server does not start,
// and its one log line names the address and port, so the program can
// report the start-up failure instead of running without its device.
TEST(UsbipStartup, PortClashFailsAndNamesThePort) {
  int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);  // as a usbipd on all interfaces
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 1), 0);
  socklen_t len = sizeof a;
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);

  Logs logs;
  VbusUsbipOptions o;
  o.port = port;
  o.log = logs.Sink();
  VbusUsbipServer server(o);
  EXPECT_EQ(server.Start(), -1);
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("3 usbip: cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << lines[0];
  close(other);
}

}  // namespace
}  // namespace platform
