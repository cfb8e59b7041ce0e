// The USB/IP server's parsing of what a host sends, fed from bytes instead of
// a socket, and the translation of the program's answers for whatever the
// host managed to submit.
//
// Input: [a][n][n bytes of configuration descriptor][stream]. The stream is
// read as a host connection: operation requests until an import, then
// CMD_SUBMIT and CMD_UNLINK. Each submit is forwarded and answered with the
// last 8*a bytes of the input taken as the program's answer. The
// translation's promises are checked: the RET_SUBMIT is as long as its
// header, data and descriptors say; isochronous packets add up to
// actual_length; IN data never exceeds the request's buffer.
//
// Isochronous submits and every unlink also go through the server's
// adaptation of the streams (time moves on by the submit's start_frame in
// microseconds, and the answer bytes stand for the device's blocks): the
// answers it makes keep the same promises, and the blocks it hands the
// device are whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <map>

#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip_iso.h"
#include "platform/vbus_usbip_wire.h"

namespace {

using namespace platform;
using namespace platform::usbip;

constexpr uint8_t kDevice[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0xF0, 0xFF,
                                 0x01, 0x01, 0x00, 0x01, 0, 1, 3, 1};
constexpr uint32_t kDevid = 0x00010001;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRet(const PendingUrb& urb, const std::vector<uint8_t>& ret) {
  Check(ret.size() >= kVbusHeaderBytes);
  const VbusHeader h = LoadVbusHeader(ret.data(), VbusByteOrder::kBig);
  Check(h.command == kVbusRetSubmit && h.seqnum == urb.host_seqnum);
  const size_t data = urb.direction == kVbusDirIn ? h.transfer_buffer_length : 0;
  if (urb.direction == kVbusDirIn) Check(h.transfer_buffer_length <= urb.transfer_buffer_length);
  const size_t descs = urb.iso ? urb.packets.size() * kVbusIsoPacketBytes : 0;
  Check(ret.size() == kVbusHeaderBytes + data + descs);
  if (!urb.iso) return;
  Check(h.number_of_packets == urb.packets.size());
  uint64_t sum = 0;
  for (size_t i = 0; i < urb.packets.size(); ++i) {
    const uint8_t* d = ret.data() + kVbusHeaderBytes + data + i * kVbusIsoPacketBytes;
    Check(LoadBe32(d) == urb.packets[i].offset && LoadBe32(d + 4) == urb.packets[i].length);
    Check(LoadBe32(d + 8) <= urb.packets[i].length);
    sum += LoadBe32(d + 8);
  }
  Check(sum == h.transfer_buffer_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t answer_len = std::min<size_t>(size_t{data[0]} * 8, size);
  const size_t config_len = std::min<size_t>(data[1], size - 2);
  const uint8_t* config = data + 2;
  const uint8_t* answer = data + size - answer_len;
  const uint8_t* stream = config + config_len;
  const size_t stream_len = size - 2 - config_len;

  DeviceDescriptors desc;
  std::string why;
  if (!ParseDeviceDescriptors(kDevice, sizeof kDevice, config, config_len, &desc, &why)) {
    // The speakerphone's endpoints, so isochronous parsing is reached without
    // a sound descriptor in the input.
    desc = DeviceDescriptors{};
    desc.endpoints.Set(kVbusDirOut, 1, EndpointType::kIsochronous);
    desc.endpoints.Set(kVbusDirIn, 2, EndpointType::kIsochronous);
    desc.endpoints.Set(kVbusDirIn, 3, EndpointType::kInterrupt);
  } else {
    Check(desc.interfaces.size() == config[4]);
  }

  constexpr IsoStreamShape kShape{32, 1000};
  IsoCapture capture(kShape);
  IsoPlayback playback(kShape);
  std::map<uint32_t, PendingUrb> held;
  int64_t now = 0;
  uint32_t at_device = 0;
  std::vector<IsoAnswer> answers;
  auto settle = [&] {
    at_device += capture.DeviceRequestsWanted(at_device, now);
    if (at_device > 0) {
      capture.Block(answer, answer_len, now);
      --at_device;
    }
    playback.Tick(now);
    std::vector<uint8_t> block;
    while (playback.TakeBlock(0, &block)) Check(block.size() == kShape.block_bytes());
    capture.Complete(now, &answers);
    playback.Complete(now, &answers);
    for (const IsoAnswer& a : answers) {
      auto it = held.find(a.host_seqnum);
      Check(it != held.end() && a.due_us <= now);
      CheckRet(it->second, a.ret);
      held.erase(it);
    }
    answers.clear();
  };

  bool imported = false;
  uint32_t program_seq = 1;
  size_t pos = 0;
  // Every parse that is not kDone ends the stream; every kDone consumes at
  // least 8 bytes, so the loop ends.
  while (pos < stream_len) {
    size_t consumed = 0;
    if (!imported) {
      OpRequest op;
      if (ParseOpRequest(stream + pos, stream_len - pos, &op, &consumed, &why) != Parse::kDone) break;
      Check(consumed >= kOpHeaderBytes && consumed <= stream_len - pos);
      imported = op.code == kOpReqImport;
      pos += consumed;
      continue;
    }
    UrbCommand cmd;
    if (ParseUrbCommand(stream + pos, stream_len - pos, kDevid, desc.endpoints, &cmd, &consumed, &why) !=
        Parse::kDone) {
      break;
    }
    Check(consumed >= kVbusHeaderBytes && consumed <= stream_len - pos);
    Check(cmd.data_offset + cmd.data_length <= consumed);
    if (cmd.header.command == kVbusCmdSubmit) {
      const std::vector<uint8_t> fwd = BuildForwardedRequest(cmd, stream + pos, program_seq++);
      Check(fwd.size() == kVbusHeaderBytes + cmd.data_length);
      const PendingUrb urb = MakePendingUrb(cmd);
      std::vector<uint8_t> ret;
      if (BuildRetSubmit(urb, answer, answer_len, &ret, &why)) CheckRet(urb, ret);
      now += cmd.header.start_frame & 0xFFFFF;
      if (cmd.iso && held.count(cmd.header.seqnum) == 0) {
        held.emplace(cmd.header.seqnum, urb);
        if (cmd.header.direction == kVbusDirIn) {
          capture.Submit(cmd, now);
        } else {
          playback.Submit(cmd, stream + pos, now);
        }
      }
    } else {
      std::vector<uint8_t> ret;
      AppendRetUnlink(cmd.header.seqnum, -104, &ret);
      Check(ret.size() == kVbusHeaderBytes);
      const uint32_t target = cmd.header.transfer_flags;
      if (capture.Unlink(target) || playback.Unlink(target)) held.erase(target);
    }
    settle();
    pos += consumed;
  }
  // The streams run out: everything held is answered once its data and its
  // frames are there.
  for (int i = 0; i < 200 && !held.empty(); ++i) {
    now += 10000;
    settle();
  }
  return 0;
}
