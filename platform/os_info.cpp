/*
 * Reads facts about the machine and the user and maps them to the forms the program works with.
 * The system name comes from the first PRETTY_NAME line of a text file, the processor from uname
 * and the language from environment variables. Input that is not recognised ends in a default: an
 * empty string, kArchUnknown or US English.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>

namespace platform {
namespace {

// Undoes the shell-style quoting os-release allows: one pair of single or
// double quotes, and backslash escapes inside double quotes.
std::string UnquoteOsReleaseValue(const std::string& raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    std::string inner = raw.substr(1, raw.size() - 2);
    if (raw.front() == '\'') return inner;
    std::string out;
    for (size_t i = 0; i < inner.size(); ++i) {
      // Skipping the backslash keeps the character after it, so an escaped quote gives a plain
      // quote, while a backslash at the very end stays.
      if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
      out += inner[i];
    }
    return out;
  }
  return raw;
}

std::string PrettyNameFrom(const char* path) {
  std::ifstream in(path);
  if (!in) return {};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    static const std::string kKey = "PRETTY_NAME=";
    if (line.compare(0, kKey.size(), kKey) == 0) return UnquoteOsReleaseValue(line.substr(kKey.size()));
  }
  return {};
}

}  // namespace

std::string OsPrettyName(const char* os_release_path) {
  if (os_release_path) return PrettyNameFrom(os_release_path);
  std::string name = PrettyNameFrom("/etc/os-release");
  // Also reached when the first file exists but has no name or an empty one.
  if (name.empty()) name = PrettyNameFrom("/usr/lib/os-release");
  return name;
}

std::string NativeMachine() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.machine;
}

int ArchitectureFromMachine(const std::string& m) {
  if (m == "x86_64" || m == "amd64") return kArchAmd64;
  if (m == "ia64") return kArchIa64;
  if (m == "aarch64" || m == "arm64") return kArchArm64;
  // Must follow the arm64 test, since that name begins with arm too; armv7l ends up here.
  if (m.compare(0, 3, "arm") == 0) return kArchArm;
  if (m.size() == 4 && m[0] == 'i' && m.compare(2, 2, "86") == 0) return kArchIntel;
  return kArchUnknown;
}

uint16_t LangIdFromLocale(const std::string& locale) {
  // "zh_CN", optionally followed by ".codeset" or "@modifier".
  static const std::string kChinese = "zh_CN";
  if (locale.compare(0, kChinese.size(), kChinese) == 0 &&
      (locale.size() == kChinese.size() || locale[kChinese.size()] == '.' ||
       locale[kChinese.size()] == '@')) {
    return kLangIdChinesePrc;
  }
  return kLangIdEnglishUs;
}

uint16_t UserDefaultUILanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // The first non-empty variable decides alone: LC_ALL=C with LANG=zh_CN gives English.
    if (v && v[0] != '\0') return LangIdFromLocale(v);
  }
  return kLangIdEnglishUs;
}

}  // namespace platform
