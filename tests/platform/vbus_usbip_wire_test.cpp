// The USB/IP wire format: what a host may send, and how the program's
// answers become what a Linux vhci-hcd reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip_peer.h"
#include "platform/vbus_usbip_wire.h"
#include "tests/platform/vbus_test_support.h"

namespace platform::usbip {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Submit() puts this in the commands it builds, and the parser gets the same value as the device
// it serves. Commands with another devid, such as the 0x00010002 in MalformedCommands, are
// refused.
constexpr uint32_t kDevid = 0x00010001;

// The byte order is a parameter because the two sides differ: commands from a host are built
// big-endian, while ProgramAnswer() builds the program's answers in host order.
std::vector<uint8_t> Header(const VbusHeader& h, VbusByteOrder order) {
  std::vector<uint8_t> b(kVbusHeaderBytes);
  StoreVbusHeader(h, order, b.data());
  return b;
}

// Nothing is range-checked here on purpose: the malformed cases pass direction 2, endpoint 16 and
// oversized lengths straight through. Fields not set below, such as transfer_flags and interval,
// keep the defaults of VbusHeader unless a test sets them afterwards.
VbusHeader Submit(uint32_t seq, uint32_t ep, uint32_t dir, uint32_t length, uint32_t packets) {
  VbusHeader h;
  h.command = kVbusCmdSubmit;
  h.seqnum = seq;
  h.devid = kDevid;
  h.direction = dir;
  h.ep = ep;
  h.transfer_buffer_length = length;
  h.number_of_packets = packets;
  return h;
}

// Writes 16-byte big-endian packet descriptors that lie back to back in the buffer. A count of 2
// and a length of 32 give offsets 0 and 32; the last eight bytes, actual length and status, stay
// zero as in a request.
void AppendPackets(std::vector<uint8_t>* b, uint32_t count, uint32_t length) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t d[16] = {};
    StoreBe32(d, i * length);
    StoreBe32(d + 4, length);
    b->insert(b->end(), d, d + 16);
  }
}

// The test device's endpoints: 0x01 and 0x82 isochronous, 0x83 interrupt.
EndpointTypes TestEndpoints() {
  const vbus_test::DeviceOptions o;
  const auto dev = vbus_test::DeviceDescriptor(o);
  const auto cfg = vbus_test::ConfigDescriptor(o);
  DeviceDescriptors d;
  std::string why;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so can't be
  // used in a function that returns one.
  EXPECT_TRUE(ParseDeviceDescriptors(dev.data(), dev.size(), cfg.data(), cfg.size(), &d, &why)) << why;
  return d.endpoints;
}

TEST(UsbipWire, OperationRequests) {
  // Two bytes of version, two of operation code and four of status, all big-endian: version
  // 0x0111, operation 0x8005.
  const std::vector<uint8_t> devlist = {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
  // An import request has the same 8-byte start followed by a 32-byte bus id, 40 bytes in all. The
  // zeros added by the resize also terminate the three characters copied in.
  std::vector<uint8_t> import = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  import.resize(40, 0);
  std::memcpy(import.data() + 8, "1-6", 3);

  OpRequest op;
  size_t consumed = 0;
  std::string why;
  // Each proper prefix, the empty one included, must ask for more rather than fail, since a stream
  // may deliver the request in pieces.
  for (size_t n = 0; n < devlist.size(); ++n) {
    EXPECT_EQ(ParseOpRequest(devlist.data(), n, &op, &consumed, &why), Parse::kNeedMore) << n;
  }
  ASSERT_EQ(ParseOpRequest(devlist.data(), devlist.size(), &op, &consumed, &why), Parse::kDone);
  EXPECT_EQ(op.code, kOpReqDevlist);
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(ParseOpRequest(import.data(), 39, &op, &consumed, &why), Parse::kNeedMore);
  ASSERT_EQ(ParseOpRequest(import.data(), import.size(), &op, &consumed, &why), Parse::kDone);
  EXPECT_EQ(op.code, kOpReqImport);
  // The bus id ends at its first NUL; the padding must not become part of the string.
  EXPECT_EQ(op.busid, "1-6");
  EXPECT_EQ(consumed, 40u);

  struct Bad {
    std::vector<uint8_t> bytes;
    const char* why;
  };
  std::vector<uint8_t> no_nul = import;
  // Fills the whole bus id field, so no terminator is left inside the 40 bytes.
  std::memset(no_nul.data() + 8, 'x', 32);
  // One thing is wrong per row: version 0x0106, an unknown code 0x8006, code 0x0005 without the
  // top bit that the accepted codes carry, and a bus id with no end.
  const Bad bad[] = {
      {{0x01, 0x06, 0x80, 0x05, 0, 0, 0, 0}, "version"},
      {{0x01, 0x11, 0x80, 0x06, 0, 0, 0, 0}, "unknown operation"},
      {{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0}, "unknown operation"},
      {no_nul, "NUL"},
  };
  for (const Bad& b : bad) {
    // Cleared so that a message left by an earlier row can't satisfy this row's match.
    why.clear();
    EXPECT_EQ(ParseOpRequest(b.bytes.data(), b.bytes.size(), &op, &consumed, &why), Parse::kMalformed);
    EXPECT_THAT(why, HasSubstr(b.why));
  }
}

TEST(UsbipWire, DeviceRecordLayout) {
  DeviceRecord r;
  r.path = "vbus/1-6";
  r.busid = std::string(40, 'b');  // too long: cut, still NUL-terminated
  r.busnum = 1;
  r.devnum = 6;
  r.speed = 2;
  r.vendor = 0x8086;
  r.product = 0xFFF0;
  r.bcd_device = 0x0100;
  r.configuration_value = 1;
  r.num_configurations = 1;
  r.interfaces = {{1, 1, 0}, {1, 2, 0}, {1, 2, 0}, {3, 0, 0}};
  std::vector<uint8_t> out;
  AppendDeviceRecord(r, true, &out);
  // The fixed part is 256 bytes of path, 32 of bus id, three 4-byte numbers, three 2-byte numbers
  // and six single bytes, 312 together. Four interfaces add 4 bytes each.
  ASSERT_EQ(out.size(), 312u + 16u);
  // The string is read up to the first NUL, so this also shows that the path is terminated.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data())), "vbus/1-6");
  // The bus id field covers bytes 256 to 287. Of the 40 characters 31 are kept, and the last byte
  // of the field is the NUL.
  EXPECT_EQ(out[256 + 30], 'b');
  EXPECT_EQ(out[256 + 31], 0);
  EXPECT_EQ(LoadBe32(&out[288]), 1u);
  EXPECT_EQ(LoadBe32(&out[292]), 6u);
  EXPECT_EQ(LoadBe32(&out[296]), 2u);
  // Vendor, product and device version are big-endian pairs. Then come three zero class bytes,
  // which the record above leaves unset, the configuration value, the number of configurations and
  // the interface count of 4.
  EXPECT_THAT(std::vector<uint8_t>(out.begin() + 300, out.begin() + 312),
              ElementsAre(0x80, 0x86, 0xFF, 0xF0, 0x01, 0x00, 0, 0, 0, 1, 1, 4));
  // Each interface is its three class bytes plus one zero byte of padding.
  EXPECT_THAT(std::vector<uint8_t>(out.begin() + 312, out.end()),
              ElementsAre(1, 1, 0, 0, 1, 2, 0, 0, 1, 2, 0, 0, 3, 0, 0, 0));
  out.clear();
  AppendDeviceRecord(r, false, &out);
  EXPECT_EQ(out.size(), 312u);
}

TEST(UsbipWire, DescriptorsGiveInterfacesAndEndpointTypes) {
  const vbus_test::DeviceOptions o;
  const auto dev = vbus_test::DeviceDescriptor(o);
  const auto cfg = vbus_test::ConfigDescriptor(o);
  DeviceDescriptors d;
  std::string why;
  ASSERT_TRUE(ParseDeviceDescriptors(dev.data(), dev.size(), cfg.data(), cfg.size(), &d, &why));
  // The two equal {1, 2, 0} entries must both survive; the list isn't reduced to distinct triples.
  const std::vector<InterfaceTriple> want = {{1, 1, 0}, {1, 2, 0}, {1, 2, 0}, {3, 0, 0}};
  EXPECT_EQ(d.interfaces, want);
  EXPECT_EQ(d.num_configurations, 1);
  EXPECT_EQ(d.configuration_value, 1);
  EXPECT_EQ(d.endpoints.Get(kVbusDirOut, 1), EndpointType::kIsochronous);
  EXPECT_EQ(d.endpoints.Get(kVbusDirIn, 2), EndpointType::kIsochronous);
  EXPECT_EQ(d.endpoints.Get(kVbusDirIn, 3), EndpointType::kInterrupt);
  // Endpoint types are kept by direction as well as number: endpoint 1 exists only as OUT, so
  // asking for IN 1 finds nothing.
  EXPECT_EQ(d.endpoints.Get(kVbusDirIn, 1), EndpointType::kUnknown);
  // Endpoint 0 has no descriptor of its own in USB, yet it must be known as control.
  EXPECT_EQ(d.endpoints.Get(kVbusDirOut, 0), EndpointType::kControl);

  struct Bad {
    std::vector<uint8_t> dev, cfg;
    const char* why;
  };
  auto zero_len = cfg;
  // Byte 9 is the length byte of the first descriptor after the 9-byte configuration header.
  zero_len[9] = 0;  // a descriptor of length 0 must not stall the walk
  auto past_end = cfg;
  past_end[cfg.size() - 7] = 9;  // the last descriptor claims two bytes too many
  auto total_over = cfg;
  // Byte 2 is the low byte of the little-endian total length. The high byte is left alone, so the
  // case relies on size + 1 not carrying into it.
  total_over[2] = static_cast<uint8_t>(cfg.size() + 1);
  auto wrong_type = dev;
  // Byte 1 is the descriptor type: 1 is a device, 2 a configuration.
  wrong_type[1] = 2;
  // The last two rows are one byte short of the smallest complete input: 17 of the 18 device
  // descriptor bytes, and 8 of the 9 configuration header bytes.
  const Bad bad[] = {
      {dev, zero_len, "runs past"},
      {dev, past_end, "runs past"},
      {dev, total_over, "total length"},
      {wrong_type, cfg, "device descriptor"},
      {std::vector<uint8_t>(dev.begin(), dev.begin() + 17), cfg, "device descriptor"},
      {dev, std::vector<uint8_t>(cfg.begin(), cfg.begin() + 8), "configuration descriptor"},
  };
  for (const Bad& b : bad) {
    why.clear();
    EXPECT_FALSE(ParseDeviceDescriptors(b.dev.data(), b.dev.size(), b.cfg.data(), b.cfg.size(), &d, &why));
    EXPECT_THAT(why, HasSubstr(b.why));
  }
}

TEST(UsbipWire, CommandsThatParse) {
  const EndpointTypes types = TestEndpoints();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t consumed;
    bool iso;
    // Payload bytes that follow the header, not the length asked for: the control IN case asks for
    // 18 bytes and carries 0.
    size_t data_length;
    size_t packets;
  };
  // Lays a command out in wire order: header, payload, then packet descriptors.
  auto make = [](VbusHeader h, size_t data, uint32_t packets, uint32_t packet_len) {
    auto b = Header(h, VbusByteOrder::kBig);
    b.resize(b.size() + data, 0x5A);
    AppendPackets(&b, packets, packet_len);
    return b;
  };
  VbusHeader unlink = Submit(9, 0, 0, 0, 0);
  unlink.command = kVbusCmdUnlink;
  // In an unlink the word after the common header fields is the seqnum of the request to cancel,
  // and VbusHeader reads it as transfer_flags. This one names request 4.
  unlink.transfer_flags = 4;
  // The endpoint's type decides whether packet descriptors are expected, not number_of_packets
  // alone. The unknown endpoint claims 3 packets and still ends after 48 bytes, and control
  // accepts both 0 and 0xFFFFFFFF. Isochronous OUT has payload and descriptors, 48 + 640 + 160
  // bytes; isochronous IN has only the descriptors, 48 + 160.
  const Case cases[] = {
      {"control IN", make(Submit(1, 0, 1, 18, 0xFFFFFFFF), 0, 0, 0), 48, false, 0, 0},
      {"control OUT with data", make(Submit(2, 0, 0, 1, 0), 1, 0, 0), 49, false, 1, 0},
      {"isochronous OUT", make(Submit(3, 1, 0, 640, 10), 640, 10, 64), 48 + 640 + 160, true, 640, 10},
      {"isochronous IN", make(Submit(4, 2, 1, 320, 10), 0, 10, 32), 48 + 160, true, 0, 10},
      {"interrupt IN", make(Submit(5, 3, 1, 64, 0), 0, 0, 0), 48, false, 0, 0},
      {"unknown endpoint", make(Submit(6, 5, 1, 8, 3), 0, 0, 0), 48, false, 0, 0},
      {"unlink", Header(unlink, VbusByteOrder::kBig), 48, false, 0, 0},
  };
  for (const Case& c : cases) {
    UrbCommand cmd;
    size_t consumed = 0;
    std::string why;
    // Every cut short of the whole command asks for more.
    for (size_t n = 0; n < c.consumed; n += 7) {
      EXPECT_EQ(ParseUrbCommand(c.bytes.data(), n, kDevid, types, &cmd, &consumed, &why),
                Parse::kNeedMore)
          << c.name << " at " << n;
    }
    ASSERT_EQ(ParseUrbCommand(c.bytes.data(), c.bytes.size(), kDevid, types, &cmd, &consumed, &why),
              Parse::kDone)
        << c.name << ": " << why;
    EXPECT_EQ(consumed, c.consumed) << c.name;
    EXPECT_EQ(cmd.iso, c.iso) << c.name;
    EXPECT_EQ(cmd.data_length, c.data_length) << c.name;
    EXPECT_EQ(cmd.packets.size(), c.packets) << c.name;
  }
}

TEST(UsbipWire, MalformedCommands) {
  const EndpointTypes types = TestEndpoints();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  };
  // Takes explicit offsets, which AppendPackets() can't, so packets may overlap or leave the
  // buffer. With a 64-byte buffer, {40, 32} ends at 72. {0xFFFFFFF0, 0x20} would wrap to 16 in
  // 32-bit arithmetic and seem to fit. Three times {0, 32} fit one by one but claim 96 bytes
  // together.
  auto with_packets = [](VbusHeader h, std::vector<std::pair<uint32_t, uint32_t>> packets) {
    auto b = Header(h, VbusByteOrder::kBig);
    // Only OUT commands carry payload ahead of the descriptors.
    if (h.direction == kVbusDirOut) b.resize(b.size() + h.transfer_buffer_length);
    for (auto [offset, length] : packets) {
      uint8_t d[16] = {};
      StoreBe32(d, offset);
      StoreBe32(d + 4, length);
      b.insert(b.end(), d, d + 16);
    }
    return b;
  };
  VbusHeader ret = Submit(1, 0, 1, 8, 0);
  // This command code belongs to answers, which travel from the device side to the host, so a host
  // may not send it.
  ret.command = kVbusRetSubmit;
  VbusHeader other_device = Submit(1, 0, 1, 8, 0);
  other_device.devid = 0x00010002;
  // Most rows are a bare header, and the verdict must come from it alone. The oversized OUT, for
  // one, must be refused at once and not answered with kNeedMore while its payload is awaited.
  // 0xFFFFFFF0 is -16 when read as a signed length.
  const Case cases[] = {
      {"answer command from a host", Header(ret, VbusByteOrder::kBig), "unknown command"},
      {"zero command", std::vector<uint8_t>(48, 0), "unknown command"},
      {"other devid", Header(other_device, VbusByteOrder::kBig), "devid"},
      {"direction 2", Header(Submit(1, 0, 2, 8, 0), VbusByteOrder::kBig), "direction"},
      {"endpoint 16", Header(Submit(1, 16, 1, 8, 0), VbusByteOrder::kBig), "endpoint"},
      {"negative length", Header(Submit(1, 0, 1, 0xFFFFFFF0, 0), VbusByteOrder::kBig), "transfer length"},
      {"length over the read limit", Header(Submit(1, 0, 0, kMaxTransferBytes + 1, 0), VbusByteOrder::kBig),
       "transfer length"},
      {"isochronous without packets", Header(Submit(1, 2, 1, 320, 0), VbusByteOrder::kBig), "0 packets"},
      {"isochronous non-ISO marker", Header(Submit(1, 2, 1, 320, 0xFFFFFFFF), VbusByteOrder::kBig), "packets"},
      {"isochronous 1025 packets", Header(Submit(1, 1, 0, 320, 1025), VbusByteOrder::kBig), "1025 packets"},
      {"packet past the buffer", with_packets(Submit(1, 2, 1, 64, 2), {{0, 32}, {40, 32}}), "outside"},
      {"packet offset past the buffer", with_packets(Submit(1, 2, 1, 64, 1), {{0xFFFFFFF0, 0x20}}), "outside"},
      {"packets overlap to claim more", with_packets(Submit(1, 2, 1, 64, 3), {{0, 32}, {0, 32}, {0, 32}}),
       "claim more"},
  };
  for (const Case& c : cases) {
    UrbCommand cmd;
    size_t consumed = 0;
    std::string why;
    EXPECT_EQ(ParseUrbCommand(c.bytes.data(), c.bytes.size(), kDevid, types, &cmd, &consumed, &why),
              Parse::kMalformed)
        << c.name;
    EXPECT_THAT(why, HasSubstr(c.why)) << c.name;
  }
}

TEST(UsbipWire, ForwardedRequestIsBigEndianWithTheProgramsSeqnum) {
  const EndpointTypes types = TestEndpoints();
  VbusHeader h = Submit(77, 1, 0, 64, 2);
  h.transfer_flags = 0x0200;
  h.interval = 1;
  auto bytes = Header(h, VbusByteOrder::kBig);
  // Every payload byte has a different value, so a copy from the wrong place fails the comparison
  // below.
  for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<uint8_t>(i));
  AppendPackets(&bytes, 2, 32);
  UrbCommand cmd;
  size_t consumed = 0;
  std::string why;
  ASSERT_EQ(ParseUrbCommand(bytes.data(), bytes.size(), kDevid, types, &cmd, &consumed, &why), Parse::kDone);
  // 5000 stands in for the host's seqnum 77, so the request carries a number from the program's
  // side; the remaining fields checked below must pass through unchanged.
  const auto fwd = BuildForwardedRequest(cmd, bytes.data(), 5000);
  ASSERT_EQ(fwd.size(), 48u + 64u);  // the packet descriptors stay behind
  const VbusHeader f = LoadVbusHeader(fwd.data(), VbusByteOrder::kBig);
  EXPECT_EQ(f.seqnum, 5000u);
  EXPECT_EQ(f.command, kVbusCmdSubmit);
  EXPECT_EQ(f.devid, kDevid);
  EXPECT_EQ(f.ep, 1u);
  EXPECT_EQ(f.transfer_flags, 0x0200u);
  EXPECT_EQ(f.transfer_buffer_length, 64u);
  // The count stays at 2 even though the 32 bytes of descriptors are dropped.
  EXPECT_EQ(f.number_of_packets, 2u);
  EXPECT_EQ(f.interval, 1u);
  EXPECT_TRUE(std::equal(fwd.begin() + 48, fwd.end(), bytes.begin() + 48));
}

// --- Answers ---

struct Ret {
  // Answers reuse the request's fields: transfer_flags holds the status, transfer_buffer_length
  // the actual length and interval the error count.
  VbusHeader header;
  std::vector<uint8_t> data;
  std::vector<VbusIsoPacket> packets;
};

// Runs BuildRetSubmit() on a program's answer and takes the result apart again, so the tests can
// check header, data and packet descriptors separately.
Ret Translate(const PendingUrb& urb, const std::vector<uint8_t>& answer) {
  std::vector<uint8_t> out;
  std::string why;
  EXPECT_TRUE(BuildRetSubmit(urb, answer.data(), answer.size(), &out, &why)) << why;
  Ret r;
  r.header = LoadVbusHeader(out.data(), VbusByteOrder::kBig);
  // The direction has to come from the pending request, because the answer's own direction field
  // is zero. An OUT answer has a nonzero actual length but no data behind it.
  const size_t data = urb.direction == kVbusDirIn ? r.header.transfer_buffer_length : 0;
  r.data.assign(out.begin() + 48, out.begin() + 48 + static_cast<ptrdiff_t>(data));
  const size_t rest = out.size() - 48 - data;
  // The host gets one descriptor per packet it asked for, even when the program described fewer or
  // none.
  EXPECT_EQ(rest, urb.iso ? urb.packets.size() * 16 : 0u);
  for (size_t i = 48 + data; i + 16 <= out.size(); i += 16) {
    r.packets.push_back({LoadBe32(&out[i]), LoadBe32(&out[i + 4]), LoadBe32(&out[i + 8]), LoadBe32(&out[i + 12])});
  }
  return r;
}

// An answer as the program writes it: host-order header, then data, then
// (isochronous) room for ten packet descriptors.
std::vector<uint8_t> ProgramAnswer(uint32_t seq, uint32_t dir, uint32_t actual, std::vector<uint8_t> data,
                                   std::vector<VbusIsoPacket> packets = {}, int32_t status = 0) {
  VbusHeader a;
  a.command = kVbusRetSubmit;
  a.seqnum = seq;
  a.direction = dir;
  // A negative errno is stored as its two's complement bits; the tests cast it back to int32_t.
  a.transfer_flags = static_cast<uint32_t>(status);
  // Set independently of the data size, so a case can claim 100 bytes and supply only 10.
  a.transfer_buffer_length = actual;
  auto b = Header(a, VbusByteOrder::kHost);
  b.insert(b.end(), data.begin(), data.end());
  if (!packets.empty()) {
    // The area is ten descriptors of 16 bytes whatever the packet count. Two packets leave eight
    // zero entries, and an eleventh would be dropped. With an empty list there is no area at all.
    std::vector<uint8_t> area(160, 0);
    for (size_t i = 0; i < packets.size() && i < 10; ++i) StoreVbusIsoPacket(packets[i], &area[16 * i]);
    b.insert(b.end(), area.begin(), area.end());
  }
  return b;
}

// Builds the record of a request waiting for its answer. Packets split the buffer evenly: 320
// bytes in 10 packets give offsets 0, 32 and so on to 288. With 0 packets the request isn't
// isochronous and the loop, with its division, never runs.
PendingUrb Pending(uint32_t dir, uint32_t length, uint32_t packets) {
  PendingUrb p;
  // Differs from the 7 used in the answers, so a test can tell which seqnum was sent back.
  p.host_seqnum = 41;
  p.direction = dir;
  p.transfer_buffer_length = length;
  p.iso = packets > 0;
  for (uint32_t i = 0; i < packets; ++i) p.packets.push_back({i * (length / packets), length / packets});
  return p;
}

// Descriptors that report each packet as fully transferred, at most ten because the program's
// answer has room for no more.
std::vector<VbusIsoPacket> FullPackets(uint32_t count, uint32_t length) {
  std::vector<VbusIsoPacket> v;
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 10); ++i) v.push_back({i * length, length, length, 0});
  return v;
}

// Bytes 0, 1, 2 and so on, wrapping after 255, so that data taken from a wrong offset shows up.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

TEST(UsbipWire, NonIsochronousAnswers) {
  struct Case {
    const char* name;
    PendingUrb urb;
    std::vector<uint8_t> answer;
    int32_t status;
    uint32_t actual;
  };
  // For IN the length sent is the smallest of what was asked, claimed and present: 199 bytes for a
  // 9-byte request give 9, and a claim of 100 with 10 present gives 10. A successful OUT reports
  // its full buffer although the program says 0. A stall keeps its status and has no data.
  const Case cases[] = {
      {"descriptor shorter than asked", Pending(1, 64, 0), ProgramAnswer(7, 1, 18, Ramp(18)), 0, 18},
      {"whole configuration to a 9-byte request", Pending(1, 9, 0), ProgramAnswer(7, 1, 199, Ramp(199)), 0, 9},
      {"actual_length beyond the data present", Pending(1, 255, 0), ProgramAnswer(7, 1, 100, Ramp(10)), 0, 10},
      {"empty IN answer", Pending(1, 8, 0), ProgramAnswer(7, 1, 0, {}), 0, 0},
      {"OUT accepted takes its buffer", Pending(0, 1, 0), ProgramAnswer(7, 0, 0, {}), 0, 1},
      {"stalled request", Pending(1, 8, 0), ProgramAnswer(7, 1, 0, {}, {}, -EPIPE), -EPIPE, 0},
  };
  for (const Case& c : cases) {
    const Ret r = Translate(c.urb, c.answer);
    EXPECT_EQ(r.header.command, kVbusRetSubmit) << c.name;
    EXPECT_EQ(r.header.seqnum, 41u) << c.name;  // the host's, not the program's
    // The host matches an answer by seqnum; devid, direction and endpoint are zero in answers.
    EXPECT_EQ(r.header.devid, 0u) << c.name;
    EXPECT_EQ(r.header.direction, 0u) << c.name;
    EXPECT_EQ(r.header.ep, 0u) << c.name;
    EXPECT_EQ(static_cast<int32_t>(r.header.transfer_flags), c.status) << c.name;
    EXPECT_EQ(r.header.transfer_buffer_length, c.actual) << c.name;
    EXPECT_EQ(r.header.number_of_packets, 0u) << c.name;
    EXPECT_EQ(r.data, c.urb.direction ? Ramp(c.actual) : std::vector<uint8_t>()) << c.name;
    EXPECT_TRUE(r.packets.empty()) << c.name;
  }
  std::vector<uint8_t> out;
  std::string why;
  // One byte less than a header, so there is nothing to translate and the call must fail.
  const auto short_answer = std::vector<uint8_t>(47, 0);
  EXPECT_FALSE(BuildRetSubmit(Pending(1, 8, 0), short_answer.data(), short_answer.size(), &out, &why));
}

TEST(UsbipWire, IsochronousOutAnswerCountsItsPackets) {
  // 640 bytes in 10 packets, answered the program's way: actual_length 0 and
  // ten descriptors {i*64, 64, 64, 0}.
  const Ret r = Translate(Pending(0, 640, 10), ProgramAnswer(7, 0, 0, {}, FullPackets(10, 64)));
  // The sum of the ten descriptors, not the 0 in the program's header.
  EXPECT_EQ(r.header.transfer_buffer_length, 640u);
  EXPECT_EQ(r.header.number_of_packets, 10u);
  EXPECT_EQ(r.header.interval, 0u);  // error_count
  ASSERT_EQ(r.packets.size(), 10u);
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(r.packets[i].offset, i * 64);
    EXPECT_EQ(r.packets[i].length, 64u);
    EXPECT_EQ(r.packets[i].actual_length, 64u);
  }

  // Twelve packets: the program describes ten; the last two took nothing,
  // and the total still matches the descriptors.
  const Ret twelve = Translate(Pending(0, 384, 12), ProgramAnswer(7, 0, 0, {}, FullPackets(12, 32)));
  ASSERT_EQ(twelve.packets.size(), 12u);
  EXPECT_EQ(twelve.packets[9].actual_length, 32u);
  EXPECT_EQ(twelve.packets[10].actual_length, 0u);
  // Offsets come from the host's request, so packet 11 keeps 11 * 32 even though the program never
  // described it.
  EXPECT_EQ(twelve.packets[11].offset, 352u);
  // Ten packets of 32 bytes; the full 384 would disagree with the descriptors.
  EXPECT_EQ(twelve.header.transfer_buffer_length, 320u);

  // A descriptor claiming more than its packet is held to the packet; a
  // failed packet is counted.
  auto packets = FullPackets(2, 32);
  packets[0].actual_length = 999;
  packets[1].status = static_cast<uint32_t>(-EXDEV);
  const Ret odd = Translate(Pending(0, 64, 2), ProgramAnswer(7, 0, 0, {}, packets));
  EXPECT_EQ(odd.packets[0].actual_length, 32u);
  EXPECT_EQ(static_cast<int32_t>(odd.packets[1].status), -EXDEV);
  // The 999 counts as 32, and the failed packet still contributes the 32 bytes it reports.
  EXPECT_EQ(odd.header.transfer_buffer_length, 64u);
  EXPECT_EQ(odd.header.interval, 1u);

  // No descriptors at all: nothing was taken.
  const Ret none = Translate(Pending(0, 320, 10), ProgramAnswer(7, 0, 0, {}));
  // Unlike a plain OUT, an isochronous one isn't assumed to have taken its buffer.
  EXPECT_EQ(none.header.transfer_buffer_length, 0u);
  EXPECT_EQ(none.packets.size(), 10u);
}

TEST(UsbipWire, IsochronousInAnswerCutAndCounted) {
  struct Case {
    const char* name;
    uint32_t length;
    uint32_t packets;
    // Bytes of audio in the program's answer, which may be fewer or more than the buffer holds.
    size_t pcm;
    std::vector<uint32_t> actual;
  };
  // The bytes present fill the packets in order: 320 bytes fill five packets of 64, 40 bytes give
  // 32 and 8, and 1792 are cut to the buffer's 320. The program's descriptors claim full packets
  // throughout, so they can't be the source of these counts. That is also why packets 11 and 12
  // are full here, unlike in the OUT case.
  const Case cases[] = {
      {"ten full packets", 320, 10, 320, std::vector<uint32_t>(10, 32)},
      {"half the buffer answered", 640, 10, 320, {64, 64, 64, 64, 64, 0, 0, 0, 0, 0}},
      {"part of a packet", 64, 2, 40, {32, 8}},
      {"more PCM than the buffer", 320, 10, 1792, std::vector<uint32_t>(10, 32)},
      {"twelve packets, ten described", 384, 12, 384, std::vector<uint32_t>(12, 32)},
      {"no PCM", 320, 10, 0, std::vector<uint32_t>(10, 0)},
  };
  for (const Case& c : cases) {
    const PendingUrb urb = Pending(1, c.length, c.packets);
    const auto pcm = Ramp(c.pcm);
    const Ret r = Translate(urb, ProgramAnswer(7, 1, static_cast<uint32_t>(c.pcm), pcm,
                                               FullPackets(c.packets, c.length / c.packets)));
    ASSERT_EQ(r.packets.size(), c.packets) << c.name;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < c.packets; ++i) {
      EXPECT_EQ(r.packets[i].offset, urb.packets[i].offset) << c.name;
      EXPECT_EQ(r.packets[i].length, urb.packets[i].length) << c.name;
      EXPECT_EQ(r.packets[i].actual_length, c.actual[i]) << c.name << " packet " << i;
      sum += r.packets[i].actual_length;
    }
    // vhci-hcd compares the header's length with the sum of the packets' actual lengths, so the
    // two must agree.
    EXPECT_EQ(r.header.transfer_buffer_length, sum) << c.name;
    EXPECT_LE(sum, c.length) << c.name;
    // These packets have no gaps, so the packed data is simply the start of the audio.
    EXPECT_EQ(r.data, std::vector<uint8_t>(pcm.begin(), pcm.begin() + sum)) << c.name;
  }
}

TEST(UsbipWire, IsochronousInDataIsPackedFromEachPacketsOffset) {
  // Packets with gaps between them: the data sent is each packet's part of
  // the buffer, one after the other.
  PendingUrb urb;
  urb.host_seqnum = 3;
  urb.direction = kVbusDirIn;
  urb.transfer_buffer_length = 100;
  urb.iso = true;
  urb.packets = {{0, 10}, {50, 10}};
  // 55 bytes cover the first packet and reach 5 bytes into the second, which starts at 50.
  const auto pcm = Ramp(55);
  const Ret r = Translate(urb, ProgramAnswer(7, 1, 55, pcm));
  ASSERT_EQ(r.packets.size(), 2u);
  EXPECT_EQ(r.packets[0].actual_length, 10u);
  EXPECT_EQ(r.packets[1].actual_length, 5u);
  std::vector<uint8_t> want(pcm.begin(), pcm.begin() + 10);
  // Bytes 10 to 49 belong to no packet and are left out, so 15 bytes are sent.
  want.insert(want.end(), pcm.begin() + 50, pcm.begin() + 55);
  EXPECT_EQ(r.data, want);
}

TEST(UsbipWire, RetUnlink) {
  std::vector<uint8_t> out;
  AppendRetUnlink(9, -ECONNRESET, &out);
  ASSERT_EQ(out.size(), 48u);
  const VbusHeader h = LoadVbusHeader(out.data(), VbusByteOrder::kBig);
  EXPECT_EQ(h.command, kVbusRetUnlink);
  EXPECT_EQ(h.seqnum, 9u);
  EXPECT_EQ(static_cast<int32_t>(h.transfer_flags), -ECONNRESET);
  // The status takes bytes 20 to 23; the rest of the 48-byte header must be zero.
  EXPECT_TRUE(std::all_of(out.begin() + 24, out.end(), [](uint8_t b) { return b == 0; }));
}

// /proc/net/tcp as the kernel writes it: the peer's socket is the line whose
// local address is the peer and whose remote address is the server.
TEST(UsbipPeer, OwnerFromProcNetTcp) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
      "   1: 0100007F:0CA8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
      "   2: 0100007F:D431 0100007F:0CA8 01 00000000:00000000 00:00000000 00000000 65534        0 3 1\n"
      "   3: 0100007F:D432 0100007F:0CA8 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n";
  struct Case {
    uint16_t peer_port;
    bool found;
    uint32_t uid;
  };
  // Uid 0 is a valid owner, so only the return value tells found from not found.
  for (const Case& c : {Case{0xD431, true, 65534}, Case{0xD432, true, 0}, Case{0xD433, false, 0}}) {
    // No row has this uid, so a lookup that reports success without setting it would be noticed.
    uint32_t uid = 777;
    const bool found = PeerUidFromProcNetTcp(text, TcpConnectionId{0x7F000001, c.peer_port, 0x7F000001, 3240}, &uid);
    EXPECT_EQ(found, c.found) << c.peer_port;
    if (c.found) {
      EXPECT_EQ(uid, c.uid) << c.peer_port;
    }
  }
  uint32_t uid = 0;
  // A line that doesn't have the expected columns must be passed over without a match.
  EXPECT_FALSE(PeerUidFromProcNetTcp("header only\n garbage line\n", TcpConnectionId{}, &uid));
}

}  // namespace
}  // namespace platform::usbip
