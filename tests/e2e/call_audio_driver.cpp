// The program's virtual device with its call audio, for the end-to-end call
// tests: the USB/IP server on 127.0.0.1 with the device plugged in (as the
// responder does), and in the pair manager's place a bare pair manager
// record whose FIFO this driver reads. What the audio session posts for the
// phone is printed, and the phone's answers are read from standard input,
// so a test plays the phone's link while the phone simulator's RTP endpoint
// plays its media.
//
// Prints "port <tcp port>" once serving; then, for each command the session
// posts: "active <rtp port> <local crypto line, or ->", "unactive",
// "update <conversation id>". Reads lines: "create <phone rtp port> <phone
// crypto line, or ->" (CALL_START from 127.0.0.1), "destroy" (CALL_END).
// End of input: unplug, close, print "closed" and exit 0.
//
// Options: --sample-rate HZ (16000), --srtp 0|1 (1), --rtp-port N (the
// session's local port; default 0, any free port: the phone answers where
// the RTP comes from), --plain-link 0|1 (0; 1: the keys cross a plain TCP
// link), --log-level N (7). Log lines go to standard error as
// "log <level> <text>" and "usbip <level> <text>".
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "common/event_fifo.h"
#include "common/log.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "platform/vbus_usbip.h"
#include "usbdev/usb_device_port.h"

namespace {

std::atomic<int> g_level{7};
std::mutex g_out;

PLEQ_PRINTF(3, 0) int LogToStderr(int, int level, const char* fmt, va_list args) {
  if (level > g_level.load()) return 0;
  char text[4096];
  std::vsnprintf(text, sizeof text, fmt, args);
  std::string line = text;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::lock_guard<std::mutex> g(g_out);
  std::fprintf(stderr, "log %d %s\n", level, line.c_str());
  std::fflush(stderr);
  return 0;
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// What the session posted for the phone, printed one line each.
void ReadOwnerFifo(pair_manager* pm, const std::atomic<bool>* stop) {
  while (!stop->load()) {
    event_msg* m = event_get(pm->fifo);
    if (m == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (m->cmd == PLEQ_CMD_C2P_DEVICE_ACTIVE && m->len == sizeof(device_active_info)) {
      device_active_info info;
      std::memcpy(&info, m->data, sizeof info);
      info.srtp_key[sizeof info.srtp_key - 1] = '\0';
      Say("active " + std::to_string(info.rtp_port) + " " + (info.srtp_key[0] ? info.srtp_key : "-"));
    } else if (m->cmd == PLEQ_CMD_C2P_DEVICE_UN_ACTIVE) {
      Say("unactive");
    } else if (m->cmd == PLEQ_CMD_C2P_DEVICE_UPDATE && m->len == sizeof(device_update_info)) {
      device_update_info info;
      std::memcpy(&info, m->data, sizeof info);
      info.conversation_id[sizeof info.conversation_id - 1] = '\0';
      Say(std::string("update ") + info.conversation_id);
    }
    event_msg_free(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::VbusUsbipOptions options;
  options.port = 0;
  int rate = 16000;
  int srtp = 1;
  int plain_link = 0;
  usb_device_options device_options;
  device_options.rtp_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--sample-rate") {
      rate = value;
    } else if (opt == "--srtp") {
      srtp = value;
    } else if (opt == "--rtp-port") {
      device_options.rtp_port = static_cast<uint16_t>(value);
    } else if (opt == "--plain-link") {
      plain_link = value;
    } else if (opt == "--log-level") {
      g_level = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  g_log_hook.store(&LogToStderr);
  options.log = [](int level, const std::string& text) {
    std::lock_guard<std::mutex> g(g_out);
    std::fprintf(stderr, "usbip %d %s\n", level, text.c_str());
    std::fflush(stderr);
  };
  platform::VbusUsbipServer server(options);
  if (server.Start() != 0) return 1;
  platform::InstallVbus(&server);

  auto pm = std::make_unique<pair_manager>();
  pm->use_tls = plain_link != 0 ? 0 : 1;
  if (event_init(&pm->fifo, nullptr) != 0) return 1;
  std::atomic<bool> stop{false};
  std::thread owner(ReadOwnerFifo, pm.get(), &stop);
  // The owner's reader ends on every way out, before its FIFO goes.
  auto end_owner = [&] {
    stop.store(true);
    if (owner.joinable()) owner.join();
  };

  usb_device_factory factory(device_options);
  device_port* device = nullptr;
  if (factory.open(kVbusHardwareId, &device) != 0) {
    std::fprintf(stderr, "open failed\n");
    end_owner();
    return 1;
  }
  device->set_owner(pm.get(), srtp, rate);
  if (device->attach("ABC", 0x1209, 0x0001, 0x0100) != 0) {
    std::fprintf(stderr, "attach failed\n");
    factory.close(device);
    end_owner();
    return 1;
  }
  Say("port " + std::to_string(server.bound_port()));

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "create") {
      int port = 0;
      std::string key;
      words >> port;
      std::getline(words >> std::ws, key);
      char crypto[kAudioCryptoLineSize] = {};
      if (key != "-") std::strncpy(crypto, key.c_str(), sizeof crypto - 1);
      device->post_audio_create_rtp(0x7f000001, port, crypto);
    } else if (verb == "destroy") {
      device->post_audio_destroy_rtp();
    }
  }
  const int unplugged = device->unplug();
  factory.close(device);
  platform::InstallVbus(nullptr);
  server.Stop();
  end_owner();
  while (event_msg* m = event_get(pm->fifo)) event_msg_free(m);
  event_destroy(pm->fifo);
  pm->fifo = nullptr;
  Say("closed unplug=" + std::to_string(unplugged));
  g_log_hook.store(nullptr);
  return 0;
}
