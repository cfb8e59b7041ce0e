// Request-to-answer latency through the USB/IP server on loopback with the
// program's own device behind it: a host submits a request, the server
// forwards it, the device's reader routes it and (control) answers at once
// or (isochronous) queues it for the audio thread, which answers at the next
// 10 ms step of the device's 2 ms clock; the server translates the answer
// and the host reads the RET_SUBMIT. Reported per request as p50 and p99
// (microseconds). Beside it, bench_vbus_usbip measures the server with a
// test device that answers everything at once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "common/log.h"
#include "platform/vbus_usbip.h"
#include "tests/platform/vbus_test_support.h"
#include "usbdev/usb_device_port.h"
#include "bench/bench_main.h"

namespace {

using Clock = std::chrono::steady_clock;

void Percentiles(benchmark::State& state, const char* name, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters[std::string(name) + "_p50_us"] = us[us.size() / 2];
  state.counters[std::string(name) + "_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The device's log lines (one per queued request at the trace level) would
// cost more than what is measured.
int QuietLog(int, int, const char*, va_list) { return 0; }

struct Rig {
  Rig() {
    g_log_hook.store(&QuietLog);
    platform::VbusUsbipOptions o;
    o.port = 0;
    o.log = [](int, const std::string&) {};
    server = std::make_unique<platform::VbusUsbipServer>(o);
    if (server->Start() != 0) std::abort();
    platform::InstallVbus(server.get());
    if (factory.open(kVbusHardwareId, &device) != 0) std::abort();
    device->set_owner(nullptr, 0, 16000);
    if (device->attach("Bench", 0x1209, 0x0001, 0x0100) != 0) std::abort();
    if (vbus_test::VbusTestHost::DeviceList(server->bound_port()).size() < 12 + 312) std::abort();
  }
  ~Rig() {
    device->unplug();
    factory.close(device);
    platform::InstallVbus(nullptr);
    server->Stop();
  }
  std::unique_ptr<platform::VbusUsbipServer> server;
  usb_device_factory factory;
  device_port* device = nullptr;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

bool Import(benchmark::State& state, vbus_test::VbusTestHost& host) {
  if (!host.Connect(TheRig().server->bound_port()) || host.Import("1-1") != 0) {
    state.SkipWithError("import failed");
    return false;
  }
  return true;
}

void Control(benchmark::State& state, uint32_t direction, uint32_t length, const uint8_t* setup) {
  vbus_test::VbusTestHost host;
  if (!Import(state, host)) return;
  std::vector<double> us;
  vbus_test::VbusTestHost::Ret ret;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    host.Submit(0, direction, length, setup, {}, 0);
    if (!host.Receive(&ret)) {
      state.SkipWithError("no answer");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, "latency", us);
}

void BM_DeviceControlGetDescriptor(benchmark::State& state) {
  static const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  Control(state, platform::kVbusDirIn, 18, setup);
}
BENCHMARK(BM_DeviceControlGetDescriptor)->UseRealTime()->MinTime(2.0);

// Through the audio-class path, which also posts to the audio session.
void BM_DeviceControlSetInterface(benchmark::State& state) {
  static const uint8_t setup[8] = {0x01, 11, 1, 0, 2, 0, 0, 0};
  Control(state, platform::kVbusDirOut, 0, setup);
}
BENCHMARK(BM_DeviceControlSetInterface)->UseRealTime()->MinTime(2.0);

// Isochronous IN requests of 10 packets, `depth` in flight as a host keeps
// them: latency from submit to answer, and the gap between answers (the
// device's 10 ms step).
void BM_DeviceIsoIn10Packets(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  vbus_test::VbusTestHost host;
  if (!Import(state, host)) return;
  static const uint8_t mic_on[8] = {0x01, 11, 1, 0, 2, 0, 0, 0};
  vbus_test::VbusTestHost::Ret ret;
  host.Submit(0, platform::kVbusDirOut, 0, mic_on, {}, 0);
  if (!host.Receive(&ret)) {
    state.SkipWithError("no answer to SET_INTERFACE");
    return;
  }
  std::deque<std::pair<uint32_t, Clock::time_point>> in_flight;
  for (int i = 0; i < depth; ++i) {
    in_flight.emplace_back(host.Submit(2, platform::kVbusDirIn, 320, nullptr, {}, 10), Clock::now());
  }
  std::vector<double> latency, gap;
  Clock::time_point last{};
  for (auto _ : state) {
    if (!host.Receive(&ret, 2000) || ret.header.seqnum != in_flight.front().first) {
      state.SkipWithError("no answer in order");
      return;
    }
    const auto now = Clock::now();
    latency.push_back(std::chrono::duration<double, std::micro>(now - in_flight.front().second).count());
    if (last != Clock::time_point{}) gap.push_back(std::chrono::duration<double, std::micro>(now - last).count());
    last = now;
    in_flight.pop_front();
    in_flight.emplace_back(host.Submit(2, platform::kVbusDirIn, 320, nullptr, {}, 10), Clock::now());
  }
  for (size_t i = 0; i < in_flight.size(); ++i) host.Receive(&ret, 2000);
  Percentiles(state, "latency", latency);
  Percentiles(state, "gap", gap);
}
BENCHMARK(BM_DeviceIsoIn10Packets)->Arg(1)->Arg(3)->UseRealTime()->MinTime(3.0);

}  // namespace

PLEQ_BENCH_MAIN()
