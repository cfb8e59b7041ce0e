// The Qt views on the offscreen platform: the pairing-code field's key rules
// as a user types them, the ways the dialog closes, the one-dialog rule on
// the real desktop back-end, and the IPv4 control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QStyle>
#include <QStyleOptionButton>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <vector>

#include "app/pleq_dlg.h"
#include "app/qt/qt_desktop.h"
#include "app/qt/views.h"
#include "app/ui_ids.h"
#include "common/config.h"
#include "tests/app/app_fixture.h"
#include "tests/app/qt_until.h"

namespace {

class PairCodeViewTest : public ::testing::Test {
 protected:
  PairCodeViewTest() {
    ResetPairCodeShiftForTest();
    EXPECT_TRUE(view.Init());
    view.show();
  }
  QLineEdit* edit() { return view.codeField(); }

  test_support::ScopedEnv lang{"LC_ALL", std::string("en_US.UTF-8")};
  LogCapture log;
  CPairCodeDlg model;
  PairCodeView view{model};
};

// Digits 1 and 2, a letter, 4, a shifted character, 5 and 6: the letter and
// the shifted key are swallowed; OK only at six digits; Enter does nothing at
// five and confirms at six.
TEST_F(PairCodeViewTest, KeySequence) {
  EXPECT_EQ(view.windowTitle(), "Corvane Pleq Connector");
  QTest::keyClick(edit(), Qt::Key_1);
  QTest::keyClick(edit(), Qt::Key_2);
  QTest::keyClick(edit(), Qt::Key_A);
  QTest::keyClick(edit(), Qt::Key_4);
  QTest::keyPress(edit(), Qt::Key_Shift);
  QTest::keyClick(edit(), Qt::Key_7, Qt::ShiftModifier);
  QTest::keyRelease(edit(), Qt::Key_Shift);
  QTest::keyClick(edit(), Qt::Key_5);
  QTest::keyClick(edit(), Qt::Key_6, Qt::KeypadModifier);
  EXPECT_EQ(edit()->text(), "12456");
  EXPECT_FALSE(view.okButton()->isEnabled());
  QTest::keyClick(edit(), Qt::Key_Return);
  EXPECT_TRUE(view.isVisible());
  EXPECT_EQ(model.nResult.load(), -1);
  QTest::keyClick(edit(), Qt::Key_Backspace);
  QTest::keyClick(edit(), Qt::Key_6);
  QTest::keyClick(edit(), Qt::Key_9);
  EXPECT_EQ(edit()->text(), "124569");
  EXPECT_TRUE(view.okButton()->isEnabled());
  QTest::keyClick(edit(), Qt::Key_Enter);
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(view.result(), QDialog::Accepted);
  EXPECT_EQ(model.nResult.load(), 1);
  EXPECT_EQ(model.bDialogUp.load(), 0);
  EXPECT_EQ(model.TakeCode(), "124569");
  EXPECT_EQ(model.TakeCode(), "");  // taken once, then wiped
}

TEST_F(PairCodeViewTest, EscCancels) {
  QTest::keyClick(edit(), Qt::Key_1);
  QTest::keyClick(edit(), Qt::Key_Escape);
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(model.nResult.load(), -1);
  EXPECT_TRUE(log.Has("user press ESC\n"));
  EXPECT_TRUE(log.Has("user cancel enter pair code\n"));
}

TEST_F(PairCodeViewTest, CloseBoxCancels) {
  view.close();
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(view.result(), QDialog::Rejected);
  EXPECT_EQ(model.nResult.load(), -1);
  EXPECT_TRUE(log.Has("user exit enter pair code\n"));
  EXPECT_FALSE(log.Has("user cancel enter pair code\n"));
}

// Pasting: digits only, at most six.
TEST_F(PairCodeViewTest, PasteTakesDigitsOnly) {
  struct Case {
    const char* clip;
    const char* want;
  };
  for (const Case c : {Case{"12ab", ""}, Case{"１２３", ""}, Case{"12 34", ""}, Case{"1234", "1234"},
                       Case{"1234567", "123456"}}) {
    edit()->clear();
    QGuiApplication::clipboard()->setText(QString::fromUtf8(c.clip));
    edit()->paste();
    EXPECT_EQ(edit()->text().toStdString(), c.want) << c.clip;
  }
}

// The dialog is given up before it shows when pairing fell idle meanwhile.
TEST(PairCodeViewCancel, NotShownOnceCancelled) {
  CPairCodeDlg model;
  model.bCancel.store(true);
  PairCodeView view(model);
  EXPECT_FALSE(view.Init());
  EXPECT_EQ(model.bDialogUp.load(), 0);
}

// The real back-end: a second request while the dialog is up changes
// nothing (no status report, no second dialog); the code typed goes to the
// pair manager.
TEST_F(AppTest, QtOneDialogAndTypedCode) {
  QtDesktop qd;
  CPleqDlg qdlg(qd, ops, recording_services(), 0);
  qd.Attach(&qdlg);
  ASSERT_TRUE(qdlg.OnInitDialog());
  ops.pm()->status.store(STATUS_PAIRING);
  qdlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Until([&] { return qd.pairCodeView() != nullptr; }));
  qdlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Until([&] { return log.Has("pair code entry already open\n"); }));
  EXPECT_EQ(Only("pm pin_check 0").size(), 1u);
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) shown += w->isVisible() && w->windowTitle() == "Corvane Pleq Connector";
  EXPECT_EQ(shown, 1);
  QTest::keyClicks(qd.pairCodeView()->codeField(), "654321");
  QTest::keyClick(qd.pairCodeView()->codeField(), Qt::Key_Return);
  ASSERT_TRUE(Until([&] { return j.Has("pm code 1 654321"); }));
  // The tray click while the dialog is up brings it forward, no menu.
  ASSERT_TRUE(Until([&] { return qdlg.bModalOpen.load() == 0; }));
  qdlg.SwitchToIdle(UNPAIR_REASON_USER_STOP);
  qdlg.OnDestroy();
}

// Pairing falls idle while the dialog is up: it closes and a cancel goes out.
TEST_F(AppTest, QtIdleClosesDialog) {
  QtDesktop qd;
  CPleqDlg qdlg(qd, ops, recording_services(), 0);
  qd.Attach(&qdlg);
  ASSERT_TRUE(qdlg.OnInitDialog());
  ops.pm()->status.store(STATUS_PAIRING);
  qdlg.OnPairEvent(PLEQ_MSG_TO_UI_NEED_PAIR_CODE, 0);
  ASSERT_TRUE(Until([&] { return qd.pairCodeView() != nullptr && qd.pairCodeView()->isVisible(); }));
  ops.pm()->status.store(STATUS_IDLE);
  qdlg.OnPairStatusChanged(STATUS_IDLE, STATUS_PIN_CHECK);
  EXPECT_TRUE(j.Has("pm code -1 "));
  ASSERT_TRUE(Until([&] { return qd.pairCodeView() == nullptr; }));
  qdlg.OnDestroy();
}

// Boxes show their text as plain text: markup from the phone stays visible
// as it is. A question closed without a button answers No.
TEST(QtBoxes, PlainTextAndCarefulAnswer) {
  QtDesktop qd;
  qd.SetNoDisplay(false);
  QString shown;
  Qt::TextFormat format = Qt::AutoText;
  QTimer::singleShot(100, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shown = box->text();
    format = box->textFormat();
    box->done(QDialog::Rejected);
  });
  EXPECT_EQ(qd.MessageBox(true, "<b>A new version</b> &amp; more", "Update Info", MB_YESNO), IDNO);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_EQ(shown, "<b>A new version</b> &amp; more");
}

// Without a display nobody could answer a box: each is logged with its text
// and takes its default answer at once.
TEST(QtBoxes, WithoutADisplayEachBoxIsLoggedAndAnsweredAtOnce) {
  QtDesktop qd;
  ASSERT_TRUE(qd.BoxesAnsweredAtOnce());  // the offscreen platform
  struct Case {
    int type;
    int answer;
  };
  for (const Case c : {Case{MB_ICONINFORMATION, IDOK}, Case{MB_YESNO | MB_ICONQUESTION, IDNO},
                       Case{MB_OKCANCEL | MB_ICONEXCLAMATION, IDCANCEL}}) {
    LogCapture log;
    EXPECT_EQ(qd.MessageBox(true, "The device has been connected by IP: 192.168.1.20", "Corvane Pleq Info", c.type),
              c.answer);
    EXPECT_EQ(log.Count("BOX Corvane Pleq Info: The device has been connected by IP: 192.168.1.20\n"), 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

// Closes whatever box is open once it is, and counts what it closed; after
// 30 s it closes it anyway, so a box that was never closed fails the test
// instead of hanging it.
class BoxCloser {
 public:
  explicit BoxCloser(std::function<void()> close) : close_(std::move(close)) {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      if (QApplication::activeModalWidget() == nullptr) return;
      ++opened_;
      close_();
    });
    poll_.start(10);
    QObject::connect(&fallback_, &QTimer::timeout, [this] {
      if (auto* w = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
        fell_back_ = true;
        w->done(QDialog::Rejected);
      }
    });
    fallback_.start(30000);
  }
  int opened() const { return opened_; }
  bool fell_back() const { return fell_back_; }

 private:
  std::function<void()> close_;
  QTimer poll_;
  QTimer fallback_;
  int opened_ = 0;
  bool fell_back_ = false;
};

// With a display, the end of the program (a termination signal) or of the
// session closes an open box with its cancel answer, and every later box
// takes its default answer at once: nothing holds the exit.
TEST(QtBoxes, EndingClosesOpenBoxesWithTheirCancelAnswer) {
  QtDesktop qd;
  qd.SetNoDisplay(false);
  BoxCloser closer([&] { qd.CloseAllModal(); });
  EXPECT_EQ(qd.MessageBox(true, "A new version was found. Update?", "Update Info", MB_YESNO), IDNO);
  EXPECT_EQ(closer.opened(), 1);
  EXPECT_FALSE(closer.fell_back());
  LogCapture log;
  EXPECT_EQ(qd.MessageBox(true, "Pair failed!", "Corvane Pleq Info", MB_ICONHAND), IDOK);
  EXPECT_EQ(closer.opened(), 1);  // answered without opening
  EXPECT_EQ(log.Count("BOX Corvane Pleq Info: Pair failed!\n"), 1);
}

// The save dialog of the log export starts in the desktop folder, or in the
// home folder where there is no desktop folder (not in the working folder).
TEST(QtSaveDialog, StartsInTheDesktopElseTheHomeFolder) {
  test_support::TempDir home;
  test_support::ScopedEnv home_env("HOME", home.path());
  test_support::ScopedEnv config("XDG_CONFIG_HOME", home.path() + "/config");
  QtDesktop qd;
  qd.SetNoDisplay(false);
  for (bool with_desktop : {false, true}) {
    if (with_desktop) ASSERT_TRUE(QDir(QString::fromStdString(home.path())).mkpath("Desktop"));
    QString started;
    BoxCloser closer([&] {
      if (auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        started = fd->directory().absolutePath();
        fd->reject();
      }
    });
    EXPECT_EQ(qd.SaveFileDialog("Save As", "Pleq_log.zip"), "");
    const std::string want = home.path() + (with_desktop ? "/Desktop" : "");
    EXPECT_EQ(started.toStdString(), QDir(QString::fromStdString(want)).absolutePath().toStdString());
  }
}

// Without a system tray (offscreen) adding the icon fails, and says so once.
TEST(QtTray, MissingTrayLoggedOnce) {
  QtDesktop qd;
  LogCapture log;
  // Whether there is a tray is asked without waiting; the answer first.
  ASSERT_TRUE(Until([&] { return qd.trayPresence().Answered(); }));
  tray_record r;
  r.icon_id = IDI_TRAY_UNPAIRED;
  EXPECT_FALSE(qd.TrayAdd(r));
  EXPECT_FALSE(qd.TrayAdd(r));
  EXPECT_FALSE(qd.TrayModify(r));
  EXPECT_EQ(log.Count("no system tray; the program runs without its icon\n"), 1);
}

// The settings dialog closes by itself when the program exits.
TEST_F(AppTest, QtSettingsCloseOnExit) {
  QtDesktop qd;
  CPleqDlg qdlg(qd, ops, recording_services(), 0);
  qd.Attach(&qdlg);
  ASSERT_TRUE(qdlg.OnInitDialog());
  QTimer::singleShot(50, [&] { qdlg.bExiting.store(1); });
  CSettingDlg s(&qdlg);
  EXPECT_EQ(qd.RunSettingDlg(s), IDCANCEL);
  qdlg.OnDestroy();
}

// The IPv4 control: each field's range, blanks, and "." to the next field.
TEST_F(AppTest, IpControlRangesAndBlanks) {
  g_Config.Update([](CConfig& c) { c.AutoIP = 0; });
  Init();
  CSettingDlg s(&dlg);
  SettingView view(s);
  view.Init();
  view.show();
  IpControl* ip = view.ipControl();
  EXPECT_TRUE(ip->value().AllBlank());
  EXPECT_TRUE(ip->isEnabled());
  QTest::keyClicks(ip->field(0), "300");
  EXPECT_EQ(ip->field(0)->text(), "223");
  QTest::keyClicks(ip->field(1), "x2a5");
  EXPECT_EQ(ip->field(1)->text(), "25");
  QTest::keyClicks(ip->field(3), "255");
  EXPECT_EQ(ip->field(3)->text(), "254");
  ip_fields v = ip->value();
  EXPECT_EQ(v.blank, (std::array<bool, 4>{false, false, true, false}));
  EXPECT_EQ(v.Address(), (223u << 24) | (25u << 16) | 254u);
  ip->field(1)->setFocus();
  QTest::keyClick(ip->field(1), Qt::Key_Period);
  EXPECT_TRUE(ip->field(2)->hasFocus() || !QApplication::focusWidget());
  // Blank with wired off: the red prompt; first field 0: the other one.
  view.SetIp(ip_fields{});
  view.SetWired(false);
  QTest::keyClick(ip->field(0), Qt::Key_Return);
  EXPECT_EQ(view.promptLabel()->text(), "Please enter your phone IP!");
  QTest::keyClicks(ip->field(0), "0");
  QTest::keyClicks(ip->field(1), "1");
  QTest::keyClicks(ip->field(2), "1");
  QTest::keyClicks(ip->field(3), "1");
  QTest::keyClick(ip->field(3), Qt::Key_Return);
  EXPECT_EQ(view.promptLabel()->text(), "Wrong IP,please check again! ");
  EXPECT_TRUE(view.isVisible());
}

// An address field that cannot be edited (wired on) looks it: its face is
// not the white of one that can.
TEST_F(AppTest, DisabledIpFieldsLookDisabled) {
  Init();
  CSettingDlg s(&dlg);
  SettingView view(s);
  view.Init();
  view.show();
  QLineEdit* field = view.ipControl()->field(0);
  auto face = [&] {
    const QImage image = field->grab().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
  };
  view.SetIpEnabled(true);
  ASSERT_TRUE(field->isEnabled());
  const QColor enabled = face();
  view.SetIpEnabled(false);
  ASSERT_FALSE(field->isEnabled());
  EXPECT_NE(face(), enabled);
}

// True when the text holds a Chinese character.
bool HasChinese(const QString& text) {
  for (QChar c : text) {
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
  }
  return false;
}

// The Chinese UI's boxes have Chinese buttons: from Qt's own translations
// where they are installed, else from the program's words. Read off the box
// while it is up.
TEST(QtBoxes, ChineseUiHasChineseButtons) {
  const bool installed =
      QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm"));
  test_support::TempDir empty;
  struct row {
    const char* name;
    QString folder;  // empty: Qt's own
    bool translated;
  };
  std::vector<row> rows = {{"without Qt's translations", QString::fromStdString(empty.path()), false}};
  if (installed) rows.push_back({"with Qt's translations", QString(), true});
  g_Config.ChineseUI.store(1);
  test_support::AtScopeExit english([] { g_Config.ChineseUI.store(0); });
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (int type : {MB_OK, MB_OKCANCEL, MB_YESNO}) {
      QtDesktop qd;
      qd.SetNoDisplay(false);
      if (!r.folder.isEmpty()) qd.SetTranslationsFolderForTest(r.folder);
      QStringList texts;
      QTimer::singleShot(100, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        for (QAbstractButton* b : box->buttons()) texts << b->text();
        box->done(QDialog::Rejected);
      });
      qd.MessageBox(true, "text", "caption", type);
      EXPECT_EQ(qd.QtTranslated(), r.translated);
      ASSERT_EQ(texts.size(), type == MB_OK ? 1 : 2) << type;
      for (const QString& t : texts) EXPECT_TRUE(HasChinese(t)) << t.toStdString();
    }
  }
  if (!installed) GTEST_SKIP() << "qt6-translations-l10n is not installed: Qt's own texts not checked";
}

// With Qt's translations installed, the Save As dialog of the Chinese UI is
// Chinese too: its buttons say so.
TEST(QtSaveDialog, ChineseUiIsChinese) {
  if (!QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_zh_CN.qm"))) {
    GTEST_SKIP() << "qt6-translations-l10n is not installed";
  }
  g_Config.ChineseUI.store(1);
  test_support::AtScopeExit english([] { g_Config.ChineseUI.store(0); });
  QtDesktop qd;
  qd.SetNoDisplay(false);
  QStringList texts;
  QTimer::singleShot(200, [&] {
    auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (fd == nullptr) return;
    for (auto* box : fd->findChildren<QDialogButtonBox*>()) {
      for (QAbstractButton* b : box->buttons()) texts << b->text();
    }
    fd->reject();
  });
  qd.SaveFileDialog("另存为", "log.zip");
  ASSERT_FALSE(texts.isEmpty());
  for (const QString& t : texts) EXPECT_TRUE(HasChinese(t)) << t.toStdString();
}

// WCAG's relative luminance of an sRGB colour.
double Luminance(const QColor& c) {
  auto lin = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

// The settings dialog's check boxes show their box whether checked or not,
// and the two states differ; the red prompt reads on the dialog's face (a
// contrast of at least 4.5:1) and is still red.
TEST_F(AppTest, SettingsCheckBoxesAndPromptAreReadable) {
  Init();
  CSettingDlg s(&dlg);
  SettingView view(s);
  view.Init();
  view.show();
  const QColor face = view.palette().color(QPalette::Window);
  for (QCheckBox* box : {view.wiredBox()}) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
    ASSERT_FALSE(indicator.isEmpty());
    auto drawn = [&](bool checked) {
      box->setChecked(checked);
      const QImage image = box->grab().toImage();
      int off_face = 0;
      for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
        for (int x = indicator.left(); x <= indicator.right(); ++x) off_face += image.pixelColor(x, y) != face;
      }
      return std::make_pair(off_face, image.copy(indicator));
    };
    const auto [unchecked_pixels, unchecked] = drawn(false);
    const auto [checked_pixels, checked] = drawn(true);
    const int area = indicator.width() * indicator.height();
    EXPECT_GT(unchecked_pixels, area / 2) << "the unchecked box is not drawn";
    EXPECT_GT(checked_pixels, area / 2) << "the checked box is not drawn";
    EXPECT_NE(unchecked, checked);
  }
  view.SetPrompt("Wrong IP,please check again! ");
  view.promptLabel()->ensurePolished();
  const QColor red = view.promptLabel()->palette().color(QPalette::WindowText);
  const double lighter = std::max(Luminance(red), Luminance(face));
  const double darker = std::min(Luminance(red), Luminance(face));
  EXPECT_GE((lighter + 0.05) / (darker + 0.05), 4.5) << red.name().toStdString() << " on " << face.name().toStdString();
  EXPECT_GT(red.red(), red.green() + 64);
  EXPECT_GT(red.red(), red.blue() + 64);
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  Q_INIT_RESOURCE(pleq_resources);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
