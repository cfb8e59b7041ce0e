// The default-endpoint walk runs off the UI thread: the tray changes and
// answers at once while the sound server keeps the walk waiting, the walk
// has the plugged device's ids, what it set comes back to the UI thread and
// into the log, and a request made while one walk runs stops that one and is
// carried out after it. Once against a real PulseAudio server stopped with
// SIGSTOP, whose device sink and source come only after the walk began.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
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
  // Waits until opened; then reports the device's endpoints as set, or, when
  // the walk was stopped meanwhile, nothing.
  default_endpoint_result Pass(uint16_t vendor_id, endpoint_walk_stop& stop) {
    std::unique_lock<std::mutex> lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    default_endpoint_result r;
    if (stop.Stopped()) {
      r.why = "stopped";
    } else {
      r.playback = "spk" + std::to_string(vendor_id);
      r.capture = "mic" + std::to_string(vendor_id);
    }
    return r;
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
    walk_hook() = [this](uint16_t vendor_id, uint16_t, endpoint_walk_stop& stop) { return gate.Pass(vendor_id, stop); };
  }
  void TearDown() override {
    gate.Open();
    dlg.OnDestroy();  // joins the walk
    walk_hook() = nullptr;
  }
  Gate gate;
};

TEST_F(EndpointWalkTest, RunsOffTheUiThreadAndReportsBack) {
  pm()->vid = 0x1209;
  pm()->pid = 0x0001;
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  ASSERT_TRUE(gate.WaitFor(1));
  // The walk waits, and the tray has changed and answers a click.
  EXPECT_TRUE(j.Has("audio default 4617:1"));
  EXPECT_EQ(dlg.nPairStatus, STATUS_PAIREDSIGNIN);
  EXPECT_EQ(d.tray.icon_id, IDI_TRAY_SIGNED_IN);
  dlg.OnTrayNotify(0, WM_RBUTTONUP);
  EXPECT_EQ(Only("menu ").size(), 1u);
  EXPECT_TRUE(dlg.EndpointWalkRunning());

  // Signed in again meanwhile: this walk is stopped, and one more runs
  // after it with the device's ids as they are now.
  dlg.OnPairStatusChanged(STATUS_PAIRED, STATUS_PAIREDSIGNIN);
  pm()->vid = 0x1111;
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  EXPECT_EQ(Only("audio default").size(), 1u);
  gate.Open();
  ASSERT_TRUE(d.PumpUntil([&] { return log.Contains("default audio device set"); })) << log.All();
  EXPECT_EQ(Only("audio default"), (Lines{"audio default 4617:1", "audio default 4369:1"}));
  EXPECT_TRUE(log.Has("default audio device not set: stopped\n")) << log.All();
  EXPECT_TRUE(log.Has("default audio device set: sink spk4369, source mic4369\n")) << log.All();
  EXPECT_FALSE(dlg.EndpointWalkRunning());
}

// What a walk that ends with one kind only, or with nothing, says.
TEST_F(EndpointWalkTest, TheLogSaysWhatWasSetAndWhatNot) {
  gate.Open();
  struct Case {
    default_endpoint_result result;
    const char* line;
  };
  const Case cases[] = {
      {{0, 0, 1, "alsa_output.usb-x", "", "the sound server listed no source of the device within 30 s"},
       "default audio device set: sink alsa_output.usb-x, source none (the sound server listed no source of the "
       "device within 30 s)\n"},
      {{0, 0, 0, "", "", "stopped after 4 s before the sound server listed the device's sink or source"},
       "default audio device not set: stopped after 4 s before the sound server listed the device's sink or source\n"},
  };
  for (const Case& c : cases) {
    walk_hook() = [&c](uint16_t, uint16_t, endpoint_walk_stop&) { return c.result; };
    dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
    ASSERT_TRUE(d.PumpUntil([&] { return log.Has(c.line); })) << log.All();
    dlg.OnPairStatusChanged(STATUS_PAIRED, STATUS_PAIREDSIGNIN);
  }
  EXPECT_FALSE(log.Contains("default audio device set: 1"));
}

// The dialog goes while a walk still waits for the sound server: the walk
// is stopped and joined, and its result, posted after, is dropped instead of
// reaching a dialog that is gone.
TEST_F(EndpointWalkTest, TheEndStopsAWaitingWalkAndDropsItsResult) {
  std::atomic<bool> began{false};
  walk_hook() = [&began](uint16_t, uint16_t, endpoint_walk_stop& stop) {
    began.store(true);
    // Waits as a walk for a device that never comes, until stopped.
    test_support::WaitUntil([&] { return stop.Stopped(); });
    default_endpoint_result r;
    r.why = stop.Stopped() ? "stopped" : "never stopped";
    return r;
  };
  dlg.OnPairStatusChanged(STATUS_PAIREDSIGNIN, STATUS_PAIRED);
  ASSERT_TRUE(test_support::WaitUntil([&] { return began.load(); }));
  dlg.OnDestroy();
  EXPECT_FALSE(dlg.EndpointWalkRunning());
  d.Pump();
  EXPECT_FALSE(log.Contains("default audio device"));
}

// The real walk against a sound server that stops answering: the tray still
// answers at once; once the server runs again, the walk lists what it has
// and waits, and the device's sink and source, made only then, become the
// defaults with a log line that names them.
TEST(EndpointWalkPulse, StoppedServerKeepsTheTrayAnsweringAndLateEndpointsBecomeTheDefaults) {
  if (!pulsetest::HavePulse()) GTEST_SKIP() << "pulseaudio or pactl not installed";
  pulsetest::PulseServer server;
  ASSERT_TRUE(server.ready()) << server.Log();
  test_support::ScopedEnv pulse("PULSE_SERVER", server.server());
  test_support::TempDir dir;
  test_support::ScopedEnv appdata("APPDATA", dir.path());
  g_Config.ResetForTest();
  g_Config.Load();
  server.AddSink("other_spk", "Other-Speaker");
  server.AddSource("other_mic", "Other-Mic");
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
    EXPECT_FALSE(log.Contains("default audio device"));
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);
    // The walk has looked at the server's endpoints: the device's come after.
    ASSERT_TRUE(d.PumpUntil([&] { return log.Contains("device name Other-Mic"); })) << log.All();
    EXPECT_TRUE(dlg.EndpointWalkRunning());
    server.AddSink("corvane_spk", "Corvane-Speaker");
    server.AddSource("corvane_mic", "Corvane-Mic");
    ASSERT_TRUE(d.PumpUntil([&] { return log.Contains("default audio device set"); })) << log.All();
    EXPECT_TRUE(log.Has("default audio device set: sink corvane_spk, source corvane_mic\n")) << log.All();
    EXPECT_EQ(server.DefaultSink(), "corvane_spk");
    EXPECT_EQ(server.DefaultSource(), "corvane_mic");
    dlg.OnDestroy();
  }
  g_Config.ResetForTest();
}

}  // namespace
