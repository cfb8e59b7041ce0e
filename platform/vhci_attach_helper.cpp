#include "platform/vhci_attach_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/clock.h"
#include "platform/vbus_usbip_peer.h"
#include "platform/vhci_attach.h"

namespace platform {
namespace {

constexpr uint32_t kLoopback = 0x7f000001;
constexpr int kMaxBusPort = 127;

// A decimal number without sign, leading zero or anything else, at most max.
bool ParseDecimal(const std::string& text, long max, long* out) {
  if (text.empty() || text.size() > 6 || (text.size() > 1 && text[0] == '0')) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

std::vector<std::string> SplitSpaces(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  for (;;) {
    const size_t space = line.find(' ', at);
    words.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return words;
}

std::string StateFile(const HelperOptions& opt, int vhci_port) {
  return opt.state_dir + "/port-" + std::to_string(vhci_port);
}

// Forgets the ports the kernel reports free: their devices are gone.
void ForgetFreePorts(const HelperOptions& opt) {
  for (const VhciPortStatus& p : ReadVhciStatus(opt.sysfs_dir)) {
    if (p.free) unlink(StateFile(opt, p.port).c_str());
  }
}

bool ReadStateUid(const HelperOptions& opt, int vhci_port, uint32_t* uid) {
  std::ifstream in(StateFile(opt, vhci_port));
  long v = -1;
  std::string text;
  if (!(in >> text) || !ParseDecimal(text, 0xFFFFFFFFL, &v)) return false;
  *uid = static_cast<uint32_t>(v);
  return true;
}

bool WriteStateUid(const HelperOptions& opt, int vhci_port, uint32_t uid) {
  mkdir(opt.state_dir.c_str(), 0700);
  std::ofstream out(StateFile(opt, vhci_port), std::ios::trunc);
  out << uid << "\n";
  return static_cast<bool>(out.flush());
}

}  // namespace

bool ParseHelperRequest(const std::string& line, HelperRequest* out, std::string* why) {
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) {
      *why = "not a request";
      return false;
    }
  }
  const std::vector<std::string> w = SplitSpaces(line);
  long v = 0;
  if (w[0] == "attach" && w.size() == 4) {
    in_addr addr{};
    if (inet_pton(AF_INET, w[1].c_str(), &addr) != 1 || ntohl(addr.s_addr) != kLoopback) {
      *why = "server address is not 127.0.0.1";
      return false;
    }
    if (!ParseDecimal(w[2], 65535, &v) || v == 0) {
      *why = "malformed server port";
      return false;
    }
    out->server_port = static_cast<uint16_t>(v);
    out->server_addr = kLoopback;
    if (w[3].rfind("1-", 0) != 0 || !ParseDecimal(w[3].substr(2), kMaxBusPort, &v) || v == 0) {
      *why = "malformed bus id (only 1-N is attached)";
      return false;
    }
    out->kind = HelperRequest::kAttach;
    out->bus_port = static_cast<int>(v);
    return true;
  }
  if (w[0] == "detach" && w.size() == 2) {
    if (!ParseDecimal(w[1], 0xFFFF, &v)) {
      *why = "malformed vhci port";
      return false;
    }
    out->kind = HelperRequest::kDetach;
    out->vhci_port = static_cast<int>(v);
    return true;
  }
  *why = "not a request";
  return false;
}

std::string HandleHelperRequest(const std::string& line, const HelperCaller& caller, const HelperOptions& opt) {
  const std::string who = "uid " + std::to_string(caller.uid) + " pid " + std::to_string(caller.pid);
  auto refuse = [&](const std::string& reason) {
    if (opt.log) opt.log("refused " + who + ": " + reason);
    return "refused " + reason;
  };
  HelperRequest req;
  std::string why;
  if (!ParseHelperRequest(line, &req, &why)) return refuse(why);
  if (!opt.authorise || !opt.authorise(caller, &why)) return refuse("not authorised by polkit (" + why + ")");
  ForgetFreePorts(opt);

  if (req.kind == HelperRequest::kDetach) {
    uint32_t owner = 0;
    if (!ReadStateUid(opt, req.vhci_port, &owner)) {
      return refuse("port " + std::to_string(req.vhci_port) + " was not attached by this helper");
    }
    if (owner != caller.uid) {
      return refuse("port " + std::to_string(req.vhci_port) + " was attached for uid " + std::to_string(owner));
    }
    if (!WriteVhciDetach(opt.sysfs_dir, req.vhci_port, &why)) {
      return refuse("detaching port " + std::to_string(req.vhci_port) + " failed: " + why);
    }
    unlink(StateFile(opt, req.vhci_port).c_str());
    if (opt.log) opt.log("detached port " + std::to_string(req.vhci_port) + " for " + who);
    return "ok";
  }

  const std::string attach_path = opt.sysfs_dir + "/attach";
  if (access(attach_path.c_str(), F_OK) != 0) {
    if (!opt.load_module || !opt.load_module(&why)) return refuse("vhci-hcd is missing and was not loaded (" + why + ")");
    if (access(attach_path.c_str(), F_OK) != 0) return refuse("vhci-hcd is loaded but " + attach_path + " is missing");
  }
  const std::string busid = "1-" + std::to_string(req.bus_port);
  const std::string server = "127.0.0.1:" + std::to_string(req.server_port);
  // Nothing is sent to a server that is not the caller's own.
  auto own_server = [&](int fd, std::string* not_own) {
    uint32_t owner = 0;
    if (!opt.server_owner || !opt.server_owner(fd, &owner)) {
      *not_own = "the owner of the server on " + server + " is not known";
      return false;
    }
    if (owner != caller.uid) {
      *not_own = "the server on " + server + " belongs to uid " + std::to_string(owner);
      return false;
    }
    return true;
  };
  ImportedDevice dev;
  if (!ImportUsbipDevice("127.0.0.1", req.server_port, busid, opt.timeout_ms, own_server, &dev, &why)) {
    return refuse(busid + " from " + server + " not imported: " + why);
  }
  const int port = WriteVhciAttach(opt.sysfs_dir, dev, &why);
  // The kernel holds its own reference to the socket once attached.
  close(dev.fd);
  if (port < 0) return refuse("attaching " + busid + " failed: " + why);
  if (!WriteStateUid(opt, port, caller.uid)) {
    // Unknown to the helper it could never be detached by the caller.
    WriteVhciDetach(opt.sysfs_dir, port, &why);
    return refuse("cannot record port " + std::to_string(port) + " under " + opt.state_dir);
  }
  if (opt.log) opt.log("attached " + busid + " from " + server + " at port " + std::to_string(port) + " for " + who);
  return "ok " + std::to_string(port);
}

void ServeHelperConnection(int fd, const HelperOptions& opt) {
  ucred cred{};
  socklen_t len = sizeof cred;
  std::string answer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    if (opt.log) opt.log("refused: the caller's credentials are unknown");
    answer = "refused the caller's credentials are unknown";
  } else {
    const HelperCaller caller{cred.uid, cred.pid};
    std::string line;
    const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(opt.timeout_ms);
    bool ended = false;
    while (!ended && line.size() <= kHelperRequestMax) {
      const uint64_t now = MonotonicMs();
      pollfd p{fd, POLLIN, 0};
      if (now >= deadline || poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
      char buf[kHelperRequestMax + 1];
      const ssize_t n = recv(fd, buf, kHelperRequestMax + 1 - line.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      const size_t nl = line.find('\n');
      if (nl != std::string::npos) {
        ended = nl + 1 == line.size();
        if (!ended) break;  // more than one line
        line.pop_back();
      }
    }
    if (!ended) {
      const std::string reason = "not one request line of at most " + std::to_string(kHelperRequestMax) + " bytes";
      if (opt.log) opt.log("refused uid " + std::to_string(caller.uid) + " pid " + std::to_string(caller.pid) + ": " + reason);
      answer = "refused " + reason;
    } else {
      answer = HandleHelperRequest(line, caller, opt);
    }
  }
  answer += "\n";
  send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

bool LoopbackServerUid(int fd, uint32_t* uid) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || local.sin_family != AF_INET) {
    return false;
  }
  // The server's end of our connection was cloned from its listening
  // socket and carries the listener's owner.
  TcpConnectionId id;
  id.peer_addr = ntohl(peer.sin_addr.s_addr);
  id.peer_port = ntohs(peer.sin_port);
  id.local_addr = ntohl(local.sin_addr.s_addr);
  id.local_port = ntohs(local.sin_port);
  return LoopbackPeerUid(id, uid);
}

namespace {

// Runs a program (full path, no shell) with its output discarded; its exit
// status, or -1.
int RunQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    execve(args[0], args.data(), env);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool PolkitAuthorise(const std::string& action_id, const HelperCaller& caller, std::string* why) {
  // The process is named with its start time, so a pid reused meanwhile
  // by another process is not taken for the caller.
  std::ifstream stat("/proc/" + std::to_string(caller.pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) {
    *why = "the caller's process is gone";
    return false;
  }
  std::istringstream fields(text.substr(close_paren + 2));
  std::string f;
  // Fields after the name start at field 3; the start time is field 22.
  for (int i = 3; i <= 22 && (fields >> f); ++i) {}
  const std::string process = std::to_string(caller.pid) + "," + f + "," + std::to_string(caller.uid);
  const int r = RunQuiet({"/usr/bin/pkcheck", "--action-id", action_id, "--process", process});
  if (r == 0) return true;
  // pkcheck: 1 not authorised, 2 and 3 only after an authentication that
  // nobody can give here; anything else is its own failure.
  if (r == 1) {
    *why = "polkit said no";
  } else if (r == 2 || r == 3) {
    *why = "polkit asks for an authentication";
  } else {
    *why = "pkcheck failed (" + std::to_string(r) + "), is polkitd running?";
  }
  return false;
}

bool LoadVhciModule(std::string* why) {
  const int r = RunQuiet({"/usr/sbin/modprobe", "vhci-hcd"});
  if (r == 0) return true;
  *why = r == 127 || r < 0 ? "modprobe cannot run" : "modprobe vhci-hcd failed with " + std::to_string(r);
  return false;
}

}  // namespace platform
