// The privileged attach helper's logic: it runs as root, started by its
// socket unit for one connection, and attaches only what an ordinary user's
// program may have attached: the caller (known from the connection's
// credentials) must be authorised (polkit), the device must be served by a
// USB/IP server listening on 127.0.0.1 whose socket belongs to the caller's
// uid, by bus id "1-N"; the helper connects to that server itself, imports
// the device, checks the answer and writes the attach line. It detaches only
// ports it attached for the same uid; what it attached is kept as one file
// per port under its state folder and forgotten once the port is free.
//
// One request line, one answer line:
//   "attach 127.0.0.1 <server port> 1-<N>"  ->  "ok <vhci port>"
//   "detach <vhci port>"                     ->  "ok"
//   anything refused                         ->  "refused <reason>"
// Every refusal is also one log line with the reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// The longest request line read; anything longer is refused.
inline constexpr size_t kHelperRequestMax = 128;

struct HelperRequest {
  enum Kind { kAttach, kDetach } kind = kAttach;
  uint32_t server_addr = 0;  // host order
  uint16_t server_port = 0;
  int bus_port = 0;   // attach: N of "1-N"
  int vhci_port = 0;  // detach
};

// Parses one request line (without its newline). Refuses, with *why, what is
// not exactly a request of the two forms, a server address other than
// 127.0.0.1 and a bus id other than "1-N" (N 1..127).
bool ParseHelperRequest(const std::string& line, HelperRequest* out, std::string* why);

struct HelperCaller {
  uint32_t uid = 0;
  pid_t pid = 0;
};

struct HelperOptions {
  std::string sysfs_dir = "/sys/devices/platform/vhci_hcd.0";
  std::string state_dir = "/run/pleq-connector-attach";
  int timeout_ms = 5000;
  // Whether the caller may attach at all (polkit); false with *why.
  std::function<bool(const HelperCaller&, std::string* why)> authorise;
  // Loads vhci-hcd when its attach file is missing; false with *why.
  std::function<bool(std::string* why)> load_module;
  // The uid owning the server's end of a loopback connection of ours (the
  // kernel's socket diagnostics); false when none is known.
  std::function<bool(int fd, uint32_t* uid)> server_owner;
  // One line per refusal and per attach or detach done.
  std::function<void(const std::string& text)> log;
};

// The answer line (without newline) to one request line from that caller.
std::string HandleHelperRequest(const std::string& line, const HelperCaller& caller, const HelperOptions& options);

// Serves one connection: reads one request line (bounded in size and time),
// takes the caller from SO_PEERCRED, writes the answer line.
void ServeHelperConnection(int fd, const HelperOptions& options);

// The uid owning the far end of a TCP connection to a local server.
bool LoopbackServerUid(int fd, uint32_t* uid);

// Asks polkit (pkcheck) whether the caller's process may use the action.
bool PolkitAuthorise(const std::string& action_id, const HelperCaller& caller, std::string* why);

// Runs modprobe vhci-hcd; false with *why.
bool LoadVhciModule(std::string* why);

}  // namespace platform
