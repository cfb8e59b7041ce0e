// The desktop application's resources besides the string tables
// (common/strings.h): the two tray menus and the texts of the dialogs'
// controls, in both languages. Icons and the About banner are image files
// of the Qt back-end (app/qt/resources.qrc), named by the ids of ui_ids.h.
#pragma once

#include <string>

#include "app/desktop.h"

// Pop-up 0 (normal) or 1 (extended) of menu 165 (English) or 166 (Chinese).
popup_menu LoadMenuPopup(int menu_id, int popup);

// The fixed texts of a dialog's controls, in the configured UI language.
struct setting_dlg_texts {
  std::string autorun, wired, ok, cancel, reset_ip;
};
struct pair_code_dlg_texts {
  std::string ok, cancel, prompt;
};
struct about_dlg_texts {
  std::string ok;
};
// The message boxes' buttons, for a desktop without the toolkit's own
// translations.
struct box_button_texts {
  std::string ok, cancel, yes, no;
};
setting_dlg_texts SettingDlgTexts();
pair_code_dlg_texts PairCodeDlgTexts();
about_dlg_texts AboutDlgTexts();
box_button_texts BoxButtonTexts();

// True when the UI is Chinese (the configuration fixed it at load).
bool ChineseUi();
