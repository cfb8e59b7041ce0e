// A test peer for the end-to-end pairing tests: a real pair manager with its
// worker, driven line by line from standard input the way the desktop
// application and the pairing-code thread drive it, with a virtual device
// that only prints what it is asked. Every event goes to standard output as
// one line; the program log goes to the data folder.
//
//   pleq_pair_driver --appdata DIR --port N [--transport tcp|tls] [--pki DIR]
//                    [--conv-id ID] [--keepalive-ms N] [--trans-type N]
//
// --trans-type writes that TransType instead of the transport's 0 or 1.
//
// With PAIR_DRIVER_DEVICE=usbip in the environment the pair manager makes
// the program's own device instead, on a USB/IP server on 127.0.0.1 (any
// free port, printed as "USBIP <port>" before READY), its audio session on
// any free RTP port; the device's log lines go to the program log.
//
// Input: start | stop REASON | pin CODE | cancel | pc_status FLAGS |
//        syslog 0|1 | post CMD VALUE [HEXDATA] | lync 0|1 | no_reconnect 0|1 |
//        exit
// Output: READY, UI <event> <argument> [reason R], DEV <call> ..., EXITED
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "common/paths.h"
#include "pairing/cmd_codes.h"
#include "pairing/conversation.h"
#include "pairing/device_port.h"
#include "pairing/pair_manager.h"
#include "pairing/phone_link.h"
#include "platform/vbus_usbip.h"
#include "usbdev/usb_device_port.h"

namespace {

std::mutex g_out_mutex;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string Hex(const void* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out.empty() ? "-" : out;
}

std::vector<uint8_t> FromHex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::atomic<int> g_lync_alive{0};

class PrintingDevice : public device_port {
 public:
  void set_owner(pair_manager*, int32_t srtp_enable, int32_t sample_rate) override {
    Say("DEV set_owner " + std::to_string(srtp_enable) + " " + std::to_string(sample_rate));
  }
  int attach(const char* name, uint16_t vid, uint16_t pid, uint16_t rev) override {
    Say("DEV attach " + Hex(name, std::strlen(name)) + " " + std::to_string(vid) + " " + std::to_string(pid) + " " +
        std::to_string(rev));
    return 0;
  }
  int unplug() override {
    Say("DEV unplug");
    return 0;
  }
  int post_hid_option(int32_t option, const void* data, uint32_t len) override {
    Say("DEV hid " + std::to_string(option) + " " + Hex(data, data ? len : 0));
    return 0;
  }
  int post_audio_create_rtp(uint32_t phone_ip, int32_t port, const char* crypto_line) override {
    Say("DEV create_rtp " + std::to_string(phone_ip) + " " + std::to_string(port) + " " +
        Hex(crypto_line, strnlen(crypto_line, kAudioCryptoLineSize)));
    return 0;
  }
  int post_audio_destroy_rtp() override {
    Say("DEV destroy_rtp");
    return 0;
  }
  void set_audio_debug(int32_t request) override { Say("DEV debug " + std::to_string(request)); }
  bool lync_keepalive_seen() const override { return g_lync_alive.load() != 0; }
  // The switch stands for a Lync that keeps sending keep-alives: taking the
  // note leaves it as it is.
  bool take_lync_keepalive() override { return g_lync_alive.load() != 0; }
};

class PrintingFactory : public device_factory {
 public:
  int open(const char* hardware_id, device_port** out) override {
    Say(std::string("DEV open ") + hardware_id);
    *out = new PrintingDevice;
    return 0;
  }
  void close(device_port* device) override {
    if (device == nullptr) return;
    Say("DEV close");
    delete device;
  }
};

const char* EventName(int32_t code) {
  switch (code) {
    case PLEQ_MSG_TO_UI_PAIR_STATUS: return "PAIR_STATUS";
    case PLEQ_MSG_TO_UI_NEED_PAIR_CODE: return "NEED_PAIR_CODE";
    case PLEQ_MSG_TO_UI_USB_INIT_FAIL: return "USB_INIT_FAIL";
    case PLEQ_MSG_TO_UI_LYNC_INACTIVE: return "LYNC_INACTIVE";
    case PLEQ_MSG_TO_UI_SYSLOG_INFO: return "SYSLOG_INFO";
    default: return "UNKNOWN";
  }
}

pair_manager* g_pm = nullptr;

int OnEvent(void*, int32_t code, int32_t arg) {
  std::string line = std::string("UI ") + EventName(code) + " " + std::to_string(arg);
  // The desktop application reads the reason when pairing falls to idle.
  if (code == PLEQ_MSG_TO_UI_PAIR_STATUS && arg == STATUS_IDLE) {
    line += " reason " + std::to_string(g_pm->unpair_reason.load());
  }
  Say(line);
  return 0;
}

std::string Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return fallback;
}

void Provision(const std::string& pki) {
  namespace fs = std::filesystem;
  const std::string dir = GetAppDataDir();
  const auto o = fs::copy_options::overwrite_existing;
  fs::copy_file(pki + "/ca.crt", dir + kPhoneLinkCaFile, o);
  fs::copy_file(pki + "/client_text.crt", dir + kPhoneLinkCertFile, o);
  fs::copy_file(pki + "/client_pkcs8.key", dir + kPhoneLinkKeyFile, o);
  fs::copy_file(pki + "/client.pass", dir + kPhoneLinkPassFile, o);
}

// The desktop application's exit: exiting first, then the stop; the worker
// ends after it, and the pair manager is freed.
void Exit(pair_manager* pm) {
  pm->exiting.store(1);
  pair_manager_stop_pair(pm, UNPAIR_REASON_USER_STOP);
  for (int i = 0; i < 1000; ++i) {
    if (pair_manager_deinit(pm) == 1) {
      Say("EXITED");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Say("EXIT TIMEOUT");
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string appdata = Arg(argc, argv, "--appdata", ".");
  std::filesystem::create_directories(appdata);
  setenv("APPDATA", appdata.c_str(), 1);
  const std::string transport = Arg(argc, argv, "--transport", "tcp");
  const std::string pki = Arg(argc, argv, "--pki", "");
  // PAIR_DRIVER_NO_PKI: a set-up without TLS credentials. PAIR_DRIVER_KEEP_INI:
  // a restart, which keeps the settings the last run saved.
  const bool keep_ini = std::getenv("PAIR_DRIVER_KEEP_INI") != nullptr && std::filesystem::exists(GetIniFilePath());
  if (!pki.empty() && std::getenv("PAIR_DRIVER_NO_PKI") == nullptr) Provision(pki);
  if (!keep_ini) {
    std::ofstream ini(GetIniFilePath(), std::ios::binary | std::ios::trunc);
    const std::string trans_type = Arg(argc, argv, "--trans-type", transport == "tls" ? "1" : "0");
    ini << "[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=" << trans_type << "\r\n";
    const std::string conv = Arg(argc, argv, "--conv-id", "");
    if (!conv.empty()) ini << "ConvId=" << conv << "\r\n";
  }
  g_Config.Load();
  g_Log.Init(LOG_ANY, GetLogFilePath(), GetPhoneLogDir());
  phone_link_set_port(static_cast<uint16_t>(std::stoi(Arg(argc, argv, "--port", "7063"))));
  conversation_timing timing;
  timing.keepalive_ms = static_cast<uint32_t>(std::stoul(Arg(argc, argv, "--keepalive-ms", "3000")));
  conversation_set_timing(timing);

  PrintingFactory factory;
  std::unique_ptr<platform::VbusUsbipServer> usbip;
  std::unique_ptr<usb_device_factory> real_devices;
  const char* device_kind = std::getenv("PAIR_DRIVER_DEVICE");
  if (device_kind != nullptr && std::strcmp(device_kind, "usbip") == 0) {
    platform::VbusUsbipOptions server_options;
    server_options.port = 0;
    usbip = std::make_unique<platform::VbusUsbipServer>(server_options);
    if (usbip->Start() != 0) {
      Say("USBIP FAIL");
      return 2;
    }
    platform::InstallVbus(usbip.get());
    usb_device_options device_options;
    device_options.rtp_port = 0;
    real_devices = std::make_unique<usb_device_factory>(device_options);
    Say("USBIP " + std::to_string(usbip->bound_port()));
  }
  if (pair_manager_init(&g_pm) != 0) {
    Say("INIT FAIL");
    return 2;
  }
  g_pm->ui_cb.store(OnEvent);
  pair_manager_set_device_factory(g_pm, real_devices ? static_cast<device_factory*>(real_devices.get()) : &factory);
  Say("READY");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "start") {
      pair_manager_start_pair(g_pm);
    } else if (cmd == "stop") {
      int reason = 0;
      in >> reason;
      pair_manager_stop_pair(g_pm, reason);
    } else if (cmd == "pin" || cmd == "cancel") {
      // The pairing-code thread: its dialog, then the code or the cancel.
      pair_manager_enter_pin_check(g_pm);
      std::string code;
      in >> code;
      pair_manager_pair_code(g_pm, cmd == "cancel" ? -1 : 0, code.c_str(), static_cast<uint32_t>(code.size()));
    } else if (cmd == "pc_status") {
      int flags = 0;
      in >> flags;
      pair_manager_update_pc_status(g_pm, flags);
    } else if (cmd == "syslog") {
      int on = 0;
      in >> on;
      pair_manager_set_syslog(g_pm, on);
    } else if (cmd == "post") {
      std::string code, value, data;
      in >> code >> value >> data;
      const std::vector<uint8_t> bytes = FromHex(data);
      pair_manager_post_cmd(g_pm, std::stoi(code, nullptr, 16), std::stoi(value), bytes.empty() ? nullptr : bytes.data(),
                            static_cast<uint32_t>(bytes.size()));
    } else if (cmd == "lync") {
      int alive = 0;
      in >> alive;
      g_lync_alive.store(alive);
    } else if (cmd == "no_reconnect") {
      int v = 0;
      in >> v;
      g_pm->no_reconnect.store(v);
    } else if (cmd == "exit") {
      break;
    }
  }
  Exit(g_pm);
  if (usbip) {
    platform::InstallVbus(nullptr);
    usbip->Stop();
  }
  g_Log.CloseFiles();
  return 0;
}
