// The user-interface texts in both languages.
#pragma once

#include <string>

// Ids of the texts the program uses. The Chinese text has id N, the English
// one id N + 1000; callers always name the Chinese id.
enum res_string_id {
  IDS_ABOUTBOX = 101,
  IDS_TRAY_TIP_PREFIX = 103,
  IDS_SAVE_AS = 104,
  IDS_BALLOON_TITLE = 105,
  IDS_SETTING_TITLE = 106,
  IDS_ABOUT_TITLE = 107,
  IDS_STATUS_UNPAIRED = 108,
  IDS_STATUS_PAIRING = 109,
  IDS_STATUS_UNPAIRING = 110,
  IDS_STATUS_PAIRED_SIGNED_OUT = 111,
  IDS_STATUS_PAIRED_SIGNED_IN = 112,
  IDS_STATUS_GETTING_IP = 113,
  IDS_ALREADY_RUNNING = 114,
  IDS_INFO_CAPTION = 116,
  IDS_WRONG_IP = 117,
  IDS_ABOUT_TEXT = 120,
  IDS_IP_CONFLICT = 122,
  IDS_UPDATE_QUESTION = 123,
  IDS_UPDATE_CAPTION = 124,
  IDS_PHONE_DISABLED = 125,
  IDS_CANCEL_PHONE_SYSLOG = 127,
  IDS_STATUS_CONNECTING = 128,
  IDS_INIT_FAILED = 129,
  IDS_USB_DRIVER_FAILED = 137,
  IDS_ENTER_PHONE_IP = 140,
  IDS_TIP_PREFIX_FAILED = 141,
  IDS_APP_STOPPED = 153,
  IDS_PRODUCT_NAME = 154,
  IDS_WRONG_PAIRING_CODE = 155,
  IDS_PAIR_FAILED = 156,
};

inline constexpr int kEnglishStringOffset = 1000;

// The text stored under an exact id (101..156 Chinese, 1101..1156 English),
// or null when there is none.
const char* FindResString(int id);

// The text of Chinese id N in the configured UI language (N itself when the
// UI is Chinese, N + 1000 otherwise), UTF-8. A missing id gives the empty
// text. Returns out.
std::string& LoadResString(int id, std::string& out);
std::string LoadResString(int id);
