// Test peer for the support services: runs the phone-syslog receiver or the
// log export with the program's own code, so the e2e tests can drive them
// with logger, unzip and zipinfo. The data folder comes from APPDATA.
//
//   support_driver syslog PORT PHONE_IP MAC   prints "port N", runs until stdin ends
//   support_driver export ARCHIVE             exports the data folder, prints the result
//                                             once the export has ended
//   support_driver export-ui ARCHIVE          starts the export as the tray does, then
//                                             answers each stdin line with "LINE running=0|1"
//                                             (an event loop standing in for the tray's);
//                                             ends with the export when stdin ends
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "common/log.h"
#include "common/log_export.h"
#include "common/paths.h"
#include "common/phone_syslog.h"

// The process's peak resident memory to standard error. Taken from VmHWM,
// which starts anew at exec, unlike the rusage maximum, which also counts
// the memory of the process that forked this one.
void PrintPeakMemory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) fprintf(stderr, "%s\n", line.c_str());
  }
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_Log.Init(-1, GetLogFilePath(), GetPhoneLogDir());
  const std::string mode = argv[1];
  int rc = 2;
  if (mode == "syslog" && argc == 5) {
    in_addr phone{};
    if (inet_pton(AF_INET, argv[3], &phone) != 1) return 2;
    g_PhoneSyslog.SetPort(static_cast<uint16_t>(atoi(argv[2])));
    g_PhoneSyslog.SetPhoneAddress(ntohl(phone.s_addr));
    g_PhoneSyslog.SetPhoneSyslogFile(argv[4]);
    if (g_PhoneSyslog.StartSyslogServer() != 1) {
      printf("start failed\n");
      rc = 1;
    } else {
      printf("port %u\n", g_PhoneSyslog.BoundPort());
      fflush(stdout);
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      g_PhoneSyslog.StopSyslogServer();
      rc = 0;
    }
  } else if (mode == "export" && argc == 3) {
    const int started = ExportLog(argv[2]);
    FinishLogExport(false);
    printf("%d\n", started);
    PrintPeakMemory();
    rc = 0;
  } else if (mode == "export-ui" && argc == 3) {
    printf("started %d\n", ExportLog(argv[2]));
    fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "again") ExportLog(argv[2]);
      printf("%s running=%d\n", line.c_str(), LogExportRunning() ? 1 : 0);
      fflush(stdout);
    }
    FinishLogExport(false);
    rc = 0;
  }
  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
  return rc;
}
