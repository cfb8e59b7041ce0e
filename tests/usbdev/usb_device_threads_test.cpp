// The device's lifecycle and threads on the fake bus: open, plug-in and
// unplug with their retries, the reader, the 2 ms clock pacing the audio
// and interrupt threads, the stop, and the pair manager's view of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/pair_manager.h"
#include "tests/common/log_capture.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/usb_device_port.h"

namespace {

using platform::kVbusDirIn;
using platform::kVbusDirOut;
using platform::VbusFake;
using test_support::WaitUntil;
using usbtest::Bus;
using usbtest::Bytes;
using usbtest::Control;
using usbtest::Transfer;
using usbtest::WaitAnswers;
using Clock = std::chrono::steady_clock;

constexpr const char* kHardwareId = "root\\corvaneusbipenum";

usb_device_options Quick(usbtest::StepClock* clock = nullptr) {
  usb_device_options o;
  o.close_delay_ms = 0;
  // A real-time reader would outrun the test's own thread.
  o.realtime = false;
  if (clock != nullptr) {
    o.make_timer = clock->Maker();
    // The interrupt thread's ticks are stepped by hand too.
    o.hid_tick_ms = 0;
  }
  return o;
}

// A device opened on the installed bus at 16 kHz, closed at the end of the
// scope.
struct QuickDevice : usbtest::OpenedDevice {
  explicit QuickDevice(const usb_device_options& o = Quick()) : OpenedDevice(o) {
    if (dev != nullptr) dev->audio.sample_rate.store(16000);
  }
};

// A device open and plugged in on the fake bus, paced by a clock the test
// steps.
class OpenDevice : public testing::Test {
 protected:
  void SetUp() override {
    const usb_device_options o = Quick(&clock_);
    ASSERT_EQ(usb_device_open(&dev_, kHardwareId, &o), 0);
    dev_->audio.sample_rate.store(16000);
    ASSERT_EQ(usb_device_attach(dev_, "ABC", 0x1209, 0x0001, 0x0100), 0);
    ASSERT_TRUE(clock_.WaitStarted(test_support::kHangBoundMs));
    // The audio thread sets its playback steps' phase from the clock as it
    // starts, and says it is idle right after: a test's first periods must
    // come after that, or the two directions step on different periods.
    ASSERT_TRUE(WaitUntil([&] { return dev_->audio.steps_idle.load() != 0; }));
  }
  // Also after a failed ASSERT: the threads end before the clock and the
  // bus they use.
  void TearDown() override { usb_device_close(dev_); }

  // Steps the clock one period at a time, so every 10 ms step gets its own
  // wake, until the bus holds `answers` answers.
  bool StepUntil(size_t answers) {
    return WaitUntil([&] {
      if (bus_.fake.Answers().size() >= answers) return true;
      clock_.Fire(1);
      return false;
    });
  }
  // Waits until the reader has queued this many requests for each audio
  // direction: the clock is stepped only once they are there.
  bool WaitQueued(uint32_t playback, uint32_t capture) {
    return WaitUntil([&] {
      return dev_->audio.pb_cache_list.Size() == playback && dev_->audio.cp_cache_list.Size() == capture;
    });
  }

  Bus bus_;
  usbtest::StepClock clock_;
  usb_handle* dev_ = nullptr;
};

// --- Opening ---

TEST(Open, EmptyHardwareIdFailsWithoutALogLineOrABusCall) {
  LogCapture log;
  Bus bus;
  usb_handle* dev = reinterpret_cast<usb_handle*>(1);
  EXPECT_EQ(usb_device_open(&dev, "", nullptr), -1);
  EXPECT_EQ(usb_device_open(nullptr, kHardwareId, nullptr), -1);
  EXPECT_EQ(usb_device_open(&dev, nullptr, nullptr), -1);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(bus.fake.Calls().empty());
}

TEST(Open, WithoutABusDriverNothingIsLeftRunning) {
  LogCapture log;
  platform::Vbus* previous = platform::InstallVbus(nullptr);
  usb_handle* dev = nullptr;
  const usb_device_options o = Quick();
  EXPECT_EQ(usb_device_open(&dev, kHardwareId, &o), -1);
  platform::InstallVbus(previous);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(log.Count("Find dev path of root\\corvaneusbipenum fail\n"), 1);
  EXPECT_EQ(log.Count("usbvbus interface is not registered\n"), 1);
  EXPECT_FALSE(log.Contains("go to exit"));
}

TEST(Open, OtherHardwareIdOrRefusedOpenFails) {
  LogCapture log;
  Bus bus;
  usb_handle* dev = nullptr;
  const usb_device_options o = Quick();
  EXPECT_EQ(usb_device_open(&dev, "ROOT\\corvaneusbipenum", &o), -1);
  EXPECT_EQ(log.Count("Find dev path of ROOT\\corvaneusbipenum fail\n"), 1);
  bus.fake.SetOpenFails(true);
  EXPECT_EQ(usb_device_open(&dev, kHardwareId, &o), -1);
  EXPECT_EQ(log.Count("Open vbus driver(fake-vbus) fail\n"), 1);
  EXPECT_EQ(dev, nullptr);
  EXPECT_EQ(bus.fake.OpenHandles(), 0);
}

TEST(Open, AThreadThatCannotStartStopsTheOnesBeforeIt) {
  for (int failing = 0; failing < 3; ++failing) {
    LogCapture log;
    Bus bus;
    usb_device_options o = Quick();
    o.fail_thread_start = failing;
    usb_handle* dev = nullptr;
    EXPECT_EQ(usb_device_open(&dev, kHardwareId, &o), -1);
    EXPECT_EQ(dev, nullptr);
    EXPECT_EQ(log.Count("Create USB service threads fail\n"), 1);
    // Started in the order interrupt, audio, reader; the ones started ended.
    EXPECT_EQ(log.Count("dealwith_interrupt_endpoint go to exit\n"), failing > 0 ? 1 : 0) << failing;
    EXPECT_EQ(log.Count("dealwith_audio_thread go to exit\n"), failing > 1 ? 1 : 0) << failing;
    EXPECT_EQ(log.Count("read_from_vusb_device go to exit\n"), 0);
    EXPECT_EQ(bus.fake.OpenHandles(), 0);
  }
}

TEST(Open, ADeviceWithoutItsClockSaysSoAndStillStops) {
  LogCapture log;
  Bus bus;
  usb_device_options o = Quick();
  o.make_timer = [] { return std::unique_ptr<platform::PeriodicTimer>(); };
  usbtest::OpenedDevice device(o);
  ASSERT_EQ(device.opened, 0);
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("DEV: 2 ms timer start fail"); }));
  device.Close();
  EXPECT_EQ(log.Count("DEV: 2 ms timer start fail\n"), 1);
  EXPECT_EQ(log.Count("read_from_vusb_device go to exit\n"), 1);
}

// --- Plugging in ---

TEST(Attach, PlugInRecordCarriesTheFirstFreePortAndThePhoneIds) {
  Bus bus;
  for (int port = 1; port <= 5; ++port) bus.fake.SetPortUsed(port, true);
  QuickDevice device;
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  EXPECT_EQ(usb_device_attach(dev, "Desk", 0x8001, 0xFFFF, 0x0000), 0);
  EXPECT_EQ(dev->port, 6);
  EXPECT_EQ(dev->attached, 1);
  const auto plugins = bus.fake.CallsOf(VbusFake::CallKind::kPlugIn);
  ASSERT_EQ(plugins.size(), 1u);
  EXPECT_EQ(plugins[0].bytes, (Bytes{0x01, 0x00, 0x01, 0x00, 0x01, 0x80, 0xFF, 0xFF, 0x00, 0x00, 2, 4, 0, 0, 0, 6}));
  EXPECT_TRUE(bus.fake.PortUsed(6));
  usb_device_unplug(dev);
}

TEST(Attach, IdsAreAnyNonZero16BitNumber) {
  struct Case {
    const char* name;
    uint16_t vid, pid, rev;
    int result;
  };
  const Case cases[] = {
      {"Phone", 0x0001, 0x0001, 0x0000, 0}, {"Phone", 0x8000, 0x8000, 0x8000, 0},
      {"Phone", 0xFFFF, 0xFFFF, 0xFFFF, 0}, {"Phone", 0x0000, 0x0001, 0x0001, -1},
      {"Phone", 0x0001, 0x0000, 0x0001, -1}, {"", 0x0001, 0x0001, 0x0001, -1},
      {nullptr, 0x0001, 0x0001, 0x0001, -1},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Bus bus;
    QuickDevice device;
    ASSERT_EQ(device.opened, 0);
    usb_handle* dev = device.dev;
    EXPECT_EQ(usb_device_attach(dev, c.name, c.vid, c.pid, c.rev), c.result) << c.vid << " " << c.pid;
    if (c.result != 0) {
      // Refused before the driver is asked, without a log line.
      EXPECT_TRUE(bus.fake.CallsOf(VbusFake::CallKind::kGetPortsStatus).empty());
      EXPECT_FALSE(log.Contains("attach"));
    } else {
      const auto plugins = bus.fake.CallsOf(VbusFake::CallKind::kPlugIn);
      ASSERT_EQ(plugins.size(), 1u);
      const platform::VbusPluginInfo info = platform::DecodeVbusPluginInfo(plugins[0].bytes.data());
      EXPECT_EQ(info.vendor, c.vid);
      EXPECT_EQ(info.product, c.pid);
      EXPECT_EQ(info.version, c.rev);
    }
  }
}

TEST(Attach, RefusedPlugInsAreRetriedTwentyTimesBackToBack) {
  struct Case {
    int refusals;
    int result;
    size_t calls;
  };
  for (const Case c : {Case{19, 0, 20}, Case{20, -1, 20}, Case{VbusFake::kAlways, -1, 20}, Case{0, 0, 1}}) {
    LogCapture log;
    Bus bus;
    bus.fake.RefusePlugIns(c.refusals);
    QuickDevice device;
    ASSERT_EQ(device.opened, 0);
    usb_handle* dev = device.dev;
    EXPECT_EQ(usb_device_attach(dev, "Phone", 1, 2, 3), c.result) << c.refusals;
    EXPECT_EQ(bus.fake.CallsOf(VbusFake::CallKind::kPlugIn).size(), c.calls) << c.refusals;
    EXPECT_EQ(log.Count("Failed to attach the USB device\n"), c.result != 0 ? 1 : 0);
    EXPECT_EQ(dev->attached, c.result == 0 ? 1 : 0);
    // The calls in between: one port status, then only plug-ins.
    const auto calls = bus.fake.Calls();
    ASSERT_GE(calls.size(), 3 + c.calls);
    EXPECT_EQ(calls[calls.size() - c.calls - 1].kind, VbusFake::CallKind::kGetPortsStatus);
  }
}

TEST(Attach, NoFreePortWhenAllAreTakenOrTheStatusIsShort) {
  for (int short_status : {0, 1}) {
    LogCapture log;
    Bus bus;
    if (short_status) {
      bus.fake.SetPortsStatusLength(127);
    } else {
      for (int port = 1; port <= 127; ++port) bus.fake.SetPortUsed(port, true);
    }
    QuickDevice device;
    ASSERT_EQ(device.opened, 0);
    usb_handle* dev = device.dev;
    EXPECT_EQ(usb_device_attach(dev, "Phone", 1, 2, 3), -1);
    EXPECT_EQ(log.Count("No free port!\n"), 1);
    EXPECT_EQ(dev->attached, 0);
    EXPECT_TRUE(bus.fake.CallsOf(VbusFake::CallKind::kPlugIn).empty());
  }
}

// The descriptors carry 16 and 32 kHz only: a device at any other rate is
// never offered to a host.
TEST(Attach, OnlySixteenOrThirtyTwoKilohertz) {
  for (int32_t rate : {0, 8000, 48000, -16000, 16000, 32000}) {
    LogCapture log;
    Bus bus;
    QuickDevice device;
    ASSERT_EQ(device.opened, 0);
    device.dev->audio.sample_rate.store(rate);
    const bool supported = rate == 16000 || rate == 32000;
    EXPECT_EQ(usb_device_attach(device.dev, "Phone", 1, 2, 3), supported ? 0 : -1) << rate;
    EXPECT_EQ(bus.fake.CallsOf(VbusFake::CallKind::kPlugIn).size(), supported ? 1u : 0u) << rate;
    EXPECT_EQ(log.Count("Unsupported sample rate " + std::to_string(rate) + "\n"), supported ? 0 : 1) << rate;
    if (supported) usb_device_unplug(device.dev);
  }
}

TEST(Attach, LongNameStaysTerminated) {
  Bus bus;
  QuickDevice device;
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  const std::string name(400, 'n');
  ASSERT_EQ(usb_device_attach(dev, name.c_str(), 1, 2, 3), 0);
  EXPECT_EQ(std::string(dev->device_name), name.substr(0, 255));
  EXPECT_EQ(dev->string_desc[1][0], 254);
  usb_device_unplug(dev);
}

// --- Unplugging ---

TEST(Unplug, NeverAttachedIsRefusedWithoutAskingTheDriver) {
  Bus bus;
  QuickDevice device;
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  EXPECT_EQ(usb_device_unplug(dev), -1);
  EXPECT_EQ(usb_device_unplug(nullptr), -1);
  EXPECT_TRUE(bus.fake.CallsOf(VbusFake::CallKind::kUnplug).empty());
}

TEST(Unplug, RetriedTwentyTimesThenFails) {
  struct Case {
    int refusals;
    int result;
    int tries;
  };
  for (const Case c : {Case{0, 0, 1}, Case{5, 0, 6}, Case{VbusFake::kAlways, -1, 20}}) {
    LogCapture log;
    Bus bus;
    QuickDevice device;
    ASSERT_EQ(device.opened, 0);
    usb_handle* dev = device.dev;
    ASSERT_EQ(usb_device_attach(dev, "Phone", 1, 2, 3), 0);
    bus.fake.RefuseUnplugs(c.refusals);
    EXPECT_EQ(usb_device_unplug(dev), c.result);
    const auto unplugs = bus.fake.CallsOf(VbusFake::CallKind::kUnplug);
    ASSERT_EQ(unplugs.size(), static_cast<size_t>(c.tries));
    EXPECT_EQ(unplugs[0].bytes, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(log.Count("unplug device\n"), c.tries);
    EXPECT_EQ(log.Count("unplug success\n"), c.result == 0 ? 1 : 0);
    EXPECT_EQ(log.Count("unplug fail\n"), c.result == 0 ? 0 : 1);
    EXPECT_EQ(dev->attached, 1);
  }
}

// --- Closing ---

TEST(Close, WaitsItsSecondAndEndsEveryThread) {
  LogCapture log;
  Bus bus;
  usbtest::OpenedDevice device{usb_device_options{}};
  ASSERT_EQ(device.opened, 0);
  const auto t0 = Clock::now();
  device.Close();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // The second is waited out; how soon the threads end after it is a
  // figure for the benchmarks, not a bound here.
  EXPECT_GE(ms, 1000);
  for (const char* line : {"read_from_vusb_device go to exit\n", "dealwith_audio_thread go to exit\n",
                           "dealwith_interrupt_endpoint go to exit\n", "all thread exit success\n"}) {
    EXPECT_EQ(log.Count(line), 1) << line;
  }
  EXPECT_EQ(bus.fake.OpenHandles(), 0);
  usb_device_close(nullptr);
}

TEST(Close, ReaderSeesTheStopUnderASteadyStreamOfRequests) {
  Bus bus;
  QuickDevice device;
  ASSERT_EQ(device.opened, 0);
  ASSERT_EQ(usb_device_attach(device.dev, "Phone", 1, 2, 3), 0);
  // A deep queue: requests are put in much faster than the reader answers
  // them, so many are still waiting whenever the stop comes, even after a
  // scheduling hiccup of a loaded machine; a reader that only stopped once
  // the queue ran dry would leave none.
  const Bytes request = Control(0x80, 6, 0x0100, 0, 18);
  for (int i = 0; i < 50000; ++i) bus.fake.InjectRequest(request);
  // The reader is at work; then the stop.
  ASSERT_TRUE(WaitAnswers(bus.fake, 1));
  device.Close();
  EXPECT_GT(bus.fake.PendingRequests(), 0u);
}

// --- The threads at work ---

TEST_F(OpenDevice, ReaderAnswersControlRequestsAtOnce) {
  bus_.fake.InjectRequest(Control(0x80, 6, 0x0100, 0, 18, {}, 41));
  bus_.fake.InjectRequest(Control(0x80, 6, 0x0302, 0x0409, 255, {}, 42));  // never answered
  bus_.fake.InjectRequest(Control(0x80, 6, 0x0301, 0x0409, 255, {}, 43));
  ASSERT_TRUE(WaitAnswers(bus_.fake, 2));
  const auto answers = bus_.fake.Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(usbtest::Decode(answers[0]).header.seqnum, 41u);
  EXPECT_EQ(usbtest::Decode(answers[0]).data.size(), 18u);
  EXPECT_EQ(usbtest::Decode(answers[1]).header.seqnum, 43u);
  EXPECT_EQ(usbtest::Decode(answers[1]).data[0], 36);
}

TEST_F(OpenDevice, StreamingRequestsAreAnsweredOnePerTenMillisecondStep) {
  bus_.fake.InjectRequest(Control(0x01, 11, 1, 1, 0, {}, 1));
  bus_.fake.InjectRequest(Control(0x01, 11, 1, 2, 0, {}, 2));
  ASSERT_TRUE(WaitAnswers(bus_.fake, 2));
  for (uint32_t i = 0; i < 3; ++i) {
    bus_.fake.InjectRequest(Transfer(1, kVbusDirOut, 320, 10, Bytes(320, 0x77), 100 + i));
    bus_.fake.InjectRequest(Transfer(2, kVbusDirIn, 320, 10, {}, 200 + i));
  }
  // Queued, and none answered while the clock stands.
  ASSERT_TRUE(WaitQueued(3, 3));
  EXPECT_EQ(bus_.fake.Answers().size(), 2u);
  // Four 2 ms periods are not yet a step.
  for (int i = 0; i < 4; ++i) clock_.Fire(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bus_.fake.Answers().size(), 2u);
  ASSERT_TRUE(StepUntil(4));
  ASSERT_TRUE(StepUntil(8));
  const auto answers = bus_.fake.Answers();
  ASSERT_EQ(answers.size(), 8u);
  uint32_t next_pb = 100;
  uint32_t next_cp = 200;
  for (size_t i = 2; i < answers.size(); ++i) {
    const usbtest::Answer a = usbtest::Decode(answers[i]);
    if (a.header.ep == 1) {
      EXPECT_EQ(a.header.seqnum, next_pb++);
      EXPECT_EQ(a.size, 208u);
    } else {
      EXPECT_EQ(a.header.seqnum, next_cp++);
      // Silence until the call audio flows.
      ASSERT_EQ(a.size, 528u);
      EXPECT_EQ(a.header.transfer_buffer_length, 320u);
      EXPECT_TRUE(std::all_of(a.data.begin(), a.data.begin() + 320, [](uint8_t b) { return b == 0; }));
    }
  }
  EXPECT_EQ(next_pb, 103u);
  EXPECT_EQ(next_cp, 203u);
}

TEST_F(OpenDevice, CaptureBlocksFollowTheSampleRate) {
  dev_->audio.sample_rate.store(32000);
  bus_.fake.InjectRequest(Transfer(2, kVbusDirIn, 640, 10, {}, 5));
  ASSERT_TRUE(WaitQueued(0, 1));
  ASSERT_TRUE(StepUntil(1));
  const usbtest::Answer a = usbtest::Decode(bus_.fake.Answers()[0]);
  EXPECT_EQ(a.header.transfer_buffer_length, 640u);
  EXPECT_EQ(usbtest::Packet(a, 640, 9).offset, 576u);
}

TEST_F(OpenDevice, InterruptRequestsGetAnEmptyAnswerOnePerTick) {
  for (uint32_t i = 0; i < 2; ++i) bus_.fake.InjectRequest(Transfer(3, kVbusDirIn, 64, 0, {}, 300 + i));
  ASSERT_TRUE(WaitUntil([&] { return dev_->hid.hd_cache_list.Size() == 2; }));
  // The 2 ms clock does not tick for them: a whole 100 ms of it answers
  // nothing.
  clock_.Fire(50);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(bus_.fake.Answers().empty());
  dev_->hid.tick_event->Set();
  ASSERT_TRUE(WaitAnswers(bus_.fake, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(bus_.fake.Answers().size(), 1u);
  dev_->hid.tick_event->Set();
  ASSERT_TRUE(WaitAnswers(bus_.fake, 2));
  const usbtest::Answer a = usbtest::Decode(bus_.fake.Answers()[1]);
  EXPECT_EQ(a.header.seqnum, 301u);
  EXPECT_EQ(a.size, 48u);
}

TEST_F(OpenDevice, AfterAnIdleSpellRequestsKeepTheTenMillisecondPace) {
  auto capture = [&](uint32_t seqnum) {
    bus_.fake.InjectRequest(Transfer(2, kVbusDirIn, 320, 10, {}, seqnum));
  };
  // Fires four periods and finds no new answer, then the fifth brings one.
  auto next_step_answers = [&](size_t before) {
    for (int i = 0; i < 4; ++i) clock_.Fire(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(bus_.fake.Answers().size(), before);
    clock_.Fire(1);
    return WaitAnswers(bus_.fake, before + 1);
  };
  capture(1);
  // In the queue before the clock moves: a step that found the queue empty
  // would be taken by the clock while the thread sleeps.
  ASSERT_TRUE(WaitQueued(0, 1));
  ASSERT_TRUE(next_step_answers(0));
  // No stream and nothing queued: the thread says so, and 200 ms of steps
  // pass while it sleeps.
  ASSERT_TRUE(WaitUntil([&] { return dev_->audio.steps_idle.load() != 0; }));
  ASSERT_EQ(dev_->audio.steps_idle.load(), 1);
  for (int i = 0; i < 100; ++i) clock_.Fire(1);
  // None of those steps is owed: new requests are answered one per 10 ms,
  // not in a burst.
  capture(2);
  capture(3);
  ASSERT_TRUE(WaitQueued(0, 2));
  ASSERT_TRUE(next_step_answers(1));
  ASSERT_TRUE(next_step_answers(2));
  EXPECT_EQ(usbtest::Decode(bus_.fake.Answers()[2]).header.seqnum, 3u);
}

// --- The 2 ms clock ---

TEST(TimerCallback, AddsTwoMillisecondsPerPeriodAndWakesTheThreads) {
  usbtest::DeviceRig rig;
  usb_handle* dev = rig.dev();
  usb_timer_cb(dev, 1);
  EXPECT_EQ(dev->audio.cp_ticker.GetTickMs(), 2);
  EXPECT_EQ(dev->audio.pb_ticker.GetTickMs(), 2);
  // No 10 ms step is due yet: the audio thread sleeps on.
  EXPECT_FALSE(dev->audio.tick_event->TryWait());
  for (int i = 0; i < 4; ++i) usb_timer_cb(dev, 1);
  EXPECT_TRUE(dev->audio.tick_event->TryWait());
  // Missed periods still count.
  usb_timer_cb(dev, 60);
  EXPECT_EQ(dev->audio.pb_ticker.GetTickMs(), 130);
  // The interrupt thread keeps its own ticks: the clock never wakes it.
  for (int i = 0; i < 100; ++i) usb_timer_cb(dev, 1);
  EXPECT_FALSE(dev->hid.tick_event->TryWait());
}

TEST(TimerCallback, AnAudioThreadWithNothingToStepIsLeftAsleepButItsStepsAreCounted) {
  struct Case {
    int idle;
    bool playback_queued, capture_queued;
    bool woken;
  };
  const Case cases[] = {
      {1, false, false, false}, {0, false, false, true}, {1, true, false, true}, {1, false, true, true}};
  for (const Case& c : cases) {
    usbtest::DeviceRig rig;
    usb_handle* dev = rig.dev();
    dev->audio.steps_idle.store(c.idle);
    if (c.playback_queued) dev->audio.pb_cache_list.Push(4, "abcd");
    if (c.capture_queued) dev->audio.cp_cache_list.Push(4, "abcd");
    bool woken = false;
    for (int i = 0; i < 5; ++i) {
      usb_timer_cb(dev, 1);
      woken = dev->audio.tick_event->TryWait() || woken;
    }
    EXPECT_EQ(dev->audio.pb_ticker.GetTickMs(), 10) << c.idle << c.playback_queued << c.capture_queued;
    EXPECT_EQ(woken, c.woken) << c.idle << c.playback_queued << c.capture_queued;
    // Left asleep, the step due at 10 ms was taken by the clock; woken, it
    // is still the thread's to take.
    EXPECT_EQ(dev->audio.pb_ticker.IsTick(), c.woken ? 1 : 0);
    EXPECT_EQ(dev->audio.cp_ticker.IsTick(), c.woken ? 1 : 0);
  }
}

// Each wake brings every period since the last one: the count after a call
// is never below the periods due when the call before it ended (the timer
// was read after that), nor above those due when it began. Both hold on a
// loaded machine, where wakes come late but never early.
TEST(TimerfdTimer, CountsEveryPeriodAndStopsForGood) {
  std::atomic<uint64_t> periods{0};
  std::atomic<int> calls{0};
  std::atomic<int> too_few{0};
  std::atomic<int> too_many{0};
  // Written before the first tick can be counted against them.
  std::atomic<int64_t> armed_after_ns{0};
  const auto armed_before = Clock::now();
  auto due = [](Clock::time_point from, Clock::time_point to) {
    return static_cast<int64_t>(std::chrono::duration<double, std::milli>(to - from).count() / 2);
  };
  // The timer thread's own.
  bool stall = true;
  Clock::time_point last_exit{};
  // After everything its callbacks use: it stops before they go.
  auto timer = platform::MakeTimerfdTimer();
  ASSERT_EQ(timer->Start(2, [&](uint64_t n) {
              const auto entered = Clock::now();
              const auto total = static_cast<int64_t>(periods.fetch_add(n) + n);
              if (total > due(armed_before, entered) + 1) ++too_many;
              const int64_t after_ns = armed_after_ns.load();
              if (after_ns != 0 && last_exit != Clock::time_point{}) {
                const Clock::time_point armed_after{Clock::duration(after_ns)};
                if (last_exit > armed_after && total + 1 < due(armed_after, last_exit)) ++too_few;
              }
              ++calls;
              // Held up once for 30 ms: the periods missed come in one call.
              if (stall) {
                stall = false;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
              }
              last_exit = Clock::now();
            }),
            0);
  armed_after_ns.store(Clock::now().time_since_epoch().count());
  EXPECT_EQ(timer->Start(2, [](uint64_t) {}), -1);
  EXPECT_TRUE(WaitUntil([&] { return periods.load() >= 100 && calls.load() >= 10; }));
  timer->Stop();
  const uint64_t at_stop = periods.load();
  EXPECT_EQ(too_few.load(), 0);
  EXPECT_EQ(too_many.load(), 0);
  EXPECT_LT(calls.load(), static_cast<int>(at_stop));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(periods.load(), at_stop);
  timer->Stop();
  // It may start again after a stop.
  ASSERT_EQ(timer->Start(2, [&](uint64_t n) { periods += n; }), 0);
  timer->Stop();
}

// --- The pair manager's view ---

std::atomic<int> g_hid_options{0};
std::atomic<int> g_audio_messages{0};

TEST(DevicePort, FactoryOpensAPortThatReachesTheDevicesParts) {
  g_hid_options = g_audio_messages = 0;
  LogCapture log;
  Bus bus;
  // A record the device only looks at (no FIFO, no worker), over plain TCP.
  auto manager = std::make_unique<pair_manager>();
  manager->use_tls = 0;
  usb_device_factory factory(Quick());
  device_port* port = nullptr;
  // The device's threads end, and the handlers are the session's again, on
  // every way out.
  test_support::AtScopeExit close([&] {
    factory.close(port);
    cmd_register_handler(CMD_OWNER_HID_CONTEXT, "on_msg_hid_set_option", nullptr);
    cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_create_rtp", on_msg_audio_create_rtp);
  });
  ASSERT_EQ(factory.open(kHardwareId, &port), 0);
  ASSERT_NE(port, nullptr);
  usb_handle* dev = static_cast<usb_device_port*>(port)->device();
  pair_manager* owner = manager.get();
  port->set_owner(owner, 1, 32000);
  EXPECT_EQ(dev->hid.owner.load(), owner);
  EXPECT_EQ(dev->audio.owner.load(), owner);
  EXPECT_EQ(dev->audio.srtp_enable.load(), 1);
  // Keys that will cross a plain link are said so once the call starts.
  EXPECT_EQ(dev->audio.keys_in_clear.load(), 1);
  EXPECT_EQ(dev->audio.sample_rate.load(), 32000);
  ASSERT_EQ(port->attach("Desk", 0x1111, 0x2222, 0x0333), 0);
  // The descriptors follow the sample rate the owner gave.
  EXPECT_EQ(dev->config_desc[103], 0x00);
  EXPECT_EQ(dev->config_desc[104], 0x7D);

  // Messages reach the FIFOs and the threads that own them.
  ASSERT_EQ(cmd_register_handler(CMD_OWNER_HID_CONTEXT, "on_msg_hid_set_option",
                                 [](void* ctx, const event_msg* m) {
                                   EXPECT_NE(ctx, nullptr);
                                   g_hid_options += m->cmd == HID_OPT_DTMF && m->len == 1 && m->data[0] == 5;
                                   return 0;
                                 }),
            1);
  ASSERT_EQ(cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_create_rtp",
                                 [](void*, const event_msg* m) {
                                   g_audio_messages += m->cmd == 0x0A000001 && m->value == 4000 && m->len == 128 &&
                                                       std::string(reinterpret_cast<char*>(m->data)) == "1 line";
                                   return 0;
                                 }),
            1);
  const uint8_t key = 5;
  EXPECT_EQ(port->post_hid_option(HID_OPT_DTMF, &key, 1), 0);
  char line[kAudioCryptoLineSize] = "1 line";
  EXPECT_EQ(port->post_audio_create_rtp(0x0A000001, 4000, line), 0);
  EXPECT_EQ(port->post_audio_destroy_rtp(), 0);
  WaitUntil([&] { return g_hid_options != 0 && g_audio_messages != 0; });
  cmd_register_handler(CMD_OWNER_HID_CONTEXT, "on_msg_hid_set_option", nullptr);
  // The session's own handler back in place.
  cmd_register_handler(CMD_OWNER_AUDIO_SESSION, "on_msg_audio_create_rtp", on_msg_audio_create_rtp);
  EXPECT_EQ(g_hid_options, 1);
  EXPECT_EQ(g_audio_messages, 1);

  port->set_audio_debug(1);
  EXPECT_EQ(dev->audio.srtp_debug.load(), 1);
  EXPECT_FALSE(port->lync_keepalive_seen());
  dev->hid.lync_keepalive_seen.store(1);
  EXPECT_TRUE(port->lync_keepalive_seen());

  EXPECT_EQ(port->unplug(), 0);
  // The port is free now: the driver refuses a second unplug.
  EXPECT_EQ(port->unplug(), -1);
  factory.close(port);
  port = nullptr;
  factory.close(nullptr);
  EXPECT_EQ(bus.fake.OpenHandles(), 0);
}

TEST(DevicePort, FactoryOpenFailsWithoutABus) {
  platform::Vbus* previous = platform::InstallVbus(nullptr);
  usb_device_factory factory(Quick());
  device_port* port = reinterpret_cast<device_port*>(1);
  EXPECT_EQ(factory.open(kHardwareId, &port), -1);
  EXPECT_EQ(port, nullptr);
  platform::InstallVbus(previous);
}

}  // namespace
