// The device's 2 ms clock sleeps when nothing needs it: which state asks
// for which wakes, what the clocks and steps make of a spell the clock
// slept through, and the same on a running device whose clock the test
// steps by hand, and with the real timer whose wakes the audio thread
// takes. The interrupt thread's own tick grid: it ticks while the host's
// requests keep coming and sleeps once they stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "media/audio_session.h"
#include "platform/vbus_usbip.h"
#include "tests/common/test_support.h"
#include "tests/platform/vbus_test_support.h"
#include "tests/usbdev/usb_test_support.h"

namespace {

using platform::kVbusDirIn;
using usbtest::Transfer;

constexpr const char* kHardwareId = "root\\corvaneusbipenum";

// A timer the test fires by hand that keeps the stride the device asked for.
class StrideClock {
 public:
  std::function<std::unique_ptr<platform::PeriodicTimer>()> Maker() {
    return [this] { return std::make_unique<Timer>(this); };
  }
  std::unique_ptr<platform::PeriodicTimer> Make() { return std::make_unique<Timer>(this); }

  void Fire(uint64_t periods) {
    std::lock_guard<std::mutex> g(mu_);
    if (cb_) cb_(periods);
  }
  uint64_t stride() {
    std::lock_guard<std::mutex> g(stride_mu_);
    return stride_;
  }
  // Waits (bounded) until the device asks for this stride.
  bool WaitStride(uint64_t want) {
    std::unique_lock<std::mutex> g(stride_mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return stride_ == want; });
  }
  bool WaitStarted() {
    std::unique_lock<std::mutex> g(stride_mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return started_; });
  }

 private:
  class Timer final : public platform::PeriodicTimer {
   public:
    explicit Timer(StrideClock* c) : c_(c) {}
    ~Timer() override { Stop(); }
    int Start(uint32_t, Callback cb) override {
      std::lock_guard<std::mutex> g(c_->mu_);
      c_->cb_ = std::move(cb);
      std::lock_guard<std::mutex> s(c_->stride_mu_);
      c_->started_ = true;
      c_->cv_.notify_all();
      return 0;
    }
    void Stop() override {
      std::lock_guard<std::mutex> g(c_->mu_);
      c_->cb_ = nullptr;
    }
    // Called from the callback too (under mu_): its own lock.
    void SetStride(uint64_t stride) override {
      std::lock_guard<std::mutex> g(c_->stride_mu_);
      c_->stride_ = stride;
      c_->cv_.notify_all();
    }

   private:
    StrideClock* c_;
  };

  std::mutex mu_;
  platform::PeriodicTimer::Callback cb_;
  std::mutex stride_mu_;
  std::condition_variable cv_;
  uint64_t stride_ = 1;
  bool started_ = false;
};

// A device record without threads whose clock records its stride.
struct ClockRig {
  ClockRig() {
    rig.dev()->timer = clock.Make();
    rig.dev()->audio.steps_idle.store(1);
  }
  usb_handle* dev() { return rig.dev(); }
  StrideClock clock;
  usbtest::DeviceRig rig;
};

TEST(DeviceClock, WakesAsOftenAsWhatNeedsItAsks) {
  struct Case {
    const char* what;
    int steps_idle;
    bool playback, capture, interrupt;
    uint64_t stride;
  };
  const Case cases[] = {
      {"nothing", 1, false, false, false, 0},
      {"stream or close timer", 0, false, false, false, kTicksPerStep},
      {"playback request", 1, true, false, false, kTicksPerStep},
      {"capture request", 1, false, true, false, kTicksPerStep},
      // The interrupt thread keeps its own ticks.
      {"interrupt request", 1, false, false, true, 0},
      {"interrupt and capture", 1, false, true, true, kTicksPerStep},
  };
  for (const Case& c : cases) {
    ClockRig r;
    r.dev()->audio.steps_idle.store(c.steps_idle);
    if (c.playback) r.dev()->audio.pb_cache_list.Push(4, "abcd");
    if (c.capture) r.dev()->audio.cp_cache_list.Push(4, "abcd");
    if (c.interrupt) r.dev()->hid.hd_cache_list.Push(4, "abcd");
    usb_clock_update(r.dev());
    EXPECT_EQ(r.clock.stride(), c.stride) << c.what;
    // The clock's own call sets the same.
    usb_timer_cb(r.dev(), 1);
    EXPECT_EQ(r.clock.stride(), c.stride) << c.what;
  }
  // A stream whose thread fell behind: every period until it owes at most
  // one step again, then once per step.
  ClockRig r;
  usb_handle* dev = r.dev();
  dev->audio.steps_idle.store(0);
  usb_timer_cb(dev, 15);  // 30 ms: three steps owed each way
  EXPECT_EQ(r.clock.stride(), 1u);
  dev->audio.pb_ticker.IsTick();
  dev->audio.cp_ticker.IsTick();
  usb_timer_cb(dev, 1);
  EXPECT_EQ(r.clock.stride(), 1u);
  dev->audio.pb_ticker.IsTick();
  dev->audio.cp_ticker.IsTick();
  usb_timer_cb(dev, 1);
  EXPECT_EQ(r.clock.stride(), kTicksPerStep);
}

TEST(DeviceClock, ASpellItSleptThroughIsCountedInFullAndOwesNoStep) {
  ClockRig r;
  usb_handle* dev = r.dev();
  usb_timer_cb(dev, 1);  // 2 ms: nothing needs the clock
  ASSERT_EQ(r.clock.stride(), 0u);
  // A capture request arrives 1232 ms later. The reader first brings the
  // sleeping clock up to then, and the whole spell is counted.
  usb_timer_cb(dev, 616);
  EXPECT_EQ(dev->audio.cp_ticker.GetTickMs(), 1234);
  EXPECT_EQ(dev->audio.pb_ticker.GetTickMs(), 1234);
  // Its steps were an idle thread's: none is owed, nobody is woken.
  EXPECT_FALSE(dev->audio.tick_event->TryWait());
  EXPECT_EQ(dev->audio.cp_ticker.DueSteps(), 0);
  EXPECT_EQ(dev->audio.pb_ticker.DueSteps(), 0);
  // The first capture request after the start counts the capture steps
  // from its arrival; playback keeps its boundaries (every 10 ms from 0).
  dev->audio.cp_cache_list.Push(4, "abcd");
  usb_clock_update(dev);
  ASSERT_EQ(r.clock.stride(), kTicksPerStep);
  struct Wake {
    int64_t at_ms;
    int steps;  // taken by the woken thread; 0: not woken
  };
  // Playback steps at 1240 alone: capture has not stepped yet. Once both
  // step, capture's steps (due at 1244, 1254) wait for playback's, and one
  // wake takes both.
  const Wake wakes[] = {{1236, 0}, {1238, 0}, {1240, 1}, {1242, 0}, {1244, 0}, {1246, 0}, {1248, 0},
                        {1250, 2}, {1252, 0}, {1254, 0}, {1256, 0}, {1258, 0}, {1260, 2}};
  for (const Wake& w : wakes) {
    usb_timer_cb(dev, 1);
    ASSERT_EQ(dev->audio.pb_ticker.GetTickMs(), w.at_ms);
    const bool woken = dev->audio.tick_event->TryWait();
    EXPECT_EQ(woken, w.steps > 0) << w.at_ms;
    // What the woken thread takes: one step per direction that owes one.
    const int taken = woken ? dev->audio.pb_ticker.IsTick() + dev->audio.cp_ticker.IsTick() : 0;
    EXPECT_EQ(taken, w.steps) << w.at_ms;
  }
}

TEST(DeviceClock, StepsThatFallBehindWhileWatchedAreStillOwed) {
  // Awake every period, a late wake is the thread's own delay: its steps
  // stay owed and are caught up one per period, as before.
  ClockRig r;
  usb_handle* dev = r.dev();
  dev->audio.steps_idle.store(0);
  usb_clock_update(dev);
  usb_timer_cb(dev, 25);
  EXPECT_TRUE(dev->audio.tick_event->TryWait());
  EXPECT_EQ(dev->audio.pb_ticker.DueSteps(), 5);
}

// --- A running device on the fake bus ---

class SleepingDevice : public testing::Test {
 protected:
  void SetUp() override {
    usb_device_options o;
    o.close_delay_ms = 0;
    o.realtime = false;
    o.make_timer = clock_.Maker();
    o.hid_tick_ms = hid_tick_ms_;
    ASSERT_EQ(usb_device_open(&dev_, kHardwareId, &o), 0);
    dev_->audio.sample_rate.store(16000);
    ASSERT_EQ(usb_device_attach(dev_, "ABC", 0x1209, 0x0001, 0x0100), 0);
    ASSERT_TRUE(clock_.WaitStarted());
  }
  void TearDown() override { usb_device_close(dev_); }

  // The audio thread has said it has nothing to step, and a period has let
  // the clock see it.
  bool WaitAsleep() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (dev_->audio.steps_idle.load() == 1) {
        clock_.Fire(1);
        if (clock_.stride() == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // What the device's clock is made of, for a failure message.
  std::string State() {
    return "stride " + std::to_string(dev_->clock_stride.load()) + " asked " + std::to_string(clock_.stride()) +
           " steps_idle " + std::to_string(dev_->audio.steps_idle.load()) + " capture queued " +
           std::to_string(!dev_->audio.cp_cache_list.Empty()) + " pending " +
           std::to_string(bus_.fake.PendingRequests()) + " answers " + std::to_string(bus_.fake.Answers().size());
  }

  usbtest::Bus bus_;
  StrideClock clock_;
  usb_handle* dev_ = nullptr;
  int hid_tick_ms_ = kHidTickMs;
};

TEST_F(SleepingDevice, ARequestOrAMessageWakesTheClockAndItSleepsAgainWhenDone) {
  ASSERT_TRUE(WaitAsleep()) << State();
  // A capture request: the reader wakes the clock, the request is answered
  // at the next 10 ms step.
  bus_.fake.InjectRequest(Transfer(2, kVbusDirIn, 320, 10, {}, 1));
  ASSERT_TRUE(clock_.WaitStride(kTicksPerStep)) << State();
  for (int i = 0; i < 500 && bus_.fake.Answers().size() < 1; ++i) {
    clock_.Fire(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(bus_.fake.WaitForAnswers(1, 20000));
  ASSERT_TRUE(WaitAsleep()) << State();
  // A message to the audio thread (it may open a stream) wakes it too.
  ASSERT_GE(post_audio_destroy_rtp(&dev_->audio), 0);
  ASSERT_TRUE(clock_.WaitStride(kTicksPerStep)) << State();
  ASSERT_TRUE(WaitAsleep()) << State();
}

// Idle and with its clock asleep, no thread of the device wakes on a timeout
// of its own: the interrupt thread waits for a tick, a message or the close.
// A straggler of the attach may still wake one once; a timeout of 100 ms
// would wake it ten times.
TEST_F(SleepingDevice, IdleThreadsSleepUntilWoken) {
  ASSERT_TRUE(WaitAsleep()) << State();
  const char* const kThreads[] = {"pleq-reader", "pleq-audio", "pleq-interrupt"};
  long before[3];
  for (int i = 0; i < 3; ++i) {
    before[i] = test_support::ThreadSleeps(kThreads[i]);
    ASSERT_GE(before[i], 0) << kThreads[i];
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(test_support::ThreadSleeps(kThreads[i]) - before[i], 2) << kThreads[i] << " woke; " << State();
  }
}

// With the real timer the audio thread wakes for the clock itself while a
// request or a stream needs it. An idle audio thread sleeps without a
// deadline; the reader, waking the clock for a request, tells it so, and
// the request is answered at the next step. Round after round of idle
// spells and single requests, none is left waiting.
TEST(AudioPacedClock, ARequestAfterAnIdleSpellWakesTheSleepingAudioThread) {
  usbtest::Bus bus;
  usb_device_options o;
  o.close_delay_ms = 0;
  o.realtime = false;
  usbtest::OpenedDevice device(o, kHardwareId);
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  dev->audio.sample_rate.store(16000);
  ASSERT_EQ(usb_device_attach(dev, "ABC", 0x1209, 0x0001, 0x0100), 0);
  ASSERT_TRUE(test_support::WaitUntil([&] { return dev->audio_paces_clock.load(); }));
  constexpr uint32_t kRounds = 5;
  for (uint32_t i = 0; i < kRounds; ++i) {
    // Asleep: no stream, nothing queued, the audio thread said so.
    ASSERT_TRUE(test_support::WaitUntil(
        [&] { return dev->clock_stride.load() == 0 && dev->audio.steps_idle.load() == 1; }))
        << i;
    bus.fake.InjectRequest(Transfer(2, kVbusDirIn, 320, 10, {}, 100 + i));
    ASSERT_TRUE(bus.fake.WaitForAnswers(i + 1, test_support::kHangBoundMs)) << i;
    EXPECT_EQ(usbtest::Decode(bus.fake.Answers()[i]).header.seqnum, 100 + i);
  }
}

// The interrupt thread's ticks keep the grid's phase: a request that comes
// mid-period is answered at the next boundary, and after a long sleep the
// ticks fall where they would have fallen.
TEST(HidTickGrid, TicksKeepTheGridsPhase) {
  constexpr uint64_t kOrigin = 1000;
  constexpr uint64_t kPeriod = 100;
  struct Case {
    const char* what;
    uint64_t now;
    uint64_t next;
  };
  const Case cases[] = {
      {"before the grid starts", 400, kOrigin},
      {"on a tick: the next one", kOrigin, kOrigin + kPeriod},
      {"just after a tick", kOrigin + 1, kOrigin + kPeriod},
      {"just before a tick", kOrigin + kPeriod - 1, kOrigin + kPeriod},
      {"after an hour asleep", kOrigin + 36000 * kPeriod + 45, kOrigin + 36001 * kPeriod},
  };
  for (const Case& c : cases) EXPECT_EQ(hid_next_tick_ms(kOrigin, kPeriod, c.now), c.next) << c.what;
}

// The interrupt thread's own ticks, on a short grid: a host that asks again
// as soon as it has each answer gets one per tick while the 2 ms clock
// sleeps; once it stops asking, one more tick finds nothing and the thread
// sleeps (a thread still ticking would wake 50 times a second).
class InterruptGrid : public SleepingDevice {
 protected:
  InterruptGrid() { hid_tick_ms_ = 20; }
};

TEST_F(InterruptGrid, TicksWhileTheHostAsksAndSleepsOnceItStops) {
  ASSERT_TRUE(WaitAsleep()) << State();
  constexpr uint32_t kAnswers = 5;
  for (uint32_t i = 0; i < kAnswers; ++i) {
    bus_.fake.InjectRequest(Transfer(3, kVbusDirIn, 64, 0, {}, 700 + i));
    ASSERT_TRUE(bus_.fake.WaitForAnswers(i + 1, test_support::kHangBoundMs)) << i << "; " << State();
    const usbtest::Answer a = usbtest::Decode(bus_.fake.Answers()[i]);
    EXPECT_EQ(a.header.seqnum, 700 + i);
    EXPECT_EQ(a.header.ep, 3u);
  }
  // The clock never woke for them.
  EXPECT_EQ(clock_.stride(), 0u) << State();
  const long before = test_support::ThreadSleeps("pleq-interrupt");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The tick after the last answer, and a straggler.
  EXPECT_LE(test_support::ThreadSleeps("pleq-interrupt") - before, 3) << State();
  EXPECT_EQ(bus_.fake.Answers().size(), kAnswers);
}

// The same on the real USB/IP server: the server hands the interrupt
// requests to the interrupt thread apart from the reader, and each tick
// reads the host's resubmission off the socket itself, so neither the
// server's thread, the reader nor the 2 ms clock wakes for them. Once the
// host stops asking, the thread sleeps and the host's next request wakes
// the server again.
TEST(InterruptOverUsbip, TicksReadTheHostsRequestsThemselvesAndSleepWhenTheyStop) {
  platform::VbusUsbipOptions so;
  so.port = 0;
  so.descriptor_wait_ms = test_support::kHangBoundMs;
  so.log = [](int, const std::string&) {};
  platform::VbusUsbipServer server(so);
  ASSERT_EQ(server.Start(), 0);
  platform::Vbus* previous = platform::InstallVbus(&server);
  test_support::AtScopeExit restore([&] { platform::InstallVbus(previous); });
  usb_device_options o;
  o.close_delay_ms = 0;
  o.realtime = false;
  o.hid_tick_ms = 20;
  usb_handle* dev = nullptr;
  ASSERT_EQ(usb_device_open(&dev, kHardwareId, &o), 0);
  // The device's threads end before the server goes.
  test_support::AtScopeExit close([&] { usb_device_close(dev); });
  EXPECT_TRUE(dev->interrupts_apart);
  dev->audio.sample_rate.store(16000);
  ASSERT_EQ(usb_device_attach(dev, "ABC", 0x1209, 0x0001, 0x0100), 0);
  vbus_test::VbusTestHost host;
  ASSERT_TRUE(host.Connect(server.bound_port()));
  ASSERT_EQ(host.Import("1-" + std::to_string(dev->port)), 0);

  auto ask_and_receive = [&] {
    const uint32_t asked = host.Submit(3, kVbusDirIn, 64, nullptr, {}, 0);
    vbus_test::VbusTestHost::Ret ret;
    ASSERT_TRUE(host.Receive(&ret));
    EXPECT_EQ(ret.header.seqnum, asked);
    EXPECT_EQ(ret.header.transfer_flags, 0u);
  };
  ASSERT_NO_FATAL_FAILURE(ask_and_receive());
  const char* const kQuiet[] = {"pleq-usbip", "pleq-reader", "pleq-clock"};
  long before[3];
  for (int i = 0; i < 3; ++i) before[i] = test_support::ThreadSleeps(kQuiet[i]);
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) ASSERT_NO_FATAL_FAILURE(ask_and_receive()) << round;
  const long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 3; ++i) {
    // The server's own check once a second may wake it, as often as the
    // rounds took seconds (on a loaded machine they may take many).
    EXPECT_LE(test_support::ThreadSleeps(kQuiet[i]) - before[i], 2 + seconds) << kQuiet[i];
  }

  const long interrupt_before = test_support::ThreadSleeps("pleq-interrupt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // The tick after the last answer, and a straggler.
  EXPECT_LE(test_support::ThreadSleeps("pleq-interrupt") - interrupt_before, 3);
  ASSERT_NO_FATAL_FAILURE(ask_and_receive());
}

}  // namespace
