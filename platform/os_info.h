// What the system says about itself: its name, its processor and the user's
// interface language.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// PRETTY_NAME of os-release (/etc/os-release, else /usr/lib/os-release), or of
// the given file. Empty when no file or no PRETTY_NAME is found.
std::string OsPrettyName(const char* os_release_path = nullptr);

// The kernel's machine name (uname -m), e.g. "x86_64". Empty on failure.
std::string NativeMachine();

// Windows processor-architecture numbers, which the program's own rules use.
enum ProcessorArchitecture : int {
  kArchIntel = 0,
  kArchArm = 5,
  kArchIa64 = 6,
  kArchAmd64 = 9,
  kArchArm64 = 12,
  kArchUnknown = 0xFFFF,
};

// The architecture number of a kernel machine name.
int ArchitectureFromMachine(const std::string& machine);

// Language identifiers the program tells apart.
inline constexpr uint16_t kLangIdChinesePrc = 0x0804;
inline constexpr uint16_t kLangIdEnglishUs = 0x0409;

// The language identifier of a POSIX locale name such as "zh_CN.UTF-8".
uint16_t LangIdFromLocale(const std::string& locale);

// The user's UI language from LC_ALL, LC_MESSAGES or LANG (the first that is
// set and not empty).
uint16_t UserDefaultUILanguage();

}  // namespace platform
