// The numbers the desktop application's parts exchange: window messages and
// their codes, timer ids, menu command ids, resource ids, message-box types
// and answers. They keep the values the program has always used, so log
// lines and tests read the same on every desktop.
#pragma once

#include <cstdint>

// Window messages the main dialog's WindowProc and handlers take. The
// desktop back-end turns its own events into these.
inline constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_COMMAND = 0x0111;
inline constexpr uint32_t WM_SYSCOMMAND = 0x0112;
inline constexpr uint32_t WM_TIMER = 0x0113;
inline constexpr uint32_t WM_POWERBROADCAST = 0x0218;
inline constexpr uint32_t WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_PAIR_EVENT = WM_USER + 100;
inline constexpr uint32_t WM_TRAY_NOTIFY = WM_USER + 101;
// The id the back-end gives "TaskbarCreated" (the tray became available).
inline constexpr uint32_t WM_TASKBAR_CREATED = 0xC000;

// Mouse messages of the tray callback.
inline constexpr int WM_LBUTTONDOWN = 0x0201;
inline constexpr int WM_LBUTTONUP = 0x0202;
inline constexpr int WM_LBUTTONDBLCLK = 0x0203;
inline constexpr int WM_RBUTTONDOWN = 0x0204;
inline constexpr int WM_RBUTTONUP = 0x0205;

// Session events (wParam of WM_WTSSESSION_CHANGE).
inline constexpr int WTS_CONSOLE_CONNECT = 1;
inline constexpr int WTS_CONSOLE_DISCONNECT = 2;
inline constexpr int WTS_REMOTE_CONNECT = 3;
inline constexpr int WTS_REMOTE_DISCONNECT = 4;
inline constexpr int WTS_SESSION_LOGON = 5;
inline constexpr int WTS_SESSION_LOGOFF = 6;
inline constexpr int WTS_SESSION_LOCK = 7;
inline constexpr int WTS_SESSION_UNLOCK = 8;
inline constexpr int WTS_SESSION_REMOTE_CONTROL = 9;

// Power events (wParam of WM_POWERBROADCAST).
inline constexpr int PBT_APMQUERYSUSPEND = 0;
inline constexpr int PBT_APMRESUMESUSPEND = 7;
// lParam of PBT_APMRESUMESUSPEND: what the session says of its lock after
// the resume, when it could say.
inline constexpr intptr_t RESUME_LOCK_UNKNOWN = 0;
inline constexpr intptr_t RESUME_UNLOCKED = 1;
inline constexpr intptr_t RESUME_LOCKED = 2;

// Codes of WM_PAIR_EVENT that the application sends itself; the pair
// manager's own codes are in pairing/pair_manager.h.
inline constexpr int32_t PLEQ_MSG_UI_START_PAIR = 0x11001;
inline constexpr int32_t PLEQ_MSG_UI_BUTTON_SWITCH = 0x11002;
// The default-endpoint walk has ended; argument: its result.
inline constexpr int32_t PLEQ_MSG_UI_DEFAULT_ENDPOINT = 0x11003;

// The PC state reported to the phone.
enum pc_state_flags : int32_t {
  PC_STATE_INACTIVE = 2,
  PC_STATE_LOCKED = 4,
  PC_STATE_SCREENSAVER = 8,
};

// Window timers of the main dialog, and the secondary dialogs' one.
enum dlg_timer_id : int {
  TIMER_AUTO_PAIR = 1126,
  TIMER_AUTO_UNPAIR = 1127,
  TIMER_EXIT_POLL = 1128,
  TIMER_INPUT_WATCH = 1131,
  TIMER_HOUSEKEEPING = 1132,
  TIMER_DLG_WATCH = 1224,
};

// Menu and system-menu commands.
enum tray_menu_id : int {
  IDOK_COMMAND = 1,
  IDCANCEL_COMMAND = 2,
  IDM_ABOUTBOX = 0x10,
  ID_MENU_SHOW_HIDE = 32773,
  ID_MENU_SETTING = 32782,
  ID_MENU_ABOUT = 32783,
  ID_APP_EXIT_REQUEST = 32784,
  ID_MENU_EXIT = 32785,
  ID_MENU_LOG_SERVICE = 32798,
  ID_MENU_DEBUG_MODE = 32805,
  ID_MENU_ENABLE_SRTP = 32806,
  ID_MENU_EXPORT_LOG = 32807,
};

// Icons and the About banner.
enum res_icon_id : int {
  IDR_MAINFRAME = 131,
  IDI_TRAY_BUSY = 132,
  IDI_TRAY_UNPAIRED = 133,
  IDI_TRAY_PAIRED = 134,
  IDI_TRAY_SIGNED_IN = 135,
  IDB_ABOUT_BANNER = 136,
  IDI_TRAY_NOT_FOUND = 158,
};

// Menu resources.
inline constexpr int IDR_MENU_ENGLISH = 165;
inline constexpr int IDR_MENU_CHINESE = 166;

// Message-box types and answers.
inline constexpr int MB_OK = 0x0;
inline constexpr int MB_OKCANCEL = 0x1;
inline constexpr int MB_YESNO = 0x4;
inline constexpr int MB_ICONHAND = 0x10;
inline constexpr int MB_ICONQUESTION = 0x20;
inline constexpr int MB_ICONEXCLAMATION = 0x30;
inline constexpr int MB_ICONINFORMATION = 0x40;
inline constexpr int MB_TYPEMASK = 0xF;
inline constexpr int MB_ICONMASK = 0xF0;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
