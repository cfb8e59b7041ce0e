// Request-to-answer latency through the USB/IP server on loopback: a host
// submits one request, the server forwards it, the test device (answering at
// once, from its reader thread) writes the answer, the server translates it
// and the host reads the RET_SUBMIT. Reported per request as p50 and p99
// (microseconds); the target for isochronous requests is p99 under 2 ms.
// Beside it, the floor of the same exchange without the server: a TCP echo
// of the same bytes over loopback.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

void BM_UsbipIsoIn10Packets(benchmark::State& state) {
  RoundTrip(state, 2, platform::kVbusDirIn, 320, 10, nullptr);
}
BENCHMARK(BM_UsbipIsoIn10Packets)->UseRealTime()->MinTime(2.0);

void BM_UsbipIsoOut10Packets(benchmark::State& state) {
  RoundTrip(state, 1, platform::kVbusDirOut, 640, 10, nullptr);
}
BENCHMARK(BM_UsbipIsoOut10Packets)->UseRealTime()->MinTime(2.0);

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
// The isochronous IN exchange (request with 10 descriptors, answer with 320
// bytes and 10 descriptors) and the OUT one.
BENCHMARK(BM_TcpEchoFloor)->Args({48 + 160, 48 + 320 + 160})->Args({48 + 640 + 160, 48 + 160})
    ->UseRealTime()->MinTime(2.0);

}  // namespace

PLEQ_BENCH_MAIN()
