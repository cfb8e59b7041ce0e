// Makes the program's own USB/IP device appear on this machine: the device
// plugged into the program's USB/IP server is imported into the local
// vhci-hcd, the way `usbip attach -r 127.0.0.1 -b 1-N` does it:
//   1. open the vhci attach file first, so a missing module or right is
//      found before anything is imported;
//   2. connect to the server and import bus id "1-N" (OP_REQ_IMPORT);
//   3. take a free vhci port of the device's speed from the status files
//      ("hs" ports for low, full and high speed, "ss" ports for super speed);
//   4. write "port sockfd devid speed" to the attach file: the kernel takes
//      over the socket and enumerates the device.
// Detaching writes the vhci port to the detach file. The program's copy of
// the socket stays open while attached and is closed on detach.
//
// The program never runs as root. When it cannot write the attach file itself
// (the module is not loaded, or the file is root's, as it normally is), it
// asks the attach helper on the system bus, which loads the module, imports
// the device from the program's own server and attaches it. When neither
// can, nothing is imported (the device stays on the server for a manual
// `usbip attach`) and one log line says what is missing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// The speeds of the USB/IP device record (as Linux numbers them).
inline constexpr uint32_t kUsbSpeedLow = 1;
inline constexpr uint32_t kUsbSpeedFull = 2;
inline constexpr uint32_t kUsbSpeedHigh = 3;
inline constexpr uint32_t kUsbSpeedSuper = 5;
inline constexpr uint32_t kUsbSpeedSuperPlus = 6;

// One port line of a vhci status file.
struct VhciPortStatus {
  int port = 0;
  bool super_speed_hub = false;  // "ss"; false for "hs" and the old hub-less layout
  bool any_speed = false;        // old layout: one hub for every speed
  bool free = false;             // status 4 (VDEV_ST_NULL)
};

// The port lines of one status file; the heading and malformed lines are
// skipped.
std::vector<VhciPortStatus> ParseVhciStatus(const std::string& text);

// The first free port that fits a device of this speed, or -1.
int PickVhciPort(const std::vector<VhciPortStatus>& ports, uint32_t speed);

// The text written to the attach file.
std::string VhciAttachLine(int vhci_port, int sockfd, uint32_t devid, uint32_t speed);

// The command that imports bus port N by hand while the program cannot.
std::string UsbipAttachCommand(const std::string& address, uint16_t server_port, int bus_port);

// A device imported over a connection to a USB/IP server: the connection
// (blocking, as the kernel expects of the socket it takes over) and the
// record's devid and speed.
struct ImportedDevice {
  int fd = -1;
  uint32_t devid = 0;
  uint32_t speed = 0;
};

// Connects to the server, lets check_server (when set) look at the fresh
// connection before anything is sent, and imports busid. False with *why.
bool ImportUsbipDevice(const std::string& address, uint16_t server_port, const std::string& busid,
                       int timeout_ms, const std::function<bool(int fd, std::string* why)>& check_server,
                       ImportedDevice* out, std::string* why);

// Every port line of the status files of the vhci sysfs folder.
std::vector<VhciPortStatus> ReadVhciStatus(const std::string& sysfs_dir);
// Writes the attach line for the device at a free port of its speed: the
// port, or -1 with *why.
int WriteVhciAttach(const std::string& sysfs_dir, const ImportedDevice& device, std::string* why);
bool WriteVhciDetach(const std::string& sysfs_dir, int vhci_port, std::string* why);

// The attach helper, a system D-Bus service started on demand.
inline constexpr char kAttachHelperBusName[] = "org.corvane.PleqConnectorAttach1";
inline constexpr char kAttachHelperPath[] = "/org/corvane/PleqConnectorAttach1";
inline constexpr char kAttachHelperInterface[] = "org.corvane.PleqConnectorAttach1";
// Its errors: the caller may not ask (polkit), may not ask for this (not its
// server or port, a malformed request), or the machine could not do it.
inline constexpr char kAttachHelperNotAuthorized[] = "org.corvane.PleqConnectorAttach1.Error.NotAuthorized";
inline constexpr char kAttachHelperRefused[] = "org.corvane.PleqConnectorAttach1.Error.Refused";
inline constexpr char kAttachHelperFailed[] = "org.corvane.PleqConnectorAttach1.Error.Failed";

// What a call to the attach helper came to.
struct AttachHelperAnswer {
  enum Kind {
    kOk,
    kNotInstalled,  // the bus knows no such service
    kRefused,       // the helper said no (NotAuthorized or Refused)
    kFailed,        // the helper tried and the machine could not
    kUnreachable,   // no bus, no answer, or the service did not start
  } kind = kUnreachable;
  std::string text;        // the helper's reason or the bus's error
  uint32_t vhci_port = 0;  // kOk of an attach
  bool not_authorized = false;  // kRefused by polkit
};

// Calls Attach(busid, server_port) or Detach(vhci_port) on the bus at
// bus_address (empty: the system bus), allowing polkit to ask the user.
AttachHelperAnswer CallAttachHelperAttach(const std::string& bus_address, const std::string& busid,
                                          uint16_t server_port, int timeout_ms);
AttachHelperAnswer CallAttachHelperDetach(const std::string& bus_address, uint32_t vhci_port, int timeout_ms);

struct VhciOptions {
  // vhci-hcd's first controller: attach, detach, status, status.1, ...
  std::string sysfs_dir = "/sys/devices/platform/vhci_hcd.0";
  // The program's USB/IP server.
  std::string server_address = "127.0.0.1";
  uint16_t server_port = 3240;
  // The bus of the attach helper, asked when the attach file is missing or
  // not ours; empty: the system bus.
  std::string helper_bus;
  // Bound on a call to the helper: polkit may ask the user for a password.
  int helper_timeout_ms = 60000;
  // Bound on the connection and on the import's answer (the server may wait
  // for the device's descriptors first).
  int timeout_ms = 5000;
  // Receives the log lines (3 error, 4 warning, 6 information); unset: none.
  std::function<void(int level, const std::string& text)> log;
};

class VhciAttacher {
 public:
  explicit VhciAttacher(VhciOptions options = {});
  // Detaches every device it attached.
  ~VhciAttacher();
  VhciAttacher(const VhciAttacher&) = delete;
  VhciAttacher& operator=(const VhciAttacher&) = delete;

  // Imports the device at the server's bus port and attaches it to vhci.
  // The vhci port on success; -1 when it was not attached (logged).
  int Attach(int bus_port);
  // Detaches the device of that bus port when this attacher attached it:
  // 0 when detached or nothing was attached, -1 when the kernel refused.
  int Detach(int bus_port);
  void DetachAll();

  // The server's port, once it is known (a server started on port 0).
  void SetServerPort(uint16_t port);

 private:
  struct Attached {
    int bus_port;
    int vhci_port;
    int sockfd;
    bool by_helper;
  };
  void Log(int level, const std::string& text);
  // One warning naming what is missing and the manual command.
  void LogMissingOnce(const std::string& what, const std::string& todo, int bus_port);
  int AttachThroughHelper(int bus_port, const std::string& own_why);
  int DetachLocked(const Attached& a);

  std::mutex mu_;
  VhciOptions opt_;
  std::vector<Attached> attached_;
  bool hint_logged_ = false;
};

// The attacher the device uses when it is plugged in and unplugged: the
// program installs one beside its USB/IP server; none: nothing is attached.
VhciAttacher* InstalledVhci();
// Installs one (null removes it) and returns the previous one. The caller
// keeps it alive while it is installed.
VhciAttacher* InstallVhci(VhciAttacher* attacher);
// What the device calls: attach or detach through the installed attacher,
// nothing without one.
void VhciDevicePluggedIn(int bus_port);
void VhciDeviceUnplugging(int bus_port);

}  // namespace platform
