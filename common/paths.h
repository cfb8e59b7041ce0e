// The data folder and its files, the program's own version, and the name of
// the system it runs on.
#pragma once

#include <cstddef>
#include <string>

// Size of the buffer GetAppDataDirA fills, terminating zero included.
inline constexpr size_t kAppDataDirASize = 260;

// Reads the per-user data base folder into out; 1 when one is known, 0 with
// an empty text when not.
int GetAppDataEnv(std::string& out);

// The data folder "<base>/Corvane/Corvane Pleq Connector/", both folders
// created (mode 0700) when missing. Empty when no base folder is known.
std::string GetAppDataDir();
std::string GetIniFilePath();
std::string GetLogFilePath();
// "<data folder>Corvane Phone log/", created when missing.
std::string GetPhoneLogDir();

// Copies the data folder, zero-terminated, into buf (size bytes). 0 on
// success; -1 for a null buffer, an unknown folder or a path that does not
// fit (nothing cut: the buffer then holds an empty text).
int GetAppDataDirA(char* buf, size_t size = kAppDataDirASize);

// The program's own version "major.minor.build.revision".
std::string GetAppVersion();

// What the Windows version query reports, for the Windows name table.
struct WindowsVersionInfo {
  unsigned major = 0;
  unsigned minor = 0;
  enum Platform { kWin9x = 1, kNt = 2 } platform = kNt;
  bool workstation = true;        // product type 1
  int processor_architecture = 0;  // the process's view
  int server_r2 = 0;              // the server R2 system metric
};

// The Windows name for a version, or "unknown OperatingSystem.".
std::string WindowsNameFromVersion(const WindowsVersionInfo& v);

// The name of the running system: os-release's PRETTY_NAME, or
// "unknown OperatingSystem." when it cannot be read.
std::string GetOSName();

// "AMD64 64bit" for AMD64 and Itanium, "32bit" for every other architecture.
std::string OSBitsFromArchitecture(int native_architecture);
std::string GetOSBits();
