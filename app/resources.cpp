/*
 * Holds the fixed menu and control texts in both languages and returns them as fresh copies. The
 * menus choose their language by the requested menu id, whereas the dialog and button texts ask
 * ChineseUi on each call.
 */
#include "app/resources.h"

#include "app/ui_ids.h"
#include "common/config.h"

namespace {

struct MenuText {
  int id;
  const char* english;
  const char* chinese;
};

// Both languages share a row, so the ids and the order cannot drift apart between them.
constexpr MenuText kNormal[] = {
    {ID_MENU_SETTING, "Setting(&P)", "设置(&P)"},
    {ID_MENU_EXPORT_LOG, "Export Log(&O)", "导出日志(&O)"},
    {0, "", ""},
    {ID_MENU_ABOUT, "About(&A)", "关于(&A)"},
    {ID_MENU_EXIT, "Exit(&E)", "退出(&E)"},
};

// The last five rows repeat kNormal, so a change to a shared entry has to be made in both tables.
constexpr MenuText kExtended[] = {
    {ID_MENU_SHOW_HIDE, "Show/Hide(&S)", "显示/隐藏(&S)"},
    {0, "", ""},
    {ID_MENU_LOG_SERVICE, "Start Log Service(&K)", "开启日志服务(&K)"},
    {0, "", ""},
    {ID_MENU_ENABLE_SRTP, "Enable Srtp (&T)", "开启SRTP(&T)"},
    {ID_MENU_DEBUG_MODE, "Debug Mode(&D)", "调试模式(&D)"},
    {0, "", ""},
    {ID_MENU_SETTING, "Setting(&P)", "设置(&P)"},
    {ID_MENU_EXPORT_LOG, "Export Log(&O)", "导出日志(&O)"},
    {0, "", ""},
    {ID_MENU_ABOUT, "About(&A)", "关于(&A)"},
    {ID_MENU_EXIT, "Exit(&E)", "退出(&E)"},
};

// N is deduced from the array, so a table needs no end marker; rows with id 0 are copied like the
// others.
template <size_t N>
popup_menu Build(const MenuText (&table)[N], bool chinese) {
  popup_menu menu;
  for (const MenuText& t : table) menu.push_back({t.id, chinese ? t.chinese : t.english, false});
  return menu;
}

}  // namespace

bool ChineseUi() { return g_Config.ChineseUI.load() != 0; }

// An unknown menu id or pop-up number gives an empty menu.
popup_menu LoadMenuPopup(int menu_id, int popup) {
  const bool chinese = menu_id == IDR_MENU_CHINESE;
  if (menu_id != IDR_MENU_CHINESE && menu_id != IDR_MENU_ENGLISH) return {};
  if (popup == 0) return Build(kNormal, chinese);
  if (popup == 1) return Build(kExtended, chinese);
  return {};
}

// The strings are matched to the struct's members by position, and since all are strings, a
// swapped pair would still compile.
setting_dlg_texts SettingDlgTexts() {
  // The autorun box names the desktop login: the program is started from
  // the session's autostart entries, whatever the system.
  if (ChineseUi()) return {"登录桌面时自动运行", "直连", "确定", "取消", "重置IP"};
  return {"Run automatically when logging in to the desktop", "Wired", "OK", "Cancel", "ResetIP"};
}

pair_code_dlg_texts PairCodeDlgTexts() {
  if (ChineseUi()) return {"确定", "取消", "请输入话机上显示的配对码"};
  return {"OK", "Cancel", "Enter Pairing Code which is shown on your phone"};
}

about_dlg_texts AboutDlgTexts() {
  if (ChineseUi()) return {"确定"};
  return {"OK"};
}

box_button_texts BoxButtonTexts() {
  if (ChineseUi()) return {"确定", "取消", "是(&Y)", "否(&N)"};
  return {"OK", "Cancel", "&Yes", "&No"};
}
