// The descriptors a host reads and the standard requests that read them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/common/log_capture.h"
#include "tests/usbdev/usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::Control;
using usbtest::DeviceRig;

// Blanks are skipped and the digits then read two at a time, so a byte has to be written with both
// its digits. Adjacent literals join without a blank, as in "FA" "09", and still split rightly
// into FA and 09.
Bytes Hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The configuration at 16000 Hz, descriptor by descriptor.
const Bytes kConfig16k = Hex(
    "09 02 C7 00 04 01 00 80 FA"
    "09 04 00 00 00 01 01 00 04"
    "0A 24 01 00 01 34 00 02 01 02"
    "0C 24 02 04 01 01 02 01 04 00 06 06"
    "09 24 03 03 03 04 01 04 06"
    "0C 24 02 01 03 04 03 01 04 00 05 05"
    "09 24 03 02 01 01 04 01 05"
    "09 04 01 00 00 01 02 00 05"
    "09 04 01 01 01 01 02 00 05"
    "07 24 01 04 FF 01 00"
    "0B 24 02 01 01 02 10 01 80 3E 00"
    "09 05 01 0D 20 00 01 00 00"
    "07 25 01 01 00 00 00"
    "09 04 02 00 00 01 02 00 06"
    "09 04 02 01 01 01 02 00 06"
    "07 24 01 02 FF 01 00"
    "0B 24 02 01 01 02 10 01 80 3E 00"
    "09 05 82 0D 20 00 01 00 00"
    "07 25 01 01 00 00 00"
    "09 04 03 00 01 03 00 00 07"
    "09 21 01 01 00 01 22 C9 01"
    "07 05 83 03 40 00 0A");

// Where the rate shows: the two tSamFreq fields and the two isochronous
// endpoints' wMaxPacketSize.
constexpr size_t kFreqAt[] = {103, 155};
// Offsets into kConfig16k. The first format descriptor starts at byte 95 with its rate 8 bytes in
// (103), and the endpoint after it starts at 106 with its packet size 4 bytes in (110). The second
// interface lies 52 bytes further on. A descriptor added or resized ahead of these moves them.
constexpr size_t kPacketAt[] = {110, 162};

// Sends GET_DESCRIPTOR with the type in the high byte of wValue, so type 3, index 1 is 0x0301. The
// count taken beforehand tells a new answer from an earlier one: without it, an unanswered request
// would return the previous data. An answer without data and no answer both come back empty.
Bytes ReadDescriptor(DeviceRig& rig, uint8_t type, uint8_t index, uint16_t length) {
  const size_t before = rig.AnswerCount();
  rig.Dispatch(Control(0x80, 6, static_cast<uint16_t>(type << 8 | index), 0, length));
  if (rig.AnswerCount() == before) return {};
  return rig.Answers().back().data;
}

// iProduct (byte 15) names string 1, the device's name; no manufacturer or
// serial-number string.
TEST(DeviceDescriptor, CarriesThePhoneIdsAndOneConfiguration) {
  DeviceRig rig;
  EXPECT_EQ(Bytes(rig.dev()->device_desc, rig.dev()->device_desc + 18),
            Hex("12 01 10 01 00 00 00 40 09 12 03 00 02 01 00 01 00 01"));
  // The same bytes again, this time by way of a request, so that the record and what the host
  // receives are both held to the table.
  EXPECT_EQ(ReadDescriptor(rig, 1, 0, 18), Hex("12 01 10 01 00 00 00 40 09 12 03 00 02 01 00 01 00 01"));
  // The string the product index names is answered with the device's name.
  const Bytes product = ReadDescriptor(rig, 3, rig.dev()->device_desc[15], 255);
  ASSERT_GE(product.size(), 2u);
  EXPECT_EQ(product[1], 3);
  std::string text;
  // Takes the low byte of each UTF-16 unit, which is enough for ASCII text. It starts at 2 to pass
  // over the length and the type.
  for (size_t i = 2; i + 1 < product.size(); i += 2) text.push_back(static_cast<char>(product[i]));
  EXPECT_EQ(text.rfind("Corvane ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 6), " Phone") << text;
}

// One sample rate with the bytes it puts into the table, low byte first: 16000 is 0x3E80, hence 80
// 3E 00. The packet size is given per rate because it does not follow the rate: 8000 and 32000
// both expect 64 bytes, 16000 expects 32.
struct RateCase {
  int32_t rate;
  Bytes freq;
  Bytes packet;
};

class ConfigByRate : public testing::TestWithParam<RateCase> {};

TEST_P(ConfigByRate, MatchesTheTableWithTheRatesBytes) {
  const RateCase& c = GetParam();
  DeviceRig rig(c.rate);
  Bytes want = kConfig16k;
  // Patches the 16000 Hz table in place. The copies overwrite without growing it, so freq must
  // stay three bytes and packet two, or neighbouring fields change.
  for (size_t at : kFreqAt) std::copy(c.freq.begin(), c.freq.end(), want.begin() + at);
  for (size_t at : kPacketAt) std::copy(c.packet.begin(), c.packet.end(), want.begin() + at);
  EXPECT_EQ(Bytes(rig.dev()->config_desc, rig.dev()->config_desc + 199), want);
  // A wLength above the total yields the 199 bytes there are. The nine-byte read below must still
  // state the full total in its header, as a host uses that to size its second read.
  EXPECT_EQ(ReadDescriptor(rig, 2, 0, 255), want);
  EXPECT_EQ(ReadDescriptor(rig, 2, 0, 9), Bytes(want.begin(), want.begin() + 9));
}

INSTANTIATE_TEST_SUITE_P(Rates, ConfigByRate,
                         testing::Values(RateCase{16000, Hex("80 3E 00"), Hex("20 00")},
                                         RateCase{32000, Hex("00 7D 00"), Hex("40 00")},
                                         RateCase{8000, Hex("40 1F 00"), Hex("40 00")}),
                         [](const auto& info) { return std::to_string(info.param.rate); });

TEST(ConfigDescriptor, LengthsAddUp) {
  DeviceRig rig;
  const uint8_t* c = rig.dev()->config_desc;
  size_t pos = 0;
  int count = 0;
  size_t audio_control = 0;
  while (pos < 199) {
    // A length of 0 would keep the loop on the same descriptor for ever; 2 is the least that holds
    // the length and type bytes.
    ASSERT_GE(c[pos], 2);
    // The class-specific AudioControl descriptors follow interface 0.
    if (c[pos + 1] == 0x24 && pos < 70) audio_control += c[pos];
    pos += c[pos];
    ++count;
  }
  // The walk lands exactly on 199 only if the lengths agree with the layout; a last descriptor
  // with too large a length would carry it past.
  EXPECT_EQ(pos, 199u);
  EXPECT_EQ(count, 22);
  EXPECT_EQ(c[2] | c[3] << 8, 199);
  EXPECT_EQ(audio_control, 52u);
  // The AudioControl header begins at byte 18 and holds its own total 5 bytes in: 10 + 12 + 9 + 12
  // + 9 = 52.
  EXPECT_EQ(c[23] | c[24] << 8, 52);
  // Nothing written past the descriptors in the record's room.
  for (size_t i = 199; i < kConfigDescRoom; ++i) ASSERT_EQ(c[i], 0) << i;
}

// Gives each character a zero high byte, so "AB" becomes 41 00 42 00. This holds for ASCII only.
std::string Utf16(const std::string& text) {
  std::string out;
  for (char ch : text) {
    out.push_back(ch);
    out.push_back('\0');
  }
  return out;
}

// The text descriptor of text: bLength, type 3, UTF-16LE.
Bytes TextDescriptor(const std::string& text) {
  // The length is one byte, so text may have at most 126 characters (254 bytes); 127 would make
  // 256 and wrap to 0.
  Bytes d = {static_cast<uint8_t>(2 + 2 * text.size()), 3};
  const std::string u = Utf16(text);
  d.insert(d.end(), u.begin(), u.end());
  return d;
}

TEST(StringDescriptors, AnsweredByIndex) {
  DeviceRig rig(16000, "ABC");
  // Index 0 is the language list, holding 0x0409. The missing indexes sit beside the filled ones,
  // such as 32 and 34 around 33, and at the top of the one-byte range.
  const std::vector<std::pair<uint8_t, std::optional<Bytes>>> table = {
      {0, Hex("04 03 09 04")},
      {1, TextDescriptor("Corvane ABC Phone")},
      {2, std::nullopt},
      {3, TextDescriptor("0000000000")},
      {4, TextDescriptor("Corvane ABC Phone")},
      {5, TextDescriptor("Corvane USB Audio Capture")},
      {6, TextDescriptor("Corvane USB Audio Playback")},
      {7, TextDescriptor("HID Interface")},
      {8, std::nullopt},
      {32, std::nullopt},
      {33, TextDescriptor("UCQ11111000001001")},
      {34, std::nullopt},
      {254, std::nullopt},
      {255, std::nullopt},
  };
  for (const auto& [index, want] : table) {
    const size_t before = rig.AnswerCount();
    rig.Dispatch(Control(0x80, 6, static_cast<uint16_t>(0x0300 | index), 0x0409, 255));
    if (!want) {
      // Left unanswered: the host gives up on it.
      EXPECT_EQ(rig.AnswerCount(), before) << int{index};
      continue;
    }
    ASSERT_EQ(rig.AnswerCount(), before + 1) << int{index};
    const usbtest::Answer a = rig.Answers().back();
    EXPECT_EQ(a.data, *want) << int{index};
    EXPECT_EQ(a.header.transfer_buffer_length, want->size());
  }
  // Checks the helper itself against a number worked out by hand: 2 + 2 * 17 characters.
  EXPECT_EQ(TextDescriptor("Corvane ABC Phone").size(), 36u);
}

TEST(StringDescriptors, FourByteReadGetsTheHead) {
  DeviceRig rig(16000, "ABC");
  // The cut answer keeps the whole descriptor's length, 0x24 or 36, in its first byte, which tells
  // the host how much to ask for next.
  EXPECT_EQ(ReadDescriptor(rig, 3, 1, 4), Hex("24 03 43 00"));
  EXPECT_EQ(ReadDescriptor(rig, 3, 0, 4), Hex("04 03 09 04"));
}

TEST(StringDescriptors, LongNameIsCutAt126CharactersAndAnsweredWhole) {
  const std::string name(200, 'x');
  DeviceRig rig(16000, name.c_str());
  const Bytes d = ReadDescriptor(rig, 3, 1, 255);
  // "Corvane " and 200 letters make 208 characters. The first 126 are kept, 8 of the prefix and
  // 118 of the name, giving 2 + 252 bytes.
  ASSERT_EQ(d.size(), 254u);
  EXPECT_EQ(d, TextDescriptor(("Corvane " + name).substr(0, 126)));
}

TEST(StringDescriptors, TextDescriptorEdges) {
  uint8_t block[255];
  std::fill(std::begin(block), std::end(block), 0xEE);
  // The result is the descriptor's length in bytes; an empty text leaves just the two-byte head.
  EXPECT_EQ(make_string_descriptor(block, sizeof block, "%s", ""), 2);
  EXPECT_EQ(Bytes(block, block + 2), Hex("02 03"));
  // A byte that is no UTF-8 becomes U+FFFD.
  EXPECT_EQ(make_string_descriptor(block, sizeof block, "%s", "\xE9"), 4);
  EXPECT_EQ(Bytes(block, block + 4), Hex("04 03 FD FF"));
  // A small block holds what fits and nothing beyond it.
  uint8_t small[8];
  std::fill(std::begin(small), std::end(small), 0xEE);
  // Of the 7 bytes offered, the head takes 2 and two characters take 4. A third would need 8, so
  // the odd byte stays 0xEE, as does the one past the size given.
  EXPECT_EQ(make_string_descriptor(small, 7, "%s", "abcdef"), 6);
  EXPECT_EQ(Bytes(small, small + 8), Hex("06 03 61 00 62 00 EE EE"));
}

TEST(StringDescriptors, AnEmptyTextIsNotAnswered) {
  DeviceRig rig;
  // Index 7 normally has a text. Writing an empty one straight into the record leaves a descriptor
  // of length 2, which must be treated like a missing string.
  make_string_descriptor(rig.dev()->string_desc[7].get(), kStringDescBlock, "%s", "");
  const size_t before = rig.AnswerCount();
  rig.Dispatch(Control(0x80, 6, 0x0307, 0x0409, 255));
  EXPECT_EQ(rig.AnswerCount(), before);
}

// Standard requests with recipient device or other: answer, empty answer
// or none.
struct StandardCase {
  const char* name;
  uint8_t request_type;
  uint8_t request;
  uint16_t value;
  uint16_t length;
  std::optional<size_t> answer;  // bytes answered; nullopt: no answer
};

class StandardRequests : public testing::TestWithParam<StandardCase> {};

TEST_P(StandardRequests, Answer) {
  const StandardCase& c = GetParam();
  DeviceRig rig;
  const Bytes device(rig.dev()->device_desc, rig.dev()->device_desc + 18);
  // Copies the whole room rather than the 199 bytes in use, so a request that writes behind the
  // descriptors is noticed as well.
  const Bytes config(rig.dev()->config_desc, rig.dev()->config_desc + kConfigDescRoom);
  rig.Dispatch(Control(c.request_type, c.request, c.value, 0, c.length));
  if (!c.answer) {
    EXPECT_EQ(rig.AnswerCount(), 0u);
  } else {
    ASSERT_EQ(rig.AnswerCount(), 1u);
    const usbtest::Answer a = rig.Answers()[0];
    EXPECT_EQ(a.header.command, USBIP_RET_SUBMIT);
    // The answer carries a request's number so the two can be paired. No number is passed here, so
    // 7 comes from the test support.
    EXPECT_EQ(a.header.seqnum, 7u);
    EXPECT_EQ(a.data.size(), *c.answer);
    // Bit 0x80 marks a request that reads from the device. For the others the length is 0, as no
    // data goes back to the host.
    EXPECT_EQ(a.header.transfer_buffer_length, (c.request_type & 0x80) ? *c.answer : 0u);
    EXPECT_EQ(a.header.transfer_flags, 0u);  // status: never a stall
  }
  // No request changes the descriptors.
  EXPECT_EQ(Bytes(rig.dev()->device_desc, rig.dev()->device_desc + 18), device);
  EXPECT_EQ(Bytes(rig.dev()->config_desc, rig.dev()->config_desc + kConfigDescRoom), config);
}

// A missing string gets no answer at all, while an unknown descriptor type or request gets an
// empty one. Request type 0x83 names recipient "other": descriptors are still served to it, but
// its GET_STATUS comes back empty. The 100-byte read ends in the middle of a descriptor, so the
// cut goes by bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardRequests,
    testing::Values(StandardCase{"device", 0x80, 6, 0x0100, 18, 18},
                    // Every control IN answer is cut to wLength.
                    StandardCase{"device_head", 0x80, 6, 0x0100, 8, 8},
                    StandardCase{"config_head", 0x80, 6, 0x0200, 9, 9},
                    StandardCase{"config_all", 0x80, 6, 0x0200, 255, 199},
                    StandardCase{"config_short", 0x80, 6, 0x0200, 100, 100},
                    StandardCase{"other_recipient", 0x83, 6, 0x0100, 18, 18},
                    StandardCase{"string_missing", 0x80, 6, 0x0302, 255, std::nullopt},
                    StandardCase{"unknown_type", 0x80, 6, 0x0600, 10, 0},
                    StandardCase{"get_status", 0x80, 0, 0, 2, 2},
                    StandardCase{"get_status_other", 0x83, 0, 0, 2, 0},
                    StandardCase{"get_configuration", 0x80, 8, 0, 1, 1},
                    StandardCase{"set_address", 0x00, 5, 9, 0, 0},
                    StandardCase{"set_configuration", 0x00, 9, 1, 0, 0},
                    StandardCase{"set_feature", 0x00, 3, 1, 0, 0},
                    StandardCase{"synch_frame", 0x80, 12, 0, 2, 0},
                    StandardCase{"unknown_request", 0x80, 0x55, 0, 4, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StandardRequests, SetInterfaceToTheDeviceIsLoggedAndAnsweredEmpty) {
  LogCapture log;
  DeviceRig rig;
  // SET_INTERFACE is normally addressed to an interface, request type 0x01; here 0x00 addresses it
  // to the device.
  rig.Dispatch(Control(0x00, 11, 1, 0, 0));
  ASSERT_EQ(rig.AnswerCount(), 1u);
  EXPECT_EQ(rig.Answers()[0].data.size(), 0u);
  EXPECT_EQ(log.Count("process_standard_device_requests req submit \n"), 1);
}

}  // namespace
