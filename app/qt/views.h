// The Qt windows of the secondary dialogs. Each is a thin view over its
// dialog logic (app/*_dlg.h): it forwards keys, clicks and its watch timer
// to the logic and carries out what the logic asks of it.
#pragma once

#include <QDialog>
#include <QTimer>

#include <array>

#include "app/about_dlg.h"
#include "app/pair_code_dlg.h"
#include "app/setting_dlg.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

// A Qt key event as the virtual key the dialogs' key rules name; 0xFF for
// keys the rules do not name.
int VirtualKeyOf(int qt_key, Qt::KeyboardModifiers modifiers);

// The pairing-code dialog, title string 154.
class PairCodeView : public QDialog, public pair_code_view {
  Q_OBJECT
 public:
  explicit PairCodeView(CPairCodeDlg& model);
  // Runs the dialog's initialisation; false when it is not to be shown.
  bool Init();
  QLineEdit* codeField() const { return edit_; }
  QPushButton* okButton() const { return ok_; }
  CPairCodeDlg& model() { return model_; }

  std::string CodeText() override;
  void SetOkEnabled(bool on) override;
  void FocusCode() override;
  void FocusPrompt() override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  void End(int code) override;

  void reject() override;  // the close box
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CPairCodeDlg& model_;
  QLabel* prompt_;
  QLineEdit* edit_;
  QPushButton* ok_;
  QPushButton* cancel_;
  QTimer watch_;
};

// The four-field IPv4 control: each field takes digits only, at most its
// range; a field left empty is blank.
class IpControl : public QWidget {
  Q_OBJECT
 public:
  explicit IpControl(QWidget* parent = nullptr);
  ip_fields value() const;
  void setValue(const ip_fields& ip);
  QLineEdit* field(int i) const { return fields_[static_cast<size_t>(i)]; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::array<QLineEdit*, 4> fields_{};
};

// The settings dialog, title string 106.
class SettingView : public QDialog, public setting_view {
  Q_OBJECT
 public:
  explicit SettingView(CSettingDlg& model);
  void Init();
  IpControl* ipControl() const { return ip_; }
  QLabel* promptLabel() const { return prompt_; }
  QCheckBox* wiredBox() const { return wired_; }
  QPushButton* resetButton() const { return reset_; }

  ip_fields GetIp() override;
  void SetIp(const ip_fields& ip) override;
  void SetIpEnabled(bool on) override;
  void FocusIp() override;
  bool GetWired() override;
  void SetWired(bool on) override;
  bool GetAutoRun() override;
  void SetAutoRun(bool on) override;
  void SetResetEnabled(bool on) override;
  void SetPrompt(const std::string& text) override;
  void InvalidatePrompt() override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  void End(int code) override;

  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CSettingDlg& model_;
  IpControl* ip_;
  QCheckBox* autorun_;
  QCheckBox* wired_;
  QPushButton* reset_;
  QLabel* prompt_;
  QTimer watch_;
};

// The About box, title string 107.
class AboutView : public QDialog, public about_view {
  Q_OBJECT
 public:
  explicit AboutView(CAboutDlg& model);
  void Init();
  QLabel* textLabel() const { return text_; }

  void SetTitle(const std::string& title) override;
  void SetText(const std::string& text) override;
  void SetTimer(int id, int period_ms) override;
  void KillTimer(int id) override;
  void End(int code) override;

  void reject() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  CAboutDlg& model_;
  QLabel* text_;
  QTimer watch_;
};

// "\r\n" of the string tables as the line ends Qt shows.
QString UiText(const std::string& text);
