#include "app/about_dlg.h"

#include <cctype>

#include "app/desktop.h"
#include "app/pair_code_dlg.h"
#include "app/pleq_dlg.h"
#include "app/setting_dlg.h"
#include "app/ui_ids.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"

void CAboutDlg::OnInitDialog(about_view* view) {
  view_ = view;
  view_->SetTitle(LoadResString(IDS_ABOUT_TITLE));
  view_->SetText(LoadResString(IDS_ABOUT_TEXT) + GetAppVersion());
  view_->SetTimer(TIMER_DLG_WATCH, kDlgWatchMs);
}

void CAboutDlg::OnTimer(int id) {
  if (id == TIMER_DLG_WATCH && pParent->bExiting.load() == 1) {
    view_->KillTimer(TIMER_DLG_WATCH);
    view_->End(IDCANCEL);
  }
}

bool CAboutDlg::PreTranslateMessage(int vk) {
  if (vk != VK_ESCAPE) return false;
  view_->KillTimer(TIMER_DLG_WATCH);
  view_->End(IDCANCEL);
  return true;
}

void CAboutDlg::OnOK() {
  view_->KillTimer(TIMER_DLG_WATCH);
  view_->End(IDOK);
}

namespace {

bool IsVersionChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-'; }

// The host of an absolute http or https URL, or empty. The URL must hold no
// blank or control character, and the host only letters, digits, dots and
// hyphens (an optional port after it).
std::string HttpHost(const std::string& url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return {};
  }
  std::string lower;
  for (size_t i = 0; i < url.size() && i < 8; ++i) lower.push_back(static_cast<char>(std::tolower(url[i])));
  size_t start;
  if (lower.rfind("http://", 0) == 0) {
    start = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    start = 8;
  } else {
    return {};
  }
  const size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // A user part before the host ("trusted.example@other.example") would make
  // the shown host lie about where the URL goes.
  if (authority.find('@') != std::string::npos) return {};
  const size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5) return {};
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return {};
    }
  }
  if (host.empty() || host.front() == '.' || host.front() == '-') return {};
  for (char c : host) {
    if (!IsHostChar(c)) return {};
  }
  return host;
}

// The version as "%*[^(](%[^)]" reads it: at least one character before the
// first "(", then everything up to the next ")" or the end.
std::string ScanVersion(const std::string& url) {
  const size_t open = url.find('(');
  if (open == std::string::npos || open == 0) return {};
  const size_t close = url.find(')', open + 1);
  return url.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
}

}  // namespace

update_url_info ParseUpdateUrl(const std::string& url) {
  update_url_info info;
  std::string version = ScanVersion(url);
  bool shown = !version.empty() && version.size() <= kUpdateVersionMax;
  for (char c : version) shown = shown && IsVersionChar(c);
  if (shown) info.version = version;
  info.host = HttpHost(url);
  return info;
}

int CheckUpdate(desktop& owner, const std::string& url, const std::string& own_version) {
  const update_url_info info = ParseUpdateUrl(url);
  if (info.version.empty()) return -1;
  if (own_version.empty() || info.version == own_version) return -2;
  if (info.host.empty()) {
    log_print(LOG_FILE_APP, LOG_WARN, "update url is not an http(s) address, not offered\n");
    return -4;
  }
  // The phone's text goes into the question as plain text, never as a format.
  std::string text = LoadResString(IDS_UPDATE_QUESTION);
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, info.version);
  text += "\n\n" + info.host;
  const int answer = owner.MessageBox(true, text, LoadResString(IDS_UPDATE_CAPTION), MB_YESNO);
  if (answer == IDNO) return -3;
  owner.OpenUrl(url);
  return answer;
}
