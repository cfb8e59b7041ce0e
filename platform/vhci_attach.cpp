/*
 * Attaches devices of a USB/IP server to this machine's vhci-hcd controller. The direct way
 * imports the device over TCP and hands the connected socket to the kernel through sysfs; where
 * the attach file is missing or not writable, a helper on D-Bus is asked instead. VhciAttacher
 * chooses the way, remembers in attached_ which one was used and detaches by the same one, all
 * under one mutex. The plug and unplug functions at the end reach it through a global pointer and
 * do nothing while none is installed.
 */
#include "platform/vhci_attach.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/vbus_usbip_wire.h"

namespace platform {
namespace {

constexpr int kVdevStatusFree = 4;  // VDEV_ST_NULL
// Controllers beyond the first have their own status file, status.N.
constexpr int kMaxControllers = 32;
// A port taken by someone else between reading the status and attaching is
// refused by the kernel; the status is read again this often.
constexpr int kAttachTries = 3;
// 8 + 312 = 320 bytes, the whole of a successful import reply.
constexpr size_t kReplyBytes = usbip::kOpHeaderBytes + usbip::kDeviceRecordBytes;
// Where the record's busid, busnum, devnum and speed lie.
constexpr size_t kRecordBusidAt = usbip::kPathBytes;
// 256 + 32 = 288 for busnum; devnum follows at 292 and speed at 296, each a big-endian word.
constexpr size_t kRecordBusnumAt = usbip::kPathBytes + usbip::kBusidBytes;

// Not owned: nothing here deletes the object. The atomic covers the pointer alone, so whoever
// installs an attacher keeps it alive while plug events can still arrive.
std::atomic<VhciAttacher*> g_installed{nullptr};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// False means the file could not be opened, which ReadVhciStatus takes as the end of the
// controllers. Reading goes on until a read returns nothing, since one read need not give the
// whole text.
bool ReadText(const std::string& path, std::string* out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Takes a number only if it fills the whole text, so column titles are rejected along with empty,
// negative and overflowing values. errno is cleared first because strtol sets it only on failure.
bool ParseInt(const std::string& text, int base, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, base);
  if (errno != 0 || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

// Receives exactly size bytes before the deadline.
bool RecvExact(int fd, uint8_t* buf, size_t size, uint64_t deadline_ms) {
  size_t got = 0;
  while (got < size) {
    const uint64_t now = MonotonicMs();
    if (now >= deadline_ms) return false;
    // Each wait gets just the time left, so a server that sends byte by byte cannot stretch the
    // total beyond the deadline.
    FdWaitResult w = WaitFd(fd, POLLIN, static_cast<int>(deadline_ms - now));
    if (w == kFdWaitError) return false;
    if (w != kFdWaitReady) continue;
    ssize_t n = RecvSome(fd, buf + got, size - got);
    // A wake-up without data is no failure: the loop waits again. This has to be tested before the
    // check below, which ends the attempt.
    if (n == kRecvNothingYet) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The text goes out in one write because sysfs treats each write as a complete command; a short
// write is therefore a failure and is not continued.
bool WriteSysfs(const std::string& path, const std::string& text, int* err) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  *err = n < 0 ? errno : 0;
  close(fd);
  return n == static_cast<ssize_t>(text.size());
}

}  // namespace

// Connects, lets check_server judge the connection, sends the import request and reads the reply.
// Each step runs only if those before it succeeded, and all failures after the address check meet
// at one place that closes the socket. On success the caller owns out->fd; after a failure out
// must not be used, as devid and speed may already be set.
bool ImportUsbipDevice(const std::string& address, uint16_t server_port, const std::string& busid,
                       int timeout_ms, const std::function<bool(int fd, std::string* why)>& check_server,
                       ImportedDevice* out, std::string* why) {
  in_addr addr{};
  if (inet_pton(AF_INET, address.c_str(), &addr) != 1) {
    *why = "server address is not IPv4";
    return false;
  }
  // The reply is read against this one deadline, counted from before the connect, so time spent
  // connecting and sending is taken from it.
  const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  int fd = TcpSocket();
  bool ok = fd != kNoSocket && SetNonBlocking(fd) == 0;
  if (ok) {
    ConnectStart c = StartConnect(fd, ntohl(addr.s_addr), server_port);
    if (c == kConnectPending) {
      // Writability only says that the connection attempt has ended; ConnectError tells whether it
      // succeeded.
      ok = WaitFd(fd, POLLOUT, timeout_ms) == kFdWaitReady && ConnectError(fd) == 0;
    } else {
      ok = c == kConnectDone;
    }
    if (!ok) *why = "cannot connect to the USB/IP server";
  }
  // Runs before anything is sent, so a server that fails the check receives no request. An empty
  // function skips the check.
  if (ok && check_server) ok = check_server(fd, why);
  std::vector<uint8_t> request;
  if (ok) {
    usbip::AppendOpHeader(usbip::kOpReqImport, 0, &request);
    // The field is zeroed first and at most 31 bytes are copied in, so the closing NUL that
    // ParseOpRequest insists on is always there.
    request.resize(request.size() + usbip::kBusidBytes, 0);
    memcpy(request.data() + usbip::kOpHeaderBytes, busid.data(), busid.size() < 31 ? busid.size() : 31);
    ok = SendAll(fd, request.data(), request.size(), timeout_ms / 10 + 1, 10) ==
         static_cast<ssize_t>(request.size());
    if (!ok) *why = "cannot send the import request";
  }
  uint8_t reply[kReplyBytes];
  if (ok) {
    // The header is read by itself because a refusal need not bring a device record; waiting for
    // all 320 bytes would turn a clear refusal into a timeout.
    ok = RecvExact(fd, reply, usbip::kOpHeaderBytes, deadline);
    if (!ok) {
      *why = "no answer to the import request";
    } else if ((reply[2] << 8 | reply[3]) != usbip::kOpRepImport || Be32(reply + 4) != usbip::kStOk) {
      *why = "the server refused the import (status " + std::to_string(Be32(reply + 4)) + ")";
      ok = false;
    }
  }
  if (ok) {
    ok = RecvExact(fd, reply + usbip::kOpHeaderBytes, usbip::kDeviceRecordBytes, deadline);
    const uint8_t* rec = reply + usbip::kOpHeaderBytes;
    if (!ok) {
      *why = "the import answer ended early";
    } else if (strncmp(reinterpret_cast<const char*>(rec + kRecordBusidAt), busid.c_str(), usbip::kBusidBytes) != 0) {
      *why = "the import answer names another device";
      ok = false;
    } else {
      const uint32_t busnum = Be32(rec + kRecordBusnumAt);
      const uint32_t devnum = Be32(rec + kRecordBusnumAt + 4);
      // Bus 1, device 2 becomes 0x00010002. The kernel puts this devid into the requests it sends
      // on the connection, and ParseUrbCommand refuses any other than the one it was given.
      out->devid = (busnum << 16) | (devnum & 0xFFFF);
      out->speed = Be32(rec + kRecordBusnumAt + 8);
    }
  }
  if (ok) {
    // Non-blocking mode served the time limits above. The flags are read first so that only
    // O_NONBLOCK changes.
    int flags = fcntl(fd, F_GETFL);
    ok = flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
    SetTcpNoDelay(fd);
    if (!ok) *why = "cannot make the connection blocking";
  }
  if (!ok) {
    CloseSocket(fd);
    return false;
  }
  out->fd = fd;
  return true;
}

// Joins the ports of "status", "status.1" and so on, stopping at the first file that cannot be
// opened; without vhci-hcd the list is empty. Port numbers come from the text, so an index into
// the list is not a port number.
std::vector<VhciPortStatus> ReadVhciStatus(const std::string& sysfs_dir) {
  std::vector<VhciPortStatus> ports;
  std::string text;
  for (int c = 0; c < kMaxControllers; ++c) {
    const std::string name = sysfs_dir + (c == 0 ? "/status" : "/status." + std::to_string(c));
    if (!ReadText(name, &text)) break;
    std::vector<VhciPortStatus> more = ParseVhciStatus(text);
    ports.insert(ports.end(), more.begin(), more.end());
  }
  return ports;
}

// Returns the port used, or -1 with *why. dev.fd stays the caller's to close in both cases. The
// status is read afresh on each try, because the port chosen may be taken before the write reaches
// the kernel.
int WriteVhciAttach(const std::string& sysfs_dir, const ImportedDevice& dev, std::string* why) {
  int err = 0;
  for (int attempt = 0; attempt < kAttachTries; ++attempt) {
    const int port = PickVhciPort(ReadVhciStatus(sysfs_dir), dev.speed);
    if (port < 0) {
      *why = "no free port for speed " + std::to_string(dev.speed);
      return -1;
    }
    if (WriteSysfs(sysfs_dir + "/attach", VhciAttachLine(port, dev.fd, dev.devid, dev.speed), &err)) return port;
    // Taken meanwhile by another attach: read the status again.
    if (err != EBUSY && err != EINVAL) break;
  }
  *why = strerror(err);
  return -1;
}

bool WriteVhciDetach(const std::string& sysfs_dir, int vhci_port, std::string* why) {
  int err = 0;
  if (WriteSysfs(sysfs_dir + "/detach", std::to_string(vhci_port), &err)) return true;
  *why = strerror(err);
  return false;
}

namespace {

// Makes one blocking call and sorts the outcome into the kinds of AttachHelperAnswer. params is a
// floating GVariant that this function uses up whether or not the call is made, so callers can
// pass g_variant_new directly.
AttachHelperAnswer CallAttachHelper(const std::string& bus_address, const char* method, GVariant* params,
                                    const GVariantType* reply_type, int timeout_ms) {
  AttachHelperAnswer answer;
  GError* error = nullptr;
  // An empty address means the system bus. Both branches return a string that g_free releases.
  gchar* address = bus_address.empty() ? g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                                       : g_strdup(bus_address.c_str());
  // A connection of its own, closed after the call: calls are rare, and a
  // shared one would outlive a restart of the bus.
  GDBusConnection* bus = nullptr;
  if (address != nullptr) {
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
  }
  GVariant* reply = nullptr;
  if (bus != nullptr) {
    // The flag lets the service ask the user for authorization, and timeout_ms covers the whole
    // wait for the reply, that question included.
    reply = g_dbus_connection_call_sync(bus, kAttachHelperBusName, kAttachHelperPath, kAttachHelperInterface, method,
                                        params, reply_type, G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION,
                                        timeout_ms, nullptr, &error);
    params = nullptr;  // taken by the call
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  // Reached with params still set only if no connection was made. Nobody has taken the floating
  // reference then, so it is sunk and released here.
  if (params != nullptr) g_variant_unref(g_variant_ref_sink(params));
  if (reply != nullptr) {
    answer.kind = AttachHelperAnswer::kOk;
    // Attach answers "(u)" with the port; Detach answers "()", which leaves vhci_port at its
    // default.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) g_variant_get(reply, "(u)", &answer.vhci_port);
    g_variant_unref(reply);
    return answer;
  }
  // The name has to be fetched before the strip below, which removes it from the message. An error
  // that did not come from the bus or the helper has no such name and ends up as kUnreachable.
  gchar* remote = error != nullptr ? g_dbus_error_get_remote_error(error) : nullptr;
  const std::string name = remote != nullptr ? remote : "";
  g_free(remote);
  if (error != nullptr) {
    g_dbus_error_strip_remote_error(error);
    answer.text = error->message;
    g_error_free(error);
  }
  // The bus itself gives these when nobody owns the helper's name and no service can be started
  // for it.
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    answer.kind = AttachHelperAnswer::kNotInstalled;
  } else if (name == kAttachHelperNotAuthorized || name == kAttachHelperRefused) {
    answer.kind = AttachHelperAnswer::kRefused;
    answer.not_authorized = name == kAttachHelperNotAuthorized;
  } else if (name == kAttachHelperFailed) {
    answer.kind = AttachHelperAnswer::kFailed;
  } else {
    answer.kind = AttachHelperAnswer::kUnreachable;
    // A remote error of an unexpected name keeps that name in the text, since the message alone
    // may not say where it came from.
    if (!name.empty()) answer.text = name + ": " + answer.text;
  }
  return answer;
}

}  // namespace

// The caller imports nothing for this way: the helper gets just the bus id and the server's port,
// and no socket is passed.
AttachHelperAnswer CallAttachHelperAttach(const std::string& bus_address, const std::string& busid,
                                          uint16_t server_port, int timeout_ms) {
  return CallAttachHelper(bus_address, "Attach", g_variant_new("(sq)", busid.c_str(), server_port),
                          G_VARIANT_TYPE("(u)"), timeout_ms);
}

AttachHelperAnswer CallAttachHelperDetach(const std::string& bus_address, uint32_t vhci_port, int timeout_ms) {
  return CallAttachHelper(bus_address, "Detach", g_variant_new("(u)", vhci_port), G_VARIANT_TYPE("()"), timeout_ms);
}

// Handles both layouts line by line, telling them apart by the first word. "hs 0000 004" is free
// port 0 for high speed and below, "ss 0008 006" is SuperSpeed port 8 in use, and "000 004" is
// free port 0 of the older form. Later columns are not read.
std::vector<VhciPortStatus> ParseVhciStatus(const std::string& text) {
  std::vector<VhciPortStatus> ports;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    VhciPortStatus p;
    std::string port_text;
    std::string status_text;
    if (first == "hs" || first == "ss") {
      // hub port sta spd dev sockfd local_busid
      p.super_speed_hub = first == "ss";
      words >> port_text >> status_text;
    } else {
      // Kernels before 4.13: port sta spd bus dev socket local_busid
      p.any_speed = true;
      port_text = first;
      words >> status_text;
    }
    long port = 0;
    long status = 0;
    // Title lines drop out here, as "hub" or "port" is no number. Base 10 is given because the
    // columns are zero-padded: in base 0 a port "0010" would read as octal 8.
    if (!ParseInt(port_text, 10, &port) || !ParseInt(status_text, 10, &status) || port > 0xFFFF) continue;
    p.port = static_cast<int>(port);
    p.free = status == kVdevStatusFree;
    ports.push_back(p);
  }
  return ports;
}

// The first free port in list order whose hub fits the speed. With high-speed port 0 and
// SuperSpeed port 8 both free, a SuperSpeed device gets 8 and a slower one 0. Returns -1 when none
// fits.
int PickVhciPort(const std::vector<VhciPortStatus>& ports, uint32_t speed) {
  const bool super = speed == kUsbSpeedSuper || speed == kUsbSpeedSuperPlus;
  for (const VhciPortStatus& p : ports) {
    if (p.free && (p.any_speed || p.super_speed_hub == super)) return p.port;
  }
  return -1;
}

// All four numbers are decimal: port 0, socket 7, devid 0x00010002 and speed 3 give "0 7 65538 3".
// The kernel looks the socket up in the writing process, so the line is valid only in the process
// that holds it.
std::string VhciAttachLine(int vhci_port, int sockfd, uint32_t devid, uint32_t speed) {
  return std::to_string(vhci_port) + " " + std::to_string(sockfd) + " " + std::to_string(devid) + " " +
         std::to_string(speed);
}

std::string UsbipAttachCommand(const std::string& address, uint16_t server_port, int bus_port) {
  std::string cmd = "sudo usbip ";
  if (server_port != 3240) cmd += "--tcp-port " + std::to_string(server_port) + " ";
  return cmd + "attach -r " + address + " -b 1-" + std::to_string(bus_port);
}

VhciAttacher::VhciAttacher(VhciOptions options) : opt_(std::move(options)) {}

// The global pointer is not reset here, so an installed attacher has to be replaced through
// InstallVhci before it is destroyed.
VhciAttacher::~VhciAttacher() { DetachAll(); }

// Takes the lock because Attach reads the port under it. Devices already attached keep their
// connection; the new port counts from the next attach.
void VhciAttacher::SetServerPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  opt_.server_port = port;
}

void VhciAttacher::Log(int level, const std::string& text) {
  if (opt_.log) opt_.log(level, text);
}

// Gives the hint once in the attacher's life, so plugging in many devices does not repeat it.
// hint_logged_ is guarded by mu_, which Attach holds on the way here.
void VhciAttacher::LogMissingOnce(const std::string& what, const std::string& todo, int bus_port) {
  if (hint_logged_) return;
  hint_logged_ = true;
  Log(4, "vhci: " + what + ", so the device is on the USB/IP server only: " + todo + "; meanwhile attach it with \"" +
             UsbipAttachCommand(opt_.server_address, opt_.server_port, bus_port) + "\"");
}

// Runs with mu_ held by Attach. own_why says what kept this program from attaching by itself, and
// is logged only when the helper could not be reached or is not installed; otherwise the helper's
// own reason matters more.
int VhciAttacher::AttachThroughHelper(int bus_port, const std::string& own_why) {
  const std::string busid = "1-" + std::to_string(bus_port);
  const AttachHelperAnswer a =
      CallAttachHelperAttach(opt_.helper_bus, busid, opt_.server_port, opt_.helper_timeout_ms);
  switch (a.kind) {
    case AttachHelperAnswer::kOk:
      // kNoSocket because this process holds no connection; the last value, by_helper, sends the
      // later detach back to the helper.
      attached_.push_back({bus_port, static_cast<int>(a.vhci_port), kNoSocket, true});
      Log(6, "vhci: " + busid + " attached at port " + std::to_string(a.vhci_port) + " by the attach helper");
      return static_cast<int>(a.vhci_port);
    case AttachHelperAnswer::kNotInstalled:
      LogMissingOnce(own_why + " and the attach helper is not installed (" + a.text + ")",
                     "install the package's attach helper", bus_port);
      break;
    case AttachHelperAnswer::kRefused:
      LogMissingOnce("the attach helper refused " + busid + ": " + a.text,
                     a.not_authorized ? "polkit allows it to the user of an active local session"
                                      : "the helper's log says more",
                     bus_port);
      break;
    case AttachHelperAnswer::kFailed:
      LogMissingOnce("the attach helper failed to attach " + busid + ": " + a.text, "the helper's log says more",
                     bus_port);
      break;
    case AttachHelperAnswer::kUnreachable:
      LogMissingOnce(own_why + " and the attach helper is unreachable: " + a.text,
                     "the system bus and the helper's log say why", bus_port);
      break;
  }
  return -1;
}

// A second call for a device already attached returns its port without a new import. mu_ is held
// throughout, including network and D-Bus waits, so a concurrent Attach or Detach waits for up to
// the configured timeouts.
int VhciAttacher::Attach(int bus_port) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Attached& a : attached_) {
    if (a.bus_port == bus_port) return a.vhci_port;
  }
  const std::string attach_path = opt_.sysfs_dir + "/attach";
  // Looked at before importing, so a machine where neither this program nor
  // the helper can attach leaves the device free for a manual import.
  if (access(attach_path.c_str(), F_OK) != 0 && errno == ENOENT) {
    return AttachThroughHelper(bus_port, "vhci-hcd is not loaded (" + attach_path + " is missing)");
  }
  if (access(attach_path.c_str(), W_OK) != 0) {
    return AttachThroughHelper(bus_port, "no right to attach (" + attach_path + ": " + strerror(errno) + ")");
  }
  const std::string busid = "1-" + std::to_string(bus_port);
  ImportedDevice dev;
  std::string why;
  if (!ImportUsbipDevice(opt_.server_address, opt_.server_port, busid, opt_.timeout_ms, nullptr, &dev, &why)) {
    Log(3, "vhci: import of " + busid + " failed: " + why);
    return -1;
  }
  const int port = WriteVhciAttach(opt_.sysfs_dir, dev, &why);
  if (port < 0) {
    Log(3, "vhci: attaching " + busid + " failed: " + why);
    // The import succeeded but no port took the socket; closing it ends the connection, as no
    // entry is kept that would do so later.
    CloseSocket(dev.fd);
    return -1;
  }
  // The socket stays open in the entry until the detach.
  attached_.push_back({bus_port, port, dev.fd, false});
  Log(6, "vhci: " + busid + " attached at port " + std::to_string(port));
  return port;
}

// Runs with mu_ held and leaves attached_ alone, which is why DetachAll can call it while walking
// the list. The caller drops the entry whatever the result, so a failed detach is logged and not
// tried again.
int VhciAttacher::DetachLocked(const Attached& a) {
  std::string why;
  bool ok;
  if (a.by_helper) {
    const AttachHelperAnswer answer =
        CallAttachHelperDetach(opt_.helper_bus, static_cast<uint32_t>(a.vhci_port), opt_.helper_timeout_ms);
    ok = answer.kind == AttachHelperAnswer::kOk;
    if (!ok) why = "the attach helper: " + answer.text;
  } else {
    ok = WriteVhciDetach(opt_.sysfs_dir, a.vhci_port, &why);
  }
  // Done after the detach was asked for, and also when it failed, so the descriptor does not
  // outlive its entry.
  int fd = a.sockfd;
  CloseSocket(fd);
  const std::string busid = "1-" + std::to_string(a.bus_port);
  if (!ok) {
    Log(3, "vhci: detaching " + busid + " from port " + std::to_string(a.vhci_port) + " failed: " + why);
    return -1;
  }
  Log(6, "vhci: " + busid + " detached from port " + std::to_string(a.vhci_port));
  return 0;
}

// A device that is not attached counts as detached and gives 0.
int VhciAttacher::Detach(int bus_port) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = attached_.begin(); it != attached_.end(); ++it) {
    if (it->bus_port == bus_port) {
      // Copied because erase invalidates the iterator and the entry behind it.
      const Attached a = *it;
      attached_.erase(it);
      return DetachLocked(a);
    }
  }
  return 0;
}

void VhciAttacher::DetachAll() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Attached& a : attached_) DetachLocked(a);
  attached_.clear();
}

VhciAttacher* InstalledVhci() { return g_installed.load(); }

// Returns the attacher that was installed before, so the caller can put it back or destroy it;
// nullptr uninstalls.
VhciAttacher* InstallVhci(VhciAttacher* attacher) { return g_installed.exchange(attacher); }

// The result is dropped: Attach has already logged a failure, and the device stays available on
// the server.
void VhciDevicePluggedIn(int bus_port) {
  if (VhciAttacher* v = InstalledVhci()) v->Attach(bus_port);
}

void VhciDeviceUnplugging(int bus_port) {
  if (VhciAttacher* v = InstalledVhci()) v->Detach(bus_port);
}

}  // namespace platform
