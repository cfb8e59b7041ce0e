#include "app/qt/qt_desktop.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QMessageBox>
#include <QStandardPaths>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdio>
#include <cstring>

#include "app/pleq_dlg.h"
#include "app/resources.h"
#include "app/qt/session_watch.h"
#include "app/qt/views.h"
#include "app/ui_ids.h"
#include "common/log.h"
#include "platform/idle_time.h"
#include "platform/url_open.h"

namespace {

QIcon IconById(int id) {
  if (id == 0) return QIcon();
  return QIcon(QStringLiteral(":/icons/%1.png").arg(id));
}

constexpr int kTrayWatchMs = 1000;

// Platforms that show nothing to anybody.
bool NoDisplay() {
  const QString name = QGuiApplication::platformName();
  return name == QLatin1String("offscreen") || name == QLatin1String("minimal");
}

}  // namespace

QtDesktop::QtDesktop() : tray_presence_([this](bool available) { TrayPresenceChanged(available); }) {
  headless_ = NoDisplay();
  connect(&tray_watch_, &QTimer::timeout, this, [this] { tray_presence_.Refresh(); });
  tray_watch_.start(kTrayWatchMs);
  tray_presence_.Refresh();
}

QtDesktop::~QtDesktop() = default;

void QtDesktop::Attach(CPleqDlg* dlg) { dlg_ = dlg; }

// A tray host that appears (or comes back after a restart, or answers
// again) is the shell's "TaskbarCreated".
void QtDesktop::TrayPresenceChanged(bool available) {
  if (available && dlg_) dlg_->WindowProc(WM_TASKBAR_CREATED, 0, 0);
}

void QtDesktop::LoadQtTranslations() {
  if (translations_loaded_) return;
  translations_loaded_ = true;
  // The UI language is the configuration's, whatever the locale says; the
  // English UI needs none.
  if (!ChineseUi()) return;
  auto* translator = new QTranslator(this);
  const QString folder =
      translations_folder_.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : translations_folder_;
  if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                       folder)) {
    QCoreApplication::installTranslator(translator);
    qt_translated_ = true;
  } else {
    delete translator;
    log_print(LOG_FILE_APP, LOG_WARN, "no Chinese translation of Qt's own texts in %s\n",
              folder.toUtf8().constData());
  }
}

int QtDesktop::MessageBox(bool, const std::string& text, const std::string& caption, int type) {
  LoadQtTranslations();
  const int buttons = type & MB_TYPEMASK;
  if (BoxesAnsweredAtOnce()) {
    std::fprintf(stderr, "BOX %s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    log_print(LOG_FILE_APP, LOG_WARN, "BOX %s: %s\n", caption.c_str(), text.c_str());
    if (buttons == MB_YESNO) return IDNO;
    return buttons == MB_OKCANCEL ? IDCANCEL : IDOK;
  }
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type & MB_ICONMASK) {
    case MB_ICONHAND: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
  }
  QMessageBox::StandardButtons qb = QMessageBox::Ok;
  if (buttons == MB_OKCANCEL) qb = QMessageBox::Ok | QMessageBox::Cancel;
  if (buttons == MB_YESNO) qb = QMessageBox::Yes | QMessageBox::No;
  QMessageBox box(icon, UiText(caption), UiText(text), qb);
  // Texts may carry what the phone sent: never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setWindowIcon(IconById(IDR_MAINFRAME));
  if (!qt_translated_) {
    // Without Qt's translations its buttons would stay English in the
    // Chinese UI: they take the program's own words.
    const box_button_texts words = BoxButtonTexts();
    const std::pair<QMessageBox::StandardButton, const std::string*> named[] = {
        {QMessageBox::Ok, &words.ok}, {QMessageBox::Cancel, &words.cancel},
        {QMessageBox::Yes, &words.yes}, {QMessageBox::No, &words.no}};
    for (const auto& [which, word] : named) {
      if (QAbstractButton* b = box.button(which)) b->setText(UiText(*word));
    }
  }
  // A box closed without a button (Esc, the window manager) gives the
  // careful answer: No, or Cancel.
  const int answer = box.exec();
  if (buttons == MB_YESNO) return answer == QMessageBox::Yes ? IDYES : IDNO;
  if (buttons == MB_OKCANCEL) return answer == QMessageBox::Ok ? IDOK : IDCANCEL;
  return IDOK;
}

void QtDesktop::SetTimer(int id, int period_ms) {
  auto& t = timers_[id];
  if (!t) {
    t = std::make_unique<QTimer>();
    connect(t.get(), &QTimer::timeout, this, [this, id] {
      if (dlg_) dlg_->OnTimer(id);
    });
  }
  t->start(period_ms);
}

void QtDesktop::KillTimer(int id) {
  auto it = timers_.find(id);
  if (it != timers_.end()) it->second->stop();
}

bool QtDesktop::TrayAdd(const tray_record& record) {
  // Qt's own availability test asks a StatusNotifier watcher synchronously;
  // it is never called here.
  if (!tray_presence_.Available()) {
    if (!tray_missing_logged_ && tray_presence_.Answered()) {
      log_print(LOG_FILE_APP, LOG_WARN, "no system tray; the program runs without its icon\n");
      tray_missing_logged_ = true;
    }
    return false;
  }
  if (!tray_) {
    tray_ = std::make_unique<QSystemTrayIcon>();
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      // An XEmbed icon reports the press; its release comes through the
      // event filter instead.
      if (!dlg_ || XEmbedIconWidget() != nullptr) return;
      if (reason == QSystemTrayIcon::Trigger) dlg_->OnTrayNotify(0, WM_LBUTTONUP);
      if (reason == QSystemTrayIcon::Context) dlg_->OnTrayNotify(0, WM_RBUTTONUP);
    });
    if (!release_filter_) {
      qApp->installEventFilter(this);
      release_filter_ = true;
    }
  }
  tray_->hide();
  if (tray_missing_logged_) log_print(LOG_FILE_APP, LOG_INFO, "system tray available\n");
  tray_missing_logged_ = false;
  return TrayModify(record);
}

bool QtDesktop::TrayModify(const tray_record& record) {
  if (!tray_ || !tray_presence_.Available()) return false;
  tray_->setIcon(record.icon_id ? IconById(record.icon_id) : IconById(IDI_TRAY_UNPAIRED));
  tray_->setToolTip(UiText(record.tip));
  tray_->show();
  if (!record.balloon_text.empty()) {
    tray_->showMessage(UiText(record.balloon_title), UiText(record.balloon_text), QSystemTrayIcon::Information);
  }
  return tray_->isVisible();
}

QWidget* QtDesktop::XEmbedIconWidget() const {
  if (!tray_) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (std::strcmp(w->metaObject()->className(), "QSystemTrayIconSys") == 0) return w;
  }
  return nullptr;
}

// The menu opens when the button is let go over the icon, as the main
// dialog's tray handler expects, not while it is still held over the panel.
bool QtDesktop::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease && dlg_ && watched->isWidgetType() &&
      watched == XEmbedIconWidget()) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    auto* icon = static_cast<QWidget*>(watched);
    if (icon->rect().contains(mouse->position().toPoint())) {
      if (mouse->button() == Qt::LeftButton) dlg_->OnTrayNotify(0, WM_LBUTTONUP);
      if (mouse->button() == Qt::RightButton) dlg_->OnTrayNotify(0, WM_RBUTTONUP);
    }
  }
  return QObject::eventFilter(watched, event);
}

void QtDesktop::TrayRemove() {
  if (tray_) tray_->hide();
  tray_.reset();
}

void QtDesktop::ShowMenu(const popup_menu& items) {
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu;
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  for (const menu_item& item : items) {
    if (item.id == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(UiText(item.text));
    a->setData(item.id);
    if (item.checked) {
      a->setCheckable(true);
      a->setChecked(true);
    }
    const int id = item.id;
    connect(a, &QAction::triggered, this, [this, id] {
      if (dlg_) dlg_->OnCommand(static_cast<uintptr_t>(id), 0);
    });
  }
  menu_->popup(QCursor::pos());
  menu_->activateWindow();
}

bool QtDesktop::CtrlDown() { return QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier; }

bool QtDesktop::ActivateWindow(const std::string& title) {
  const QString t = UiText(title);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->windowTitle() == t) {
      w->raise();
      w->activateWindow();
      return true;
    }
  }
  return false;
}

std::string QtDesktop::ForegroundTitle() {
  QWidget* w = QApplication::activeWindow();
  return w ? w->windowTitle().toStdString() : std::string();
}

void QtDesktop::PostToUi(std::function<void()> fn) {
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

int64_t QtDesktop::LastInputMs() { return platform::LastInputMs(); }

bool QtDesktop::ScreenSaverRunning() { return session_ && session_->ScreenSaverActive(); }

bool QtDesktop::RegisterSessionNotification() {
  session_ = std::make_unique<SessionWatch>([this](uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    // The session ends: a box nobody sees must not hold the logout.
    if (msg == WM_QUERYENDSESSION) CloseAllModal();
    if (dlg_) dlg_->WindowProc(msg, wparam, lparam);
  });
  return session_->Start();
}

void QtDesktop::UnRegisterSessionNotification() { session_.reset(); }

void QtDesktop::EndMainDialog(int code) {
  main_code_ = code;
  main_ended_ = true;
  QCoreApplication::exit(code);
}

int QtDesktop::RunMainLoop() {
  if (!main_ended_) QApplication::exec();
  return main_code_;
}

int QtDesktop::RunSettingDlg(CSettingDlg& dlg) {
  LoadQtTranslations();
  SettingView view(dlg);
  view.Init();
  return view.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

int QtDesktop::RunAboutDlg(CAboutDlg& dlg) {
  LoadQtTranslations();
  AboutView view(dlg);
  view.Init();
  return view.exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

namespace {

// One showing of the pairing-code dialog, shared by the thread that waits
// for it and the UI thread that runs it.
struct code_request {
  std::mutex m;
  std::condition_variable cv;
  int result = 0;
  bool shown = false;
  bool abandoned = false;
};

}  // namespace

int QtDesktop::RunPairCodeDlg(CPairCodeDlg& dlg) {
  if (headless_) {
    // The dialog opens all the same (a test may type into it), but nobody
    // at this machine can: the log says why pairing waits.
    log_print(LOG_FILE_APP, LOG_WARN, "the phone asks for a pairing code and there is no display to ask for it on\n");
  }
  auto req = std::make_shared<code_request>();
  PostToUi([this, &dlg, req] {
    std::lock_guard<std::mutex> lock(req->m);
    if (req->abandoned) return;
    auto* view = new PairCodeView(dlg);
    view->setAttribute(Qt::WA_DeleteOnClose);
    if (!view->Init()) {
      delete view;
      req->result = IDCANCEL;
      req->cv.notify_all();
      return;
    }
    req->shown = true;
    code_view_ = view;
    connect(view, &QDialog::finished, this, [req](int r) {
      std::lock_guard<std::mutex> l(req->m);
      req->result = r == QDialog::Accepted ? IDOK : IDCANCEL;
      req->cv.notify_all();
    });
    view->setWindowModality(Qt::ApplicationModal);
    view->show();
    view->raise();
    view->activateWindow();
  });
  std::unique_lock<std::mutex> lock(req->m);
  // The dialog's cancel flag gives the entry up, shown or not: the UI thread
  // may be waiting for this thread, and it closes a shown dialog itself.
  while (req->result == 0) {
    if (dlg.bCancel.load()) {
      req->abandoned = true;
      return IDCANCEL;
    }
    req->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  return req->result;
}

void QtDesktop::EndPairCodeDlg() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* view = qobject_cast<PairCodeView*>(w);
    if (view == nullptr || !view->isVisible()) continue;
    view->model().CloseFromOutside();
    // A view its dialog no longer knows closes all the same.
    if (view->isVisible()) view->End(IDCANCEL);
  }
}

void QtDesktop::CloseAllModal() {
  closing_ = true;
  EndPairCodeDlg();
  // Innermost first: a box opened from another box's event loop must end
  // before the loop it runs in can return.
  QWidget* w = nullptr;
  while ((w = QApplication::activeModalWidget()) != nullptr) {
    auto* d = qobject_cast<QDialog*>(w);
    if (d == nullptr) break;
    d->reject();
    if (QApplication::activeModalWidget() == w) break;  // it would not close
  }
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(top); d != nullptr && d->isVisible()) d->reject();
  }
}

std::string QtDesktop::SaveFileDialog(const std::string& title, const std::string& default_name) {
  LoadQtTranslations();
  // The desktop folder is named even where it does not exist; a dialog
  // started in a missing folder would open in the working folder instead.
  QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  const QString start = QDir(folder).filePath(QString::fromStdString(default_name));
  // No owner window, like the other boxes of the hidden main dialog; Qt's
  // save dialog asks before it replaces an existing file.
  const QString chosen =
      QFileDialog::getSaveFileName(nullptr, QString::fromStdString(title), start, QStringLiteral("(*.zip *.rar)"));
  return chosen.toStdString();
}

void QtDesktop::OpenUrl(const std::string& url) {
  if (!platform::OpenUrl(url)) log_print(LOG_FILE_APP, LOG_WARN, "xdg-open could not be started\n");
}
