// The virtual USB bus driver: the component outside the program that
// presents the program's virtual USB device to a host and hands every request
// the host sends to that device back to the program, which answers it.
//
// The exchange, whatever the back-end:
// - the driver is found by its hardware id and opened (Vbus);
// - the opened driver (VbusHandle) answers three control calls: the status of
//   its 127 ports, plug a device in, unplug it;
// - one Read = one forwarded request: the 48-byte request header with all ten
//   words big-endian, followed by the OUT data;
// - one Write = one answer: the 48-byte answer header with all ten words in
//   host order, followed by its data; answers are matched by seqnum, may come
//   in any order and from several threads at once (the driver serialises
//   them), and are never waited for.
//
// Back-ends: the USB/IP server (vbus_usbip.h) and a fake for tests
// (vbus_fake.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/event.h"

namespace platform {

// Sizes of the exchange.
inline constexpr size_t kVbusHeaderBytes = 48;
inline constexpr size_t kVbusSetupBytes = 8;
inline constexpr size_t kVbusIsoPacketBytes = 16;
// One read delivers at most this many bytes (header and OUT data).
inline constexpr size_t kVbusMaxRequestBytes = 1000000;
inline constexpr size_t kVbusPluginInfoBytes = 16;
inline constexpr size_t kVbusUnplugInfoBytes = 4;
inline constexpr size_t kVbusPortsStatusBytes = 128;
inline constexpr int kVbusFirstPort = 1;
inline constexpr int kVbusLastPort = 127;

// The command word of a header.
inline constexpr uint32_t kVbusCmdSubmit = 1;
inline constexpr uint32_t kVbusCmdUnlink = 2;
inline constexpr uint32_t kVbusRetSubmit = 3;
inline constexpr uint32_t kVbusRetUnlink = 4;

inline constexpr uint32_t kVbusDirOut = 0;
inline constexpr uint32_t kVbusDirIn = 1;

// The 48-byte header of a forwarded request and of an answer: ten 32-bit
// words and the setup packet. Words 5, 6 and 9 change meaning in an answer.
struct VbusHeader {
  uint32_t command = 0;
  uint32_t seqnum = 0;
  uint32_t devid = 0;
  uint32_t direction = 0;
  uint32_t ep = 0;
  uint32_t transfer_flags = 0;          // answer: status (a signed errno, 0 = success)
  uint32_t transfer_buffer_length = 0;  // answer: actual_length
  uint32_t start_frame = 0;
  uint32_t number_of_packets = 0;
  uint32_t interval = 0;                // answer: error_count
  uint8_t setup[kVbusSetupBytes] = {};  // kept as it travels (little-endian USB fields)
};

enum class VbusByteOrder { kBig, kHost };

// Writes the header's ten words in the given order, then the setup packet.
void StoreVbusHeader(const VbusHeader& header, VbusByteOrder order, uint8_t* out48);
VbusHeader LoadVbusHeader(const uint8_t* in48, VbusByteOrder order);

// One isochronous packet descriptor as the program writes it after an
// isochronous answer's data: four 32-bit words in host order.
struct VbusIsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t actual_length = 0;
  uint32_t status = 0;
};
void StoreVbusIsoPacket(const VbusIsoPacket& packet, uint8_t* out16);
VbusIsoPacket LoadVbusIsoPacket(const uint8_t* in16);

// The plug-in record, 16 bytes little-endian:
// devid (4), vendor (2), product (2), version (2), speed (1), number of
// interfaces (1), class, subclass and protocol of interface 0 (1 each),
// port (1, signed, 1 to 127).
struct VbusPluginInfo {
  uint32_t devid = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t version = 0;
  uint8_t speed = 0;
  uint8_t num_interfaces = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  int8_t port = 0;
};
void EncodeVbusPluginInfo(const VbusPluginInfo& info, uint8_t* out16);
VbusPluginInfo DecodeVbusPluginInfo(const uint8_t* in16);

// The unplug record, 4 bytes: the port (signed), then three zero bytes.
void EncodeVbusUnplugInfo(int port, uint8_t* out4);

// An opened bus driver. Every call is safe from any thread.
class VbusHandle {
 public:
  virtual ~VbusHandle() = default;

  // The ports' status: byte n (1 to 127) is 0 when port n is free; byte 0 is
  // not a port. Writes into out and returns the number of bytes the driver
  // gave (128 from a sound driver, which needs size >= 128), or -1 when it
  // refused.
  virtual int GetPortsStatus(uint8_t* out, size_t size) = 0;
  // Plugs a device in with the 16-byte plug-in record: 0 accepted, -1
  // refused (wrong record size, port out of range or taken, driver gone).
  virtual int PlugIn(const uint8_t* record, size_t size) = 0;
  // Unplugs the device of the 4-byte unplug record: 0 accepted, -1 refused.
  virtual int Unplug(const uint8_t* record, size_t size) = 0;

  // Manual-reset event, signalled while at least one forwarded request waits
  // to be read. A reader waits for it together with its own shutdown event.
  virtual Event& ReadEvent() = 0;
  // Takes the oldest forwarded request without waiting: copies it into buf
  // and returns its length; a request longer than size is cut to size.
  // Returns 0 when none waits, -1 when the driver has failed for good.
  virtual int Read(uint8_t* buf, size_t size) = 0;
  // Writes one answer (header in host order, then its data). 0 when the
  // driver took it, -1 when it refused it; either way nothing is waited for.
  virtual int Write(const uint8_t* answer, size_t size) = 0;

  // Interrupt-IN requests apart from Read, for a device whose interrupt
  // thread answers them on its own pace and need not wake its reader for
  // each. After a call that returns true the driver keeps every interrupt-IN
  // request for ReadInterrupt instead of Read, and sets arrived (which must
  // outlive the handle) when one comes while none waited. A driver that
  // cannot returns false and goes on handing them to Read.
  virtual bool TakeInterruptRequests(Event* arrived) {
    (void)arrived;
    return false;
  }
  // First takes in, without waiting, what the host has sent that nobody has
  // read yet (requests for Read among it go there), then takes the oldest
  // interrupt-IN request as Read takes a request: its length, 0 when none
  // waits, -1 when the driver has failed for good.
  virtual int ReadInterrupt(uint8_t* buf, size_t size) {
    (void)buf;
    (void)size;
    return 0;
  }
  // Isochronous requests of a stream the driver paces itself may go to
  // take instead of waiting for Read, so the device's reader need not wake
  // for each. take gets one request in Read's layout (the buffer is its to
  // change) and returns true when it took it, false to leave it to Read.
  // It runs with the driver's lock held, on the driver's thread or on one
  // calling the handle: it must return soon and must not call the handle.
  // Null stops it; once this returns, take is not running and will not
  // run. True when the driver offers the path; false (the default): every
  // request goes to Read.
  using IsochronousTake = std::function<bool(uint8_t* request, size_t size)>;
  virtual bool TakeIsochronous(IsochronousTake take) {
    (void)take;
    return false;
  }
  // A device thread that answers its streams' requests once per step may
  // bracket a step's answers with these, on that thread: the isochronous
  // answers written in between go to the host together at EndStep. The
  // driver may send them on the calling thread there, when its lock is
  // free at once, instead of waking its own thread for them; neither call
  // ever waits for a lock. Without them (the default), each answer goes on
  // its way as it is written.
  virtual void BeginStep() {}
  virtual void EndStep() {}
};

// Results of VbusWaitRead besides a request's length.
inline constexpr int kVbusReadFailed = -1;
inline constexpr int kVbusReadTimeout = -2;
inline constexpr int kVbusReadShutdown = -3;

// Waits up to timeout_ms (kWaitForever: no limit) for a forwarded request or
// for shutdown, whichever comes first; when both are there the request is
// read first. Returns the request's length, kVbusReadTimeout,
// kVbusReadShutdown (the event is left signalled) or kVbusReadFailed.
// shutdown may be null.
int VbusWaitRead(VbusHandle& handle, Event* shutdown, uint8_t* buf, size_t size, int timeout_ms);

// A bus driver as the system knows it.
class Vbus {
 public:
  virtual ~Vbus() = default;
  // The device path of the driver whose hardware id equals hardware_id
  // exactly (case-sensitive): 0 with *path set, -1 when there is none.
  virtual int FindDevicePath(const std::string& hardware_id, std::string* path) = 0;
  // Opens the driver at path; null when it cannot be opened.
  virtual std::unique_ptr<VbusHandle> Open(const std::string& path) = 0;
};

// The bus driver installed on this machine: the program installs its USB/IP
// server at start, tests install a fake. Null: no bus driver is installed.
Vbus* InstalledVbus();
// Installs a bus (null removes it) and returns the previous one. The caller
// keeps the bus alive while it is installed.
Vbus* InstallVbus(Vbus* bus);

}  // namespace platform
