/*
 * Builds the paths of the data folder and its files, and the texts for the program version and the
 * system. The file and folder getters go through GetAppDataDir, which asks for both folders to be
 * created on each call, so even asking for a path can touch the disk. An unknown base folder
 * travels up through them as an empty string, or as -1 from GetAppDataDirA.
 */
#include "common/paths.h"

#include <cstring>

#include "common/version.h"
#include "platform/data_dir.h"
#include "platform/os_info.h"

namespace {
constexpr const char* kUnknownOs = "unknown OperatingSystem.";
}

int GetAppDataEnv(std::string& out) {
  out = platform::AppDataBase();
  return out.empty() ? 0 : 1;
}

std::string GetAppDataDir() {
  std::string base;
  if (!GetAppDataEnv(base)) return {};
  // The outer folder comes first because the second lies inside it. The closing slash lets callers
  // append a file name directly.
  std::string maker = base + "/Corvane/";
  platform::MakePrivateDir(maker);
  std::string data = maker + "Corvane Pleq Connector/";
  platform::MakePrivateDir(data);
  return data;
}

std::string GetIniFilePath() {
  std::string dir = GetAppDataDir();
  return dir.empty() ? std::string() : dir + "Pleq.ini";
}

std::string GetLogFilePath() {
  std::string dir = GetAppDataDir();
  return dir.empty() ? std::string() : dir + "Pleq.log";
}

std::string GetPhoneLogDir() {
  std::string dir = GetAppDataDir();
  if (dir.empty()) return {};
  std::string logs = dir + "Corvane Phone log/";
  platform::MakePrivateDir(logs);
  return logs;
}

int GetAppDataDirA(char* buf, size_t size) {
  if (!buf) return -1;
  if (size > 0) buf[0] = '\0';
  std::string dir = GetAppDataDir();
  // The extra byte is the terminating zero: with size 260 a path of 259 bytes fits and one of 260
  // returns -1. A size of 0 ends here too.
  if (dir.empty() || dir.size() + 1 > size) return -1;
  memcpy(buf, dir.c_str(), dir.size() + 1);
  return 0;
}

std::string GetAppVersion() {
  return std::to_string(PLEQ_VERSION_MAJOR) + "." + std::to_string(PLEQ_VERSION_MINOR) + "." +
         std::to_string(PLEQ_VERSION_BUILD) + "." + std::to_string(PLEQ_VERSION_REVISION);
}

std::string WindowsNameFromVersion(const WindowsVersionInfo& v) {
  const bool ws = v.workstation;
  // Keeps the combined key below unambiguous: 5.100 would otherwise give 600 and pass for 6.0.
  if (v.minor >= 100) return kUnknownOs;
  switch (v.major * 100 + v.minor) {
    case 400:
      // Windows NT 4.0 and Windows 95 share version 4.0, so the platform decides.
      if (v.platform == WindowsVersionInfo::kNt) return "Windows NT 4.0";
      if (v.platform == WindowsVersionInfo::kWin9x) return "Windows 95";
      return kUnknownOs;
    case 410: return "Windows 98";
    case 490: return "Windows Me";
    case 500: return "Windows 2000";
    case 501: return "Windows XP";
    case 502:
      // Version 5.2 is shared as well: workstation and AMD64 together pick XP, and the R2 metric
      // matters only after that.
      if (ws && v.processor_architecture == platform::kArchAmd64) return "Windows XP Professional x64 Edition";
      return v.server_r2 == 0 ? "Windows Server 2003" : "Windows Server 2003 R2";
    case 600: return ws ? "Windows Vista" : "Windows Server 2008";
    case 601: return ws ? "Windows 7" : "Windows Server 2008 R2";
    case 602: return ws ? "Windows 8" : "Windows Server 2012";
    case 603: return ws ? "Windows 8.1" : "Windows Server 2012 R2";
    case 1000: return ws ? "Windows 10" : "Windows Server 2016 Technical Preview";
    default: return kUnknownOs;
  }
}

std::string GetOSName() {
  std::string name = platform::OsPrettyName();
  return name.empty() ? std::string(kUnknownOs) : name;
}

std::string OSBitsFromArchitecture(int native_architecture) {
  if (native_architecture == platform::kArchAmd64 || native_architecture == platform::kArchIa64) {
    return "AMD64 64bit";
  }
  return "32bit";
}

std::string GetOSBits() {
  return OSBitsFromArchitecture(platform::ArchitectureFromMachine(platform::NativeMachine()));
}
