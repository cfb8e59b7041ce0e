// Latency through the USB/IP server on loopback, reported as p50 and p99
// (microseconds):
// - a control request to its answer: a host submits one request, the server
//   forwards it, the test device (answering at once, from its reader thread)
//   writes the answer, the server translates it and the host reads it;
// - with Linux's audio-driver request shapes against a device that answers
//   one 10 ms block per step: from the device's answer of a capture block to
//   its first packet at the host (a dozen one-packet requests in flight),
//   and from the playback packet that completes a block to that block
//   reaching the device (requests of one to six packets, four in flight).
//   The target is p99 under 2 ms beyond the 10 ms block itself.
// Beside them, the floor of the same exchange without the server: a TCP
// echo of the same bytes over loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip.h"
#include "tests/platform/vbus_test_support.h"
#include "bench/bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

struct Rig {
  Rig() {
    platform::VbusUsbipOptions o;
    o.port = 0;
    o.log = [](int, const std::string&) {};
    server = std::make_unique<platform::VbusUsbipServer>(o);
    if (server->Start() != 0) std::abort();
    device = std::make_unique<vbus_test::VbusTestDevice>(vbus_test::DeviceOptions{.pace_ms = 0});
    if (device->Start(*server) != 0) std::abort();
    if (vbus_test::VbusTestHost::DeviceList(server->bound_port()).size() < 12 + 312) std::abort();
  }
  std::unique_ptr<platform::VbusUsbipServer> server;
  std::unique_ptr<vbus_test::VbusTestDevice> device;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

// ep, direction, length, packets
void RoundTrip(benchmark::State& state, uint32_t ep, uint32_t direction, uint32_t length,
               uint32_t packets, const uint8_t* setup) {
  Rig& rig = TheRig();
  vbus_test::VbusTestHost host;
  if (!host.Connect(rig.server->bound_port()) || host.Import("1-1") != 0) {
    state.SkipWithError("import failed");
    return;
  }
  const std::vector<uint8_t> out(direction == platform::kVbusDirOut ? length : 0, 0x5A);
  std::vector<double> us;
  us.reserve(100000);
  vbus_test::VbusTestHost::Ret ret;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    host.Submit(ep, direction, length, setup, out, packets);
    if (!host.Receive(&ret)) {
      state.SkipWithError("no answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ReportPercentiles(state, us);
}

// A server with a device that answers one capture and one playback request
// per 10 ms step, as the program's device does, and an importing host.
struct StreamRig {
  explicit StreamRig(vbus_test::DeviceOptions device_options) {
    platform::VbusUsbipOptions o;
    o.port = 0;
    o.log = [](int, const std::string&) {};
    server = std::make_unique<platform::VbusUsbipServer>(o);
    device_options.pace_ms = 10;
    device = std::make_unique<vbus_test::VbusTestDevice>(std::move(device_options));
    ok = server->Start() == 0 && device->Start(*server) == 0 &&
         host.Connect(server->bound_port()) && host.Import("1-1") == 0;
  }
  std::unique_ptr<platform::VbusUsbipServer> server;
  std::unique_ptr<vbus_test::VbusTestDevice> device;
  vbus_test::VbusTestHost host;
  bool ok = false;
};

constexpr uint32_t kPacket = 32;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Each iteration: one capture packet reaches the host and its request is
// submitted again. Each packet carries its number (block * 10 + packet).
void BM_CaptureBlockToFirstHostPacket(benchmark::State& state) {
  std::mutex mu;
  std::vector<Clock::time_point> answered;
  vbus_test::DeviceOptions d;
  d.capture_fill = [&](uint8_t* pcm, size_t size) {
    std::lock_guard<std::mutex> g(mu);
    const uint32_t block = static_cast<uint32_t>(answered.size());
    for (uint32_t j = 0; (j + 1) * kPacket <= size; ++j) platform::StoreLe32(pcm + j * kPacket, block * 10 + j);
    answered.push_back(Clock::now());
  };
  StreamRig rig(std::move(d));
  if (!rig.ok) {
    state.SkipWithError("rig failed");
    return;
  }
  for (int i = 0; i < 12; ++i) rig.host.Submit(2, platform::kVbusDirIn, kPacket, nullptr, {}, 1);
  std::vector<double> us;
  vbus_test::VbusTestHost::Ret ret;
  for (auto _ : state) {
    if (!rig.host.Receive(&ret) || ret.data.size() < 4) {
      state.SkipWithError("no capture packet");
      return;
    }
    const auto now = Clock::now();
    const uint32_t id = platform::LoadLe32(ret.data.data());
    if (id % 10 == 0) {
      std::lock_guard<std::mutex> g(mu);
      if (id / 10 < answered.size()) us.push_back(Us(now - answered[id / 10]));
    }
    rig.host.Submit(2, platform::kVbusDirIn, kPacket, nullptr, {}, 1);
  }
  // The first blocks come before the stream settles.
  if (us.size() > 10) us.erase(us.begin(), us.begin() + 5);
  ReportPercentiles(state, us);
}
BENCHMARK(BM_CaptureBlockToFirstHostPacket)->UseRealTime()->MinTime(3.0)->Repetitions(3);

// Each iteration: one playback request completes and the next is sent.
// Each packet carries its number; the device notes when the block holding
// a packet was read, the host when it sent it.
void BM_PlaybackPacketToDeviceBlock(benchmark::State& state) {
  std::mutex mu;
  std::map<uint32_t, Clock::time_point> sent, read;
  vbus_test::DeviceOptions d;
  d.playback_seen = [&](const uint8_t* pcm, size_t size) {
    if (size < kPacket) return;
    std::lock_guard<std::mutex> g(mu);
    read[platform::LoadLe32(pcm + size - kPacket)] = Clock::now();
  };
  StreamRig rig(std::move(d));
  if (!rig.ok) {
    state.SkipWithError("rig failed");
    return;
  }
  uint32_t next_packet = 0;
  int turn = 0;
  auto submit = [&] {
    const uint32_t packets = static_cast<uint32_t>(turn++ % 6 + 1);
    std::vector<uint8_t> pcm(packets * kPacket);
    std::lock_guard<std::mutex> g(mu);
    for (uint32_t j = 0; j < packets; ++j) {
      platform::StoreLe32(pcm.data() + j * kPacket, next_packet);
      sent[next_packet++] = Clock::now();
    }
    rig.host.Submit(1, platform::kVbusDirOut, packets * kPacket, nullptr, pcm, packets);
  };
  for (int i = 0; i < 4; ++i) submit();
  vbus_test::VbusTestHost::Ret ret;
  for (auto _ : state) {
    if (!rig.host.Receive(&ret)) {
      state.SkipWithError("no playback answer");
      return;
    }
    submit();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<double> us;
  std::lock_guard<std::mutex> g(mu);
  for (const auto& [packet, at] : read) {
    // 0: a block the server completed with silence when the host stopped.
    if (packet == 0) continue;
    auto s = sent.find(packet);
    if (s != sent.end()) us.push_back(Us(at - s->second));
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_PlaybackPacketToDeviceBlock)->UseRealTime()->MinTime(3.0)->Repetitions(3);

void BM_UsbipControlGetDescriptor(benchmark::State& state) {
  static const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  RoundTrip(state, 0, platform::kVbusDirIn, 18, 0, setup);
}
BENCHMARK(BM_UsbipControlGetDescriptor)->UseRealTime()->MinTime(2.0);

// The floor: the same request and answer sizes echoed by a thread over a
// loopback TCP connection, no server in between.
void BM_TcpEchoFloor(benchmark::State& state) {
  const size_t request = static_cast<size_t>(state.range(0));
  const size_t answer = static_cast<size_t>(state.range(1));
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread echo([&] {
    const int c = accept(listener, nullptr, nullptr);
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<uint8_t> in(request), out(answer, 1);
    for (;;) {
      size_t got = 0;
      while (got < request) {
        const ssize_t n = recv(c, in.data() + got, request - got, 0);
        if (n <= 0) {
          close(c);
          return;
        }
        got += static_cast<size_t>(n);
      }
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
    }
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> req(request, 2), buf(answer);
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    size_t got = 0;
    while (got < answer) {
      const ssize_t n = recv(fd, buf.data() + got, answer - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  close(fd);
  echo.join();
  close(listener);
  ReportPercentiles(state, us);
}
// A one-packet capture exchange (request with one descriptor, answer with 32
// bytes and one descriptor), a six-packet playback one, and the control one.
BENCHMARK(BM_TcpEchoFloor)->Args({48 + 16, 48 + 32 + 16})->Args({48 + 192 + 96, 48 + 96})
    ->Args({48, 48 + 18})->UseRealTime()->MinTime(2.0);

}  // namespace

PLEQ_BENCH_MAIN()
