/*
 * Checks how os-release text, machine names and locale strings become a display name, an
 * architecture code and a language id. The first three tests pass their input as arguments, while
 * the last sets environment variables for the length of a scope. Unmatched input gives a fallback
 * value: an empty name, kArchUnknown or 0x0409.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>

#include "../common/test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

TEST(OsInfo, PrettyNameFromOsRelease) {
  TempDir dir;
  const struct {
    const char* content;
    const char* name;
  } cases[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'\r\n", "Single quoted"},
      {"PRETTY_NAME=Bare\n", "Bare"},
      {"PRETTY_NAME=\"Escaped \\\"name\\\"\"\n", "Escaped \"name\""},
      {"NAME=NoPretty\n", ""},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "os-release", c.content);
    EXPECT_EQ(platform::OsPrettyName((dir / "os-release").c_str()), c.name);
  }
  EXPECT_EQ(platform::OsPrettyName((dir / "missing").c_str()), "");
}

TEST(OsInfo, ArchitectureFromMachine) {
  EXPECT_EQ(platform::ArchitectureFromMachine("x86_64"), platform::kArchAmd64);
  EXPECT_EQ(platform::ArchitectureFromMachine("ia64"), platform::kArchIa64);
  EXPECT_EQ(platform::ArchitectureFromMachine("i686"), platform::kArchIntel);
  EXPECT_EQ(platform::ArchitectureFromMachine("aarch64"), platform::kArchArm64);
  EXPECT_EQ(platform::ArchitectureFromMachine("armv7l"), platform::kArchArm);
  EXPECT_EQ(platform::ArchitectureFromMachine("riscv64"), platform::kArchUnknown);
}

TEST(OsInfo, UiLanguageFromLocale) {
  // zh_CN must be the whole name or be followed by a suffix such as .UTF-8, so zh_CNX gets 0x0409.
  const struct {
    const char* locale;
    uint16_t id;
  } cases[] = {
      {"zh_CN", 0x0804},      {"zh_CN.UTF-8", 0x0804}, {"zh_CN.GB18030@stroke", 0x0804},
      {"zh_CNX", 0x0409},     {"zh_TW.UTF-8", 0x0409}, {"en_US.UTF-8", 0x0409},
      {"C", 0x0409},          {"", 0x0409},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LangIdFromLocale(c.locale), c.id) << c.locale;
}

TEST(OsInfo, UiLanguageVariablesInOrder) {
  // LC_ALL outranks LC_MESSAGES, so a value inherited from the caller's environment would decide
  // the first result.
  ScopedEnv all("LC_ALL", std::nullopt);
  ScopedEnv messages("LC_MESSAGES", std::string("zh_CN.UTF-8"));
  ScopedEnv lang("LANG", std::string("en_US.UTF-8"));
  EXPECT_EQ(platform::UserDefaultUILanguage(), 0x0804);
  {
    ScopedEnv all_en("LC_ALL", std::string("en_GB.UTF-8"));
    EXPECT_EQ(platform::UserDefaultUILanguage(), 0x0409);
  }
  {
    // The empty value hides the outer zh_CN; 0x0409 is the id for LANG's en_US and for an empty
    // locale alike.
    ScopedEnv empty_messages("LC_MESSAGES", std::string());
    EXPECT_EQ(platform::UserDefaultUILanguage(), 0x0409);
  }
}

}  // namespace
