// The whole desktop application in this process on the offscreen platform,
// with the real pair manager, the USB/IP server and the real device, against
// the phone simulator in pairing mode 1: the pairing-code dialog opens, the
// code is typed into it, and pairing reaches STATUS_PAIREDSIGNIN. A phone
// that answers the pairing-mode question twice gets one dialog, every time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "app/pair_ops.h"
#include "app/pleq_dlg.h"
#include "app/program_services.h"
#include "app/qt/qt_desktop.h"
#include "app/qt/views.h"
#include "common/config.h"
#include "common/paths.h"
#include "pairing/phone_link.h"
#include "tests/app/qt_until.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"

namespace {

// The end of the log, for a failure message.
std::string LastLines(const LogCapture& log) {
  const auto lines = log.Lines();
  std::string out;
  for (size_t i = lines.size() > 80 ? lines.size() - 80 : 0; i < lines.size(); ++i) out += lines[i].text;
  return out;
}

// The data folder with a configuration that points at 127.0.0.1 over plain
// TCP, and the phone simulator with the given answers on a free port that
// the phone link is pointed at. The QProcess ends the simulator on every way
// out; out collects what it prints.
class PairingRig {
 public:
  PairingRig() {
    g_Config.ResetForTest();
    std::ofstream ini(GetIniFilePath(), std::ios::binary);
    ini << "[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n";
  }
  ~PairingRig() {
    sim.terminate();
    sim.waitForFinished(test_support::kHangBoundMs);
    phone_link_set_port(kPhoneLinkDefaultPort);
    g_Config.ResetForTest();
  }
  // The port, or 0 when the simulator did not start. script_args: the
  // simulator, or a wrapper of it with its own arguments first.
  int StartSim(const QStringList& answers,
               const QStringList& script_args = {QStringLiteral(PLEQ_SOURCE_DIR "/tests/tools/phone_sim.py")}) {
    sim.setProcessChannelMode(QProcess::SeparateChannels);
    sim.start("/usr/bin/python3", script_args + QStringList{"--port", "0", "--transport", "tcp", "--pair-code",
                                                            "123456", "--keepalive", "reply"} +
                                      answers);
    if (!sim.waitForStarted(test_support::kHangBoundMs)) return 0;
    while (!out.contains('\n') && sim.waitForReadyRead(test_support::kHangBoundMs)) out += sim.readAllStandardOutput();
    if (!out.startsWith("PORT ")) return 0;
    const int port = out.mid(5, out.indexOf('\n') - 5).trimmed().toInt();
    if (port > 0) phone_link_set_port(static_cast<uint16_t>(port));
    return port;
  }

  test_support::TempDir dir;
  test_support::ScopedEnv appdata{"APPDATA", dir.path()};
  test_support::ScopedEnv lang{"LC_ALL", std::string("en_US.UTF-8")};
  QProcess sim;
  QByteArray out;
};

TEST(QtPairing, PairingModeOneWithTypedCode) {
  LogCapture log;
  PairingRig rig;
  ASSERT_GT(rig.StartSim({"--pair-mode", "1", "--active-ok"}), 0) << rig.out.toStdString();
  QProcess& sim = rig.sim;
  QByteArray& out = rig.out;

  program_services services;
  ASSERT_EQ(services.Start(0), 0);
  QtDesktop qd;
  pair_ops ops;
  {
    CPleqDlg dlg(qd, ops, default_app_services());
    dlg.devices = services.Devices();
    qd.Attach(&dlg);
    // On every way out the pair manager's worker ends and the desktop lets
    // go of the dialog before the dialog goes.
    test_support::AtScopeExit close_dialog([&] {
      if (dlg.pPairManager.load() != nullptr) {
        dlg.DealWithExit();
        Until([&] { return dlg.pPairManager.load() == nullptr; });
      }
      dlg.OnDestroy();
      qd.Attach(nullptr);
    });
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_TRUE(Until([&] { return qd.pairCodeView() != nullptr && qd.pairCodeView()->isVisible(); }))
        << log.All();
    QTest::keyClicks(qd.pairCodeView()->codeField(), "123456");
    QTest::keyClick(qd.pairCodeView()->codeField(), Qt::Key_Return);
    EXPECT_TRUE(Until([&] { return dlg.nPairStatus == STATUS_PAIREDSIGNIN; })) << log.All();
    out += sim.readAllStandardOutput();
    EXPECT_TRUE(out.contains("PIN_VERIFICATION")) << out.toStdString();
    EXPECT_FALSE(log.Contains("123456"));

    dlg.DealWithExit();
    EXPECT_TRUE(Until([&] { return dlg.pPairManager.load() == nullptr; }));
  }
  services.Stop();
}

// The phone answers the pairing-mode question twice, back to back, as a
// phone that resends does: both requests reach the UI thread together, one
// claims the dialog and the other changes nothing; the code typed reaches the
// phone, and the exit (whose STATUS_IDLE waits for the code threads) ends
// within 5 s. Repeated, as the two threads race differently each time.
TEST(QtPairing, PairingModeAnsweredTwiceGivesOneDialog) {
  const char* reps_env = std::getenv("PLEQ_PAIR_TWICE_REPS");
  const int reps = reps_env != nullptr ? std::atoi(reps_env) : 200;
  LogCapture log;
  PairingRig rig;
  ASSERT_GT(rig.StartSim({"--pair-mode", "1", "--pair-mode-times", "2"}), 0) << rig.out.toStdString();
  QProcess& sim = rig.sim;
  QByteArray& out = rig.out;

  program_services services;
  ASSERT_EQ(services.Start(0), 0);
  QtDesktop qd;
  pair_ops ops;
  for (int rep = 0; rep < reps; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    const int dialogs_before = log.Count("Dodal\n");
    const int refused_before = log.Count("pair code entry already open\n");
    // The phone simulator prints each frame it receives; the typed code in
    // the one verification request.
    const QByteArray verification = R"(PIN_VERIFICATION REQ v2 seq)";
    const int verified_before = out.count(verification);
    CPleqDlg dlg(qd, ops, default_app_services());
    dlg.devices = services.Devices();
    qd.Attach(&dlg);
    ASSERT_TRUE(dlg.OnInitDialog());
    // Both requests have been dealt with: one dialog, the other refused (a
    // loaded machine may see the question asked again: more refusals).
    ASSERT_TRUE(Until([&] {
      return log.Count("pair code entry already open\n") > refused_before && qd.pairCodeView() != nullptr &&
             qd.pairCodeView()->isVisible();
    })) << LastLines(log);
    int views = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) views += qobject_cast<PairCodeView*>(w) != nullptr && w->isVisible();
    EXPECT_EQ(views, 1);
    EXPECT_EQ(log.Count("Dodal\n"), dialogs_before + 1);
    QTest::keyClicks(qd.pairCodeView()->codeField(), "123456");
    QTest::keyClick(qd.pairCodeView()->codeField(), Qt::Key_Return);
    EXPECT_TRUE(Until([&] {
      out += sim.readAllStandardOutput();
      return out.count(verification) == verified_before + 1;
    })) << out.toStdString();
    EXPECT_EQ(out.count(R"({"pair_code": "123456"})"), verified_before + 1);

    // A deadlock would never end; how fast the exit is belongs to no test.
    dlg.DealWithExit();
    ASSERT_TRUE(Until([&] { return dlg.pPairManager.load() == nullptr; })) << LastLines(log);
    dlg.OnDestroy();
    qd.Attach(nullptr);
    EXPECT_EQ(dlg.PairCodeThreadCount(), 0u);
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_FALSE(log.Contains("123456"));
  services.Stop();
}

// The phone asks for the code again after it was sent and before its verdict
// (twice, as a phone that resends its pairing-mode answer does): no second
// dialog opens, no dialog is left once signed in, nothing unpairs the phone.
// Repeated, as the threads race differently each time.
TEST(QtPairing, PairingModeAnsweredAgainBeforeTheVerdictGivesOneDialog) {
  const char* reps_env = std::getenv("PLEQ_PAIR_AGAIN_REPS");
  const int reps = reps_env != nullptr ? std::atoi(reps_env) : 20;
  constexpr int kAgain = 2;
  LogCapture log;
  PairingRig rig;
  ASSERT_GT(rig.StartSim({"--pair-mode", "1", "--active-ok"},
                         {QStringLiteral(PLEQ_SOURCE_DIR "/tests/app/tools/pair_mode_again_sim.py"),
                          QString::number(kAgain)}),
            0)
      << rig.out.toStdString();
  QProcess& sim = rig.sim;
  QByteArray& out = rig.out;

  program_services services;
  ASSERT_EQ(services.Start(0), 0);
  QtDesktop qd;
  pair_ops ops;
  auto visible_views = [] {
    int views = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      views += qobject_cast<PairCodeView*>(w) != nullptr && w->isVisible();
    }
    return views;
  };
  for (int rep = 0; rep < reps; ++rep) {
    SCOPED_TRACE("repetition " + std::to_string(rep));
    const int dialogs_before = log.Count("Dodal\n");
    // A late question is refused while the entry is open, or found stale
    // once the verdict has ended it.
    auto late = [&] { return log.Count("pair code entry already open\n") + log.Count("pair code no longer awaited\n"); };
    const int late_before = late();
    out += sim.readAllStandardOutput();
    const int cancels_before = out.count("CANCEL_PAIRING_CODE");
    const int unpairs_before = out.count("RX new UN_PAIR");
    CPleqDlg dlg(qd, ops, default_app_services());
    dlg.devices = services.Devices();
    qd.Attach(&dlg);
    test_support::AtScopeExit close_dialog([&] {
      if (dlg.pPairManager.load() != nullptr) {
        dlg.DealWithExit();
        Until([&] { return dlg.pPairManager.load() == nullptr; });
      }
      dlg.OnDestroy();
      qd.Attach(nullptr);
    });
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_TRUE(Until([&] { return qd.pairCodeView() != nullptr && qd.pairCodeView()->isVisible(); }))
        << LastLines(log);
    QTest::keyClicks(qd.pairCodeView()->codeField(), "123456");
    QTest::keyClick(qd.pairCodeView()->codeField(), Qt::Key_Return);
    ASSERT_TRUE(Until([&] { return dlg.nPairStatus == STATUS_PAIREDSIGNIN; })) << LastLines(log);
    // Both late questions have been dealt with.
    ASSERT_TRUE(Until([&] { return late() >= late_before + kAgain; })) << LastLines(log);
    EXPECT_EQ(log.Count("Dodal\n"), dialogs_before + 1);
    EXPECT_EQ(visible_views(), 0);
    EXPECT_EQ(dlg.nPairStatus, STATUS_PAIREDSIGNIN);
    out += sim.readAllStandardOutput();
    EXPECT_EQ(out.count("CANCEL_PAIRING_CODE"), cancels_before) << out.toStdString();
    EXPECT_EQ(out.count("RX new UN_PAIR"), unpairs_before) << out.toStdString();
    if (testing::Test::HasFailure()) break;
  }
  services.Stop();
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
