// What a Linux host reads back from the device besides its descriptors: the
// device status, the configuration and alternate settings it set, the
// sampling rate of the streaming endpoints; and the phone's name as UTF-16
// text in the string descriptors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/descriptors.h"

namespace {

using usbtest::Bytes;
using usbtest::Control;
using usbtest::DeviceRig;

// Each case runs its set-up requests, then one request whose answer is
// checked.
struct ReadBackCase {
  const char* name;
  int32_t rate;
  std::vector<Bytes> before;
  Bytes request;
  Bytes answer;
};

class ReadBack : public testing::TestWithParam<ReadBackCase> {};

TEST_P(ReadBack, AnswersWhatIsInForce) {
  const ReadBackCase& c = GetParam();
  DeviceRig rig(c.rate);
  for (const Bytes& r : c.before) rig.Dispatch(r);
  const size_t before = rig.AnswerCount();
  rig.Dispatch(c.request);
  ASSERT_EQ(rig.AnswerCount(), before + 1);
  const usbtest::Answer a = rig.Answers().back();
  EXPECT_EQ(a.data, c.answer);
  EXPECT_EQ(a.header.transfer_buffer_length, c.answer.size());
  EXPECT_EQ(a.header.transfer_flags, 0u);
}

const Bytes kSetConfig1 = Control(0x00, 9, 1, 0, 0);
const Bytes kGetConfig = Control(0x80, 8, 0, 0, 1);
const Bytes kGetStatus = Control(0x80, 0, 0, 0, 2);
Bytes SetInterface(uint16_t interface, uint16_t alternate) { return Control(0x01, 11, alternate, interface, 0); }
Bytes GetInterface(uint16_t interface) { return Control(0x81, 10, 0, interface, 1); }
// GET_CUR of the sampling frequency of an endpoint.
Bytes GetRate(uint16_t endpoint, uint16_t selector = 1) { return Control(0xA2, 0x81, selector << 8, endpoint, 3); }

INSTANTIATE_TEST_SUITE_P(
    Table, ReadBack,
    testing::Values(
        // Bus powered, no remote wake-up, as the configuration says.
        ReadBackCase{"status", 16000, {}, kGetStatus, {0x00, 0x00}},
        ReadBackCase{"status_configured", 16000, {kSetConfig1}, kGetStatus, {0x00, 0x00}},
        ReadBackCase{"configuration_none", 16000, {}, kGetConfig, {0x00}},
        ReadBackCase{"configuration_set", 16000, {kSetConfig1}, kGetConfig, {0x01}},
        ReadBackCase{"configuration_unset", 16000, {kSetConfig1, Control(0x00, 9, 0, 0, 0)}, kGetConfig, {0x00}},
        // A configuration the device does not have changes nothing.
        ReadBackCase{"configuration_unknown", 16000, {kSetConfig1, Control(0x00, 9, 7, 0, 0)}, kGetConfig, {0x01}},
        ReadBackCase{"speaker_streaming", 16000, {SetInterface(1, 1)}, GetInterface(1), {0x01}},
        ReadBackCase{"speaker_stopped", 16000, {SetInterface(1, 1), SetInterface(1, 0)}, GetInterface(1), {0x00}},
        ReadBackCase{"mic_streaming", 16000, {SetInterface(2, 1)}, GetInterface(2), {0x01}},
        ReadBackCase{"mic_unknown_alternate", 16000, {SetInterface(2, 1), SetInterface(2, 2)}, GetInterface(2), {0x01}},
        ReadBackCase{"control_interface", 16000, {SetInterface(2, 1)}, GetInterface(0), {0x00}},
        ReadBackCase{"hid_interface", 16000, {}, GetInterface(3), {0x00}},
        ReadBackCase{"rate_16k_capture", 16000, {}, GetRate(0x82), {0x80, 0x3E, 0x00}},
        ReadBackCase{"rate_16k_playback", 16000, {}, GetRate(0x01), {0x80, 0x3E, 0x00}},
        ReadBackCase{"rate_32k_capture", 32000, {}, GetRate(0x82), {0x00, 0x7D, 0x00}},
        ReadBackCase{"rate_32k_playback", 32000, {}, GetRate(0x01), {0x00, 0x7D, 0x00}},
        // Only the rate's GET_CUR: other endpoint requests stay empty.
        ReadBackCase{"rate_other_selector", 16000, {}, GetRate(0x82, 2), {}},
        ReadBackCase{"rate_set_cur", 16000, {}, Control(0x22, 0x01, 0x0100, 0x82, 3, {0x80, 0x3E, 0x00}), {}},
        ReadBackCase{"rate_unknown_endpoint", 16000, {}, GetRate(0x83), {}},
        ReadBackCase{"endpoint_status", 16000, {}, Control(0x82, 0, 0, 0x82, 2), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The phone's name is UTF-8; the host reads UTF-16.
struct NameCase {
  const char* name;
  std::string phone;
  std::u16string text;  // what string 1 must read
};

class Names : public testing::TestWithParam<NameCase> {};

std::u16string ReadString(DeviceRig& rig, uint8_t index) {
  rig.Dispatch(Control(0x80, 6, 0x0300 | index, 0x0409, 255));
  const Bytes d = rig.Answers().back().data;
  EXPECT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], d.size());
  EXPECT_EQ(d[1], 3);
  std::u16string text;
  for (size_t i = 2; i + 1 < d.size(); i += 2) text.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  return text;
}

TEST_P(Names, StringDescriptorsCarryTheNameAsUtf16) {
  const NameCase& c = GetParam();
  DeviceRig rig(16000, c.phone.c_str());
  EXPECT_EQ(ReadString(rig, 1), c.text);
  EXPECT_EQ(ReadString(rig, 4), c.text);
}

// "Corvane " and " Phone" take 14 of the 126 code units.
const std::string kFill111(111, 'x');
const std::u16string kFill111u(111, u'x');

INSTANTIATE_TEST_SUITE_P(
    Table, Names,
    testing::Values(
        NameCase{"ascii", "ABC", u"Corvane ABC Phone"},
        NameCase{"latin", "Caf\xC3\xA9", u"Corvane Caf\u00E9 Phone"},
        NameCase{"cjk", "\xE6\xA1\x8C\xE9\x9B\xBB", u"Corvane \u684C\u96FB Phone"},
        NameCase{"astral", "\xF0\x9F\x93\x9E", u"Corvane \U0001F4DE Phone"},
        NameCase{"invalid_byte", "A\xFF" "B", u"Corvane A\uFFFDB Phone"},
        NameCase{"lead_without_continuation", "A\xC3", u"Corvane A\uFFFD Phone"},
        NameCase{"overlong", "\xC0\xAF", u"Corvane \uFFFD\uFFFD Phone"},
        NameCase{"surrogate_encoded", "\xED\xA0\x80", u"Corvane \uFFFD\uFFFD\uFFFD Phone"},
        // The text stops at 126 units; here the 126th is the first half of
        // U+1F4DE, so the whole character goes (and the rest with it).
        NameCase{"cut_in_a_pair", kFill111 + "abcdef\xF0\x9F\x93\x9E",
                 u"Corvane " + kFill111u + u"abcdef"},
        NameCase{"cut_after_a_pair", kFill111 + "abcde\xF0\x9F\x93\x9E",
                 u"Corvane " + kFill111u + u"abcde\U0001F4DE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Names, CutToTheNameFieldBetweenCharacters) {
  struct Case {
    std::string text;
    size_t max;
    size_t length;
  };
  const std::string cjk = "\xE6\xA1\x8C";  // three bytes
  for (const Case& c : {Case{"abc", 10, 3}, Case{"abcdef", 4, 4}, Case{"a" + cjk, 4, 4}, Case{"a" + cjk, 3, 1},
                        Case{"a" + cjk, 2, 1}, Case{"ab" + cjk, 4, 2}, Case{"\xFF\xFF\xFF", 2, 2}}) {
    EXPECT_EQ(utf8_cut_length(c.text.c_str(), c.max), c.length) << c.text << " " << c.max;
  }
}

}  // namespace
