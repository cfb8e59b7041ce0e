// The About box and the update prompt: the two places that show the
// program's own version.
#pragma once

#include <string>

class CPleqDlg;
class desktop;

class about_view {
 public:
  virtual ~about_view() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetText(const std::string& text) = 0;
  virtual void SetTimer(int id, int period_ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void End(int code) = 0;
};

class CAboutDlg {
 public:
  explicit CAboutDlg(CPleqDlg* parent) : pParent(parent) {}
  void OnInitDialog(about_view* view);
  void OnTimer(int id);
  // Esc; true when consumed.
  bool PreTranslateMessage(int vk);
  void OnOK();

  CPleqDlg* pParent;

 private:
  about_view* view_ = nullptr;
};

// The longest version an update URL may name for it to be shown.
inline constexpr size_t kUpdateVersionMax = 32;

// What CheckUpdate makes of an update URL.
struct update_url_info {
  std::string version;  // empty: the URL names no version that can be shown
  std::string host;     // empty: not an absolute http(s) URL with a host
};
update_url_info ParseUpdateUrl(const std::string& url);

// The update prompt: -1 the URL names no version, -2 the own version is
// empty or the same, -3 the user answered No, -4 the URL is not one that may
// be opened (not an absolute http(s) URL with a host), IDYES when the URL
// was handed to the desktop's opener.
int CheckUpdate(desktop& owner, const std::string& url, const std::string& own_version);
