/*
 * Plays two roles around a virtual USB bus: a device that plugs in and answers requests, and a TCP
 * client on the loopback address that submits requests and reads the returns. On the device side a
 * reader thread takes requests from the bus and answers control requests at once; audio requests
 * are answered at once too, or wait in two queues for a pacer thread. Both threads write through
 * the same handle, so Stop joins them before it lets the handle go. On the client side the calls
 * run connect, import, submit, receive. The client remembers what it sent, because a return can
 * only be parsed by knowing its request.
 */
#include "tests/platform/vbus_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/vbus_bytes.h"

namespace vbus_test {
namespace {

using platform::VbusHeader;

void Append(std::vector<uint8_t>* v, std::initializer_list<uint8_t> bytes) {
  v->insert(v->end(), bytes.begin(), bytes.end());
}

// USB strings are UTF-16LE, so each ASCII character is followed by a zero byte. The first byte is
// the total length: "Test Phone" has 10 characters and gives 22. More than 126 characters would
// overflow that byte.
std::vector<uint8_t> TextDescriptor(const char* text) {
  std::vector<uint8_t> d = {static_cast<uint8_t>(2 + 2 * std::strlen(text)), 3};
  for (const char* p = text; *p; ++p) Append(&d, {static_cast<uint8_t>(*p), 0});
  return d;
}

}  // namespace

// Values of two bytes go low byte first: 0x1209 becomes 09 12. Near the end, 0, 1 and 3 are string
// indexes for manufacturer (none), product and serial number; StringDescriptor must have a text
// for 1 and 3.
std::vector<uint8_t> DeviceDescriptor(const DeviceOptions& o) {
  return {18,
          1,
          0x10,
          0x01,
          0,
          0,
          0,
          64,
          static_cast<uint8_t>(o.vendor),
          static_cast<uint8_t>(o.vendor >> 8),
          static_cast<uint8_t>(o.product),
          static_cast<uint8_t>(o.product >> 8),
          static_cast<uint8_t>(o.bcd_device),
          static_cast<uint8_t>(o.bcd_device >> 8),
          0,
          1,
          3,
          1};
}

// Interfaces 1 and 2 each have an idle setting without an endpoint and an active one with it.
// Endpoint numbers 1 and 2 must stay those that HandleRequest treats as audio.
std::vector<uint8_t> ConfigDescriptor(const DeviceOptions& o) {
  const uint8_t lo = static_cast<uint8_t>(o.packet_bytes);
  const uint8_t hi = static_cast<uint8_t>(o.packet_bytes >> 8);
  std::vector<uint8_t> c;
  Append(&c, {9, 2, 0, 0, 4, 1, 0, 0x80, 0xFA});
  Append(&c, {9, 4, 0, 0, 0, 1, 1, 0, 0});                 // audio control
  Append(&c, {10, 0x24, 1, 0x00, 0x01, 10, 0, 2, 1, 2});   // its class header
  Append(&c, {9, 4, 1, 0, 0, 1, 2, 0, 0});                 // speaker streaming, idle
  Append(&c, {9, 4, 1, 1, 1, 1, 2, 0, 0});                 // speaker streaming, active
  Append(&c, {9, 5, 0x01, 0x0D, lo, hi, 1, 0, 0});         // isochronous OUT
  Append(&c, {9, 4, 2, 0, 0, 1, 2, 0, 0});                 // microphone streaming, idle
  Append(&c, {9, 4, 2, 1, 1, 1, 2, 0, 0});                 // microphone streaming, active
  Append(&c, {9, 5, 0x82, 0x0D, lo, hi, 1, 0, 0});         // isochronous IN
  Append(&c, {9, 4, 3, 0, 1, 3, 0, 0, 0});                 // HID
  Append(&c, {9, 0x21, 0x01, 0x01, 0, 1, 0x22, 0x20, 0});  // HID class descriptor
  Append(&c, {7, 5, 0x83, 0x03, 0x40, 0, 10});             // interrupt IN
  // The total length is known only now, so it is patched into the two bytes left zero above. These
  // rows add up to 107, stored as 107 and 0.
  c[2] = static_cast<uint8_t>(c.size());
  c[3] = static_cast<uint8_t>(c.size() >> 8);
  return c;
}

// An empty result means there is no such string, and HandleControl then sends no answer at all.
std::vector<uint8_t> StringDescriptor(int index) {
  switch (index) {
    case 0:
      return {4, 3, 0x09, 0x04};
    case 1:
      return TextDescriptor("Test Phone");
    case 3:
      return TextDescriptor("0000000000");
    default:
      return {};
  }
}

// A pattern a test can recompute from the sequence number alone, modulo 256: seqnum 5 starts at
// 35, seqnum 6 at 42, so swapped or shifted data shows.
uint8_t CaptureByte(uint32_t seqnum, size_t i) { return static_cast<uint8_t>(seqnum * 7 + i); }

// Returns 0 once the device is plugged in, else -1. Stop must come before a second Start, since
// assigning to a thread that is still joinable ends the process.
int VbusTestDevice::Start(platform::Vbus& bus, const std::string& hardware_id) {
  std::string path;
  if (bus.FindDevicePath(hardware_id, &path) != 0) return -1;
  handle_ = bus.Open(path);
  shutdown_ = platform::Event::Create(platform::ResetMode::kManual);
  if (!handle_ || !shutdown_) return -1;
  stop_ = false;
  // The threads start before PlugIn, so requests that arrive as soon as the device appears are
  // read. If PlugIn then fails they are still running, and Stop ends them.
  reader_ = std::thread([this] { ReaderLoop(); });
  if (opt_.pace_ms > 0) pacer_ = std::thread([this] { PacerLoop(); });
  platform::VbusPluginInfo info;
  info.devid = 0x00010001;
  info.vendor = opt_.vendor;
  info.product = opt_.product;
  info.version = opt_.bcd_device;
  info.speed = 2;
  // Must agree with the interface count in ConfigDescriptor, where interfaces 0 to 3 are listed.
  info.num_interfaces = 4;
  info.port = static_cast<int8_t>(opt_.port);
  uint8_t record[platform::kVbusPluginInfoBytes];
  platform::EncodeVbusPluginInfo(info, record);
  return handle_->PlugIn(record, sizeof record);
}

// Only takes the device off the bus: the threads and the handle stay until Stop.
int VbusTestDevice::Unplug() {
  uint8_t record[platform::kVbusUnplugInfoBytes];
  platform::EncodeVbusUnplugInfo(opt_.port, record);
  return handle_ ? handle_->Unplug(record, sizeof record) : -1;
}

// The event wakes the reader, but the pacer sees the flag only after its current sleep, so this
// can take up to one pace_ms. The joinable checks make a repeated call harmless.
void VbusTestDevice::Stop() {
  stop_ = true;
  if (shutdown_) shutdown_->Set();
  if (reader_.joinable()) reader_.join();
  if (pacer_.joinable()) pacer_.join();
  handle_.reset();
}

void VbusTestDevice::ReaderLoop() {
  std::vector<uint8_t> buf(platform::kVbusMaxRequestBytes);
  for (;;) {
    // A timeout or an empty read just goes round again; only the shutdown result ends the loop.
    const int n = platform::VbusWaitRead(*handle_, shutdown_.get(), buf.data(), buf.size(), 100);
    if (n == platform::kVbusReadShutdown) return;
    if (n > 0) HandleRequest(buf.data(), static_cast<size_t>(n));
  }
}

void VbusTestDevice::PacerLoop() {
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    // Each target time builds on the last one, not on the time of waking, so delays do not add up.
    next += std::chrono::milliseconds(opt_.pace_ms);
    std::this_thread::sleep_until(next);
    std::vector<uint8_t> out, in;
    {
      // At most one request per direction leaves the queues in each tick: with a pace of 10 ms,
      // five queued playback requests take 50 ms. The lock ends before the answers are written, so
      // the reader can go on queueing.
      std::lock_guard<std::mutex> g(queue_mutex_);
      if (!playback_.empty()) {
        out = std::move(playback_.front());
        playback_.pop_front();
      }
      if (!capture_.empty()) {
        in = std::move(capture_.front());
        capture_.pop_front();
      }
    }
    if (!out.empty()) AnswerIso(out);
    if (!in.empty()) AnswerIso(in);
  }
}

void VbusTestDevice::HandleRequest(const uint8_t* request, size_t length) {
  if (length < platform::kVbusHeaderBytes) return;
  ++requests_read_;
  const VbusHeader h = platform::LoadVbusHeader(request, platform::VbusByteOrder::kBig);
  // Only counted here; the request still goes on by its endpoint.
  if (h.command != platform::kVbusCmdSubmit) ++non_submits_read_;
  if (h.ep == 0) {
    HandleControl(h);
    return;
  }
  if (h.ep == 1 || h.ep == 2) {
    if (h.ep == 1 && opt_.playback_seen) {
      // Runs on the reader thread when the request arrives, not when it is answered. The pointer
      // is good only during the call, since the reader reuses its buffer.
      opt_.playback_seen(request + platform::kVbusHeaderBytes, length - platform::kVbusHeaderBytes);
    }
    std::vector<uint8_t> copy(request, request + length);
    if (opt_.pace_ms == 0) {
      AnswerIso(copy);
      return;
    }
    std::lock_guard<std::mutex> g(queue_mutex_);
    (h.ep == 1 ? playback_ : capture_).push_back(std::move(copy));
    return;
  }
  // Other endpoints, such as the HID interrupt endpoint 3, get an empty answer at once.
  Answer(h, nullptr, 0);
}

// The setup packet 80 06 00 01 00 00 12 00 asks for descriptor type 1, index 0, at most 18 bytes.
// Requests that are not for a descriptor of the device are acknowledged without data.
void VbusTestDevice::HandleControl(const VbusHeader& h) {
  const uint8_t request_type = h.setup[0];
  const uint8_t request = h.setup[1];
  const uint8_t index = h.setup[2];
  const uint8_t type = h.setup[3];
  const size_t w_length = platform::LoadLe16(h.setup + 6);
  // Only the two lowest recipient bits are tested: 0x80 passes, while 0x81, addressed to an
  // interface, gets the empty answer.
  if ((request_type & 0x03) == 0 && request == 6) {
    std::vector<uint8_t> d;
    if (type == 1) d = DeviceDescriptor(opt_);
    if (type == 2) {
      d = ConfigDescriptor(opt_);
      // A host may read the 9-byte head first; its length field still gives the full size, so the
      // host knows how much to ask for next.
      if (h.transfer_buffer_length == 9) d.resize(9);
    }
    if (type == 3) {
      d = StringDescriptor(index);
      if (d.empty()) return;  // a missing string is never answered
    }
    // Never more than the host asked for, and never padded when the descriptor is shorter.
    d.resize(std::min(d.size(), w_length));
    Answer(h, d.data(), d.size());
    return;
  }
  Answer(h, nullptr, 0);
}

// The answer is the header, then the PCM for an IN request, then a fixed block of 160 bytes with
// room for ten packet descriptors; unused ones stay zero.
void VbusTestDevice::AnswerIso(const std::vector<uint8_t>& request) {
  const VbusHeader h = platform::LoadVbusHeader(request.data(), platform::VbusByteOrder::kBig);
  // Descriptors for the first ten packets, each a whole 1 ms packet.
  const uint32_t np = std::min<uint32_t>(h.number_of_packets, 10);
  // 1920 bytes in 10 packets make 192 each, so packet 3 starts at 576. The test for zero guards
  // the division.
  const uint32_t packet = h.number_of_packets ? h.transfer_buffer_length / h.number_of_packets : 0;
  uint8_t descs[160] = {};
  for (uint32_t i = 0; i < np; ++i) {
    platform::StoreVbusIsoPacket(platform::VbusIsoPacket{i * packet, packet, packet, 0},
                                 descs + 16 * i);
  }
  std::vector<uint8_t> data;
  if (h.direction == platform::kVbusDirIn) {
    const size_t pcm = std::min<size_t>(h.transfer_buffer_length, 1792);
    for (size_t i = 0; i < pcm; ++i) data.push_back(CaptureByte(h.seqnum, i));
    // Called after the pattern is in place, so it may overwrite all or part of it, but it cannot
    // change the length.
    if (opt_.capture_fill) opt_.capture_fill(data.data(), data.size());
  }
  // Taken before the descriptors are appended, so the length in the header covers the PCM alone;
  // it is 0 for an OUT request.
  const size_t pcm = data.size();
  data.insert(data.end(), descs, descs + sizeof descs);
  // An IN answer's actual_length is its PCM; the packet descriptors follow.
  std::vector<uint8_t> answer(platform::kVbusHeaderBytes + data.size());
  VbusHeader a;
  a.command = h.command + 2;
  a.seqnum = h.seqnum;
  a.direction = h.direction;
  a.ep = h.ep;
  a.number_of_packets = h.number_of_packets;
  a.transfer_buffer_length = static_cast<uint32_t>(pcm);
  // Requests come off the bus big-endian, but answers are written to it in host order.
  platform::StoreVbusHeader(a, platform::VbusByteOrder::kHost, answer.data());
  std::copy(data.begin(), data.end(), answer.begin() + platform::kVbusHeaderBytes);
  if (handle_->Write(answer.data(), answer.size()) == 0) {
    ++answers_written_;
    ++iso_answers_written_;
  }
}

void VbusTestDevice::Answer(const VbusHeader& h, const uint8_t* data, size_t length) {
  std::vector<uint8_t> answer(platform::kVbusHeaderBytes + length);
  VbusHeader a;
  a.command = h.command == platform::kVbusCmdSubmit ? platform::kVbusRetSubmit : platform::kVbusRetUnlink;
  a.seqnum = h.seqnum;
  a.direction = h.direction;
  a.ep = h.ep;
  a.number_of_packets = h.number_of_packets;
  a.transfer_buffer_length = h.direction == platform::kVbusDirIn ? static_cast<uint32_t>(length) : 0;
  platform::StoreVbusHeader(a, platform::VbusByteOrder::kHost, answer.data());
  // Callers pass null with length 0, and memcpy must not be given a null pointer.
  if (length > 0) std::memcpy(answer.data() + platform::kVbusHeaderBytes, data, length);
  if (handle_->Write(answer.data(), answer.size()) == 0) ++answers_written_;
}

// --- VbusTestHost ---

VbusTestHost::~VbusTestHost() { Close(); }

// Any earlier connection is closed first, so one host can connect again. Sequence numbers carry on
// across connections.
bool VbusTestHost::Connect(uint16_t port) {
  Close();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Close();
    return false;
  }
  const int one = 1;
  // Without this, small requests could be held back to be merged with later ones, which would
  // upset timing.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Returns for the old connection can no longer come, so the record of sent requests goes with it.
void VbusTestHost::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  sent_.clear();
}

bool VbusTestHost::SendAll(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // a false result instead of a SIGPIPE that would end the test process.
    const ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One deadline covers all the pieces, however many arrive. On failure the vector still has size n
// but is only partly filled.
bool VbusTestHost::RecvExact(size_t n, std::vector<uint8_t>* out, int timeout_ms) {
  out->resize(n);
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides when to give
    // up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = recv(fd_, out->data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Also true when the peer has closed, as poll reports that as well; it takes nothing from the
// stream.
bool VbusTestHost::Readable(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// Reads and discards whatever still arrives, so unread data cannot hide the close. The connection
// is of no use for Receive afterwards.
bool VbusTestHost::WaitClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  uint8_t buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return true;
  }
}

// Uses a connection of its own and returns the raw reply, or nothing on failure. A list without
// devices is still 12 bytes, so the two can be told apart.
std::vector<uint8_t> VbusTestHost::DeviceList(uint16_t port) {
  VbusTestHost host;
  if (!host.Connect(port) || !host.SendAll({0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0})) return {};
  std::vector<uint8_t> reply, more;
  if (!host.RecvExact(12, &reply)) return {};
  const uint32_t count = platform::LoadBe32(reply.data() + 8);
  for (uint32_t i = 0; i < count; ++i) {
    if (!host.RecvExact(312, &more)) return {};
    reply.insert(reply.end(), more.begin(), more.end());
    // The last byte of a device's entry says how many 4-byte interface entries follow. One device
    // with four interfaces makes 12 + 312 + 16 = 340 bytes.
    const size_t interfaces = more[311];
    if (!host.RecvExact(4 * interfaces, &more)) return {};
    reply.insert(reply.end(), more.begin(), more.end());
  }
  return reply;
}

// Returns 0 on success, the server's own status if it refuses, or -1 if the exchange breaks off.
int VbusTestHost::Import(const std::string& busid, uint32_t* devid) {
  std::vector<uint8_t> req = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
  req.resize(8 + 32, 0);
  // At most 31 bytes are copied, so the 32-byte field ends in a zero even for an overlong id.
  std::memcpy(req.data() + 8, busid.data(), std::min<size_t>(busid.size(), 31));
  std::vector<uint8_t> reply;
  if (!SendAll(req) || !RecvExact(8, &reply)) return -1;
  const int status = static_cast<int>(platform::LoadBe32(reply.data() + 4));
  // Checked before reading on, because the device entry is read only after a status of 0.
  if (status != 0) return status;
  if (!RecvExact(312, &reply)) return -1;
  // The two words become the upper and lower half: 1 and 1 give 0x00010001. Later requests carry
  // this value.
  devid_ = (platform::LoadBe32(reply.data() + 288) << 16) | platform::LoadBe32(reply.data() + 292);
  if (devid) *devid = devid_;
  return 0;
}

uint32_t VbusTestHost::Submit(uint32_t ep, uint32_t direction, uint32_t length,
                              const uint8_t* setup, const std::vector<uint8_t>& out_data,
                              uint32_t iso_packets) {
  VbusHeader h;
  h.command = platform::kVbusCmdSubmit;
  h.seqnum = next_seq_++;
  h.devid = devid_;
  h.direction = direction;
  h.ep = ep;
  h.transfer_buffer_length = length;
  h.number_of_packets = iso_packets ? iso_packets : 0xFFFFFFFF;
  if (setup) std::memcpy(h.setup, setup, 8);
  std::vector<uint8_t> bytes(platform::kVbusHeaderBytes);
  platform::StoreVbusHeader(h, platform::VbusByteOrder::kBig, bytes.data());
  if (direction == platform::kVbusDirOut) bytes.insert(bytes.end(), out_data.begin(), out_data.end());
  for (uint32_t i = 0; i < iso_packets; ++i) {
    uint8_t d[16] = {};
    // Each packet gets an equal share, rounded down: 1920 bytes in 10 packets give offsets 0, 192,
    // up to 1728. The last eight bytes stay zero.
    platform::StoreBe32(d, i * (length / iso_packets));
    platform::StoreBe32(d + 4, length / iso_packets);
    bytes.insert(bytes.end(), d, d + 16);
  }
  // Receive needs the direction and packet count to know what follows the return's header.
  sent_.push_back({h.seqnum, Sent{direction, iso_packets}});
  SendAll(bytes);
  return h.seqnum;
}

uint32_t VbusTestHost::Unlink(uint32_t target) {
  VbusHeader h;
  h.command = platform::kVbusCmdUnlink;
  h.seqnum = next_seq_++;
  h.devid = devid_;
  // The sequence number of the request to cancel travels in the word that a submit uses for its
  // flags. Unlinks are not remembered, since Receive reads nothing beyond the header of their
  // returns.
  h.transfer_flags = target;
  std::vector<uint8_t> bytes(platform::kVbusHeaderBytes);
  platform::StoreVbusHeader(h, platform::VbusByteOrder::kBig, bytes.data());
  SendAll(bytes);
  return h.seqnum;
}

// The timeout applies to each of up to three reads, so a call can take three times as long.
bool VbusTestHost::Receive(Ret* ret, int timeout_ms) {
  std::vector<uint8_t> head;
  if (!RecvExact(platform::kVbusHeaderBytes, &head, timeout_ms)) return false;
  ret->header = platform::LoadVbusHeader(head.data(), platform::VbusByteOrder::kBig);
  ret->data.clear();
  ret->iso.clear();
  if (ret->header.command != platform::kVbusRetSubmit) return true;
  auto it = std::find_if(sent_.begin(), sent_.end(),
                         [&](const auto& s) { return s.first == ret->header.seqnum; });
  // A return for an unknown or already answered request fails, as its length cannot be worked out.
  if (it == sent_.end()) return false;
  const Sent sent = it->second;
  sent_.erase(it);
  if (sent.direction == platform::kVbusDirIn && ret->header.transfer_buffer_length > 0 &&
      !RecvExact(ret->header.transfer_buffer_length, &ret->data, timeout_ms)) {
    return false;
  }
  if (sent.packets > 0) {
    std::vector<uint8_t> descs;
    if (!RecvExact(16 * size_t{sent.packets}, &descs, timeout_ms)) return false;
    // Four words per packet: packet i starts at iso[4 * i], and ten packets give 40 values.
    for (size_t i = 0; i < descs.size(); i += 4) ret->iso.push_back(platform::LoadBe32(&descs[i]));
  }
  return true;
}

}  // namespace vbus_test
