/*
 * Serves attach and detach requests for users who cannot write the vhci files themselves, tying
 * each attached port to the uid that asked. HelperAttach checks the request and who owns the
 * server, loads the module when the attach file is missing, imports the device, then attaches it
 * and records the port under the state lock. HelperDetach takes the same lock and reads that
 * record to decide whether the caller may detach the port. The records are files, so they outlast
 * the process that wrote them, and both calls first drop those of ports the kernel reports free.
 */
#include "platform/vhci_attach_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/vbus_usbip_peer.h"
#include "platform/vhci_attach.h"

namespace platform {
namespace {

constexpr int kMaxBusPort = 127;
// Checked before a port is narrowed to int for WriteVhciDetach, so a large uint32_t cannot arrive
// there as a negative number.
constexpr uint32_t kMaxVhciPort = 0xFFFF;

bool ReadSmallFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[64];
  out->clear();
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Bounds what is kept: a 1000-byte file yields 320 bytes, five reads of 64, and the sixth read
    // is dropped. ParseHelperRecordUid takes at most 11 characters, so such a record is rejected
    // there.
    if (n <= 0 || out->size() > 256) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Replaces path whole: a reader sees the old record or the new one.
bool WriteFileWhole(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one filesystem. Its name is fixed, so two writers of the same path must not overlap;
  // HelperAttach writes under StateLock.
  const std::string tmp = path + ".new";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so the descriptor is released even after a short write, and an error it
  // reports also leaves the old record in place.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

// The state folder's lock, held while records are read and changed: calls
// served at the same time (threads or processes) never lose each other's.
class StateLock {
 public:
  // flock belongs to the open file description, so opening the file anew for each StateLock makes
  // threads of one process wait for each other too. The result of mkdir is ignored because the
  // folder usually exists already; if it could not be made, open fails and held() is false.
  explicit StateLock(const std::string& dir) {
    mkdir(dir.c_str(), 0700);
    fd_ = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StateLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The record that decides who may detach a port: the uid in decimal and a newline, such as
// "1000\n" in port-3.
std::string StateFile(const HelperOptions& opt, uint32_t vhci_port) {
  return opt.state_dir + "/port-" + std::to_string(vhci_port);
}

// The name `usbip port` reads for a port.
std::string UsbipRecordFile(const HelperOptions& opt, uint32_t vhci_port) {
  return opt.usbip_records_dir + "/port" + std::to_string(vhci_port);
}

// The caller holds StateLock. A file that is already gone is no error, as the usbip record may
// never have been written.
void ForgetPortLocked(const HelperOptions& opt, uint32_t vhci_port) {
  unlink(StateFile(opt, vhci_port).c_str());
  unlink(UsbipRecordFile(opt, vhci_port).c_str());
}

// Forgets the ports of ours that the kernel reports free: their devices are
// gone (unplugged by the server, or detached by root).
void ForgetFreePortsLocked(const HelperOptions& opt) {
  for (const VhciPortStatus& p : ReadVhciStatus(opt.sysfs_dir)) {
    // A free port without a state file is skipped, so a usbip record that is not tied to one of
    // ours stays.
    if (p.free && access(StateFile(opt, static_cast<uint32_t>(p.port)).c_str(), F_OK) == 0) {
      ForgetPortLocked(opt, static_cast<uint32_t>(p.port));
    }
  }
}

// False for a missing and for a malformed record alike, so HelperDetach refuses a port whose owner
// cannot be read.
bool ReadStateUid(const HelperOptions& opt, uint32_t vhci_port, uint32_t* uid) {
  std::string text;
  return ReadSmallFile(StateFile(opt, vhci_port), &text) && ParseHelperRecordUid(text, uid);
}

// The port is 0 in both, which a successful attach can return too, so the kind has to be tested
// first.
HelperResult Refused(std::string why) { return {HelperResult::kRefused, std::move(why), 0}; }
HelperResult Failed(std::string why) { return {HelperResult::kFailed, std::move(why), 0}; }

}  // namespace

// Returns N of "1-N", or -1. "1-7" gives 7 and "1-127" gives 127, while "1-128" is over the limit
// and "1-07" has a leading zero. At most three digits get this far, so n cannot overflow.
int ParseHelperBusId(const std::string& busid) {
  if (busid.size() < 3 || busid.size() > 5 || busid.compare(0, 2, "1-") != 0 || busid[2] == '0') return -1;
  int n = 0;
  for (size_t i = 2; i < busid.size(); ++i) {
    if (busid[i] < '0' || busid[i] > '9') return -1;
    n = n * 10 + (busid[i] - '0');
  }
  return n <= kMaxBusPort ? n : -1;
}

// Accepts one to ten digits and a final newline; *uid is untouched on failure. The newline shows
// the record is complete: "10" cut from "1000\n" is rejected instead of naming uid 10. Ten digits
// fit in 64 bits, so "4294967296\n" is computed exactly and then fails the 32-bit check.
bool ParseHelperRecordUid(const std::string& text, uint32_t* uid) {
  if (text.size() < 2 || text.size() > 11 || text.back() != '\n' || (text[0] == '0' && text.size() > 2)) {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *uid = static_cast<uint32_t>(v);
  return true;
}

HelperResult HelperAttach(const HelperOptions& opt, uint32_t caller_uid, const std::string& busid,
                          uint32_t server_port) {
  if (ParseHelperBusId(busid) < 0) return Refused("malformed bus id \"" + busid + "\" (only 1-N is attached)");
  if (server_port == 0 || server_port > 0xFFFF) return Refused("server port " + std::to_string(server_port) + " out of range");
  const auto port16 = static_cast<uint16_t>(server_port);
  const std::string server = "127.0.0.1:" + std::to_string(server_port);
  // Nothing is sent to a server that is not the caller's own: its listener
  // is asked before the import is sent, the connection it accepted after
  // its answer, before the kernel is given the device.
  auto owned_by_caller = [&](bool known, uint32_t owner, const char* what, std::string* why) {
    if (!known) {
      *why = "no local user owns the " + std::string(what) + " on " + server;
      return false;
    }
    if (owner != caller_uid) {
      *why = "the " + std::string(what) + " on " + server + " belongs to uid " + std::to_string(owner);
      return false;
    }
    return true;
  };
  std::string why;
  uint32_t owner = 0;
  const bool listener_known = opt.listener_owner && opt.listener_owner(port16, &owner);
  if (!owned_by_caller(listener_known, owner, "listener", &why)) return Refused(why);

  const std::string attach_path = opt.sysfs_dir + "/attach";
  // Reached only once the caller is known to own the listener, so a request without a server of
  // its own loads no module.
  if (access(attach_path.c_str(), F_OK) != 0) {
    if (!opt.load_module || !opt.load_module(&why)) return Failed("vhci-hcd is missing and was not loaded (" + why + ")");
    if (access(attach_path.c_str(), F_OK) != 0) return Failed("vhci-hcd is loaded but " + attach_path + " is missing");
  }
  bool refused = false;
  // Runs on the fresh connection. The listener may have changed since the first check, for
  // instance while modprobe ran. The refused flag records that this check ended the import, which
  // selects Refused over Failed below.
  auto listener_still_callers = [&](int, std::string* not_own) {
    uint32_t o = 0;
    const bool known = opt.listener_owner && opt.listener_owner(port16, &o);
    refused = !owned_by_caller(known, o, "listener", not_own);
    return !refused;
  };
  ImportedDevice dev;
  if (!ImportUsbipDevice("127.0.0.1", port16, busid, opt.timeout_ms, listener_still_callers, &dev, &why)) {
    const std::string text = busid + " from " + server + " not imported: " + why;
    return refused ? Refused(text) : Failed(text);
  }
  const bool server_known = opt.server_owner && opt.server_owner(dev.fd, &owner);
  if (!owned_by_caller(server_known, owner, "server", &why)) {
    close(dev.fd);
    return Refused(busid + " from " + server + " not attached: " + why);
  }

  HelperResult result;
  {
    StateLock lock(opt.state_dir);
    if (!lock.held()) {
      close(dev.fd);
      return Failed("cannot lock " + opt.state_dir + ": " + strerror(errno));
    }
    // Comes before the attach because the port taken next is a free one, and a leftover record
    // would still name its former owner if writing the new one failed.
    ForgetFreePortsLocked(opt);
    const int port = WriteVhciAttach(opt.sysfs_dir, dev, &why);
    if (port < 0) {
      result = Failed("attaching " + busid + " failed: " + why);
    } else if (!WriteFileWhole(StateFile(opt, static_cast<uint32_t>(port)), std::to_string(caller_uid) + "\n")) {
      // Unknown to the helper it could never be detached by the caller.
      const std::string err = strerror(errno);
      // err is copied before this call, which may change errno. The lock is still held, so no
      // other helper call sees the port attached without a record.
      WriteVhciDetach(opt.sysfs_dir, port, &why);
      result = Failed("cannot record port " + std::to_string(port) + " under " + opt.state_dir + ": " + err);
    } else {
      mkdir(opt.usbip_records_dir.c_str(), 0700);
      // Only for `usbip port`: the attach stands without it.
      WriteFileWhole(UsbipRecordFile(opt, static_cast<uint32_t>(port)),
                     "127.0.0.1 " + std::to_string(server_port) + " " + busid + "\n");
      result = {HelperResult::kOk, "", static_cast<uint32_t>(port)};
    }
  }
  // The kernel holds its own reference to the socket once attached.
  close(dev.fd);
  return result;
}

HelperResult HelperDetach(const HelperOptions& opt, uint32_t caller_uid, uint32_t vhci_port) {
  const std::string port = std::to_string(vhci_port);
  if (vhci_port > kMaxVhciPort) return Refused("port " + port + " was not attached by this helper");
  StateLock lock(opt.state_dir);
  if (!lock.held()) return Failed("cannot lock " + opt.state_dir + ": " + strerror(errno));
  ForgetFreePortsLocked(opt);
  uint32_t owner = 0;
  if (!ReadStateUid(opt, vhci_port, &owner)) return Refused("port " + port + " was not attached by this helper");
  if (owner != caller_uid) return Refused("port " + port + " was attached for uid " + std::to_string(owner));
  std::string why;
  if (!WriteVhciDetach(opt.sysfs_dir, static_cast<int>(vhci_port), &why)) {
    return Failed("detaching port " + port + " failed: " + why);
  }
  // Only after the kernel let go of the port: when the detach fails the record stays, and its
  // owner can try again.
  ForgetPortLocked(opt, vhci_port);
  return {HelperResult::kOk, "", vhci_port};
}

// fd is the client end, so the peer is the server whose uid is wanted. Addresses and ports are
// converted to host byte order for LoopbackPeerUid.
bool LoopbackServerUid(int fd, uint32_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  TcpConnectionId id;
  id.peer_addr = ntohl(peer.sin_addr.s_addr);
  id.peer_port = ntohs(peer.sin_port);
  id.local_addr = ntohl(local.sin_addr.s_addr);
  id.local_port = ntohs(local.sin_port);
  return LoopbackPeerUid(id, uid);
}

bool LoadVhciModule(std::string* why) {
  const pid_t pid = fork();
  if (pid < 0) {
    *why = strerror(errno);
    return false;
  }
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    // Nothing of the helper's (its bus connection) reaches modprobe.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    // Absolute path, fixed arguments and a fixed environment, with no shell: nothing from the
    // request or the helper's own environment reaches modprobe.
    char* const argv[] = {const_cast<char*>("/usr/sbin/modprobe"), const_cast<char*>("vhci-hcd"), nullptr};
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(argv[0], argv, env);
    // Reached only when execve failed. _exit skips the exit handlers and buffered output copied
    // from the parent.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *why = strerror(errno);
      return false;
    }
  }
  // Death by a signal becomes -1 and is reported like 127; an exit status of 1 gives "modprobe
  // vhci-hcd failed with 1".
  const int r = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (r == 0) return true;
  *why = r == 127 || r < 0 ? "modprobe cannot run" : "modprobe vhci-hcd failed with " + std::to_string(r);
  return false;
}

}  // namespace platform
