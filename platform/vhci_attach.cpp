#include "platform/vhci_attach.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
constexpr size_t kReplyBytes = usbip::kOpHeaderBytes + usbip::kDeviceRecordBytes;
// Where the record's busid, busnum, devnum and speed lie.
constexpr size_t kRecordBusidAt = usbip::kPathBytes;
constexpr size_t kRecordBusnumAt = usbip::kPathBytes + usbip::kBusidBytes;

std::atomic<VhciAttacher*> g_installed{nullptr};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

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
    FdWaitResult w = WaitFd(fd, POLLIN, static_cast<int>(deadline_ms - now));
    if (w == kFdWaitError) return false;
    if (w != kFdWaitReady) continue;
    ssize_t n = RecvSome(fd, buf + got, size - got);
    if (n == kRecvNothingYet) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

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

bool ImportUsbipDevice(const std::string& address, uint16_t server_port, const std::string& busid,
                       int timeout_ms, const std::function<bool(int fd, std::string* why)>& check_server,
                       ImportedDevice* out, std::string* why) {
  in_addr addr{};
  if (inet_pton(AF_INET, address.c_str(), &addr) != 1) {
    *why = "server address is not IPv4";
    return false;
  }
  const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  int fd = TcpSocket();
  bool ok = fd != kNoSocket && SetNonBlocking(fd) == 0;
  if (ok) {
    ConnectStart c = StartConnect(fd, ntohl(addr.s_addr), server_port);
    if (c == kConnectPending) {
      ok = WaitFd(fd, POLLOUT, timeout_ms) == kFdWaitReady && ConnectError(fd) == 0;
    } else {
      ok = c == kConnectDone;
    }
    if (!ok) *why = "cannot connect to the USB/IP server";
  }
  if (ok && check_server) ok = check_server(fd, why);
  std::vector<uint8_t> request;
  if (ok) {
    usbip::AppendOpHeader(usbip::kOpReqImport, 0, &request);
    request.resize(request.size() + usbip::kBusidBytes, 0);
    memcpy(request.data() + usbip::kOpHeaderBytes, busid.data(), busid.size() < 31 ? busid.size() : 31);
    ok = SendAll(fd, request.data(), request.size(), timeout_ms / 10 + 1, 10) ==
         static_cast<ssize_t>(request.size());
    if (!ok) *why = "cannot send the import request";
  }
  uint8_t reply[kReplyBytes];
  if (ok) {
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
      out->devid = (busnum << 16) | (devnum & 0xFFFF);
      out->speed = Be32(rec + kRecordBusnumAt + 8);
    }
  }
  if (ok) {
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

bool AskAttachHelper(const std::string& socket_path, const std::string& request, int timeout_ms,
                     std::string* answer, std::string* why) {
  sockaddr_un addr{};
  if (socket_path.size() >= sizeof addr.sun_path) {
    *why = "path too long";
    return false;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = strerror(errno);
    return false;
  }
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) *why = strerror(errno);
  if (ok) {
    ok = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    if (!ok) *why = "cannot send the request";
  }
  answer->clear();
  while (ok && answer->find('\n') == std::string::npos && answer->size() < 512) {
    char buf[256];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = n == 0 ? "no answer" : strerror(errno);
      ok = false;
      break;
    }
    answer->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return false;
  answer->erase(std::min(answer->find('\n'), answer->size()));
  return true;
}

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
    if (!ParseInt(port_text, 10, &port) || !ParseInt(status_text, 10, &status) || port > 0xFFFF) continue;
    p.port = static_cast<int>(port);
    p.free = status == kVdevStatusFree;
    ports.push_back(p);
  }
  return ports;
}

int PickVhciPort(const std::vector<VhciPortStatus>& ports, uint32_t speed) {
  const bool super = speed == kUsbSpeedSuper || speed == kUsbSpeedSuperPlus;
  for (const VhciPortStatus& p : ports) {
    if (p.free && (p.any_speed || p.super_speed_hub == super)) return p.port;
  }
  return -1;
}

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

VhciAttacher::~VhciAttacher() { DetachAll(); }

void VhciAttacher::SetServerPort(uint16_t port) {
  std::lock_guard<std::mutex> lock(mu_);
  opt_.server_port = port;
}

void VhciAttacher::Log(int level, const std::string& text) {
  if (opt_.log) opt_.log(level, text);
}

void VhciAttacher::LogMissingOnce(const std::string& what, const std::string& todo, int bus_port) {
  if (hint_logged_) return;
  hint_logged_ = true;
  Log(4, "vhci: " + what + ", so the device is on the USB/IP server only: " + todo + "; meanwhile attach it with \"" +
             UsbipAttachCommand(opt_.server_address, opt_.server_port, bus_port) + "\"");
}

int VhciAttacher::AttachThroughHelper(int bus_port, const std::string& own_why) {
  const std::string busid = "1-" + std::to_string(bus_port);
  std::string answer;
  std::string why;
  const std::string request =
      "attach " + opt_.server_address + " " + std::to_string(opt_.server_port) + " " + busid + "\n";
  if (!AskAttachHelper(opt_.helper_socket, request, opt_.timeout_ms * 2, &answer, &why)) {
    LogMissingOnce(own_why + " and the attach helper is not installed (" + opt_.helper_socket + ": " + why + ")",
                   "install the package's attach helper", bus_port);
    return -1;
  }
  long port = -1;
  if (answer.rfind("ok ", 0) == 0 && ParseInt(answer.substr(3), 10, &port) && port <= 0xFFFF) {
    attached_.push_back({bus_port, static_cast<int>(port), kNoSocket, true});
    Log(6, "vhci: " + busid + " attached at port " + std::to_string(port) + " by the attach helper");
    return static_cast<int>(port);
  }
  const std::string reason = answer.rfind("refused ", 0) == 0 ? answer.substr(8) : "unexpected answer \"" + answer + "\"";
  const bool polkit = reason.rfind("not authorised", 0) == 0;
  LogMissingOnce("the attach helper refused " + busid + " (" + reason + ")",
                 polkit ? "polkit allows it to the user of an active local session" : "the helper's log says more",
                 bus_port);
  return -1;
}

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
    CloseSocket(dev.fd);
    return -1;
  }
  attached_.push_back({bus_port, port, dev.fd, false});
  Log(6, "vhci: " + busid + " attached at port " + std::to_string(port));
  return port;
}

int VhciAttacher::DetachLocked(const Attached& a) {
  std::string why;
  bool ok;
  if (a.by_helper) {
    std::string answer;
    ok = AskAttachHelper(opt_.helper_socket, "detach " + std::to_string(a.vhci_port) + "\n", opt_.timeout_ms,
                         &answer, &why);
    if (ok && answer != "ok") {
      why = "the attach helper answered \"" + answer + "\"";
      ok = false;
    }
  } else {
    ok = WriteVhciDetach(opt_.sysfs_dir, a.vhci_port, &why);
  }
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

int VhciAttacher::Detach(int bus_port) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = attached_.begin(); it != attached_.end(); ++it) {
    if (it->bus_port == bus_port) {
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

VhciAttacher* InstallVhci(VhciAttacher* attacher) { return g_installed.exchange(attacher); }

void VhciDevicePluggedIn(int bus_port) {
  if (VhciAttacher* v = InstalledVhci()) v->Attach(bus_port);
}

void VhciDeviceUnplugging(int bus_port) {
  if (VhciAttacher* v = InstalledVhci()) v->Detach(bus_port);
}

}  // namespace platform
