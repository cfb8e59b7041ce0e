// A test peer for the HID end-to-end tests: a real pair manager whose
// virtual device is the program's own, plugged into the USB/IP server on
// 127.0.0.1, so that the phone simulator on one side and the USB/IP host
// emulator on the other meet through the whole chain.
//
//   pleq_hid_driver --appdata DIR --port N
//
// Output: "USBIP <tcp port>" once the server listens, then "READY";
// "UI PAIR_STATUS <status>" for every status. Input: start | exit.
// The program log goes to the data folder, the server's lines into it too.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "common/config.h"
#include "common/log.h"
#include "common/paths.h"
#include "pairing/conversation.h"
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

int OnEvent(void*, int32_t code, int32_t arg) {
  if (code == PLEQ_MSG_TO_UI_PAIR_STATUS) Say("UI PAIR_STATUS " + std::to_string(arg));
  return 0;
}

std::string Arg(int argc, char** argv, const std::string& name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (name == argv[i]) return argv[i + 1];
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string appdata = Arg(argc, argv, "--appdata", ".");
  std::filesystem::create_directories(appdata);
  setenv("APPDATA", appdata.c_str(), 1);
  {
    std::ofstream ini(GetIniFilePath(), std::ios::binary | std::ios::trunc);
    ini << "[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n";
  }
  g_Config.Load();
  g_Log.Init(LOG_ANY, GetLogFilePath(), GetPhoneLogDir());
  phone_link_set_port(static_cast<uint16_t>(std::stoi(Arg(argc, argv, "--port", "7063"))));

  platform::VbusUsbipOptions options;
  options.port = 0;
  options.log = [](int level, const std::string& text) { log_print(LOG_FILE_APP, level, "%s\n", text.c_str()); };
  platform::VbusUsbipServer server(options);
  if (server.Start() != 0) {
    Say("USBIP FAIL");
    return 2;
  }
  platform::InstallVbus(&server);
  Say("USBIP " + std::to_string(server.bound_port()));

  usb_device_options device_options;
  device_options.close_delay_ms = 0;
  usb_device_factory factory(device_options);
  pair_manager* pm = nullptr;
  if (pair_manager_init(&pm) != 0) {
    Say("INIT FAIL");
    return 2;
  }
  pm->ui_cb.store(OnEvent);
  pair_manager_set_device_factory(pm, &factory);
  Say("READY");

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "start") pair_manager_start_pair(pm);
    if (line == "exit") break;
  }
  pm->exiting.store(1);
  pair_manager_stop_pair(pm, UNPAIR_REASON_USER_STOP);
  int freed = 0;
  for (int i = 0; i < 1000 && freed == 0; ++i) {
    freed = pair_manager_deinit(pm);
    if (freed == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  platform::InstallVbus(nullptr);
  server.Stop();
  Say(freed == 1 ? "EXITED" : "EXIT TIMEOUT");
  g_Log.CloseFiles();
  return freed == 1 ? 0 : 3;
}
