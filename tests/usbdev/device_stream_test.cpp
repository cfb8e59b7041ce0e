// A call streaming through the whole device on the real USB/IP server: the
// device opened as the program opens it (its reader, audio and interrupt
// threads and its 2 ms clock), a host that imports it over TCP and drives
// it with the request shapes of Linux's audio and HID drivers, and the
// call's audio carried both ways with SRTP to a fake phone.
//
// What a real-time audio thread must never do is shown here on the real
// thread: take memory from the heap once the stream runs, or wait for the
// server's lock, which the reader's reads and the interrupt thread's
// answers take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/event_fifo.h"
#include "common/log.h"
#include "media/sdes.h"
#include "pairing/c2p_records.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "platform/vbus_usbip.h"
#include "tests/common/test_support.h"
#include "tests/libdsp/alloc_counter.h"
#include "tests/media/call_rig.h"
#include "tests/platform/vbus_test_support.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/usb_device.h"

namespace {

using media_test::Samples;
using platform::kVbusDirIn;
using platform::kVbusDirOut;
using platform::VbusHandle;
using test_support::WaitUntil;
using usbtest::Owner;

// The server's log lines; the next line holding a given text keeps the
// server's thread that logs it, which holds the server's lock, waiting
// until released (at most the hang bound).
class ServerLog {
 public:
  std::function<void(int, const std::string&)> Sink() {
    return [this](int level, const std::string& text) {
      if (level <= 4) std::fprintf(stderr, "%s\n", text.c_str());
      std::unique_lock<std::mutex> g(mu_);
      if (hold_at_.empty() || text.find(hold_at_) == std::string::npos) return;
      hold_at_.clear();
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(g, test_support::kHangBound, [&] { return !holding_; });
      holding_ = false;
    };
  }
  void HoldAt(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    hold_at_ = part;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, test_support::kHangBound, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    hold_at_.clear();
    holding_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string hold_at_;
  bool holding_ = false;
};

// The server's handle as the device sees it, every call passed on; it
// counts the audio endpoints' answers, and those written wholly while the
// test held the server's lock, and holds the audio thread up in an answer
// while the test asks. Atomics only: the audio thread's path gains neither
// an allocation nor a lock.
class WatchedHandle final : public VbusHandle {
 public:
  WatchedHandle(std::unique_ptr<VbusHandle> inner, const std::atomic<bool>& lock_held)
      : inner_(std::move(inner)), lock_held_(lock_held) {}
  int GetPortsStatus(uint8_t* out, size_t size) override { return inner_->GetPortsStatus(out, size); }
  int PlugIn(const uint8_t* record, size_t size) override { return inner_->PlugIn(record, size); }
  int Unplug(const uint8_t* record, size_t size) override { return inner_->Unplug(record, size); }
  platform::Event& ReadEvent() override { return inner_->ReadEvent(); }
  int Read(uint8_t* buf, size_t size) override { return inner_->Read(buf, size); }
  void BeginStep() override { inner_->BeginStep(); }
  void EndStep() override { inner_->EndStep(); }
  int Write(const uint8_t* answer, size_t size) override {
    const bool held_before = lock_held_.load();
    const uint32_t ep =
        size >= platform::kVbusHeaderBytes ? platform::LoadVbusHeader(answer, platform::VbusByteOrder::kHost).ep : 0;
    if ((ep == kEpSpeaker || ep == kEpMic) && hold_audio.load()) {
      audio_held_since.store(std::chrono::steady_clock::now().time_since_epoch().count());
      const auto end = std::chrono::steady_clock::now() + test_support::kHangBound;
      while (hold_audio.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    const int result = inner_->Write(answer, size);
    if (size >= platform::kVbusHeaderBytes) {
      if (ep == kEpSpeaker || ep == kEpMic) {
        audio_answers.fetch_add(1);
        if (held_before && lock_held_.load()) audio_answers_while_held.fetch_add(1);
      }
    }
    return result;
  }

  std::atomic<int> audio_answers{0};
  std::atomic<int> audio_answers_while_held{0};
  // While set, the audio thread's next answer waits until it is cleared
  // (at most the hang bound); when the wait began (steady_clock), 0 before.
  std::atomic<bool> hold_audio{false};
  std::atomic<int64_t> audio_held_since{0};

 private:
  std::unique_ptr<VbusHandle> inner_;
  const std::atomic<bool>& lock_held_;
};

class WatchedBus final : public platform::Vbus {
 public:
  WatchedBus(platform::VbusUsbipServer& server, const std::atomic<bool>& lock_held)
      : server_(server), lock_held_(lock_held) {}
  int FindDevicePath(const std::string& hardware_id, std::string* path) override {
    return server_.FindDevicePath(hardware_id, path);
  }
  std::unique_ptr<VbusHandle> Open(const std::string& path) override {
    auto inner = server_.Open(path);
    if (!inner) return nullptr;
    auto h = std::make_unique<WatchedHandle>(std::move(inner), lock_held_);
    opened = h.get();
    return h;
  }
  // The device's handle (the device owns it).
  WatchedHandle* opened = nullptr;

 private:
  platform::VbusUsbipServer& server_;
  const std::atomic<bool>& lock_held_;
};

// The program's log at its most talkative level for the scope: the audio
// thread's lines of every step are formatted and handed to the log's
// writer, as in a debug session.
class ProgramLog {
 public:
  ProgramLog() : hook_(g_log_hook.load()), whook_(g_log_whook.load()) {
    g_Log.Init(LOG_ANY, dir_ / "Pleq.log", dir_ / "phone/");
  }
  ~ProgramLog() {
    g_Log.Flush();
    g_log_hook.store(hook_);
    g_log_whook.store(whook_);
    g_Log.CloseFiles();
  }
  ProgramLog(const ProgramLog&) = delete;
  ProgramLog& operator=(const ProgramLog&) = delete;

 private:
  test_support::TempDir dir_;
  log_hook hook_;
  log_whook whook_;
};

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class DeviceStream : public testing::Test {
 protected:
  // How far the stream has gone: the phone's packets, the host's replies.
  struct Progress {
    int phone = 0;
    int capture = 0;
    int playback = 0;
    int interrupt = 0;
    int device_answers = 0;
  };

  // Plugs the device into the server, lets the host import and start it
  // and the phone answer its invitation; then the host and the phone
  // stream on their own threads.
  void Start(int rate) {
    rate_ = rate;
    packet_bytes_ = static_cast<uint32_t>(rate / 1000 * 2);
    ASSERT_EQ(owner_.init, 0);
    platform::VbusUsbipOptions so;
    so.port = 0;
    so.descriptor_wait_ms = test_support::kHangBoundMs;
    so.log = server_log_.Sink();
    server_ = std::make_unique<platform::VbusUsbipServer>(so);
    ASSERT_EQ(server_->Start(), 0);
    bus_ = std::make_unique<WatchedBus>(*server_, lock_held_);
    installed_ = std::make_unique<Installed>(bus_.get());

    usb_device_options o;  // the program's, but for these two
    o.close_delay_ms = 0;
    o.rtp_port = 0;
    device_ = std::make_unique<usbtest::OpenedDevice>(o);
    ASSERT_EQ(device_->opened, 0);
    dev_ = device_->dev;
    handle_ = bus_->opened;
    ASSERT_NE(handle_, nullptr);
    dev_->audio.owner.store(owner_.pm.get());
    dev_->audio.srtp_enable.store(1);
    dev_->audio.sample_rate.store(rate);
    ASSERT_EQ(usb_device_attach(dev_, "ABC", 0x1209, 0x0001, 0x0100), 0);

    ASSERT_TRUE(host_.Connect(server_->bound_port()));
    ASSERT_EQ(host_.Import("1-" + std::to_string(dev_->port)), 0);
    // As Linux's drivers start it: the configuration, then each streaming
    // interface's alternate setting 1 and its endpoint's sampling rate.
    Control({0x00, 9, 1, 0, 0, 0, 0, 0});
    const uint8_t freq[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8),
                             static_cast<uint8_t>(rate >> 16)};
    for (const uint8_t interface : {uint8_t{1}, uint8_t{2}}) {
      const uint8_t ep = interface == 1 ? 0x01 : 0x82;
      Control({0x01, 11, 1, 0, interface, 0, 0, 0});
      Control({0x22, 1, 0, 1, ep, 0, 3, 0}, std::vector<uint8_t>(freq, freq + 3));
    }
    ASSERT_FALSE(HasFailure());

    // The session invites the phone with its key; the phone answers with
    // its own.
    device_active_info active{};
    ASSERT_TRUE(WaitDeviceActive(&active));
    char phone_line[pleq::kCryptoLineBytes] = {};
    ASSERT_EQ(pleq::gen_srtp_crypto_line(phone_line), 0);
    active.srtp_key[sizeof active.srtp_key - 1] = '\0';
    ASSERT_TRUE(phone_.Keys(active.srtp_key, phone_line));
    ASSERT_EQ(post_audio_create_rtp(&dev_->audio, media_test::kLoopback, phone_.Port(), phone_line,
                                    sizeof phone_line),
              0);

    phone_thread_ = std::jthread([this](std::stop_token stop) { PhoneLoop(stop); });
    host_thread_ = std::jthread([this](std::stop_token stop) { HostLoop(stop); });
  }

  Progress Now() const {
    return {phone_received_.load(), capture_replies_.load(), playback_replies_.load(), interrupt_replies_.load(),
            handle_ != nullptr ? handle_->audio_answers.load() : 0};
  }
  // The audio answers written wholly while the test held the server's lock.
  int AnswersWhileHeld() const { return handle_->audio_answers_while_held.load(); }
  // Holds the audio thread up in its next answer until let go; when the
  // hold began (steady_clock's count), 0 before it has.
  void HoldAudio(bool hold) {
    if (hold) handle_->audio_held_since.store(0);
    handle_->hold_audio.store(hold);
  }
  int64_t AudioHeldSince() const { return handle_->audio_held_since.load(); }
  bool Failed() const { return host_failed_.load() || phone_failures_.load() != 0; }
  std::string Why() const {
    const Progress p = Now();
    return "phone " + std::to_string(p.phone) + ", capture " + std::to_string(p.capture) + ", playback " +
           std::to_string(p.playback) + ", interrupt " + std::to_string(p.interrupt) + ", device answers " +
           std::to_string(p.device_answers) + ", host failed " + std::to_string(host_failed_.load()) +
           ", phone unprotect failures " + std::to_string(phone_failures_.load());
  }

  // Keeps what the phone hears and the host records from now until
  // StopRecording.
  void StartRecording() {
    std::lock_guard<std::mutex> g(recorded_mu_);
    heard_.clear();
    captured_.clear();
    recording_ = true;
  }
  void StopRecording(Samples* heard, Samples* captured) {
    std::lock_guard<std::mutex> g(recorded_mu_);
    recording_ = false;
    *heard = heard_;
    *captured = captured_;
  }
  // The tones crossed: the host's to the phone, the phone's to the host.
  void ExpectTonesCrossed(const Samples& heard, const Samples& captured) const {
    const media_test::ToneSeen tx = media_test::Analyse(heard, rate_);
    const media_test::ToneSeen rx = media_test::Analyse(captured, rate_);
    EXPECT_NEAR(tx.freq, 1000, 25);
    EXPECT_GT(tx.rms, 4000);
    EXPECT_NEAR(rx.freq, 700, 25);
    EXPECT_GT(rx.rms, 4000);
  }

  ServerLog server_log_;
  std::unique_ptr<platform::VbusUsbipServer> server_;
  // Set while the test holds the server's lock.
  std::atomic<bool> lock_held_{false};
  usb_handle* dev_ = nullptr;
  int rate_ = 16000;

 private:
  struct Installed {
    explicit Installed(platform::Vbus* bus) : previous(platform::InstallVbus(bus)) {}
    ~Installed() { platform::InstallVbus(previous); }
    platform::Vbus* previous;
  };

  // One control request, answered before the next goes.
  void Control(const std::vector<uint8_t>& setup, const std::vector<uint8_t>& data = {}) {
    const uint32_t direction = (setup[0] & 0x80) != 0 ? kVbusDirIn : kVbusDirOut;
    const uint32_t length = static_cast<uint32_t>(setup[6] | setup[7] << 8);
    host_.Submit(kEpControl, direction, length, setup.data(), data, 0);
    vbus_test::VbusTestHost::Ret ret;
    ASSERT_TRUE(host_.Receive(&ret)) << "request " << int{setup[1]};
    EXPECT_EQ(ret.header.command, platform::kVbusRetSubmit);
    EXPECT_EQ(static_cast<int32_t>(ret.header.transfer_flags), 0) << "request " << int{setup[1]};
  }

  // Waits (bounded) for the session's invitation to the phone.
  bool WaitDeviceActive(device_active_info* out) {
    return WaitUntil([&] {
      for (;;) {
        event_msg* m = event_get(owner_.pm->fifo);
        if (m == nullptr) return false;
        const bool active = m->cmd == PLEQ_CMD_C2P_DEVICE_ACTIVE && m->data != nullptr && m->len >= sizeof *out;
        if (active) std::memcpy(out, m->data, sizeof *out);
        event_msg_free(m);
        if (active) return true;
      }
    });
  }

  // The host, as Linux's drivers keep the device busy: one-packet capture
  // requests, twelve in flight; six-packet playback requests carrying a
  // 1000 Hz tone, three in flight; one interrupt request always waiting.
  // Each is replaced when answered.
  void HostLoop(std::stop_token stop) {
    std::set<uint32_t> capture;
    std::set<uint32_t> interrupt;
    uint64_t at = 0;
    auto capture_one = [&] { capture.insert(host_.Submit(kEpMic, kVbusDirIn, packet_bytes_, nullptr, {}, 1)); };
    auto play_one = [&] {
      const Samples tone = media_test::Tone(1000, rate_, static_cast<int>(3 * packet_bytes_), &at);
      std::vector<uint8_t> pcm(tone.size() * 2);
      std::memcpy(pcm.data(), tone.data(), pcm.size());
      host_.Submit(kEpSpeaker, kVbusDirOut, static_cast<uint32_t>(pcm.size()), nullptr, pcm, 6);
    };
    auto interrupt_one = [&] { interrupt.insert(host_.Submit(kEpHid, kVbusDirIn, 64, nullptr, {}, 0)); };
    for (int i = 0; i < 12; ++i) capture_one();
    for (int i = 0; i < 3; ++i) play_one();
    interrupt_one();
    while (!stop.stop_requested()) {
      if (!host_.Readable(20)) continue;
      vbus_test::VbusTestHost::Ret ret;
      if (!host_.Receive(&ret) || ret.header.command != platform::kVbusRetSubmit ||
          static_cast<int32_t>(ret.header.transfer_flags) != 0) {
        host_failed_ = true;
        return;
      }
      if (capture.erase(ret.header.seqnum) != 0) {
        {
          std::lock_guard<std::mutex> g(recorded_mu_);
          if (recording_) {
            const Samples block = media_test::FromUsb(ret.data);
            captured_.insert(captured_.end(), block.begin(), block.end());
          }
        }
        ++capture_replies_;
        capture_one();
      } else if (interrupt.erase(ret.header.seqnum) != 0) {
        ++interrupt_replies_;
        interrupt_one();
      } else {
        ++playback_replies_;
        play_one();
      }
    }
  }

  // The phone: unprotects what comes, answers each packet with one 10 ms
  // packet of a 700 Hz tone, to the port the session sends from.
  void PhoneLoop(std::stop_token stop) {
    uint8_t buf[kRtpPacketBytes];
    uint64_t at = 0;
    while (!stop.stop_requested()) {
      if (!WaitReadable(phone_.fd(), 20)) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t got =
          recvfrom(phone_.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) continue;
      int length = static_cast<int>(got);
      const int r = pleq::srtp_unprotect(phone_.kit()->session, buf, &length);
      if (r != pleq::SRTP_OK && r != pleq::SRTP_OK_NEW_STREAM) {
        ++phone_failures_;
        continue;
      }
      {
        std::lock_guard<std::mutex> g(recorded_mu_);
        if (recording_ && length > 12) {
          const Samples block = media_test::FromL16(buf + 12, static_cast<size_t>(length) - 12);
          heard_.insert(heard_.end(), block.begin(), block.end());
        }
      }
      ++phone_received_;
      phone_.SendTo(ntohs(from.sin_port), phone_.Next(media_test::Tone(700, rate_, rate_ / 100, &at)));
    }
  }

  // Declared in the order they are needed; they go in reverse: the host's
  // and the phone's threads first, then the device (its threads end with
  // it) before the bus, the phone and the owner it uses, the server last.
  ProgramLog log_;
  Owner owner_;
  media_test::FakePhone phone_;
  std::unique_ptr<WatchedBus> bus_;
  std::unique_ptr<Installed> installed_;
  std::unique_ptr<usbtest::OpenedDevice> device_;
  WatchedHandle* handle_ = nullptr;
  vbus_test::VbusTestHost host_;
  uint32_t packet_bytes_ = 32;

  std::atomic<int> phone_received_{0};
  std::atomic<int> phone_failures_{0};
  std::atomic<int> capture_replies_{0};
  std::atomic<int> playback_replies_{0};
  std::atomic<int> interrupt_replies_{0};
  std::atomic<bool> host_failed_{false};
  std::mutex recorded_mu_;
  bool recording_ = false;
  Samples heard_;
  Samples captured_;

  std::jthread phone_thread_;
  std::jthread host_thread_;
};

// The audio thread, once the stream has run for a second (its SRTP streams
// made, the jitter buffer filled), answers both directions, feeds and
// drains libdsp, protects, unprotects and logs every step without taking
// anything from the heap, at either rate the device offers.
class DeviceStreamAllocations : public DeviceStream, public testing::WithParamInterface<int> {};

TEST_P(DeviceStreamAllocations, NoneOnTheAudioThreadAfterTheFirstSecond) {
  if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  Start(GetParam());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Now().phone >= 100 || Failed(); })) << Why();
  ASSERT_FALSE(Failed()) << Why();
  const pid_t audio_thread = alloc_counter::ThreadNamed("pleq-audio");
  ASSERT_NE(audio_thread, 0);

  const Progress from = Now();
  StartRecording();
  long allocations = -1;
  {
    alloc_counter::OtherThreadAllocationWindow window(audio_thread);
    // Two seconds of the call: 200 packets to the phone, 200 device steps
    // in each direction, the host's replies that go with them.
    const bool streamed = WaitUntil([&] {
      const Progress p = Now();
      return (p.phone - from.phone >= 200 && p.device_answers - from.device_answers >= 400 &&
              p.capture - from.capture >= 2000 && p.playback - from.playback >= 300) ||
             Failed();
    });
    allocations = window.Count();
    ASSERT_TRUE(streamed) << Why();
  }
  Samples heard;
  Samples captured;
  StopRecording(&heard, &captured);
  ASSERT_FALSE(Failed()) << Why();
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(Now().interrupt - from.interrupt, 0) << "the interrupt thread answered nothing meanwhile";

  ExpectTonesCrossed(heard, captured);
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceStreamAllocations, testing::Values(16000, 32000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// The interrupt thread's answers, the reader's reads and the server's own
// thread take the server's lock; the audio thread's answers are handed over
// without it. While another thread holds that lock, the audio thread keeps
// answering the requests it has and keeps stepping: it never waits for the
// lock. A plug-in at another port logs with the lock held, and the test's
// log sink holds it there.
TEST_F(DeviceStream, AudioThreadAnswersWhileTheServersLockIsHeld) {
  Start(16000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Now().phone >= 50 || Failed(); })) << Why();
  // A hold that begins when the server has no request at the device shows
  // only the steps going on; another is taken until one caught requests
  // there to answer.
  for (int attempt = 0; attempt < 5 && AnswersWhileHeld() == 0; ++attempt) {
    std::string path;
    ASSERT_EQ(server_->FindDevicePath(kVbusHardwareId, &path), 0);
    std::unique_ptr<VbusHandle> other = server_->Open(path);
    ASSERT_NE(other, nullptr);
    uint8_t record[platform::kVbusPluginInfoBytes];
    platform::EncodeVbusPluginInfo({0x00010001, 0x1209, 0x0002, 0x0100, 2, 4, 0, 0, 0, 5}, record);
    server_log_.HoldAt("plugged in at 1-5");
    std::jthread plug([&] { other->PlugIn(record, sizeof record); });
    test_support::AtScopeExit release([&] {
      lock_held_ = false;
      server_log_.Release();
    });
    ASSERT_TRUE(server_log_.WaitHeld());
    lock_held_ = true;
    const int phone_from = Now().phone;
    const bool stepped = WaitUntil([&] { return Now().phone >= phone_from + 20; });
    lock_held_ = false;
    EXPECT_TRUE(stepped) << "the audio thread stopped while the lock was held: " << Why();
  }
  EXPECT_GT(AnswersWhileHeld(), 0) << "no hold found a request to answer: " << Why();

  // Once the lock is let go the answers handed over meanwhile reach the
  // host, and the stream goes on.
  const Progress after = Now();
  EXPECT_TRUE(WaitUntil([&] { return Now().capture >= after.capture + 200 || Failed(); })) << Why();
  EXPECT_FALSE(Failed()) << Why();
}

// --- One wake per step for the clock and both directions ---

// While the stream runs, the audio thread wakes at the clock's 10 ms
// boundaries itself and runs the clock there: the clock's own thread
// sleeps through 200 steps of both directions while the tones cross. Held
// up, the audio thread owes steps; the clock's thread then wakes it every
// period until it has caught up, and sleeps again once it has.
TEST_F(DeviceStream, TheClocksThreadSleepsWhileTheAudioThreadWakesForBothDirections) {
  Start(32000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Now().phone >= 50 || Failed(); })) << Why();
  ASSERT_FALSE(Failed()) << Why();
  // The clock's thread's wakes and the audio thread's over `steps` steps
  // each way (packets to the phone, answers to the host).
  struct Wakes {
    long clock = 0;
    long audio = 0;
  };
  auto over_steps = [&](int steps, Wakes* wakes) {
    const long clock_from = test_support::ThreadSleeps("pleq-clock");
    const long audio_from = test_support::ThreadSleeps("pleq-audio");
    ASSERT_GE(clock_from, 0);
    ASSERT_GE(audio_from, 0);
    const Progress from = Now();
    ASSERT_TRUE(WaitUntil([&] {
      const Progress p = Now();
      return (p.phone - from.phone >= steps && p.device_answers - from.device_answers >= 2 * steps) || Failed();
    })) << Why();
    ASSERT_FALSE(Failed()) << Why();
    wakes->clock = test_support::ThreadSleeps("pleq-clock") - clock_from;
    wakes->audio = test_support::ThreadSleeps("pleq-audio") - audio_from;
  };

  StartRecording();
  Wakes streaming;
  ASSERT_NO_FATAL_FAILURE(over_steps(200, &streaming));
  Samples heard;
  Samples captured;
  StopRecording(&heard, &captured);
  // A wake of the clock's thread per step would be 200; a held-up audio
  // thread may need it for the few periods it takes to catch up.
  EXPECT_LE(streaming.clock, 10) << "audio thread woke " << streaming.audio << " times";
  ExpectTonesCrossed(heard, captured);

  // Held up in an answer for at least three steps.
  const long clock_before_hold = test_support::ThreadSleeps("pleq-clock");
  HoldAudio(true);
  ASSERT_TRUE(WaitUntil([&] { return AudioHeldSince() != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  HoldAudio(false);
  const auto held = std::chrono::steady_clock::now().time_since_epoch() -
                    std::chrono::steady_clock::duration(AudioHeldSince());
  // A hold past what the playout can bridge drops the steps owed instead
  // (a loaded machine may stretch the test's sleep that far): then nothing
  // is left to catch up.
  if (held < std::chrono::milliseconds(10 * (kAudioStallSteps - 2))) {
    EXPECT_TRUE(WaitUntil([&] { return test_support::ThreadSleeps("pleq-clock") > clock_before_hold; }))
        << "the clock's thread did not wake for the catch-up";
  }
  ASSERT_TRUE(WaitUntil([&] { return dev_->clock_stride.load() == kTicksPerStep || Failed(); })) << Why();
  Wakes after;
  ASSERT_NO_FATAL_FAILURE(over_steps(100, &after));
  EXPECT_LE(after.clock, 10) << "audio thread woke " << after.audio << " times";
}

// The audio thread sends each step's answers to the host itself and moves
// the server's stream deadline on: the server's thread, which used to wake
// once per step for them, sleeps through the steps. What still wakes it is
// the host's other traffic, the hand-over's fallback (the lock held by
// another thread just then) and a step held up past the deadline.
TEST_F(DeviceStream, TheServersThreadSleepsWhileTheAudioThreadSendsTheSteps) {
  Start(32000);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Now().phone >= 50 || Failed(); })) << Why();
  ASSERT_FALSE(Failed()) << Why();
  const long server_from = test_support::ThreadSleeps("pleq-usbip");
  ASSERT_GE(server_from, 0);
  const Progress from = Now();
  StartRecording();
  ASSERT_TRUE(WaitUntil([&] {
    const Progress p = Now();
    return (p.phone - from.phone >= 200 && p.device_answers - from.device_answers >= 400) || Failed();
  })) << Why();
  Samples heard;
  Samples captured;
  StopRecording(&heard, &captured);
  ASSERT_FALSE(Failed()) << Why();
  const long server = test_support::ThreadSleeps("pleq-usbip") - server_from;
  // One wake per step would be 200 or more; a loaded machine that holds
  // the audio thread past the server's deadline, or the interrupt thread
  // while it has the lock, adds some: 30 in two seconds under the whole
  // suite and stress-ng.
  EXPECT_LE(server, 100);
  ExpectTonesCrossed(heard, captured);
}

// The server's real-time thread, once the stream has run for a second,
// reads the host's requests, hands the device its ten-packet requests,
// takes the device's answers and sends the host its replies without taking
// anything from the heap, at either rate: what it needs is kept per stream
// and per connection from the call's start.
class DeviceStreamServerAllocations : public DeviceStream, public testing::WithParamInterface<int> {};

TEST_P(DeviceStreamServerAllocations, NoneOnTheServersThreadAfterTheFirstSecond) {
  if (!alloc_counter::Enabled()) GTEST_SKIP() << "built without the allocation counter";
  Start(GetParam());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitUntil([&] { return Now().phone >= 100 || Failed(); })) << Why();
  ASSERT_FALSE(Failed()) << Why();
  const pid_t server_thread = alloc_counter::ThreadNamed("pleq-usbip");
  ASSERT_NE(server_thread, 0);

  const Progress from = Now();
  long allocations = -1;
  {
    alloc_counter::OtherThreadAllocationWindow window(server_thread);
    // Two seconds of the host's requests and replies both ways, and the
    // interrupt answers that go with them.
    const bool streamed = WaitUntil([&] {
      const Progress p = Now();
      return (p.device_answers - from.device_answers >= 400 && p.capture - from.capture >= 2000 &&
              p.playback - from.playback >= 300) ||
             Failed();
    });
    allocations = window.Count();
    ASSERT_TRUE(streamed) << Why();
  }
  ASSERT_FALSE(Failed()) << Why();
  EXPECT_EQ(allocations, 0);
  EXPECT_GT(Now().interrupt - from.interrupt, 0) << "the interrupt thread answered nothing meanwhile";
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceStreamServerAllocations, testing::Values(16000, 32000),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

}  // namespace
