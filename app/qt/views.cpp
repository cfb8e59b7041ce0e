/*
 * Builds the pairing-code, settings and About dialogs in Qt and connects them to their logic
 * objects. Keys pass through an event filter that turns them into virtual keys and offers them to
 * the model before the widget sees them; clicks and timer ticks are forwarded directly. The model
 * answers through the view's overrides and closes the dialog through End. Init hands the model its
 * view, so it has to run before the dialog is used. IpControl is the settings dialog's address
 * editor and handles clamping and movement between its fields by itself.
 */
#include "app/qt/views.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/resources.h"
#include "app/ui_ids.h"
#include "common/strings.h"

namespace {

constexpr int kOtherKey = 0xFF;

// The dialogs' colours: a dark face with white text; the code field on
// white; the settings prompt in a light red that reads on the face (the pure
// red of old had a contrast of 2.4:1 there). A field that cannot be edited
// (the address while "wired" is on) is greyed, as the fixed white would hide
// it. Check boxes draw their own indicator, a white box with a check mark,
// as the style's own would be lost on the face.
const char* kDialogStyle =
    "QDialog { background: #24476e; } QLabel, QCheckBox { color: white; background: transparent; }"
    "QCheckBox::indicator { width: 16px; height: 16px; border: 1px solid #9fb6d0; background: white; }"
    "QCheckBox::indicator:checked { image: url(:/images/check.png); }"
    "QCheckBox::indicator:disabled { background: #c8c8c8; }"
    "QLineEdit { background: white; color: black; }"
    "QLineEdit:disabled { background: #c8c8c8; color: #6e6e6e; }";

}  // namespace

// Only the pair "\r\n" is replaced, so "a\r\nb" becomes "a\nb" while a lone "\r" or "\n" stays as
// it is.
QString UiText(const std::string& text) {
  QString s = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return s;
}

// Digits are told apart by the keypad modifier: 5 on the main row gives VK_0 + 5, on the keypad
// VK_NUMPAD0 + 5. Letters give their capital whatever the Shift state, as Qt's key codes do not
// depend on case.
int VirtualKeyOf(int key, Qt::KeyboardModifiers modifiers) {
  if (key >= Qt::Key_0 && key <= Qt::Key_9) {
    return (modifiers & Qt::KeypadModifier) ? VK_NUMPAD0 + (key - Qt::Key_0) : VK_0 + (key - Qt::Key_0);
  }
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  switch (key) {
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return 17;
    case Qt::Key_Alt: return 18;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_End: return VK_END;
    case Qt::Key_Home: return 36;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Up: return VK_LEFT + 1;
    case Qt::Key_Right: return VK_LEFT + 2;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Print: return VK_42;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Tab: return 9;
    case Qt::Key_Space: return 32;
    default: return kOtherKey;
  }
}

// --- pairing code

PairCodeView::PairCodeView(CPairCodeDlg& model) : model_(model) {
  const pair_code_dlg_texts t = PairCodeDlgTexts();
  setWindowTitle(UiText(LoadResString(IDS_PRODUCT_NAME)));
  setWindowIcon(QIcon(QStringLiteral(":/icons/131.png")));
  setStyleSheet(QString::fromLatin1(kDialogStyle));
  prompt_ = new QLabel(UiText(t.prompt), this);
  prompt_->setAlignment(Qt::AlignCenter);
  // A click on the prompt can take the focus out of the code field, yet the label does not become
  // a stop for the Tab key.
  prompt_->setFocusPolicy(Qt::ClickFocus);
  edit_ = new QLineEdit(this);
  edit_->setAlignment(Qt::AlignCenter);
  edit_->setMaxLength(kPairCodeLength);
  // Digits only, typed or pasted.
  edit_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,6}")), edit_));
  ok_ = new QPushButton(UiText(t.ok), this);
  cancel_ = new QPushButton(UiText(t.cancel), this);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then click
  // one of them. With this off, what Enter does is left to the model's key rules.
  ok_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(prompt_);
  layout->addWidget(edit_, 0, Qt::AlignHCenter);
  layout->addLayout(buttons);
  connect(edit_, &QLineEdit::textChanged, this, [this] { model_.OnEnChangeEditCode(); });
  connect(ok_, &QPushButton::clicked, this, [this] { model_.OnBnClickedOk(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { model_.OnBnClickedCancel(); });
  connect(&watch_, &QTimer::timeout, this, [this] {
    // Null when none of this application's windows is active, in which case the model receives an
    // empty title.
    QWidget* active = QApplication::activeWindow();
    model_.OnTimer(TIMER_DLG_WATCH, active ? active->windowTitle().toStdString() : std::string());
  });
  // A key event goes to the widget that has the focus, so a filter on the dialog alone would miss
  // keys that a child consumes.
  for (QWidget* w : {static_cast<QWidget*>(this), static_cast<QWidget*>(edit_), static_cast<QWidget*>(ok_),
                     static_cast<QWidget*>(cancel_), static_cast<QWidget*>(prompt_)}) {
    w->installEventFilter(this);
  }
}

bool PairCodeView::Init() { return model_.OnInitDialog(this); }

std::string PairCodeView::CodeText() { return edit_->text().toStdString(); }
void PairCodeView::SetOkEnabled(bool on) { ok_->setEnabled(on); }
void PairCodeView::FocusCode() { edit_->setFocus(); }
void PairCodeView::FocusPrompt() { prompt_->setFocus(); }
// The id is ignored because the view has a single timer; a second call restarts it with the new
// period.
void PairCodeView::SetTimer(int, int period_ms) { watch_.start(period_ms); }
void PairCodeView::KillTimer(int) { watch_.stop(); }
// The timer is stopped first so that no tick reaches the model once the dialog is finished. Any
// code other than IDOK counts as rejected.
void PairCodeView::End(int code) {
  watch_.stop();
  done(code == IDOK ? QDialog::Accepted : QDialog::Rejected);
}
// Replaces QDialog's own closing, so the model decides what happens. End closes with done(), which
// does not come back through here.
void PairCodeView::reject() { model_.OnCancel(); }

// True swallows the key. A key that the model declines and the child ignores travels on to the
// dialog, whose filter offers it again, so the model can be asked twice about one press; the
// second argument tells it whether the code field was the target.
bool PairCodeView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (model_.PreTranslateMessage(VirtualKeyOf(key->key(), key->modifiers()), watched == edit_)) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// --- IPv4 control

IpControl::IpControl(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  for (int i = 0; i < 4; ++i) {
    auto* f = new QLineEdit(this);
    f->setMaxLength(3);
    f->setAlignment(Qt::AlignCenter);
    f->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), f));
    f->installEventFilter(this);
    fields_[static_cast<size_t>(i)] = f;
    layout->addWidget(f);
    if (i < 3) layout->addWidget(new QLabel(QStringLiteral("."), this));
    // textEdited fires for the user's edits but not for setText, so writing the clamped text back
    // does not re-enter this handler, and setValue does not move the focus.
    connect(f, &QLineEdit::textEdited, this, [this, i, f](const QString& text) {
      const std::string clamped = ClampIpFieldText(text.toStdString(), i);
      if (QString::fromStdString(clamped) != text) f->setText(QString::fromStdString(clamped));
      // The length is taken after clamping: "007" shrinks to "7" and the focus stays, while three
      // remaining digits move it on. The last field has no successor.
      if (clamped.size() == 3 && i < 3) fields_[static_cast<size_t>(i + 1)]->setFocus();
    });
  }
}

// A period acts as "next field" once the current field has text, and selecting the next field's
// content lets typing replace it. The period is swallowed in every case, also in an empty field
// and in the last one.
bool IpControl::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Period) {
    for (int i = 0; i < 3; ++i) {
      if (watched == fields_[static_cast<size_t>(i)] && !fields_[static_cast<size_t>(i)]->text().isEmpty()) {
        fields_[static_cast<size_t>(i + 1)]->setFocus();
        fields_[static_cast<size_t>(i + 1)]->selectAll();
      }
    }
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Keeps an empty field apart from a typed 0: both give value 0, but only the empty one is marked
// blank.
ip_fields IpControl::value() const {
  ip_fields ip;
  for (size_t i = 0; i < 4; ++i) {
    const QString t = fields_[i]->text();
    ip.blank[i] = t.isEmpty();
    ip.value[i] = t.isEmpty() ? 0 : t.toInt();
  }
  return ip;
}

void IpControl::setValue(const ip_fields& ip) {
  for (size_t i = 0; i < 4; ++i) fields_[i]->setText(ip.blank[i] ? QString() : QString::number(ip.value[i]));
}

// --- settings

SettingView::SettingView(CSettingDlg& model) : model_(model) {
  const setting_dlg_texts t = SettingDlgTexts();
  setWindowTitle(UiText(LoadResString(IDS_SETTING_TITLE)));
  setWindowIcon(QIcon(QStringLiteral(":/icons/131.png")));
  setStyleSheet(QString::fromLatin1(kDialogStyle));
  autorun_ = new QCheckBox(UiText(t.autorun), this);
  ip_ = new IpControl(this);
  wired_ = new QCheckBox(UiText(t.wired), this);
  reset_ = new QPushButton(UiText(t.reset_ip), this);
  prompt_ = new QLabel(this);
  // The label's own style sheet takes precedence over the white that the dialog's sheet gives to
  // labels.
  prompt_->setStyleSheet(QStringLiteral("color: #ffa3a3;"));
  auto* ok = new QPushButton(UiText(t.ok), this);
  auto* cancel = new QPushButton(UiText(t.cancel), this);
  ok->setAutoDefault(false);
  cancel->setAutoDefault(false);
  reset_->setAutoDefault(false);
  auto* grid = new QGridLayout(this);
  grid->addWidget(autorun_, 0, 0, 1, 2);
  grid->addWidget(ip_, 1, 0, 1, 2);
  grid->addWidget(wired_, 2, 0);
  grid->addWidget(reset_, 2, 1);
  grid->addWidget(prompt_, 3, 0, 1, 2);
  grid->addWidget(ok, 4, 0);
  grid->addWidget(cancel, 4, 1);
  connect(ok, &QPushButton::clicked, this, [this] { model_.OnBnClickedSettingComfirm(); });
  connect(cancel, &QPushButton::clicked, this, [this] { model_.OnBnClickedSettingCancel(); });
  connect(reset_, &QPushButton::clicked, this, [this] { model_.OnBnClickedResetIp(); });
  // clicked reports the user's action and not setChecked, so SetWired does not trigger the model;
  // code that sets the box must call OnBnClickedWired itself, as LoadSettings does.
  connect(wired_, &QCheckBox::clicked, this, [this] { model_.OnBnClickedWired(); });
  connect(&watch_, &QTimer::timeout, this, [this] { model_.OnTimer(TIMER_DLG_WATCH); });
  installEventFilter(this);
  // The search is recursive and so reaches the four address fields. Qt runs the filter installed
  // last first, so this dialog sees their keys before IpControl does; a period is declined here
  // and then reaches IpControl. Widgets created after this loop would not be covered.
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void SettingView::Init() { model_.OnInitDialog(this); }
ip_fields SettingView::GetIp() { return ip_->value(); }
void SettingView::SetIp(const ip_fields& ip) { ip_->setValue(ip); }
void SettingView::SetIpEnabled(bool on) { ip_->setEnabled(on); }
void SettingView::FocusIp() { ip_->field(0)->setFocus(); }
bool SettingView::GetWired() { return wired_->isChecked(); }
void SettingView::SetWired(bool on) { wired_->setChecked(on); }
bool SettingView::GetAutoRun() { return autorun_->isChecked(); }
void SettingView::SetAutoRun(bool on) { autorun_->setChecked(on); }
void SettingView::SetResetEnabled(bool on) { reset_->setEnabled(on); }
void SettingView::SetPrompt(const std::string& text) { prompt_->setText(UiText(text)); }
void SettingView::InvalidatePrompt() { prompt_->update(); }
void SettingView::SetTimer(int, int period_ms) { watch_.start(period_ms); }
void SettingView::KillTimer(int) { watch_.stop(); }
void SettingView::End(int code) {
  watch_.stop();
  done(code == IDOK ? QDialog::Accepted : QDialog::Rejected);
}
// Closing the window takes the same path as the Cancel button, which stops the timer and ends the
// dialog without saving.
void SettingView::reject() { model_.OnBnClickedSettingCancel(); }

bool SettingView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (model_.PreTranslateMessage(VirtualKeyOf(key->key(), key->modifiers()))) return true;
  }
  return QDialog::eventFilter(watched, event);
}

// --- About

AboutView::AboutView(CAboutDlg& model) : model_(model) {
  setWindowIcon(QIcon(QStringLiteral(":/icons/131.png")));
  auto* banner = new QLabel(this);
  banner->setPixmap(QPixmap(QStringLiteral(":/bitmaps/136.png")));
  banner->setAlignment(Qt::AlignCenter);
  text_ = new QLabel(this);
  // Plain text keeps Qt from guessing that the string is rich text and interpreting markup in it.
  text_->setTextFormat(Qt::PlainText);
  auto* ok = new QPushButton(UiText(AboutDlgTexts().ok), this);
  // Unlike in the other two dialogs, Enter clicks this button if the model lets the key through.
  ok->setDefault(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(banner);
  layout->addWidget(text_);
  layout->addWidget(ok, 0, Qt::AlignRight);
  connect(ok, &QPushButton::clicked, this, [this] { model_.OnOK(); });
  connect(&watch_, &QTimer::timeout, this, [this] { model_.OnTimer(TIMER_DLG_WATCH); });
  installEventFilter(this);
  for (QWidget* w : findChildren<QWidget*>()) w->installEventFilter(this);
}

void AboutView::Init() { model_.OnInitDialog(this); }
void AboutView::SetTitle(const std::string& title) { setWindowTitle(UiText(title)); }
void AboutView::SetText(const std::string& text) { text_->setText(UiText(text)); }
void AboutView::SetTimer(int, int period_ms) { watch_.start(period_ms); }
void AboutView::KillTimer(int) { watch_.stop(); }
void AboutView::End(int code) {
  watch_.stop();
  done(code == IDOK ? QDialog::Accepted : QDialog::Rejected);
}
// Closing the window is handed to the model as a press of Escape, so both follow one rule.
void AboutView::reject() { model_.PreTranslateMessage(VK_ESCAPE); }

bool AboutView::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (model_.PreTranslateMessage(VirtualKeyOf(key->key(), key->modifiers()))) return true;
  }
  return QDialog::eventFilter(watched, event);
}
