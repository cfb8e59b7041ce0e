// The whole desktop application in this process on the offscreen platform,
// with the real pair manager, the USB/IP server and the real device, against
// the phone simulator in pairing mode 1: the pairing-code dialog opens, the
// code is typed into it, and pairing reaches STATUS_PAIREDSIGNIN.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <fstream>

#include "app/pair_ops.h"
#include "app/pleq_dlg.h"
#include "app/program_services.h"
#include "app/qt/qt_desktop.h"
#include "common/config.h"
#include "common/paths.h"
#include "pairing/phone_link.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"

namespace {

// Processes events until pred holds; false once the bound against a hang
// has passed.
bool Until(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (pred()) return true;
    QTest::qWait(10);
  }
  return pred();
}

TEST(QtPairing, PairingModeOneWithTypedCode) {
  test_support::TempDir dir;
  test_support::ScopedEnv appdata("APPDATA", dir.path());
  test_support::ScopedEnv lang("LC_ALL", std::string("en_US.UTF-8"));
  LogCapture log;
  g_Config.ResetForTest();
  {
    std::ofstream ini(GetIniFilePath(), std::ios::binary);
    ini << "[common]\r\nPhoneIP=127.0.0.1\r\nAutoIP=0\r\nTransType=0\r\n";
  }
  QProcess sim;
  sim.setProcessChannelMode(QProcess::SeparateChannels);
  sim.start("/usr/bin/python3", {QStringLiteral(PLEQ_SOURCE_DIR "/tests/tools/phone_sim.py"), "--port", "0",
                                 "--transport", "tcp", "--pair-mode", "1", "--pair-code", "123456", "--active-ok",
                                 "--keepalive", "reply"});
  ASSERT_TRUE(sim.waitForStarted(test_support::kHangBoundMs));
  QByteArray out;
  while (!out.contains('\n') && sim.waitForReadyRead(test_support::kHangBoundMs)) out += sim.readAllStandardOutput();
  ASSERT_TRUE(out.startsWith("PORT ")) << out.toStdString();
  const int port = out.mid(5, out.indexOf('\n') - 5).trimmed().toInt();
  ASSERT_GT(port, 0);
  phone_link_set_port(static_cast<uint16_t>(port));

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
  sim.terminate();
  sim.waitForFinished(test_support::kHangBoundMs);
  phone_link_set_port(kPhoneLinkDefaultPort);
  g_Config.ResetForTest();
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
