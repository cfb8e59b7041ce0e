// The USB/IP wire format as the bus driver's USB/IP server speaks it, kept
// apart from the sockets so it can be tested and fuzzed on bytes alone:
// parsing what a host sends (operation requests, CMD_SUBMIT, CMD_UNLINK),
// building what it reads back (device list, import reply, RET_SUBMIT,
// RET_UNLINK), and the translation between the program's request and answer
// layout and the wire form a Linux vhci-hcd accepts.
//
// Everything on the wire is big-endian; the program's answers are in host
// order. Every length that comes from the host is checked against the bytes
// received and against the limits below before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/vbus.h"

namespace platform::usbip {

inline constexpr uint16_t kVersion = 0x0111;
inline constexpr uint16_t kOpReqDevlist = 0x8005;
inline constexpr uint16_t kOpRepDevlist = 0x0005;
inline constexpr uint16_t kOpReqImport = 0x8003;
inline constexpr uint16_t kOpRepImport = 0x0003;

inline constexpr size_t kOpHeaderBytes = 8;
inline constexpr size_t kBusidBytes = 32;
inline constexpr size_t kPathBytes = 256;
inline constexpr size_t kDeviceRecordBytes = 312;
inline constexpr size_t kInterfaceRecordBytes = 4;

// The most isochronous packets one request may carry (as Linux allows).
inline constexpr uint32_t kMaxIsoPackets = 1024;
// The largest transfer a request may name: what one forwarded request can
// carry after its header.
inline constexpr uint32_t kMaxTransferBytes =
    static_cast<uint32_t>(kVbusMaxRequestBytes - kVbusHeaderBytes);

// Status of an operation reply.
enum OpStatus : uint32_t {
  kStOk = 0,
  kStNotAvailable = 1,
  kStDevBusy = 2,
  kStDevErr = 3,
  kStNoDev = 4,
  kStError = 5,
};

enum class Parse { kNeedMore, kDone, kMalformed };

// --- Operations (before import) ---

struct OpRequest {
  uint16_t code = 0;
  std::string busid;  // OP_REQ_IMPORT only
};

// Parses the operation request at the start of data. kDone sets *consumed;
// kMalformed sets *error.
Parse ParseOpRequest(const uint8_t* data, size_t size, OpRequest* out, size_t* consumed,
                     std::string* error);

struct InterfaceTriple {
  uint8_t cls = 0;
  uint8_t subclass = 0;
  uint8_t protocol = 0;
  bool operator==(const InterfaceTriple&) const = default;
};

// The device record of a device list and of an import reply.
struct DeviceRecord {
  std::string path;
  std::string busid;
  uint32_t busnum = 0;
  uint32_t devnum = 0;
  uint32_t speed = 0;
  uint16_t vendor = 0;
  uint16_t product = 0;
  uint16_t bcd_device = 0;
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  uint8_t device_protocol = 0;
  uint8_t configuration_value = 0;
  uint8_t num_configurations = 0;
  std::vector<InterfaceTriple> interfaces;  // bNumInterfaces is its size
};

void AppendOpHeader(uint16_t code, uint32_t status, std::vector<uint8_t>* out);
// The 312-byte record; with_interfaces adds one 4-byte triple per interface
// (device list), without it the record stands alone (import reply).
void AppendDeviceRecord(const DeviceRecord& record, bool with_interfaces, std::vector<uint8_t>* out);

// --- Descriptors ---

enum class EndpointType : uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3, kUnknown = 4 };

// The transfer type of each endpoint by direction (kVbusDirOut/In) and
// number; endpoint 0 is control both ways, the rest unknown until a
// configuration descriptor names them. With the type go the endpoint's
// wMaxPacketSize and bInterval, which set an isochronous stream's pace.
struct EndpointTypes {
  EndpointTypes();
  EndpointType Get(uint32_t direction, uint32_t ep) const;
  void Set(uint32_t direction, uint32_t ep, EndpointType type, uint16_t max_packet = 0,
           uint8_t interval = 0);
  // 0 for an endpoint no descriptor names.
  uint16_t MaxPacket(uint32_t direction, uint32_t ep) const;
  uint8_t Interval(uint32_t direction, uint32_t ep) const;

 private:
  EndpointType type_[2][16];
  uint16_t max_packet_[2][16] = {};
  uint8_t interval_[2][16] = {};
};

// What the device list and the request parsing need from a device's
// descriptors.
struct DeviceDescriptors {
  uint8_t device_class = 0;
  uint8_t device_subclass = 0;
  uint8_t device_protocol = 0;
  uint8_t num_configurations = 0;
  uint8_t configuration_value = 0;
  std::vector<InterfaceTriple> interfaces;  // alternate setting 0, by number
  EndpointTypes endpoints;
};

// Reads the device descriptor (18 bytes) and the whole configuration
// descriptor (its wTotalLength bytes). False with *error when they are not
// sound: a short or mistyped descriptor, a descriptor running past the end.
bool ParseDeviceDescriptors(const uint8_t* device, size_t device_size, const uint8_t* config,
                            size_t config_size, DeviceDescriptors* out, std::string* error);

// --- Requests after import ---

struct IsoPacket {
  uint32_t offset = 0;
  uint32_t length = 0;
};

struct UrbCommand {
  VbusHeader header;  // in host order; a CMD_UNLINK names its target in transfer_flags
  bool iso = false;
  size_t data_offset = 0;  // the OUT data, inside the parsed bytes
  size_t data_length = 0;
  std::vector<IsoPacket> packets;  // an isochronous request's packets
};

// Parses the CMD_SUBMIT or CMD_UNLINK at the start of data, from a host that
// imported the device with the given devid and endpoint types. kDone sets
// *consumed; kMalformed sets *error.
Parse ParseUrbCommand(const uint8_t* data, size_t size, uint32_t devid, const EndpointTypes& types,
                      UrbCommand* out, size_t* consumed, std::string* error);

// The request as the program reads it: the header with its words
// big-endian, the program's own seqnum in place of the host's, then the OUT
// data (isochronous packet descriptors are not passed on).
std::vector<uint8_t> BuildForwardedRequest(const UrbCommand& command, const uint8_t* parsed,
                                           uint32_t program_seqnum);

// What the server keeps of a forwarded request to translate its answer.
struct PendingUrb {
  uint32_t host_seqnum = 0;
  uint32_t direction = 0;
  uint32_t transfer_buffer_length = 0;
  bool iso = false;
  std::vector<IsoPacket> packets;
};
PendingUrb MakePendingUrb(const UrbCommand& command);

// Translates the program's answer (host-order header, then data; an
// isochronous answer's packet descriptors after its data) into the
// RET_SUBMIT the host reads, appended to out:
// - the header big-endian, with the host's seqnum;
// - IN data cut to the request's buffer length and to the bytes present;
// - an OUT request that succeeded reports its whole buffer transferred;
// - an isochronous answer carries exactly the request's number_of_packets
//   descriptors at the request's offsets and lengths; an IN answer's data is
//   sent packed (each packet's received part, in order), an OUT answer's
//   actual_length is the sum of the packets' actual lengths.
// False with *error when the answer is shorter than its header.
bool BuildRetSubmit(const PendingUrb& urb, const uint8_t* answer, size_t size,
                    std::vector<uint8_t>* out, std::string* error);

void AppendRetUnlink(uint32_t seqnum, int32_t status, std::vector<uint8_t>* out);

// A successful RET_SUBMIT of an isochronous request answered by the server
// itself: one descriptor per request packet at the request's offset and
// length with actual[i] bytes (never more than the packet's length), and
// for an IN request the packets' data packed in order (data holds the sum
// of actual). Appended to out.
void AppendIsoRetSubmit(uint32_t seqnum, uint32_t direction, const std::vector<IsoPacket>& packets,
                        const std::vector<uint32_t>& actual, const uint8_t* data,
                        std::vector<uint8_t>* out);

}  // namespace platform::usbip
