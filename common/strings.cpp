/*
 * Looks up the program's user-interface texts by number in one constant table that holds Chinese
 * and English together. Callers pass the Chinese id; LoadResString shifts it for English according
 * to the configuration, and FindResString searches for the resulting id. The setting is read on
 * each call, so a language change affects the next lookup but not texts already fetched.
 */
#include "common/strings.h"

#include "common/config.h"

namespace {

struct ResString {
  // Each English id is 1000 above its Chinese partner: 108 is "未配对" and 1108 is "Unpaired". A new
  // text needs both rows, or one language gets an empty string.
  int id;
  // UTF-8 text. Some entries hold printf placeholders, such as the four %d of 122, which are
  // returned unfilled; both languages must keep the same ones in the same order.
  const char* text;
};

// Both tables, as the resource files hold them. "\r\n" is part of the text.
constexpr ResString kStrings[] = {
    // Chinese
    {101, "关于 Pleq(&A)..."},
    {103, "CorvanePleq\r\n状态： "},
    {104, "另存为"},
    {105, "CorvanePleq信息"},
    {106, "设置"},
    {107, "关于 CorvanePleq"},
    {108, "未配对"},
    {109, "正在配对..."},
    {110, "正在取消配对..."},
    {111, "已配对（未登录）"},
    {112, "已配对（已登录）"},
    {113, "正在获取IP"},
    {114, "应用程序已在运行..."},
    {116, "温馨提示"},
    {117, "IP错误，请重新输入！"},
    {120, "Corvane Pleq Connector 版权所有 (C) Corvane\r\n版本："},
    {122, "该设备已有IP: %d.%d.%d.%d 连接上。"},
    {123, "检测到新版本 %s，是否下载安装？"},
    {124, "版本更新提示"},
    {125, "配对失败!请检查话机端的Pleq模式和网络"},
    {127, "取消话机Syslog(&C)"},
    {128, "正在连接话机..."},
    {129, "Pleq初始化失败"},
    {137, "USB驱动安装失败，请等待USB驱动重新安装成功"},
    {140, "IP为空，请输入话机IP！"},
    {141, "CorvanePleq\r\n"},
    {153, "应用程序已停止工作"},
    {154, "CorvanePleq"},
    {155, "请检查输入的配对码是否有误"},
    {156, "配对失败！请检查话机Pleq设置和网络状况！"},
    // English
    {1101, "About Corvane Pleq Connector(&A)..."},
    {1103, "Corvane Pleq Connector\r\nStatus: "},
    {1104, "Save As"},
    {1105, "Corvane Pleq Info"},
    {1106, "Setting"},
    {1107, "About Corvane Pleq Connector"},
    {1108, "Unpaired"},
    {1109, "Pairing..."},
    {1110, "Unpairing..."},
    {1111, "Paired(Sign Out)"},
    {1112, "Paired(Signed In)"},
    {1113, "Getting IP..."},
    {1114, "Application is already running..."},
    {1116, "Corvane Pleq Info"},
    {1117, "Wrong IP,please check again! "},
    {1120, "Corvane Pleq Connector, Copyright (C) Corvane. All rights reserved.\r\nVersion: "},
    {1122, "The device has been connected by IP: %d.%d.%d.%d"},
    {1123, "A new version %s was found. Do you want to update?"},
    {1124, "Update Info"},
    {1125, "Pair failed! Please check the Pleq mode on the phone and network!"},
    {1127, "Cancel Phone Syslog(&C)"},
    {1128, "Connecting to phone..."},
    {1129, "PLEQ init failed!"},
    {1137, "USB driver init fail, please wait usb install "},
    {1140, "Please enter your phone IP!"},
    {1141, "Corvane Pleq Connector\r\n"},
    {1153, "The Application has stopped working"},
    {1154, "Corvane Pleq Connector"},
    {1155, "Wrong pairing code,check again please!"},
    {1156, "Pair failed!Please check the Pleq setting on the phone and network!"},
};

}  // namespace

// Takes the id as it stands, without the language shift. The pointer refers to a string literal,
// so it stays valid and must not be freed.
const char* FindResString(int id) {
  for (const ResString& s : kStrings) {
    if (s.id == id) return s.text;
  }
  return nullptr;
}

// Replaces what out held and returns that same out. Any ChineseUI value other than 1 selects
// English.
std::string& LoadResString(int id, std::string& out) {
  // The thread locale the Windows loader switches plays no part here: the
  // texts are UTF-8 whatever the locale.
  int actual = g_Config.ChineseUI.load() == 1 ? id : id + kEnglishStringOffset;
  const char* text = FindResString(actual);
  // A std::string must not be assigned a null pointer, so an unknown id becomes the empty text.
  out = text ? text : "";
  return out;
}

std::string LoadResString(int id) {
  std::string out;
  // The other overload returns a reference to the local out, but this return type is a value, so
  // the caller gets its own copy.
  return LoadResString(id, out);
}
