// Making the virtual device the default audio device for calls: the walk
// over a fake endpoint list, and once against a real PulseAudio server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio_endpoints_fake.h"
#include "tests/common/log_capture.h"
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
  const device_identity device{0x1234, 0x5678};
  const std::string vhci_bus = "platform-vhci_hcd.0-usb-0:1:1.0";
  const std::string vhci_sysfs = "/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/sound/card1";
  struct Case {
    const char* what;
    AudioEndpoint e;
    device_identity device;
    bool is_device;
  };
  const Case cases[] = {
      {"ids on the vhci bus path", {"s", "USB Device 0x1234:0x5678", "1234", "5678", vhci_bus, ""}, device, true},
      {"ids in upper case, vhci sysfs path", {"s", "Speakerphone", "1234", "5678", "", vhci_sysfs}, device, true},
      {"the same ids on a real USB port", {"s", "USB Device 0x1234:0x5678", "1234", "5678", "pci-0000:00:14.0-usb-0:1:1.0", "/devices/pci0000:00/usb1/1-1"}, device, false},
      {"another product", {"s", "USB Device", "1234", "5679", vhci_bus, ""}, device, false},
      {"another vendor", {"s", "USB Device", "4321", "5678", vhci_bus, ""}, device, false},
      {"ids not numbers", {"s", "USB Device", "12g4", "5678", vhci_bus, ""}, device, false},
      {"no ids told", {"s", "USB Device", "", "", vhci_bus, ""}, device, false},
      {"device not known", {"s", "USB Device 0x1234:0x5678", "1234", "5678", vhci_bus, ""}, {}, false},
      {"the word", {"s", "Corvane ABC Phone Analog Stereo", "", "", "", ""}, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_is_device(c.e, c.device), c.is_device) << c.what;
}

TEST(Walk, IdsFindTheDeviceWithoutTheWord) {
  FakeAudioEndpoints fake;
  fake.playback = {{"card", "Built-in Audio", "8086", "a0c8", "pci-0000:00:1f.3", ""},
                   {"usb_spk", "USB Device 0x1234:0x5678 Analog Stereo", "1234", "5678", "platform-vhci_hcd.0-usb-0:1:1.0", ""}};
  fake.capture = {{"usb_mic", "USB Device 0x1234:0x5678 Mono", "1234", "5678", "platform-vhci_hcd.0-usb-0:1:1.0", ""}};
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(fake, &r, device_identity{0x1234, 0x5678}), 1);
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
      "device.description=\\\"USB Device 0x1234:0x5678\\\" device.vendor.id=1234 device.product.id=5678 "
      "device.bus=usb device.bus_path=platform-vhci_hcd.0-usb-0:1:1.0";
  server_->AddWithProperties("sink", "usb_spk", props);
  server_->AddWithProperties("source", "usb_mic", props);
  auto endpoints = platform::MakePulseAudioEndpoints(server_->server());
  default_endpoint_result r;
  EXPECT_EQ(set_default_audio_device(*endpoints, &r, device_identity{0x1234, 0x5678}), 1);
  EXPECT_EQ(r.set, 2);
  EXPECT_EQ(server_->DefaultSink(), "usb_spk");
  EXPECT_EQ(server_->DefaultSource(), "usb_mic");
  // Listed with the description the server gave it.
  std::vector<AudioEndpoint> sinks;
  ASSERT_EQ(endpoints->List(EndpointFlow::kPlayback, &sinks), 0);
  bool seen = false;
  for (const AudioEndpoint& e : sinks) seen |= e.id == "usb_spk" && e.name == "USB Device 0x1234:0x5678";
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

}  // namespace
