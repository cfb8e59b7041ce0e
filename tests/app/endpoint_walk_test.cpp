// The default-endpoint walk runs off the UI thread: the tray changes and
// answers at once while the sound server keeps the walk waiting, the walk
// has the plugged device's ids, its result comes back to the UI thread as an
// event, and a request made while one walk runs is carried out after it.
// Once against a real PulseAudio server stopped with SIGSTOP.
#include <gtest/gtest.h>

#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "app/ui_ids.h"
#include "tests/app/app_fixture.h"
#include "tests/platform/pulse_server.h"

namespace {

using Lines = std::vector<std::string>;

// Holds every walk until opened; opened on every way out of the test.
class Gate {
 public:
  int Pass() {
    std::unique_lock<std::mutex> lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return 1;
  }
  void Open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool WaitFor(int walkers) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_ >= walkers; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class EndpointWalkTest : public AppTest {
 protected:
  void SetUp() override {
    Init();
    walk_hook() = [this](uint16_t, uint16_t) { return gate.Pass(); };
  }
  void TearDown() override {
    gate.Open();
    dlg.OnDestroy();  // joins the walk
    walk_hook() = nullptr;
  }
  Gate gate;
};

TEST_F(EndpointWalkTest, RunsOffTheUiThreadAndReportsBack) {
  pm()->vid = 0x1234;
  pm()->pid = 0x5678;
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  ASSERT_TRUE(gate.WaitFor(1));
  // The walk waits, and the tray has changed and answers a click.
  EXPECT_TRUE(j.Has("audio default 4660:22136"));
  EXPECT_EQ(dlg.nPairStatus, STATUS_PAIREDSIGNIN);
  EXPECT_EQ(d.tray.icon_id, IDI_TRAY_SIGNED_IN);
  dlg.OnTrayNotify(0, WM_RBUTTONUP);
  EXPECT_EQ(Only("menu ").size(), 1u);
  EXPECT_TRUE(dlg.EndpointWalkRunning());

  // Signed in again meanwhile: one more walk, after this one.
  dlg.OnPairStatusChanged(STATUS_PAIRED, STATUS_PAIREDSIGNIN);
  pm()->vid = 0x1111;
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  EXPECT_EQ(Only("audio default").size(), 1u);
  gate.Open();
  ASSERT_TRUE(d.PumpUntil([&] { return log.Count("default audio device set: 1\n") == 2; })) << log.All();
  EXPECT_EQ(Only("audio default"), (Lines{"audio default 4660:22136", "audio default 4369:22136"}));
  EXPECT_FALSE(dlg.EndpointWalkRunning());
}

// The dialog goes while a walk still waits: the walk is joined, and its
// result, posted after, is dropped instead of reaching a dialog that is gone.
TEST_F(EndpointWalkTest, ResultAfterTheEndIsDropped) {
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  ASSERT_TRUE(gate.WaitFor(1));
  gate.Open();
  dlg.OnDestroy();
  d.Pump();
  EXPECT_FALSE(log.Contains("default audio device set"));
}

// The real walk against a sound server that stops answering: the tray still
// answers at once, and the walk ends by its own bound once the server runs
// again or the bound has passed.
TEST(EndpointWalkPulse, StoppedServerKeepsTheTrayAnswering) {
  if (!pulsetest::HavePulse()) GTEST_SKIP() << "pulseaudio or pactl not installed";
  pulsetest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.Log();
  test_support::ScopedEnv pulse("PULSE_SERVER", server.server());
  test_support::TempDir dir;
  test_support::ScopedEnv appdata("APPDATA", dir.path());
  g_Config.ResetForTest();
  g_Config.Load();
  LogCapture log;
  journal j;
  fake_desktop d{j};
  fake_pair_ops ops{j};
  {
    CPleqDlg dlg{d, ops, default_app_services(), 0};
    ASSERT_TRUE(dlg.OnInitDialog());
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    // The server is continued on every way out.
    struct Continue {
      pid_t pid;
      ~Continue() { kill(pid, SIGCONT); }
    } cont{server.pid()};
    dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
    EXPECT_EQ(d.tray.icon_id, IDI_TRAY_SIGNED_IN);
    dlg.OnTrayNotify(0, WM_LBUTTONUP);
    EXPECT_TRUE(j.Has("menu 5"));
    // Still waiting on the stopped server when the menu was shown.
    EXPECT_TRUE(dlg.EndpointWalkRunning());
    EXPECT_FALSE(log.Contains("default audio device set"));
    ASSERT_TRUE(d.PumpUntil([&] { return log.Contains("default audio device set"); })) << log.All();
    dlg.OnDestroy();
  }
  g_Config.ResetForTest();
}

}  // namespace
