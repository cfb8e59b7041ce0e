// The program's virtual device on the USB/IP server, for the end-to-end
// tests with the host emulator, usbip and tshark: starts the server on
// 127.0.0.1, installs it as the bus driver, opens the device through the
// device factory the pair manager uses, plugs it in, prints
// "port <tcp port>" and serves until its standard input closes; then it
// unplugs and closes the device, stops the server, prints "closed" and
// exits 0.
//
// Log lines go to standard error: the device's as "log <level> <text>", the
// server's as "usbip <level> <text>".
//
// Between the device and the server sits a bus that watches the streams:
// every capture answer the device writes gets a counting pattern in place of
// its PCM (16-bit samples 0, 1, 2, ... across answers), so a host can tell a
// lost or repeated sample; every playback request the device reads is held
// against the same pattern, as the host emulator sends it. A line "stats" on
// standard input prints "stats capture_blocks=<n> playback_blocks=<n>
// playback_breaks=<n> playback_block_bytes=<n>": a break is a block whose
// samples do not continue the previous block's (the first block starts the
// count).
//
// Options: --tcp-port N (default 0: any free port), --sample-rate HZ
// (16000), --name TEXT ("ABC"), --vid/--pid/--rev HEX (1209/0001/0100),
// --log-level N (highest device level written, default 7),
// --corrupt-config-descriptor 1 (the whole configuration descriptor goes out
// with its first interface descriptor's length 0, to the host only, so a
// test can show that a real host notices a broken descriptor).
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip.h"
#include "usbdev/usb_device_port.h"

namespace {

constexpr uint32_t kPlaybackEp = 1;
constexpr uint32_t kCaptureEp = 2;

struct StreamWatch {
  std::mutex mu;
  uint16_t capture_next = 0;
  uint64_t capture_blocks = 0;
  bool playback_started = false;
  uint16_t playback_next = 0;
  uint64_t playback_blocks = 0;
  uint64_t playback_breaks = 0;
  size_t playback_block_bytes = 0;
};

StreamWatch g_watch;
std::atomic<bool> g_corrupt_config{false};
// The server reads the whole configuration once itself, at plug-in, to
// describe the device; only the host's reads after that are corrupted.
std::atomic<int> g_full_config_answers{0};

class WatchingHandle final : public platform::VbusHandle {
 public:
  explicit WatchingHandle(std::unique_ptr<platform::VbusHandle> inner) : inner_(std::move(inner)) {}
  int GetPortsStatus(uint8_t* out, size_t size) override { return inner_->GetPortsStatus(out, size); }
  int PlugIn(const uint8_t* record, size_t size) override { return inner_->PlugIn(record, size); }
  int Unplug(const uint8_t* record, size_t size) override { return inner_->Unplug(record, size); }
  platform::Event& ReadEvent() override { return inner_->ReadEvent(); }
  void BeginStep() override { inner_->BeginStep(); }
  void EndStep() override { inner_->EndStep(); }

  int Read(uint8_t* buf, size_t size) override {
    const int n = inner_->Read(buf, size);
    if (n < static_cast<int>(platform::kVbusHeaderBytes)) return n;
    const platform::VbusHeader h = platform::LoadVbusHeader(buf, platform::VbusByteOrder::kBig);
    if (h.ep != kPlaybackEp || h.direction != platform::kVbusDirOut) return n;
    const uint8_t* pcm = buf + platform::kVbusHeaderBytes;
    const size_t bytes = static_cast<size_t>(n) - platform::kVbusHeaderBytes;
    std::lock_guard<std::mutex> g(g_watch.mu);
    bool whole = bytes >= 2;
    uint16_t next = g_watch.playback_started ? g_watch.playback_next : platform::LoadLe16(pcm);
    for (size_t i = 0; i + 1 < bytes; i += 2, ++next) whole &= platform::LoadLe16(pcm + i) == next;
    if (!whole && g_watch.playback_started) ++g_watch.playback_breaks;
    g_watch.playback_started = true;
    g_watch.playback_next = static_cast<uint16_t>(platform::LoadLe16(pcm + bytes - 2) + 1);
    g_watch.playback_block_bytes = bytes;
    ++g_watch.playback_blocks;
    return n;
  }

  int Write(const uint8_t* answer, size_t size) override {
    if (size < platform::kVbusHeaderBytes) return inner_->Write(answer, size);
    const platform::VbusHeader h = platform::LoadVbusHeader(answer, platform::VbusByteOrder::kHost);
    const uint8_t* data = answer + platform::kVbusHeaderBytes;
    const size_t data_bytes = size - platform::kVbusHeaderBytes;
    if (g_corrupt_config.load() && h.ep == 0 && data_bytes > 9 && data[0] == 9 && data[1] == 2 &&
        g_full_config_answers.fetch_add(1) >= 1) {
      std::vector<uint8_t> copy(answer, answer + size);
      copy[platform::kVbusHeaderBytes + 9] = 0;
      return inner_->Write(copy.data(), copy.size());
    }
    if (h.ep != kCaptureEp || h.direction != platform::kVbusDirIn) return inner_->Write(answer, size);
    std::vector<uint8_t> copy(answer, answer + size);
    const size_t pcm = std::min<size_t>(h.transfer_buffer_length, size - platform::kVbusHeaderBytes);
    {
      std::lock_guard<std::mutex> g(g_watch.mu);
      for (size_t i = 0; i + 1 < pcm; i += 2) {
        platform::StoreLe16(copy.data() + platform::kVbusHeaderBytes + i, g_watch.capture_next++);
      }
      ++g_watch.capture_blocks;
    }
    return inner_->Write(copy.data(), copy.size());
  }

 private:
  std::unique_ptr<platform::VbusHandle> inner_;
};

class WatchingBus final : public platform::Vbus {
 public:
  explicit WatchingBus(platform::Vbus& inner) : inner_(inner) {}
  int FindDevicePath(const std::string& hardware_id, std::string* path) override {
    return inner_.FindDevicePath(hardware_id, path);
  }
  std::unique_ptr<platform::VbusHandle> Open(const std::string& path) override {
    auto h = inner_.Open(path);
    if (!h) return nullptr;
    return std::make_unique<WatchingHandle>(std::move(h));
  }

 private:
  platform::Vbus& inner_;
};

void PrintStats() {
  std::lock_guard<std::mutex> g(g_watch.mu);
  std::printf("stats capture_blocks=%llu playback_blocks=%llu playback_breaks=%llu playback_block_bytes=%zu\n",
              static_cast<unsigned long long>(g_watch.capture_blocks),
              static_cast<unsigned long long>(g_watch.playback_blocks),
              static_cast<unsigned long long>(g_watch.playback_breaks), g_watch.playback_block_bytes);
  std::fflush(stdout);
}

std::atomic<int> g_level{7};

PLEQ_PRINTF(3, 0) int LogToStderr(int, int level, const char* fmt, va_list args) {
  if (level > g_level.load()) return 0;
  char text[2048];
  std::vsnprintf(text, sizeof text, fmt, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::fprintf(stderr, "log %d %s\n", level, line.c_str());
  std::fflush(stderr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::VbusUsbipOptions options;
  options.port = 0;
  int rate = 16000;
  std::string name = "ABC";
  unsigned vid = 0x1209, pid = 0x0001, rev = 0x0100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--tcp-port") {
      options.port = static_cast<uint16_t>(std::atoi(value));
    } else if (opt == "--sample-rate") {
      rate = std::atoi(value);
    } else if (opt == "--name") {
      name = value;
    } else if (opt == "--vid") {
      vid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--pid") {
      pid = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--rev") {
      rev = static_cast<unsigned>(std::strtoul(value, nullptr, 16));
    } else if (opt == "--corrupt-config-descriptor") {
      g_corrupt_config = std::atoi(value) != 0;
    } else if (opt == "--log-level") {
      g_level = std::atoi(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  g_log_hook.store(&LogToStderr);
  options.log = [](int level, const std::string& text) {
    std::fprintf(stderr, "usbip %d %s\n", level, text.c_str());
    std::fflush(stderr);
  };
  platform::VbusUsbipServer server(options);
  if (server.Start() != 0) return 1;
  WatchingBus watching(server);
  platform::InstallVbus(&watching);

  usb_device_factory factory;
  device_port* device = nullptr;
  if (factory.open(kVbusHardwareId, &device) != 0) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  device->set_owner(nullptr, 0, rate);
  if (device->attach(name.c_str(), static_cast<uint16_t>(vid), static_cast<uint16_t>(pid),
                     static_cast<uint16_t>(rev)) != 0) {
    std::fprintf(stderr, "attach failed\n");
    factory.close(device);
    return 1;
  }
  std::printf("port %u\n", unsigned{server.bound_port()});
  std::fflush(stdout);

  char buf[256];
  std::string line;
  for (ssize_t n; (n = read(STDIN_FILENO, buf, sizeof buf)) > 0;) {
    line.append(buf, static_cast<size_t>(n));
    for (size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
      if (line.compare(0, end, "stats") == 0) PrintStats();
    }
  }
  const int unplugged = device->unplug();
  factory.close(device);
  platform::InstallVbus(nullptr);
  server.Stop();
  std::printf("closed unplug=%d\n", unplugged);
  std::fflush(stdout);
  g_log_hook.store(nullptr);
  return 0;
}
