/*
 * Turns the bytes a USB/IP host sends into checked structures and builds the replies it reads,
 * without sockets and without state kept between calls. The parsers look at whatever has arrived
 * so far and ask for more until a whole request is there. ParseDeviceDescriptors fills the
 * endpoint table that ParseUrbCommand needs to tell isochronous requests from others. A parsed
 * command then gives both the request for the program and a PendingUrb, which BuildRetSubmit later
 * joins with the program's answer. The reply builders append to the caller's vector, so several
 * replies can gather in one buffer.
 */
#include "platform/vbus_usbip_wire.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/vbus_bytes.h"

namespace platform::usbip {
namespace {

// The text is cut at 159 characters, since vsnprintf keeps the last byte of buf for the NUL. The
// attribute lets the compiler check the arguments against fmt.
__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  char buf[160];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

void AppendBe32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4];
  StoreBe32(b, v);
  out->insert(out->end(), b, b + 4);
}

void AppendBe16(std::vector<uint8_t>* out, uint16_t v) {
  uint8_t b[2];
  StoreBe16(b, v);
  out->insert(out->end(), b, b + 2);
}

// A NUL-padded fixed-size text field; a longer text is cut, always leaving
// the closing NUL.
void AppendText(std::vector<uint8_t>* out, const std::string& text, size_t field) {
  // field must be at least 1, or field - 1 wraps round. In a 32-byte field a text of 40 bytes
  // gives 31 bytes and one NUL, and "1-1" gives 3 bytes and 29 NULs; the field size on the wire
  // never changes.
  const size_t n = std::min(text.size(), field - 1);
  out->insert(out->end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(n));
  out->insert(out->end(), field - n, 0);
}

// The bDescriptorType values of the USB standard, found in the second byte of a descriptor.
constexpr uint8_t kDescDevice = 1;
constexpr uint8_t kDescConfiguration = 2;
constexpr uint8_t kDescInterface = 4;
constexpr uint8_t kDescEndpoint = 5;

}  // namespace

// On kNeedMore neither out nor consumed is touched, so the caller can try again from the same
// start once more bytes have come. The four bytes after the code are not looked at.
Parse ParseOpRequest(const uint8_t* data, size_t size, OpRequest* out, size_t* consumed,
                     std::string* error) {
  if (size < kOpHeaderBytes) return Parse::kNeedMore;
  const uint16_t version = LoadBe16(data);
  const uint16_t code = LoadBe16(data + 2);
  // Checked before the code and before the bus id is waited for, so a host with another version is
  // refused as soon as its header is in.
  if (version != kVersion) {
    *error = Format("protocol version 0x%04x, not 0x0111", unsigned{version});
    return Parse::kMalformed;
  }
  if (code == kOpReqDevlist) {
    out->code = code;
    out->busid.clear();
    *consumed = kOpHeaderBytes;
    return Parse::kDone;
  }
  if (code != kOpReqImport) {
    *error = Format("unknown operation 0x%04x", unsigned{code});
    return Parse::kMalformed;
  }
  // An import request is 8 + 32 = 40 bytes; the whole bus id field must be there before it is
  // searched.
  if (size < kOpHeaderBytes + kBusidBytes) return Parse::kNeedMore;
  const char* busid = reinterpret_cast<const char*>(data + kOpHeaderBytes);
  // The NUL must lie inside the field, as it is what ends the text taken below. Bytes after the
  // first NUL are ignored.
  const void* nul = std::memchr(busid, 0, kBusidBytes);
  if (nul == nullptr) {
    *error = "bus id without its closing NUL";
    return Parse::kMalformed;
  }
  out->code = code;
  out->busid.assign(busid, static_cast<const char*>(nul));
  *consumed = kOpHeaderBytes + kBusidBytes;
  return Parse::kDone;
}

// 2 + 2 + 4 bytes, which is kOpHeaderBytes.
void AppendOpHeader(uint16_t code, uint32_t status, std::vector<uint8_t>* out) {
  AppendBe16(out, kVersion);
  AppendBe16(out, code);
  AppendBe32(out, status);
}

// The fixed part adds up to kDeviceRecordBytes: 256 + 32 for the texts, 12 for three 32-bit words,
// 6 for three 16-bit words and 6 for the tail make 312. The host finds fields by position, so
// neither order nor width may change.
void AppendDeviceRecord(const DeviceRecord& r, bool with_interfaces, std::vector<uint8_t>* out) {
  AppendText(out, r.path, kPathBytes);
  AppendText(out, r.busid, kBusidBytes);
  AppendBe32(out, r.busnum);
  AppendBe32(out, r.devnum);
  AppendBe32(out, r.speed);
  AppendBe16(out, r.vendor);
  AppendBe16(out, r.product);
  AppendBe16(out, r.bcd_device);
  // The count travels in one byte. Without the cap 256 interfaces would be announced as 0, and the
  // host would take the triples after it for the next record.
  const size_t count = std::min<size_t>(r.interfaces.size(), 255);
  const uint8_t tail[6] = {r.device_class,        r.device_subclass,        r.device_protocol,
                           r.configuration_value, r.num_configurations, static_cast<uint8_t>(count)};
  out->insert(out->end(), tail, tail + 6);
  if (!with_interfaces) return;
  for (size_t i = 0; i < count; ++i) {
    const InterfaceTriple& t = r.interfaces[i];
    const uint8_t rec[4] = {t.cls, t.subclass, t.protocol, 0};
    out->insert(out->end(), rec, rec + 4);
  }
}

// Endpoint 0 has no endpoint descriptor of its own, so it is set here; the packet sizes and
// intervals start at 0 from their initialisers.
EndpointTypes::EndpointTypes() {
  for (auto& dir : type_) std::fill(std::begin(dir), std::end(dir), EndpointType::kUnknown);
  type_[0][0] = type_[1][0] = EndpointType::kControl;
}

// The range check keeps the lookup inside the 2 by 16 table; anything outside reads as unknown,
// which no caller here treats as isochronous.
EndpointType EndpointTypes::Get(uint32_t direction, uint32_t ep) const {
  if (direction > 1 || ep > 15) return EndpointType::kUnknown;
  return type_[direction][ep];
}

// A later call for the same endpoint replaces the earlier values; a direction or number outside
// the table is ignored.
void EndpointTypes::Set(uint32_t direction, uint32_t ep, EndpointType type, uint16_t max_packet,
                        uint8_t interval) {
  if (direction > 1 || ep > 15) return;
  type_[direction][ep] = type;
  max_packet_[direction][ep] = max_packet;
  interval_[direction][ep] = interval;
}

uint16_t EndpointTypes::MaxPacket(uint32_t direction, uint32_t ep) const {
  return direction > 1 || ep > 15 ? 0 : max_packet_[direction][ep];
}

uint8_t EndpointTypes::Interval(uint32_t direction, uint32_t ep) const {
  return direction > 1 || ep > 15 ? 0 : interval_[direction][ep];
}

// Everything is gathered in a local DeviceDescriptors and moved to out at the end, so a false
// return leaves *out as it was.
bool ParseDeviceDescriptors(const uint8_t* device, size_t device_size, const uint8_t* config,
                            size_t config_size, DeviceDescriptors* out, std::string* error) {
  // The size is tested first, so the bytes after it are read only when they exist.
  if (device_size < 18 || device[0] < 18 || device[1] != kDescDevice) {
    *error = "device descriptor is short or not one";
    return false;
  }
  if (config_size < 9 || config[0] < 9 || config[1] != kDescConfiguration) {
    *error = "configuration descriptor is short or not one";
    return false;
  }
  // wTotalLength is little-endian and may be smaller than config_size; bytes beyond it are not
  // walked.
  const size_t total = LoadLe16(config + 2);
  if (total < 9 || total > config_size) {
    *error = Format("configuration total length %zu with %zu bytes", total, config_size);
    return false;
  }
  DeviceDescriptors d;
  d.device_class = device[4];
  d.device_subclass = device[5];
  d.device_protocol = device[6];
  d.num_configurations = device[17];
  d.configuration_value = config[5];
  // Sized by bNumInterfaces, so an interface that no descriptor describes stays in the list as a
  // triple of zeros and the count remains what the device declares.
  d.interfaces.resize(config[4]);
  std::vector<bool> seen(config[4], false);
  // Walks the descriptors by their bLength; every step moves on by at least
  // two bytes, so the walk ends.
  for (size_t pos = 0; pos < total;) {
    const size_t len = config[pos];
    // pos is below total, so the subtraction cannot wrap. With total 32 and pos 30 a length of 7
    // is refused, and with a single byte left any length of 2 or more is, so desc[1] can be read
    // afterwards.
    if (len < 2 || len > total - pos) {
      *error = Format("descriptor at offset %zu runs past the end (length %zu)", pos, len);
      return false;
    }
    const uint8_t* desc = config + pos;
    // A descriptor too short for the fields read here is skipped, not refused. If an interface
    // number turns up twice with alternate setting 0, the first one counts.
    if (desc[1] == kDescInterface && len >= 9) {
      const uint8_t number = desc[2];
      // Alternate setting 0 names the interface, as a host lists it.
      if (desc[3] == 0 && number < d.interfaces.size() && !seen[number]) {
        d.interfaces[number] = InterfaceTriple{desc[5], desc[6], desc[7]};
        seen[number] = true;
      }
    } else if (desc[1] == kDescEndpoint && len >= 7) {
      // Bit 7 is the direction and the low four bits the number: 0x81 gives direction 1, endpoint
      // 1. Endpoints of all alternate settings are entered, so the last descriptor in the walk
      // decides type, packet size and interval.
      const uint8_t address = desc[2];
      // wMaxPacketSize bits 10-0 are the packet size (the rest count extra
      // transactions of high-speed endpoints).
      d.endpoints.Set(address >> 7, address & 0x0F, static_cast<EndpointType>(desc[3] & 0x03),
                      static_cast<uint16_t>(LoadLe16(desc + 4) & 0x07FF), desc[6]);
    }
    pos += len;
  }
  *out = std::move(d);
  return true;
}

// The header is judged as soon as it is complete, so a bad or oversized request is refused before
// its data is waited for. out is written only after every check has passed; kNeedMore and
// kMalformed leave it alone.
Parse ParseUrbCommand(const uint8_t* data, size_t size, uint32_t devid, const EndpointTypes& types,
                      UrbCommand* out, size_t* consumed, std::string* error) {
  if (size < kVbusHeaderBytes) return Parse::kNeedMore;
  const VbusHeader h = LoadVbusHeader(data, VbusByteOrder::kBig);
  if (h.command != kVbusCmdSubmit && h.command != kVbusCmdUnlink) {
    *error = Format("unknown command %u (seqnum %u)", h.command, h.seqnum);
    return Parse::kMalformed;
  }
  if (h.devid != devid) {
    *error = Format("devid 0x%08x of another device (seqnum %u)", h.devid, h.seqnum);
    return Parse::kMalformed;
  }
  // An unlink is a header and nothing more. The packet list is cleared because out may still hold
  // an earlier isochronous command.
  if (h.command == kVbusCmdUnlink) {
    out->header = h;
    out->iso = false;
    out->data_offset = kVbusHeaderBytes;
    out->data_length = 0;
    out->packets.clear();
    *consumed = kVbusHeaderBytes;
    return Parse::kDone;
  }
  if (h.direction > 1) {
    *error = Format("direction %u (seqnum %u)", h.direction, h.seqnum);
    return Parse::kMalformed;
  }
  if (h.ep > 15) {
    *error = Format("endpoint %u (seqnum %u)", h.ep, h.seqnum);
    return Parse::kMalformed;
  }
  const uint32_t tbl = h.transfer_buffer_length;
  // Bounding the length here also bounds the sum computed for need.
  if (tbl > kMaxTransferBytes) {
    *error = Format("transfer length %u over the limit (seqnum %u)", tbl, h.seqnum);
    return Parse::kMalformed;
  }
  const bool iso = types.Get(h.direction, h.ep) == EndpointType::kIsochronous;
  // The packet count matters only on an isochronous endpoint; for other types it is neither
  // checked nor used for sizing.
  const uint32_t np = h.number_of_packets;
  if (iso && (np == 0 || np > kMaxIsoPackets)) {
    *error = Format("isochronous request with %u packets (seqnum %u)", np, h.seqnum);
    return Parse::kMalformed;
  }
  // Only OUT requests bring data. For a 1000-byte OUT request of 2 isochronous packets need is the
  // header, 1000 bytes and two descriptors; for the same IN request the descriptors follow the
  // header directly.
  const size_t data_length = h.direction == kVbusDirOut ? tbl : 0;
  const size_t desc_bytes = iso ? size_t{np} * kVbusIsoPacketBytes : 0;
  const size_t need = kVbusHeaderBytes + data_length + desc_bytes;
  if (size < need) return Parse::kNeedMore;

  const uint8_t* descs = data + kVbusHeaderBytes + data_length;
  if (iso) {
    // The packets share the one buffer: together they never claim more of it
    // than it has, which also bounds the packed IN data of the answer.
    uint64_t claimed = 0;
    const uint8_t* d = descs;
    for (uint32_t i = 0; i < np; ++i, d += kVbusIsoPacketBytes) {
      const uint32_t offset = LoadBe32(d);
      const uint32_t length = LoadBe32(d + 4);
      // The offset is compared first so that tbl - offset cannot wrap. With a buffer of 100,
      // offset 90 and length 20 are refused, as only 10 bytes remain.
      if (offset > tbl || length > tbl - offset) {
        *error = Format("isochronous packet outside the buffer (seqnum %u, packet %u)", h.seqnum, i);
        return Parse::kMalformed;
      }
      claimed += length;
      // Two packets of 60 bytes at offset 0 of a 100-byte buffer each fit, but together they claim
      // 120 and are refused.
      if (claimed > tbl) {
        *error = Format("isochronous packets claim more than the buffer (seqnum %u)", h.seqnum);
        return Parse::kMalformed;
      }
    }
  }
  out->header = h;
  out->iso = iso;
  out->data_offset = kVbusHeaderBytes;
  out->data_length = data_length;
  // Filled in place once they are known sound: a command parsed into the
  // same UrbCommand again reuses its packet list.
  out->packets.resize(iso ? np : 0);
  for (size_t i = 0; i < out->packets.size(); ++i) {
    out->packets[i] = IsoPacket{LoadBe32(descs + i * kVbusIsoPacketBytes), LoadBe32(descs + i * kVbusIsoPacketBytes + 4)};
  }
  *consumed = need;
  return Parse::kDone;
}

// parsed must be the same start of data that ParseUrbCommand was given, with its bytes still in
// place, since data_offset counts from there. Apart from the seqnum the header keeps the host's
// values.
std::vector<uint8_t> BuildForwardedRequest(const UrbCommand& command, const uint8_t* parsed,
                                           uint32_t program_seqnum) {
  std::vector<uint8_t> request(kVbusHeaderBytes + command.data_length);
  VbusHeader h = command.header;
  h.seqnum = program_seqnum;
  StoreVbusHeader(h, VbusByteOrder::kBig, request.data());
  if (command.data_length > 0) {
    std::memcpy(request.data() + kVbusHeaderBytes, parsed + command.data_offset,
                command.data_length);
  }
  return request;
}

// The packet list is copied, so the command can be parsed into again while the answer is
// outstanding.
PendingUrb MakePendingUrb(const UrbCommand& command) {
  PendingUrb p;
  p.host_seqnum = command.header.seqnum;
  p.direction = command.header.direction;
  p.transfer_buffer_length = command.header.transfer_buffer_length;
  p.iso = command.iso;
  p.packets = command.packets;
  return p;
}

// Space for the header is appended first and filled last, because the lengths and error count are
// known only after the payload. answer must not point into out, which may move as it grows.
bool BuildRetSubmit(const PendingUrb& urb, const uint8_t* answer, size_t size,
                    std::vector<uint8_t>* out, std::string* error) {
  if (size < kVbusHeaderBytes) {
    *error = Format("answer of %zu bytes, shorter than its header", size);
    return false;
  }
  const VbusHeader a = LoadVbusHeader(answer, VbusByteOrder::kHost);
  // In an answer the word that holds transfer_flags in a request is the status, and the
  // transfer_buffer_length word is the actual length.
  const int32_t status = static_cast<int32_t>(a.transfer_flags);
  const uint8_t* payload = answer + kVbusHeaderBytes;
  const size_t present = size - kVbusHeaderBytes;
  const bool in = urb.direction == kVbusDirIn;
  // The answer's data: what its actual_length names, no more than is there.
  const size_t data = in ? std::min<size_t>(a.transfer_buffer_length, present) : 0;

  VbusHeader r;
  r.command = kVbusRetSubmit;
  r.seqnum = urb.host_seqnum;
  r.transfer_flags = static_cast<uint32_t>(status);
  // A request that is not isochronous has no packets: 0, as Linux's own
  // server sends it and dissectors read it.
  r.number_of_packets = urb.iso ? static_cast<uint32_t>(urb.packets.size()) : 0;

  // An offset, not a pointer: out may already hold other replies, and each insert can move its
  // storage.
  const size_t start = out->size();
  out->resize(start + kVbusHeaderBytes);

  if (!urb.iso) {
    if (in) {
      // If the program answers 600 bytes to a request for 512, the host gets 512 and is told 512.
      const size_t n = std::min<size_t>(data, urb.transfer_buffer_length);
      out->insert(out->end(), payload, payload + n);
      r.transfer_buffer_length = static_cast<uint32_t>(n);
    } else {
      // An OUT transfer the device accepted took its whole buffer.
      r.transfer_buffer_length =
          status == 0 ? urb.transfer_buffer_length
                      : std::min(a.transfer_buffer_length, urb.transfer_buffer_length);
    }
    StoreVbusHeader(r, VbusByteOrder::kBig, out->data() + start);
    return true;
  }

  // The program's packet descriptors follow its data; it may give fewer
  // than the request has (or none at all).
  const uint8_t* descs = payload + data;
  // Only whole descriptors count, and those beyond the request's packets are ignored. data is
  // never more than present, so the subtraction holds.
  const size_t given = std::min<size_t>((present - data) / kVbusIsoPacketBytes, urb.packets.size());
  // The program's data is the transfer buffer: packet i is what lies at the
  // request's offset i, as far as the data reaches and the packet allows.
  const size_t buffer = std::min<size_t>(data, urb.transfer_buffer_length);

  auto program_packet = [&](size_t i) {
    return i < given ? LoadVbusIsoPacket(descs + i * kVbusIsoPacketBytes) : VbusIsoPacket{};
  };
  // For IN the length follows from the data, not from the program's descriptor: 300 bytes for
  // packets of 192 at offsets 0, 192 and 384 give 192, 108 and 0. For OUT it is the program's
  // figure, held to the packet's length.
  auto actual_of = [&](size_t i) {
    const IsoPacket& p = urb.packets[i];
    if (in) return p.offset >= buffer ? 0 : static_cast<uint32_t>(std::min<size_t>(p.length, buffer - p.offset));
    return std::min(program_packet(i).actual_length, p.length);
  };
  // The packed IN data first, then the descriptors: two walks, so nothing
  // is gathered aside.
  uint32_t total = 0;
  uint32_t errors = 0;
  // Packing drops any gaps between the packets' offsets, so the bytes sent are exactly the sum of
  // the actual lengths, which the host uses to spread them out again.
  for (size_t i = 0; i < urb.packets.size(); ++i) {
    const uint32_t actual = actual_of(i);
    if (in) out->insert(out->end(), payload + urb.packets[i].offset, payload + urb.packets[i].offset + actual);
    total += actual;
  }
  for (size_t i = 0; i < urb.packets.size(); ++i) {
    const IsoPacket& p = urb.packets[i];
    const VbusIsoPacket prog = program_packet(i);
    if (prog.status != 0) ++errors;
    uint8_t d[kVbusIsoPacketBytes];
    StoreBe32(d, p.offset);
    StoreBe32(d + 4, p.length);
    StoreBe32(d + 8, actual_of(i));
    StoreBe32(d + 12, prog.status);
    out->insert(out->end(), d, d + kVbusIsoPacketBytes);
  }
  r.transfer_buffer_length = total;
  // In a RET_SUBMIT the word that is the interval in a request carries the number of packets with
  // an error.
  r.interval = errors;
  StoreVbusHeader(r, VbusByteOrder::kBig, out->data() + start);
  return true;
}

// The cast keeps the bit pattern of a negative status: -104 goes out as 0xFFFFFF98.
void AppendRetUnlink(uint32_t seqnum, int32_t status, std::vector<uint8_t>* out) {
  VbusHeader r;
  r.command = kVbusRetUnlink;
  r.seqnum = seqnum;
  r.transfer_flags = static_cast<uint32_t>(status);
  const size_t start = out->size();
  out->resize(start + kVbusHeaderBytes);
  StoreVbusHeader(r, VbusByteOrder::kBig, out->data() + start);
}

// The total is worked out first, with the same cap as the descriptors below, so header, data and
// descriptors agree. Packets of 100 and 100 with actual 120 and 50 give 150, the bytes then read
// from data. A packet without an entry in actual counts as 0, and data is not read for OUT.
void AppendIsoRetSubmit(uint32_t seqnum, uint32_t direction, const std::vector<IsoPacket>& packets,
                        const std::vector<uint32_t>& actual, const uint8_t* data,
                        std::vector<uint8_t>* out) {
  VbusHeader r;
  r.command = kVbusRetSubmit;
  r.seqnum = seqnum;
  r.number_of_packets = static_cast<uint32_t>(packets.size());
  uint32_t total = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    total += i < actual.size() ? std::min(actual[i], packets[i].length) : 0;
  }
  r.transfer_buffer_length = total;
  const size_t start = out->size();
  out->resize(start + kVbusHeaderBytes);
  StoreVbusHeader(r, VbusByteOrder::kBig, out->data() + start);
  if (direction == kVbusDirIn && total > 0) out->insert(out->end(), data, data + total);
  for (size_t i = 0; i < packets.size(); ++i) {
    uint8_t d[kVbusIsoPacketBytes];
    StoreBe32(d, packets[i].offset);
    StoreBe32(d + 4, packets[i].length);
    StoreBe32(d + 8, i < actual.size() ? std::min(actual[i], packets[i].length) : 0);
    StoreBe32(d + 12, 0);
    out->insert(out->end(), d, d + kVbusIsoPacketBytes);
  }
}

}  // namespace platform::usbip
