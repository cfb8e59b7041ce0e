// The tray's mouse callback, its two menus and their commands.
#include <gtest/gtest.h>

#include "app/resources.h"
#include "app/ui_ids.h"
#include "tests/app/app_fixture.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<int> Ids(const popup_menu& m) {
  std::vector<int> ids;
  for (const auto& i : m) ids.push_back(i.id);
  return ids;
}

// Only button-up messages of icon 0 open a menu.
TEST_F(AppTest, TrayNotifyOnlyButtonUp) {
  Init();
  struct Case {
    int icon;
    int msg;
    bool opens;
  };
  for (const Case c : {Case{0, WM_LBUTTONUP, true}, Case{0, WM_RBUTTONUP, true}, Case{0, WM_LBUTTONDOWN, false},
                       Case{0, WM_RBUTTONDOWN, false}, Case{0, WM_LBUTTONDBLCLK, false},
                       Case{1, WM_LBUTTONUP, false}}) {
    const size_t mark = j.Mark();
    dlg.OnTrayNotify(c.icon, c.msg);
    EXPECT_EQ(!j.Since(mark).empty(), c.opens) << c.icon << " " << c.msg;
  }
}

// The normal menu, and with Ctrl the extended one with the switches' marks
// and the syslog item's second text.
TEST_F(AppTest, NormalAndExtendedMenus) {
  Init();
  dlg.OnTrayNotify(0, WM_RBUTTONUP);
  EXPECT_EQ(Ids(d.shown_menu), (std::vector<int>{ID_MENU_SETTING, ID_MENU_EXPORT_LOG, 0, ID_MENU_ABOUT, ID_MENU_EXIT}));
  EXPECT_EQ(d.shown_menu[0].text, "Setting(&P)");

  d.ctrl = true;
  dlg.OnTrayNotify(0, WM_LBUTTONUP);
  EXPECT_EQ(Ids(d.shown_menu), (std::vector<int>{ID_MENU_SHOW_HIDE, 0, ID_MENU_LOG_SERVICE, 0, ID_MENU_ENABLE_SRTP,
                                                 ID_MENU_DEBUG_MODE, 0, ID_MENU_SETTING, ID_MENU_EXPORT_LOG, 0,
                                                 ID_MENU_ABOUT, ID_MENU_EXIT}));
  EXPECT_EQ(d.shown_menu[2].text, "Start Log Service(&K)");
  EXPECT_TRUE(d.shown_menu[4].checked);   // SRTP on from the start
  EXPECT_FALSE(d.shown_menu[5].checked);  // debug off

  dlg.OnCommand(ID_MENU_LOG_SERVICE, 0);
  dlg.OnCommand(ID_MENU_DEBUG_MODE, 0);
  dlg.OnCommand(ID_MENU_ENABLE_SRTP, 0);
  dlg.OnTrayNotify(0, WM_LBUTTONUP);
  EXPECT_EQ(d.shown_menu[2].text, "Cancel Phone Syslog(&C)");
  EXPECT_FALSE(d.shown_menu[4].checked);
  EXPECT_TRUE(d.shown_menu[5].checked);
}

// The export asks for the archive's path in the save dialog (titled with the
// "Save As" string, the default name filled in) and hands the export exactly
// what the user chose; a cancelled dialog hands it an empty path, which
// writes nothing.
TEST_F(AppTest, ExportLogAsksForThePathThenExports) {
  Init();
  for (const std::string chosen : {std::string("/tmp/x/support.zip"), std::string()}) {
    d.save_path = chosen;
    const size_t mark = j.Mark();
    EXPECT_TRUE(dlg.OnCommand(static_cast<uintptr_t>(ID_MENU_EXPORT_LOG), 0));
    const Lines got = j.Since(mark);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].rfind("save dialog Save As Corvane_Pleq_log_", 0), 0u) << got[0];
    EXPECT_EQ(got[1], "export log to " + (chosen.empty() ? std::string("(cancelled)") : chosen));
  }
}

// While a modal window is open no menu shows: the program's windows come to
// the front instead, in the order of their titles.
TEST_F(AppTest, ModalOpenActivatesWindows) {
  Init();
  dlg.bModalOpen.store(1);
  dlg.OnTrayNotify(0, WM_LBUTTONUP);
  EXPECT_EQ(j.Lines(), (Lines{"activate Corvane Pleq Connector", "activate Corvane Pleq Info",
                              "activate About Corvane Pleq Connector", "activate Setting", "activate Save As"}));
}

// The commands: what each one does to the switches, the pair manager and the
// services; the dialogs only when nothing modal is open.
TEST_F(AppTest, MenuCommands) {
  Init();
  struct Case {
    int id;
    Lines want;
  };
  const Case cases[] = {
      {ID_MENU_SETTING, {"run setting"}},
      {ID_MENU_ABOUT, {"run about"}},
      {ID_MENU_LOG_SERVICE, {"syslog start", "pm syslog 1"}},
      {ID_MENU_LOG_SERVICE, {"syslog stop", "pm syslog 0"}},
      {ID_MENU_DEBUG_MODE, {"pm debug 1"}},
      {ID_MENU_DEBUG_MODE, {"pm debug 0"}},
      {ID_MENU_ENABLE_SRTP, {}},
      {ID_MENU_SHOW_HIDE, {}},
      {IDOK_COMMAND, {}},
      {IDCANCEL_COMMAND, {}},
      {ID_APP_EXIT_REQUEST, {}},
  };
  for (const Case& c : cases) {
    const size_t mark = j.Mark();
    EXPECT_TRUE(dlg.OnCommand(static_cast<uintptr_t>(c.id), 0));
    EXPECT_EQ(j.Since(mark), c.want) << c.id;
  }
  EXPECT_EQ(dlg.bSrtpEnable, 0);
  EXPECT_EQ(pm()->srtp_enable.load(), 0);
  EXPECT_EQ(dlg.bExiting.load(), 0);
  EXPECT_TRUE(log.Has("ID_MENU_ABOUT\n"));

  dlg.bModalOpen.store(1);
  const size_t mark = j.Mark();
  dlg.OnCommand(ID_MENU_SETTING, 0);
  dlg.OnCommand(ID_MENU_ABOUT, 0);
  dlg.OnSysCommand(IDM_ABOUTBOX, 0);
  EXPECT_EQ(j.Since(mark), Lines{});
  dlg.bModalOpen.store(0);
  dlg.OnSysCommand(IDM_ABOUTBOX | 0x3, 0);
  EXPECT_EQ(j.Since(mark), Lines{"run about"});
}

TEST_F(AppTest, DebugModeSwitchesTheLog) {
  Init();
  dlg.OnCommand(ID_MENU_DEBUG_MODE, 0);
  EXPECT_TRUE(g_Log.GetDebug());
  dlg.OnCommand(ID_MENU_DEBUG_MODE, 0);
  EXPECT_FALSE(g_Log.GetDebug());
}

TEST_F(AppTest, MenuExitRunsTheExit) {
  Init();
  dlg.OnCommand(ID_MENU_EXIT, 0);
  EXPECT_EQ(dlg.bExiting.load(), 1);
  EXPECT_TRUE(log.Has("ID_MENU_EXIT\n"));
}

// The Chinese UI takes menu 166.
TEST(AppMenus, ChineseMenu) {
  const popup_menu m = LoadMenuPopup(IDR_MENU_CHINESE, 0);
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].text, "设置(&P)");
  EXPECT_TRUE(LoadMenuPopup(200, 0).empty());
  EXPECT_TRUE(LoadMenuPopup(IDR_MENU_ENGLISH, 2).empty());
}

}  // namespace
