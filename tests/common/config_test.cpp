#include "common/config.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/paths.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_Config.ResetForTest();
    ini_ = dir_.path() + "/Corvane/Corvane Pleq Connector/Pleq.ini";
  }
  void TearDown() override { g_Config.ResetForTest(); }
  // Loads with the given file content (nullptr: no file).
  void LoadWith(const char* content) {
    if (content) {
      std::filesystem::create_directories(std::filesystem::path(ini_).parent_path());
      WriteFile(ini_, content);
    }
    g_Config.Load();
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path()};
  ScopedEnv lang_{"LC_ALL", std::string("en_US.UTF-8")};
  std::string ini_;
};

TEST_F(ConfigTest, NoFileGivesTheDefaults) {
  LoadWith(nullptr);
  EXPECT_EQ(g_Config.GetIniPath(), ini_);
  EXPECT_EQ(g_Config.PhoneIP.load(), 0u);
  EXPECT_EQ(g_Config.AutoIP.load(), 1);
  EXPECT_EQ(g_Config.AutoRun.load(), 1);
  EXPECT_EQ(g_Config.LogLevel.load(), 6);
  EXPECT_EQ(g_Log.GetLevel(), 6);
  EXPECT_EQ(g_Config.TransType.load(), 1);
  EXPECT_EQ(g_Config.AutoTestInterval.load(), 0);
  EXPECT_EQ(g_Config.AlreadyAutoTestCount.load(), 0);
  EXPECT_EQ(g_Config.GetUpdateURL(), "");
  EXPECT_EQ(g_Config.GetConvId(), "");
  EXPECT_EQ(g_Config.ChineseUI.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(ini_));  // loading writes nothing
}

struct KeyCase {
  const char* line;
  int autoip, autorun, loglevel, log_used, transtype;
};

TEST_F(ConfigTest, IntegerKeysAndTheirRules) {
  const KeyCase cases[] = {
      {"AutoIP=0", 0, 1, 6, 6, 1},      {"AutoIP=5", 1, 1, 6, 6, 1},
      {"AutoIP=-1", 1, 1, 6, 6, 1},     {"AutoRun=0", 1, 0, 6, 6, 1},
      {"AutoRun=-1", 1, 1, 6, 6, 1},    {"LogLevel=12", 1, 1, 12, 9, 1},
      {"LogLevel=-3", 1, 1, -3, 0, 1},  {"LogLevel=-1", 1, 1, 6, 6, 1},
      {"LogLevel=0", 1, 1, 0, 0, 1},    {"TransType=0", 1, 1, 6, 6, 0},
      {"TransType=-1", 1, 1, 6, 6, 1},  {"TransType=", 1, 1, 6, 6, 1},
      // Every other non-zero transport is TLS, held as 1: no reader may take
      // it for plain TCP.
      {"TransType=2", 1, 1, 6, 6, 1},   {"TransType=-7", 1, 1, 6, 6, 1},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.line);
    g_Config.ResetForTest();
    LoadWith((std::string("[common]\r\n") + c.line + "\r\n").c_str());
    EXPECT_EQ(g_Config.AutoIP.load(), c.autoip);
    EXPECT_EQ(g_Config.AutoRun.load(), c.autorun);
    EXPECT_EQ(g_Config.LogLevel.load(), c.loglevel);
    EXPECT_EQ(g_Log.GetLevel(), c.log_used);
    EXPECT_EQ(g_Config.TransType.load(), c.transtype);
  }
}

TEST_F(ConfigTest, MissingPhoneIpAndTransTypeKeepMemory) {
  g_Config.PhoneIP = 0x0A000001;
  g_Config.TransType = 0;
  LoadWith("[common]\nAutoIP=1\nPhoneIP=\n");
  EXPECT_EQ(g_Config.PhoneIP.load(), 0x0A000001u);
  EXPECT_EQ(g_Config.TransType.load(), 0);
}

TEST_F(ConfigTest, PhoneIpIsHostOrderAndBadTextIsBroadcast) {
  LoadWith("[common]\nPhoneIP=192.168.1.10\n");
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xC0A8010Au);
  LoadWith("[common]\nPhoneIP=not an address\n");
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xFFFFFFFFu);
}

TEST_F(ConfigTest, TextKeys) {
  LoadWith("[common]\nUpdateURL=http://host/fw.bin\nConvId=0a226364-d5f2-5ca0-839b-08c42ecf1416\n");
  EXPECT_EQ(g_Config.GetUpdateURL(), "http://host/fw.bin");
  EXPECT_EQ(g_Config.GetConvId(), "0a226364-d5f2-5ca0-839b-08c42ecf1416");
  // Longer than the id's room: not an id this program wrote; ignored whole.
  LoadWith(("[common]\nConvId=" + std::string(48, 'c') + "\n").c_str());
  EXPECT_EQ(g_Config.GetConvId(), "");
  LoadWith(("[common]\nUpdateURL=" + std::string(600, 'u') + "\n").c_str());
  EXPECT_EQ(g_Config.GetUpdateURL().size(), 511u);
}

TEST_F(ConfigTest, ChineseUiFollowsTheLanguage) {
  {
    ScopedEnv zh("LC_ALL", std::string("zh_CN.UTF-8"));
    LoadWith(nullptr);
    EXPECT_EQ(g_Config.ChineseUI.load(), 1);
  }
  LoadWith(nullptr);
  EXPECT_EQ(g_Config.ChineseUI.load(), 0);
}

TEST_F(ConfigTest, SaveWritesEightKeysAndKeepsTheRest) {
  LoadWith("; site notes\r\n[common]\r\nAutoTestInterval=30\r\nLogLevel=12\r\nCustom=kept\r\n");
  g_Config.Update([](CConfig& c) {
    c.PhoneIP = 0xC0A8010A;
    c.AutoIP = 0;
    c.SetUpdateURL("http://u/");
    c.SetConvId("0a226364-d5f2-5ca0-839b-08c42ecf1416");
  });
  EXPECT_EQ(ReadFile(ini_),
            "; site notes\r\n[common]\r\nAutoTestInterval=30\r\nLogLevel=12\r\nCustom=kept\r\n"
            "PhoneIP=192.168.1.10\r\nAutoIP=0\r\nAutoRun=1\r\nTransType=1\r\nAlreadyAutoTestCount=0\r\n"
            "UpdateURL=http://u/\r\nConvId=0a226364-d5f2-5ca0-839b-08c42ecf1416\r\n");
  // And it reads back the same.
  g_Config.ResetForTest();
  g_Config.Load();
  EXPECT_EQ(g_Config.PhoneIP.load(), 0xC0A8010Au);
  EXPECT_EQ(g_Config.AutoIP.load(), 0);
  EXPECT_EQ(g_Config.LogLevel.load(), 12);
  EXPECT_EQ(g_Config.AutoTestInterval.load(), 30);
  EXPECT_EQ(g_Config.GetConvId(), "0a226364-d5f2-5ca0-839b-08c42ecf1416");
}

TEST_F(ConfigTest, SaveOfNoAddressWritesZeros) {
  LoadWith(nullptr);
  g_Config.Save();
  EXPECT_NE(ReadFile(ini_).find("PhoneIP=0.0.0.0\r\n"), std::string::npos);
}

TEST_F(ConfigTest, WriteIntKeyUsesDecimal) {
  LoadWith(nullptr);
  EXPECT_NE(CConfig::WriteIntKey("AlreadyAutoTestCount", -42, ini_), 0);
  EXPECT_EQ(ReadFile(ini_), "[common]\r\nAlreadyAutoTestCount=-42\r\n");
}

}  // namespace
