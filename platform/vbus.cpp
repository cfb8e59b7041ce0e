/*
 * Converts the bus driver's records between structs and fixed byte layouts, waits for forwarded
 * requests, and holds the installed bus in one atomic pointer. The header's word order is an
 * argument, while isochronous descriptors use host order and plug-in records little-endian. The
 * converters take no sizes, so the caller's buffer must hold the whole record.
 */
#include "platform/vbus.h"

#include <atomic>
#include <cstring>

#include "platform/vbus_bytes.h"

namespace platform {
namespace {

std::atomic<Vbus*> g_bus{nullptr};

// On a little-endian host the word 1 is the bytes 0 0 0 1 in kBig and 1 0 0 0 in kHost.
uint32_t Load32(const uint8_t* p, VbusByteOrder order) {
  return order == VbusByteOrder::kBig ? LoadBe32(p) : LoadHost32(p);
}

void Store32(uint8_t* p, uint32_t v, VbusByteOrder order) {
  if (order == VbusByteOrder::kBig) {
    StoreBe32(p, v);
  } else {
    StoreHost32(p, v);
  }
}

}  // namespace

void StoreVbusHeader(const VbusHeader& h, VbusByteOrder order, uint8_t* out) {
  const uint32_t words[10] = {h.command,        h.seqnum,
                              h.devid,          h.direction,
                              h.ep,             h.transfer_flags,
                              h.transfer_buffer_length, h.start_frame,
                              h.number_of_packets, h.interval};
  // Word i goes to offset 4 * i, so interval, the tenth, fills bytes 36 to 39 and the setup packet
  // follows at 40, copied unswapped in either order.
  for (int i = 0; i < 10; ++i) Store32(out + 4 * i, words[i], order);
  std::memcpy(out + 40, h.setup, kVbusSetupBytes);
}

VbusHeader LoadVbusHeader(const uint8_t* in, VbusByteOrder order) {
  VbusHeader h;
  h.command = Load32(in, order);
  h.seqnum = Load32(in + 4, order);
  h.devid = Load32(in + 8, order);
  h.direction = Load32(in + 12, order);
  h.ep = Load32(in + 16, order);
  h.transfer_flags = Load32(in + 20, order);
  h.transfer_buffer_length = Load32(in + 24, order);
  h.start_frame = Load32(in + 28, order);
  h.number_of_packets = Load32(in + 32, order);
  h.interval = Load32(in + 36, order);
  std::memcpy(h.setup, in + 40, kVbusSetupBytes);
  return h;
}

void StoreVbusIsoPacket(const VbusIsoPacket& p, uint8_t* out) {
  StoreHost32(out, p.offset);
  StoreHost32(out + 4, p.length);
  StoreHost32(out + 8, p.actual_length);
  StoreHost32(out + 12, p.status);
}

VbusIsoPacket LoadVbusIsoPacket(const uint8_t* in) {
  return VbusIsoPacket{LoadHost32(in), LoadHost32(in + 4), LoadHost32(in + 8),
                       LoadHost32(in + 12)};
}

void EncodeVbusPluginInfo(const VbusPluginInfo& info, uint8_t* out) {
  StoreLe32(out, info.devid);
  StoreLe16(out + 4, info.vendor);
  StoreLe16(out + 6, info.product);
  StoreLe16(out + 8, info.version);
  out[10] = info.speed;
  out[11] = info.num_interfaces;
  out[12] = info.interface_class;
  out[13] = info.interface_subclass;
  out[14] = info.interface_protocol;
  out[15] = static_cast<uint8_t>(info.port);
}

VbusPluginInfo DecodeVbusPluginInfo(const uint8_t* in) {
  VbusPluginInfo info;
  info.devid = LoadLe32(in);
  info.vendor = LoadLe16(in + 4);
  info.product = LoadLe16(in + 6);
  info.version = LoadLe16(in + 8);
  info.speed = in[10];
  info.num_interfaces = in[11];
  info.interface_class = in[12];
  info.interface_subclass = in[13];
  info.interface_protocol = in[14];
  // The cast through int8_t brings the sign back: a port of -1 travels as 255 and is read as -1
  // again.
  info.port = static_cast<int8_t>(in[15]);
  return info;
}

void EncodeVbusUnplugInfo(int port, uint8_t* out) {
  out[0] = static_cast<uint8_t>(static_cast<int8_t>(port));
  out[1] = out[2] = out[3] = 0;
}

int VbusWaitRead(VbusHandle& handle, Event* shutdown, uint8_t* buf, size_t size,
                 int timeout_ms) {
  for (;;) {
    // The request is listed first, so it wins when both are signalled.
    Event* events[2] = {&handle.ReadEvent(), shutdown};
    // Without a shutdown event the count is 1, so the null second entry is left out of the wait.
    const int which = WaitForAny(events, shutdown ? 2 : 1, timeout_ms);
    if (which == kWaitTimeout) return kVbusReadTimeout;
    if (which == kWaitFailed) return kVbusReadFailed;
    if (which == 1) return kVbusReadShutdown;
    const int n = handle.Read(buf, size);
    // A positive n is the request's length; the handle's -1 equals kVbusReadFailed, so both go
    // back unchanged.
    if (n != 0) return n;
    // Another reader took it first: wait again (the timeout restarts, which
    // only lengthens a wait that two readers share).
  }
}

Vbus* InstalledVbus() { return g_bus.load(std::memory_order_acquire); }

// The release half pairs with the acquire load in InstalledVbus: a thread that gets the new
// pointer also sees the bus as it was set up before this call.
Vbus* InstallVbus(Vbus* bus) { return g_bus.exchange(bus, std::memory_order_acq_rel); }

}  // namespace platform
