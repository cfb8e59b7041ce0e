/*
 * Looks texts up by numeric id and checks that the language flag in g_Config picks the table at
 * the time of each call. Both ways of calling LoadResString are covered, returning the text or
 * filling a given string, while FindResString shows whether an id exists at all. The flag is
 * global, so the fixture puts it back after each test.
 */
#include "common/strings.h"

#include <gtest/gtest.h>

#include "common/config.h"

namespace {

// Tests that don't set the flag first count on starting in English, which holds because TearDown
// clears it even after a failed assertion.
class StringsTest : public ::testing::Test {
 protected:
  void TearDown() override { g_Config.ChineseUI = 0; }
};

TEST_F(StringsTest, LanguagePicksTheTable) {
  g_Config.ChineseUI = 0;
  EXPECT_EQ(LoadResString(IDS_BALLOON_TITLE), "Corvane Pleq Info");
  EXPECT_EQ(LoadResString(IDS_STATUS_PAIRED_SIGNED_OUT), "Paired(Sign Out)");
  g_Config.ChineseUI = 1;
  EXPECT_EQ(LoadResString(IDS_BALLOON_TITLE), "CorvanePleq信息");
  EXPECT_EQ(LoadResString(IDS_STATUS_PAIRED_SIGNED_OUT), "已配对（未登录）");
}

// The output string starts as "stale" to show that a missing id overwrites it with empty text
// instead of leaving it.
TEST_F(StringsTest, MissingIdGivesEmptyText) {
  std::string out = "stale";
  EXPECT_EQ(LoadResString(102, out), "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(LoadResString(157), "");
  EXPECT_EQ(FindResString(1102), nullptr);
}

TEST_F(StringsTest, FinalBlanksAndLineBreaksAreKept) {
  EXPECT_EQ(LoadResString(IDS_WRONG_IP), "Wrong IP,please check again! ");
  EXPECT_EQ(LoadResString(IDS_USB_DRIVER_FAILED), "USB driver init fail, please wait usb install ");
  EXPECT_EQ(LoadResString(IDS_TRAY_TIP_PREFIX), "Corvane Pleq Connector\r\nStatus: ");
  g_Config.ChineseUI = 1;
  EXPECT_EQ(LoadResString(IDS_TRAY_TIP_PREFIX), "CorvanePleq\r\n状态： ");
}

TEST_F(StringsTest, TrayTipOfPairedIsTwoLines) {
  EXPECT_EQ(LoadResString(IDS_TRAY_TIP_PREFIX) + LoadResString(IDS_STATUS_PAIRED_SIGNED_OUT),
            "Corvane Pleq Connector\r\nStatus: Paired(Sign Out)");
}

// Of the 56 ids walked, 30 have a text; the other 26 are gaps and must be gaps in both languages.
TEST_F(StringsTest, EveryTextHasItsTwinInTheOtherLanguage) {
  int count = 0;
  for (int id = 101; id <= 156; ++id) {
    bool zh = FindResString(id) != nullptr;
    bool en = FindResString(id + kEnglishStringOffset) != nullptr;
    EXPECT_EQ(zh, en) << id;
    count += zh;
  }
  EXPECT_EQ(count, 30);
}

TEST_F(StringsTest, AboutTextEndsWithTheVersionLabel) {
  std::string en = LoadResString(IDS_ABOUT_TEXT);
  // The label is 11 characters: two for the line break, eight for "Version:" and one for the final
  // blank.
  EXPECT_EQ(en.substr(en.size() - 11), "\r\nVersion: ");
  g_Config.ChineseUI = 1;
  std::string zh = LoadResString(IDS_ABOUT_TEXT);
  const std::string label = "\r\n版本：";
  EXPECT_EQ(zh.substr(zh.size() - label.size()), label);
}

}  // namespace
