// Making the virtual device the default audio device for calls: the walk
// over a fake endpoint list, and once against a real PulseAudio server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_endpoints_fake.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"
#include "tests/platform/pulse_server.h"
#include "usbdev/default_endpoint.h"

namespace {

using platform::AudioEndpoint;
using platform::EndpointFlow;
using platform::FakeAudioEndpoints;

struct WalkCase {
  const char* name;
  std::vector<AudioEndpoint> playback;
  std::vector<AudioEndpoint> capture;
  std::vector<std::string> set;  // ids set as default, in order ("p:" playback, "c:" capture)
  int result = 1;
  int skipped = 0;
  std::map<std::string, int> check_results = {};
  std::map<std::string, int> set_results = {};
};

class Walk : public testing::TestWithParam<WalkCase> {};

TEST_P(Walk, SetsEveryEndpointThatCarriesTheWord) {
  const WalkCase& c = GetParam();
  FakeAudioEndpoints fake;
  fake.playback = c.playback;
  fake.capture = c.capture;
  fake.check_results = c.check_results;
  fake.set_results = c.set_results;
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(fake, &r), c.result);
  std::vector<std::string> set;
  for (const auto& call : fake.calls) {
    if (call.what == "set") set.push_back((call.flow == EndpointFlow::kPlayback ? "p:" : "c:") + call.id);
  }
  EXPECT_EQ(set, c.set);
  EXPECT_EQ(r.skipped, c.skipped);
  EXPECT_EQ(r.listed, static_cast<int>(c.playback.size() + c.capture.size()));
  // The result names what is the default now.
  EXPECT_EQ(r.playback, fake.default_playback);
  EXPECT_EQ(r.capture, fake.default_capture);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Walk,
    testing::Values(
        WalkCase{"no_endpoints", {}, {}, {}},
        WalkCase{"sink_and_its_source",
                 {{"card", "Built-in Audio"}, {"vspk", "Corvane Speaker"}},
                 {{"vmic", "Corvane Microphone"}, {"cardmic", "Built-in Mic"}},
                 {"p:vspk", "c:vmic"}},
        // Of two, the second is set last.
        WalkCase{"two_matches_last_wins", {{"a", "Corvane A"}, {"b", "x Corvane B"}}, {}, {"p:a", "p:b"}},
        WalkCase{"lower_case_not_chosen", {{"a", "corvane speaker"}, {"b", "CORVANE"}}, {}, {}},
        // A nameless endpoint ahead of the device's is passed over.
        WalkCase{"nameless_skipped", {{"anon", ""}, {"vspk", "Corvane Speaker"}}, {}, {"p:vspk"}, 1, 1},
        // So is one the server no longer knows.
        WalkCase{"unreadable_skipped",
                 {{"gone", "Corvane Old"}, {"vspk", "Corvane Speaker"}},
                 {},
                 {"p:vspk"},
                 1,
                 1,
                 {{"gone", 5}}},
        // A refused default is logged and the walk goes on.
        WalkCase{"refused_set_goes_on",
                 {{"a", "Corvane A"}, {"b", "Corvane B"}},
                 {},
                 {"p:a", "p:b"},
                 1,
                 0,
                 {},
                 {{"b", 17}}}),
    [](const testing::TestParamInfo<WalkCase>& i) { return std::string(i.param.name); });

// The device as Linux shows it: a card named after its ids rather than its
// product string, known by the ids of the plugged device on the vhci host
// controller. Each property must agree; the word alone still finds it.
TEST(EndpointIsDevice, ByTheWordOrByIdsOnTheVhciBus) {
  const device_identity device{0x1209, 0x0001};
  const std::string vhci_bus = "platform-vhci_hcd.0-usb-0:1:1.0";
  const std::string vhci_sysfs = "/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1";
  struct Case {
    const char* what;
    AudioEndpoint e;
    device_identity device;
    bool is_device;
  };
  const Case cases[] = {
      {"ids on the vhci bus path", {"s", "USB Device 0x1209:0x0001", "1209", "0001", vhci_bus, ""}, device, true},
      {"ids written 0x..., vhci sysfs path", {"s", "Speakerphone", "0x1209", "0x0001", "", vhci_sysfs}, device, true},
      {"the same ids on a real USB port", {"s", "USB Device 0x1209:0x0001", "1209", "0001", "pci-0000:00:14.0-usb-0:1:1.0", "/devices/pci0000:00/usb1/1-1"}, device, false},
      {"another product", {"s", "USB Device", "1209", "0002", vhci_bus, ""}, device, false},
      {"another vendor", {"s", "USB Device", "1234", "0001", vhci_bus, ""}, device, false},
      {"ids not numbers", {"s", "USB Device", "12g9", "0001", vhci_bus, ""}, device, false},
      {"no ids told", {"s", "USB Device", "", "", vhci_bus, ""}, device, false},
      {"device not known", {"s", "USB Device 0x1209:0x0001", "1209", "0001", vhci_bus, ""}, {}, false},
      {"the word", {"s", "Corvane ABC Phone Analog Stereo", "", "", "", ""}, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_is_device(c.e, c.device), c.is_device) << c.what;
}

// The id properties as sound servers write them: bare hexadecimal, or with
// 0x in front; nothing else passes for an id.
TEST(EndpointIdIs, HexadecimalWithOrWithout0x) {
  struct Case {
    const char* text;
    bool is_1209;
  };
  const Case cases[] = {
      {"1209", true},   {"0x1209", true}, {"0X1209", true},  {"01209", false}, {"0x01209", false},
      {"x1209", false}, {"0x", false},    {"", false},       {"+1209", false}, {" 1209", false},
      {"1209 ", false}, {"12g9", false},  {"0x12g9", false}, {"1208", false}, {"0x0x1209", false},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_id_is(c.text, 0x1209), c.is_1209) << c.text;
  EXPECT_TRUE(endpoint_id_is("1", 0x0001));
  EXPECT_TRUE(endpoint_id_is("0x000f", 0x000F));
  EXPECT_TRUE(endpoint_id_is("0", 0));
}

TEST(Walk, IdsFindTheDeviceWithoutTheWord) {
  FakeAudioEndpoints fake;
  fake.playback = {{"card", "Built-in Audio", "8086", "a0c8", "pci-0000:00:1f.3", ""},
                   {"usb_spk", "USB Device 0x1209:0x0001 Analog Stereo", "1209", "0001", "platform-vhci_hcd.0-usb-0:1:1.0", ""}};
  fake.capture = {{"usb_mic", "USB Device 0x1209:0x0001 Mono", "1209", "0001", "platform-vhci_hcd.0-usb-0:1:1.0", ""}};
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(fake, &r, device_identity{0x1209, 0x0001}), 1);
  EXPECT_EQ(r.playback, "usb_spk");
  EXPECT_EQ(r.capture, "usb_mic");
}

TEST(WalkFailures, NoServerOrNoListEndsTheWalkWithItsLine) {
  LogCapture log;
  FakeAudioEndpoints down;
  down.connect_result = 6;
  EXPECT_EQ(set_default_audio_device(down), 0);
  EXPECT_TRUE(log.Has("Unable to instantiate device enumerator: 6\n"));
  FakeAudioEndpoints no_list;
  no_list.list_result = 0x1f;
  no_list.playback = {{"vspk", "Corvane Speaker"}};
  EXPECT_EQ(set_default_audio_device(no_list), 0);
  EXPECT_TRUE(log.Has("Unable to retrieve device collection: 1f\n"));
  EXPECT_TRUE(no_list.default_playback.empty());
}

TEST(WalkFailures, LogLines) {
  LogCapture log;
  FakeAudioEndpoints fake;
  fake.playback = {{"anon", ""}, {"a", "Corvane A"}, {"b", "Other"}};
  fake.set_results = {{"a", 17}};
  EXPECT_EQ(set_default_audio_device(fake), 1);
  EXPECT_TRUE(log.Has("device name is empty\n"));
  EXPECT_TRUE(log.Has("Set Default Endpoint failed, ret:17\n"));
  EXPECT_TRUE(log.Has("device count 1, device name Corvane A\n"));
  EXPECT_TRUE(log.Has("device count 2, device name Other\n"));
}

// The waiting walk over the fake: each wait brings what the script says.
using Change = std::function<void(FakeAudioEndpoints&)>;
const AudioEndpoint kOther{"card", "Built-in Audio"};
const AudioEndpoint kOtherMic{"cardmic", "Built-in Mic"};
const AudioEndpoint kSpk{"vspk", "Corvane Speaker"};
const AudioEndpoint kMic{"vmic", "Corvane Microphone"};

struct WaitCase {
  const char* name;
  std::vector<AudioEndpoint> playback;  // at the start
  std::vector<AudioEndpoint> capture;
  std::vector<FakeAudioEndpoints::Wait> waits;
  const char* line;  // describe_default_endpoint's text
  std::vector<std::string> set;  // as in the walk table
  int connects = 1;
  std::map<std::string, int> set_results = {};
};

// The text with the seconds a walk ran as "N": a loaded machine may take
// one.
std::string Untimed(const std::string& line) {
  return std::regex_replace(line, std::regex("after [0-9]+ s"), "after N s");
}

class WaitingWalk : public testing::TestWithParam<WaitCase> {};

TEST_P(WaitingWalk, SetsTheDevicesSinkAndSourceWhenTheyCome) {
  const WaitCase& c = GetParam();
  FakeAudioEndpoints fake;
  fake.playback = c.playback;
  fake.capture = c.capture;
  fake.waits.assign(c.waits.begin(), c.waits.end());
  fake.set_results = c.set_results;
  endpoint_walk_stop stop;
  const default_endpoint_result r = wait_for_default_audio_device(fake, {}, stop);
  std::vector<std::string> set;
  int connects = 0;
  for (const auto& call : fake.calls) {
    if (call.what == "set") set.push_back((call.flow == EndpointFlow::kPlayback ? "p:" : "c:") + call.id);
    connects += call.what == "connect";
  }
  EXPECT_EQ(Untimed(describe_default_endpoint(r)), c.line);
  EXPECT_EQ(set, c.set);
  EXPECT_EQ(connects, c.connects);
  EXPECT_EQ(r.playback, fake.default_playback);
  EXPECT_EQ(r.capture, fake.default_capture);
}

Change AddPlayback(AudioEndpoint e) {
  return [e](FakeAudioEndpoints& f) { f.playback.push_back(e); };
}
Change AddCapture(AudioEndpoint e) {
  return [e](FakeAudioEndpoints& f) { f.capture.push_back(e); };
}
Change Nothing() {
  return [](FakeAudioEndpoints&) {};
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaitingWalk,
    testing::Values(
        WaitCase{"there_at_once", {kOther, kSpk}, {kMic}, {},
                 "default audio device set: sink vspk, source vmic", {"p:vspk", "c:vmic"}},
        // The sink comes, then a change that is not the device's, then the
        // source; the sink is not set a second time.
        WaitCase{"late_sink_then_source",
                 {kOther},
                 {kOtherMic},
                 {{platform::kEndpointWaitTimedOut, Nothing()}, {0, AddPlayback(kSpk)}, {0, Nothing()},
                  {0, AddCapture(kMic)}},
                 "default audio device set: sink vspk, source vmic",
                 {"p:vspk", "c:vmic"}},
        // The source never comes: the walk ends with the sink, saying so.
        WaitCase{"source_never_comes",
                 {kOther},
                 {},
                 {{0, AddPlayback(kSpk)}, {platform::kEndpointWaitTimedOut, Nothing()}},
                 "default audio device set: sink vspk, source none (the sound server listed no source of the "
                 "device within 30 s)",
                 {"p:vspk"}},
        // A default the server refuses is asked again when the lists change,
        // and the refusal is the why when it stays refused.
        WaitCase{"refused_source",
                 {kSpk},
                 {kMic},
                 {{0, [](FakeAudioEndpoints& f) { f.set_results.clear(); }}},
                 "default audio device set: sink vspk, source vmic",
                 {"p:vspk", "c:vmic", "c:vmic"},
                 1,
                 {{"vmic", 17}}},
        WaitCase{"source_stays_refused",
                 {kSpk},
                 {kMic},
                 {{platform::kEndpointWaitTimedOut, Nothing()}},
                 "default audio device set: sink vspk, source none (the sound server refused vmic (17))",
                 {"p:vspk", "c:vmic"},
                 1,
                 {{"vmic", 17}}},
        // Stopped while nothing of the device is there.
        WaitCase{"stopped_before_the_device_came",
                 {kOther},
                 {kOtherMic},
                 {{platform::kEndpointWaitTimedOut, Nothing()}},
                 "default audio device not set: stopped after N s before the sound server listed the device's sink "
                 "or source",
                 {}},
        // A server that goes, twice: connected to again each time.
        WaitCase{"server_comes_later_and_goes",
                 {kSpk},
                 {},
                 {{7, [](FakeAudioEndpoints& f) { f.connect_result = 0; }},
                  {9, AddCapture(kMic)}},
                 "default audio device set: sink vspk, source vmic",
                 {"p:vspk", "c:vmic"},
                 3}),
    [](const testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

TEST(WaitingWalkLog, SaysOnceThatItWaitsAndLogsEachEndpointOnce) {
  LogCapture log;
  FakeAudioEndpoints fake;
  fake.playback = {kOther};
  fake.waits = {{platform::kEndpointWaitTimedOut, Nothing()},
                {platform::kEndpointWaitTimedOut, Nothing()},
                {0, AddPlayback(kSpk)},
                {0, AddCapture(kMic)}};
  endpoint_walk_stop stop;
  const default_endpoint_result r = wait_for_default_audio_device(fake, {}, stop);
  EXPECT_EQ(describe_default_endpoint(r), "default audio device set: sink vspk, source vmic");
  EXPECT_EQ(log.Count("default audio device: waiting for the sound server to list the device's sink or source\n"), 1)
      << log.All();
  EXPECT_EQ(log.Count("device count 0, device name Built-in Audio\n"), 1) << log.All();
  EXPECT_EQ(log.Count("device count 1, device name Corvane Speaker\n"), 1) << log.All();
  // The waits before the device's sink was there were the long ones.
  ASSERT_GE(fake.wait_timeouts.size(), 3u);
  EXPECT_EQ(fake.wait_timeouts[0], kDefaultEndpointNoticeMs);
  EXPECT_LE(fake.wait_timeouts[3], kDefaultEndpointOtherKindMs);
}

TEST(WaitingWalkLog, AServerThatIsNotThereIsLoggedOncePerCode) {
  LogCapture log;
  FakeAudioEndpoints fake;
  fake.connect_result = 111;
  fake.waits = {{5, Nothing()}, {5, Nothing()}};
  endpoint_walk_stop stop;
  const default_endpoint_result r = wait_for_default_audio_device(fake, {}, stop);
  EXPECT_EQ(log.Count("Unable to instantiate device enumerator: 6f\n"), 1) << log.All();
  EXPECT_EQ(Untimed(describe_default_endpoint(r)),
            "default audio device not set: stopped after N s before the sound server listed the device's sink or "
            "source (sound server not reachable: 111)");
  // Between attempts the walk pauses rather than spins.
  for (int t : fake.wait_timeouts) EXPECT_EQ(t, kDefaultEndpointReconnectMs);
}

TEST(WaitingWalkStop, AStoppedWalkDoesNotBegin) {
  FakeAudioEndpoints fake;
  fake.playback = {kSpk};
  endpoint_walk_stop stop;
  stop.Stop();
  const default_endpoint_result r = wait_for_default_audio_device(fake, {}, stop);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(describe_default_endpoint(r), "default audio device not set: the walk was stopped before it began");
}

class PulseWalk : public testing::Test {
 protected:
  void SetUp() override {
    if (!pulsetest::HavePulse()) GTEST_SKIP() << "pulseaudio or pactl not installed";
    server_ = std::make_unique<pulsetest::PulseServer>();
    ASSERT_TRUE(server_->ready()) << server_->Log();
    server_->AddSink("other_spk", "Other-Speaker");
    server_->AddSource("other_mic", "Other-Mic");
    server_->Pactl("set-default-sink other_spk");
    server_->Pactl("set-default-source other_mic");
    ASSERT_EQ(server_->DefaultSink(), "other_spk");
  }
  std::unique_ptr<pulsetest::PulseServer> server_;
};

TEST_F(PulseWalk, TheDevicesSinkAndSourceBecomeTheDefaults) {
  server_->AddSink("corvane_spk", "Corvane-Speaker");
  server_->AddSource("corvane_mic", "Corvane-Mic");
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server());
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(*endpoints, &r), 1);
  EXPECT_EQ(r.set, 2);
  EXPECT_EQ(r.playback, "corvane_spk");
  EXPECT_EQ(r.capture, "corvane_mic");
  EXPECT_EQ(server_->DefaultSink(), "corvane_spk");
  EXPECT_EQ(server_->DefaultSource(), "corvane_mic");
}

// A sink and a source with the properties a sound server gives the device's
// card on Linux: named by its ids, on the vhci host controller.
TEST_F(PulseWalk, AUsbLikeSinkAndSourceBecomeTheDefaults) {
  const std::string props =
      "device.description=\\\"USB Device 0x1209:0x0001\\\" device.vendor.id=0x1209 device.product.id=0x0001 "
      "device.bus=usb device.bus_path=platform-vhci_hcd.0-usb-0:1:1.0";
  server_->AddWithProperties("sink", "usb_spk", props);
  server_->AddWithProperties("source", "usb_mic", props);
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server());
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(*endpoints, &r, device_identity{0x1209, 0x0001}), 1);
  EXPECT_EQ(r.set, 2);
  EXPECT_EQ(server_->DefaultSink(), "usb_spk");
  EXPECT_EQ(server_->DefaultSource(), "usb_mic");
  // Listed with the description the server gave it.
  std::vector<AudioEndpoint> sinks;
  ASSERT_EQ(endpoints->List(EndpointFlow::kPlayback, &sinks), 0);
  bool seen = false;
  for (const AudioEndpoint& e : sinks) seen |= e.id == "usb_spk" && e.name == "USB Device 0x1209:0x0001";
  EXPECT_TRUE(seen) << server_->Pactl("list sinks");
}

TEST_F(PulseWalk, WithoutTheDeviceNothingChangesAndTheResultSaysSo) {
  // The word in lower case is another word; the sinks' monitors are not
  // listed as sources.
  server_->AddSink("lower_spk", "corvane-lower-case");
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server());
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(*endpoints, &r), 1);
  EXPECT_EQ(r.set, 0);
  EXPECT_EQ(r.listed, 3);  // two sinks, one source
  EXPECT_TRUE(r.playback.empty());
  EXPECT_EQ(server_->DefaultSink(), "other_spk");
  EXPECT_EQ(server_->DefaultSource(), "other_mic");
}

// The device's sink and source made only after the walk has looked: the
// server's events bring the walk back, each one becomes the default, and the
// second comes well after the first. The ids in the 0x form.
TEST_F(PulseWalk, LateSinkAndSourceBecomeTheDefaults) {
  LogCapture log;
  endpoint_walk_stop stop;
  default_endpoint_result r;
  std::atomic<bool> ended{false};
  std::thread walk([&] {
    auto endpoints = platform::MakePulseAudioEndpoints(server_->server(), 5000, 0);
    r = wait_for_default_audio_device(*endpoints, device_identity{0x1209, 0x0001}, stop);
    ended.store(true);
  });
  auto finish = [&] {
    stop.Stop();
    if (walk.joinable()) walk.join();
  };
  // Stopped and joined on every way out.
  test_support::AtScopeExit end(finish);
  ASSERT_TRUE(test_support::WaitUntil([&] { return log.Contains("device name Other-Mic"); })) << log.All();
  const std::string props =
      "device.description=\\\"USB Device 0x1209:0x0001\\\" device.vendor.id=0x1209 device.product.id=0x0001 "
      "device.bus=usb device.bus_path=platform-vhci_hcd.0-usb-0:1:1.0";
  // The walk logs an endpoint once it has made it the default.
  const std::string seen = "device count 1, device name USB Device 0x1209:0x0001\n";
  server_->AddWithProperties("sink", "usb_spk", props);
  ASSERT_TRUE(test_support::WaitUntil([&] { return log.Count(seen) == 1; })) << log.All() << server_->Pactl("list sinks");
  EXPECT_EQ(server_->DefaultSink(), "usb_spk");
  EXPECT_EQ(server_->DefaultSource(), "other_mic");
  server_->AddWithProperties("source", "usb_mic", props);
  ASSERT_TRUE(test_support::WaitUntil([&] { return log.Count(seen) == 2; })) << log.All();
  EXPECT_EQ(server_->DefaultSource(), "usb_mic");
  // Both set: the walk ends by itself.
  ASSERT_TRUE(test_support::WaitUntil([&] { return ended.load(); }));
  walk.join();
  EXPECT_EQ(describe_default_endpoint(r), "default audio device set: sink usb_spk, source usb_mic");
}

// A walk that waits for a device that never comes ends as soon as it is
// stopped, and says so.
TEST_F(PulseWalk, StopEndsAWaitingWalk) {
  LogCapture log;
  endpoint_walk_stop stop;
  std::atomic<bool> ended{false};
  default_endpoint_result r;
  std::thread walk([&] {
    auto endpoints = platform::MakePulseAudioEndpoints(server_->server(), 5000, 0);
    r = wait_for_default_audio_device(*endpoints, device_identity{0x1209, 0x0001}, stop);
    ended.store(true);
  });
  auto finish = [&] {
    stop.Stop();
    if (walk.joinable()) walk.join();
  };
  test_support::AtScopeExit end(finish);
  ASSERT_TRUE(test_support::WaitUntil([&] { return log.Contains("device name Other-Mic"); })) << log.All();
  EXPECT_FALSE(ended.load());
  stop.Stop();
  // Well within the walk's notice wait: the stop woke it.
  ASSERT_TRUE(test_support::WaitUntil([&] { return ended.load(); }, std::chrono::milliseconds(kDefaultEndpointNoticeMs - 1000)));
  finish();
  EXPECT_EQ(Untimed(describe_default_endpoint(r)),
            "default audio device not set: stopped after N s before the sound server listed the device's sink or "
            "source");
  EXPECT_EQ(server_->DefaultSink(), "other_spk");
}

}  // namespace
