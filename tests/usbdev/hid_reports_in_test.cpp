// Lync's control requests to the HID interface: the descriptors and feature
// reports it reads, and the output reports it writes, turned into commands
// for the phone. Every case runs on a device record without its threads,
// with an unstarted pair manager whose FIFO collects the commands.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/common/log_capture.h"
#include "tests/usbdev/hid_test_support.h"

namespace {

using hidtest::Bytes;
using hidtest::Cancel;
using hidtest::FakeCall;
using hidtest::Mute;
using hidtest::Posted;
using hidtest::SetReport;
using hidtest::SignIn;
using hidtest::SignOut;
using hidtest::Update;
using hidtest::UserInfo;
using usbtest::Control;
using usbtest::DeviceRig;

// --- report builders ---

// A text of n bytes that shows where each byte came from.
std::string Text(size_t n, char first = 'a') {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i % 26));
  return s;
}

Bytes Padded(Bytes b, size_t size = 33) {
  b.resize(size, 0);
  return b;
}

// Report 3 with a credentials chunk. First and single chunks carry the total
// and up to 29 bytes, middle and last chunks up to 31 bytes.
Bytes CredHead(uint8_t order, uint16_t total, const std::string& text) {
  Bytes b = {HID_REPORT_UC_OUT, static_cast<uint8_t>(order << 6 | UC_MSG_CREDENTIALS),
             static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8)};
  b.insert(b.end(), text.begin(), text.begin() + std::min<size_t>(text.size(), 29));
  return Padded(b);
}
Bytes CredNext(uint8_t order, const std::string& text) {
  Bytes b = {HID_REPORT_UC_OUT, static_cast<uint8_t>(order << 6 | UC_MSG_CREDENTIALS)};
  b.insert(b.end(), text.begin(), text.begin() + std::min<size_t>(text.size(), 31));
  return Padded(b);
}
Bytes Single(const std::string& text) {
  return CredHead(UC_CHUNK_SINGLE, static_cast<uint16_t>(text.size()), text);
}
// The reports that carry text as one slot: first, middles, last.
std::vector<Bytes> Slot(const std::string& text, uint16_t total) {
  std::vector<Bytes> out = {CredHead(UC_CHUNK_FIRST, total, text)};
  size_t at = 29;
  while (text.size() - at > 31) {
    out.push_back(CredNext(UC_CHUNK_MIDDLE, text.substr(at, 31)));
    at += 31;
  }
  out.push_back(CredNext(UC_CHUNK_LAST, text.substr(at)));
  return out;
}

Bytes Uc(uint8_t byte1) { return Padded({HID_REPORT_UC_OUT, byte1}); }
Bytes Status(uint8_t b1, uint8_t b2) { return {HID_REPORT_LYNC_STATUS, b1, b2}; }
Bytes Led(uint8_t state) { return {HID_REPORT_LED, state}; }

Bytes Utf16(const std::u16string& s) {
  Bytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

// A text of report 0x15 chunks, 16 bytes each, the last one flagged.
std::vector<Bytes> Display(const std::u16string& text) {
  const Bytes t = Utf16(text);
  std::vector<Bytes> out;
  for (size_t at = 0; at == 0 || at < t.size(); at += 16) {
    const bool last = at + 16 >= t.size();
    Bytes b = {HID_REPORT_DISPLAY_INFO, static_cast<uint8_t>(last ? 0x80 : 0x00)};
    b.insert(b.end(), t.begin() + std::min(at, t.size()), t.begin() + std::min(at + 16, t.size()));
    out.push_back(Padded(b, 18));
  }
  return out;
}

const Bytes kToName = {HID_REPORT_INFO_STATE, 0x06, 0x80};
const Bytes kToDialog = {HID_REPORT_INFO_STATE, 0x0C, 0x80};

// Lync naming the caller and the conversation, in its order.
std::vector<Bytes> Names(const std::u16string& name, const std::u16string& dialog) {
  std::vector<Bytes> out = {kToName};
  for (const Bytes& b : Display(name)) out.push_back(b);
  out.push_back(kToDialog);
  for (const Bytes& b : Display(dialog)) out.push_back(b);
  return out;
}

std::vector<Bytes> Cat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class HidRig {
 public:
  // The clock stands still unless a test moves it: a stall of the machine
  // between two reports is no pause of Lync's.
  HidRig() : previous_clock_(platform::SetClock(&clock)), pm_(pair_manager_create_unstarted()) {
    hid().owner.store(pm_);
    hid().call.store(&call);
  }
  ~HidRig() {
    hidtest::Drain(pm_);
    pair_manager_destroy(pm_);
    platform::SetClock(previous_clock_);
  }
  hid_context& hid() { return rig_.dev()->hid; }
  DeviceRig& rig() { return rig_; }
  void Send(const Bytes& report, uint16_t wlength = 0) { rig_.Dispatch(SetReport(report, wlength)); }
  std::vector<Posted> Posts() { return hidtest::Drain(pm_); }

  FakeCall call;
  platform::ManualClock clock{5000};

 private:
  platform::Clock* previous_clock_;
  DeviceRig rig_;
  pair_manager* pm_;
};

// --- what Lync reads ---

struct ReadCase {
  const char* name;
  Bytes request;
  Bytes answer;
};

class HidReads : public testing::TestWithParam<ReadCase> {};

TEST_P(HidReads, AnswersWithTheStoredBytes) {
  DeviceRig rig;
  rig.Dispatch(GetParam().request);
  ASSERT_EQ(rig.AnswerCount(), 1u);
  EXPECT_EQ(rig.Answers()[0].data, GetParam().answer);
}

Bytes Descriptor(size_t n) { return Bytes(kHidReportDescriptor, kHidReportDescriptor + n); }

INSTANTIATE_TEST_SUITE_P(
    Table, HidReads,
    testing::Values(
        ReadCase{"report_descriptor", Control(0x81, 6, 0x2200, 3, 457), Descriptor(457)},
        // A host that asks for less gets the start of it.
        ReadCase{"report_descriptor_cut", Control(0x81, 6, 0x2200, 3, 64), Descriptor(64)},
        ReadCase{"report_descriptor_longer_buffer", Control(0x81, 6, 0x2200, 3, 1024), Descriptor(457)},
        ReadCase{"hid_descriptor", Control(0x81, 6, 0x2100, 3, 9), {0x09, 0x21, 0x01, 0x01, 0x00, 0x01, 0x22, 0xC9, 0x01}},
        ReadCase{"physical_descriptor", Control(0x81, 6, 0x2300, 3, 64), {}},
        ReadCase{"other_descriptor", Control(0x81, 6, 0x0200, 3, 64), {}},
        ReadCase{"feature_11", Control(0xA1, 1, 0x0311, 3, 5), {0x11, 0x5E, 0x04, 0x02, 0x00}},
        ReadCase{"feature_12", Control(0xA1, 1, 0x0312, 3, 5), {0x12, 0x02, 0x48, 0x20, 0x08}},
        ReadCase{"report_13", Control(0xA1, 1, 0x0313, 3, 5), {}},
        ReadCase{"input_report_1", Control(0xA1, 1, 0x0101, 3, 3), {}},
        ReadCase{"set_idle", Control(0x21, 10, 0, 3, 0), {}},
        ReadCase{"unknown_request", Control(0xA1, 2, 0, 3, 1), {}}),
    [](const testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

TEST(HidDescriptors, ReportDescriptorIsTheStoredOneAndTheConfigurationAgrees) {
  EXPECT_EQ(Bytes(kHidReportDescriptor, kHidReportDescriptor + 4), (Bytes{0x05, 0x0B, 0x09, 0x01}));
  EXPECT_EQ(Bytes(kHidReportDescriptor + 455, kHidReportDescriptor + 457), (Bytes{0xC0, 0xC0}));
  // The HID descriptor inside the configuration, right before the interrupt
  // endpoint, is the one answered on its own.
  DeviceRig rig;
  const uint8_t* config = rig.dev()->config_desc;
  const Bytes in_config(config + kConfigDescBytes - 16, config + kConfigDescBytes - 7);
  EXPECT_EQ(in_config, Bytes(kHidClassDescriptor, kHidClassDescriptor + 9));
  // Three application collections, and the report sizes the layout table
  // of the interface names.
  const auto sizes = hidtest::ReportSizes(kHidReportDescriptor, kHidReportDescriptorBytes);
  const std::map<std::pair<char, uint8_t>, uint32_t> want = {
      {{'I', 1}, 3},  {{'I', 5}, 2},  {{'O', 6}, 2},    {{'O', 3}, 33},   {{'I', 4}, 33},   {{'F', 0x11}, 5},
      {{'F', 0x12}, 5}, {{'O', 0x13}, 2}, {{'O', 0x14}, 3}, {{'O', 0x15}, 18}, {{'O', 0x16}, 3}};
  EXPECT_EQ(sizes, want);
}

// --- what Lync writes: sequences of reports to commands for the phone ---

struct WriteCase {
  const char* name;
  std::vector<Bytes> reports;
  std::vector<Posted> posted;
  std::function<void(FakeCall&)> setup = nullptr;
  // What the call-audio session holds afterwards, when checked.
  const char* names_after = nullptr;  // "dialog|name"
};

class HidWrites : public testing::TestWithParam<WriteCase> {};

// In a sequence of reports: Lync falls silent long enough to end a burst.
const Bytes kQuiet = {};

TEST_P(HidWrites, PostsTheCommandsForThePhone) {
  const WriteCase& c = GetParam();
  HidRig h;
  if (c.setup) c.setup(h.call);
  size_t sent = 0;
  for (const Bytes& r : c.reports) {
    if (r.empty()) {
      h.clock.Advance(kCredentialQuietMs);
    } else {
      h.Send(r);
      ++sent;
    }
  }
  const std::vector<Posted> got = h.Posts();
  EXPECT_EQ(got, c.posted) << "got " << hidtest::Describe(got) << "\nwant " << hidtest::Describe(c.posted);
  // Every SET_REPORT is answered, and empty.
  const auto answers = h.rig().Answers();
  ASSERT_EQ(answers.size(), sent);
  for (const auto& a : answers) EXPECT_TRUE(a.data.empty());
  if (c.names_after != nullptr) {
    EXPECT_EQ(h.call.dlg_info + "|" + h.call.display_name, c.names_after);
  }
}

void Active(FakeCall& c) { c.active = true; }
void ActiveNamed(FakeCall& c) {
  c.active = true;
  c.set_call_names("dlg1", "Alice");
}

const std::string k40 = Text(40);
const std::string k91 = Text(91, 'A');
// 29 + 32 middles of 31 bytes reach offset 1021: a 33rd middle would pass
// the slot's end.
const std::string k1100 = Text(1100);
// 150 two-byte characters: byte 255 is the second half of one.
const std::string kAccents = [] {
  std::string s;
  for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
  return s;
}();

std::vector<Bytes> OverflowingSlot() {
  std::vector<Bytes> out = {CredHead(UC_CHUNK_FIRST, 1100, k1100)};
  for (size_t at = 29; at + 31 <= 29 + 33 * 31; at += 31) out.push_back(CredNext(UC_CHUNK_MIDDLE, k1100.substr(at, 31)));
  out.push_back(CredNext(UC_CHUNK_LAST, "zzzz"));
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, HidWrites,
    testing::Values(
        // First (total 40) and last, then two single chunks: one sign-in
        // after the fourth report, the first field holding all 40 bytes.
        WriteCase{"first_last_single_single",
                  Cat({Slot(k40, 40), {Single("auth@x"), Single("pw")}}),
                  {UserInfo(k40, "auth@x", "pw")}},
        WriteCase{"three_slots_with_middles",
                  Cat({Slot(k91, 91), Slot(k40, 40), Slot(k91, 91)}),
                  {UserInfo(k91, k40, k91)}},
        // Two slots are not a sign-in.
        WriteCase{"two_slots_post_nothing", {Single("a"), Single("b")}, {}},
        // A middle chunk that would pass the slot's end is dropped, a last
        // chunk with a total past 1024 copies nothing; both slots complete.
        // The field keeps 255 bytes and its zero.
        WriteCase{"overflowing_middle_and_last_past_1024",
                  Cat({OverflowingSlot(), {Single("u"), Single("p")}}),
                  {UserInfo(k1100.substr(0, 255), "u", "p")}},
        // A last chunk copies only up to the announced total.
        WriteCase{"last_stops_at_total",
                  {CredHead(UC_CHUNK_FIRST, 33, k40), CredNext(UC_CHUNK_LAST, k40.substr(29)), Single("u"),
                   Single("p")},
                  {UserInfo(k40.substr(0, 33), "u", "p")}},
        // A single chunk announcing more than it carries copies what it
        // carries; one announcing less copies less.
        WriteCase{"single_sizes",
                  {CredHead(UC_CHUNK_SINGLE, 200, k40), CredHead(UC_CHUNK_SINGLE, 3, "abcdef"), Single("")},
                  {UserInfo(k40.substr(0, 29), "abc", "")}},
        // A field is cut at a character boundary, never inside one.
        WriteCase{"cut_at_character_boundary",
                  Cat({Slot(kAccents, 300), {Single("u"), Single("p")}}),
                  {UserInfo(kAccents.substr(0, 254), "u", "p")}},
        // A text begun again before its last chunk: which slot it belongs
        // to is unknown. The set is dropped and the rest of the burst with
        // it; after a quiet gap the next set is taken whole.
        WriteCase{"abandoned_sequence_dropped_with_its_burst",
                  {CredHead(UC_CHUNK_FIRST, 90, k91), Single("s"), Single("a"), Single("p"), kQuiet, Single("s2"),
                   Single("a2"), Single("p2")},
                  {UserInfo("s2", "a2", "p2")}},
        WriteCase{"first_begun_again_after_complete_slots",
                  Cat({{Single("old-sip"), Single("old-auth"), CredHead(UC_CHUNK_FIRST, 91, k91)},
                       Slot(k40, 40),
                       {Single("a"), Single("p"), kQuiet, Single("s"), Single("a"), Single("p")}}),
                  {UserInfo("s", "a", "p")}},
        // The dismiss drops a set Lync left at two fields: the next sign-in
        // is not shifted by it.
        WriteCase{"dismiss_wipes_two_fields",
                  {Single("sip:one"), Single("auth-one"), Uc(0xC4), Single("sip:two"), Single("auth-two"),
                   Single("pw-two")},
                  {Cancel(), UserInfo("sip:two", "auth-two", "pw-two")}},
        WriteCase{"dismiss_inside_a_text",
                  {Single("sip:one"), CredHead(UC_CHUNK_FIRST, 40, k40), Uc(0xC4), Single("s"), Single("a"),
                   Single("p")},
                  {Cancel(), UserInfo("s", "a", "p")}},
        // A broken burst at each place a chunk can be lost: the rest of that
        // burst and a correct set sent before it fell quiet post nothing
        // (taken as a new set they would shift every field); the next set
        // after the gap is posted with each field in its place.
        WriteCase{"lost_middle_of_first_text",
                  Cat({{CredHead(UC_CHUNK_FIRST, 91, k91), CredNext(UC_CHUNK_LAST, k91.substr(60)),
                        Single("lost-auth"), Single("lost-pass")},
                       {Single("sip:new@x"), Single("new-auth"), Single("new-pass"), kQuiet},
                       {Single("sip:new@x"), Single("new-auth"), Single("new-pass")}}),
                  {UserInfo("sip:new@x", "new-auth", "new-pass")}},
        WriteCase{"lost_first_of_second_text",
                  {Single("sip:one"), CredNext(UC_CHUNK_MIDDLE, k40), CredNext(UC_CHUNK_LAST, "tail"),
                   Single("pass"), Single("sip:new@x"), Single("new-auth"), Single("new-pass"), kQuiet,
                   Single("sip:new@x"), Single("new-auth"), Single("new-pass")},
                  {UserInfo("sip:new@x", "new-auth", "new-pass")}},
        WriteCase{"lost_last_of_first_text",
                  Cat({{CredHead(UC_CHUNK_FIRST, 91, k91), CredNext(UC_CHUNK_MIDDLE, k91.substr(29, 31)),
                        Single("auth"), Single("pass")},
                       {Single("sip:new@x"), Single("new-auth"), Single("new-pass"), kQuiet},
                       {Single("sip:new@x"), Single("new-auth"), Single("new-pass")}}),
                  {UserInfo("sip:new@x", "new-auth", "new-pass")}},
        // The last text's last chunk lost: the set stays incomplete and is
        // wiped when the burst falls quiet, so the next set is not behind it.
        WriteCase{"lost_last_of_last_text",
                  {Single("sip:one"), Single("auth"), CredHead(UC_CHUNK_FIRST, 91, k91), kQuiet,
                   Single("sip:new@x"), Single("new-auth"), Single("new-pass")},
                  {UserInfo("sip:new@x", "new-auth", "new-pass")}},
        WriteCase{"middle_without_first_drops_the_set",
                  {Single("sip:one"), Single("auth"), CredNext(UC_CHUNK_MIDDLE, k40), Single("s"), Single("a"),
                   Single("p"), kQuiet, Single("s"), Single("a"), Single("p")},
                  {UserInfo("s", "a", "p")}},
        // A dismiss ends a broken burst at once.
        WriteCase{"dismiss_ends_a_broken_burst",
                  {CredNext(UC_CHUNK_LAST, "tail"), Single("x"), Uc(0xC4), Single("s"), Single("a"), Single("p")},
                  {Cancel(), UserInfo("s", "a", "p")}},
        // A first chunk's total below what it carries copies the total.
        WriteCase{"first_stops_at_total",
                  {CredHead(UC_CHUNK_FIRST, 5, k40), CredNext(UC_CHUNK_LAST, ""), Single("a"), Single("p")},
                  {UserInfo(k40.substr(0, 5), "a", "p")}},
        // Bytes that are not UTF-8 become U+FFFD, so the phone gets
        // readable JSON.
        WriteCase{"invalid_utf8_replaced",
                  {Single("sip"), Single("a\xC3"), Single("p\xFFw\xC0\xAF!")},
                  {UserInfo("sip", "a\xEF\xBF\xBD", "p\xEF\xBF\xBDw\xEF\xBF\xBD\xEF\xBF\xBD!")}}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Vendor, HidWrites,
    testing::Values(
        WriteCase{"signin_help_cancel", {Uc(0xC4)}, {Cancel()}},
        WriteCase{"keepalive_signout_unknown_post_nothing", {Uc(0xC1), Uc(0xC7), Uc(0xC9), Uc(0xC2)}, {}},
        // Report 0x13, unknown reports and a 0x14 with another id byte are
        // answered without effect.
        WriteCase{"other_reports", {{0x13, 0x07}, {0x20, 1, 2}, {0x11, 1}}, {}}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Status, HidWrites,
    testing::Values(
        // The same status twice: one sign-in.
        WriteCase{"same_status_twice", {Status(0x03, 0x00), Status(0x03, 0x00)}, {SignIn(0x03, 0x00)}},
        // A change with the mute bits 01: sign-in, then mute.
        WriteCase{"change_with_mute", {Status(0x03, 0x13)}, {SignIn(0x03, 0x13), Mute(1)}},
        WriteCase{"mute_then_unmute_then_logout",
                  {Status(0x03, 0x13), Status(0x03, 0x33), Status(0x00, 0x00)},
                  {SignIn(0x03, 0x13), Mute(1), SignIn(0x03, 0x33), Mute(0), SignOut()}},
        // Mute bits 10 and 00 mean nothing; bits 11 in a negative nibble
        // are not an unmute.
        WriteCase{"other_mute_bits", {Status(0x05, 0x20), Status(0x05, 0xF3)}, {SignIn(0x05, 0x20), SignIn(0x05, 0xF3)}},
        // Status 0 at the start is no change.
        WriteCase{"zero_at_start", {Status(0x00, 0x00)}, {}}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    DisplayInfo, HidWrites,
    testing::Values(
        WriteCase{"names_with_audio", Names(u"Alice", u"dlg1"), {Update("dlg1", "Alice", 1)}, Active, "dlg1|Alice"},
        // Without call audio the names wait in their buffers.
        WriteCase{"names_without_audio", Names(u"Alice", u"dlg1"), {}, nullptr, "|"},
        // A chunk before any 0x14 goes to the display name.
        WriteCase{"chunk_before_info_state",
                  Cat({Display(u"Bob"), {kToDialog}, Display(u"d2")}),
                  {Update("d2", "Bob", 1)},
                  Active},
        // Multi-chunk UTF-16 with a character outside the BMP.
        WriteCase{"long_unicode_name",
                  Names(u"Zo\u00eb \U0001F600 Smithersonian-Jones", u"conversation-0001"),
                  {Update("conversation-0001", "Zo\xC3\xAB \xF0\x9F\x98\x80 Smithersonian-Jones", 1)},
                  Active},
        // 70 two-byte characters: 140 bytes of UTF-8, cut to 126 at a
        // character boundary for the phone.
        WriteCase{"name_cut_for_the_phone",
                  Names(std::u16string(70, u'\u00e9'), u"d"),
                  {Update("d", std::string(kAccents, 0, 126), 1)},
                  Active},
        // A name that does not fit in 199 bytes is empty, and then the
        // phone is told there are no names.
        WriteCase{"too_long_name_is_empty", Names(std::u16string(120, u'\u00e9'), u"dlg1"),
                  {Update("", "PC Audio", 0)}, ActiveNamed, "|"},
        // The same conversation again after Lync asked for mute (and the
        // off-hook LED cleared what was sent): the mute goes to the phone.
        WriteCase{"same_conversation_after_mute",
                  Cat({Names(u"Alice", u"dlg1"), {Status(0x03, 0x13), Led(0)}, Names(u"Alice", u"dlg1")}),
                  {Update("dlg1", "Alice", 1), SignIn(0x03, 0x13), Mute(1), Update("", "PC Audio", 0),
                   Update("dlg1", "Alice", 1), Mute(1)},
                  Active},
        // A new conversation resets the mute request instead.
        WriteCase{"other_conversation_after_mute",
                  Cat({Names(u"Alice", u"dlg1"), {Status(0x03, 0x13), Led(0)}, Names(u"Carol", u"dlg2")}),
                  {Update("dlg1", "Alice", 1), SignIn(0x03, 0x13), Mute(1), Update("", "PC Audio", 0),
                   Update("dlg2", "Carol", 1)},
                  Active},
        // Dialog information without a name after the names were sent: the
        // mute is undone and the phone told there are no names.
        WriteCase{"dialog_alone_ends_the_names",
                  Cat({Names(u"Alice", u"dlg1"), {Status(0x03, 0x13), kToDialog}, Display(u"dlg1")}),
                  {Update("dlg1", "Alice", 1), SignIn(0x03, 0x13), Mute(1), Mute(0), Update("", "PC Audio", 0)},
                  Active, "|"},
        // A name alone while names are being received is waited on.
        WriteCase{"name_alone_waits", Cat({{kToName}, Display(u"Alice")}), {}, ActiveNamed, "dlg1|Alice"}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

INSTANTIATE_TEST_SUITE_P(
    OffHook, HidWrites,
    testing::Values(
        // The LED going off during a call whose names were sent.
        WriteCase{"off_during_named_call", {Led(1), Led(0)}, {Update("", "PC Audio", 0)}, ActiveNamed, "|"},
        // Names cleared, nothing sent when they were never sent or the
        // audio is not active.
        WriteCase{"off_without_sent_names", {Led(0)}, {}, Active, "|"},
        WriteCase{"off_without_audio", {Led(0)}, {},
                  [](FakeCall& c) { c.set_call_names("dlg1", "Alice"); }, "|"},
        WriteCase{"on_and_unknown_change_nothing", {Led(1), Led(7)}, {}, ActiveNamed, "dlg1|Alice"}),
    [](const testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

// --- effects on the HID context ---

TEST(HidKeepAlive, SetsTheFlagsAndAsksForAnAnswerOnlyWhileNoGruuIsSent) {
  HidRig h;
  h.Send(Uc(0xC1));
  EXPECT_EQ(h.hid().lync_alive.load(), 1);
  EXPECT_EQ(h.hid().lync_keepalive_seen.load(), 1);
  EXPECT_EQ(h.hid().keepalive_reply.load(), 1);

  HidRig sending;
  sending.hid().gruu_enabled.store(1);
  sending.Send(Uc(0xC1));
  EXPECT_EQ(sending.hid().lync_alive.load(), 1);
  EXPECT_EQ(sending.hid().keepalive_reply.load(), 0);
}

TEST(HidCredentials, AreWipedAfterPostingAndNeverLogged) {
  LogCapture log;
  HidRig h;
  std::snprintf(h.hid().gruu, sizeof h.hid().gruu, "sip:phone@example.org");
  const std::string secret = "S3cretPassw0rd!";
  for (const Bytes& r : Cat({Slot(k40, 40), {Single("auth@x"), Single(secret)}})) h.Send(r);
  ASSERT_EQ(h.Posts().size(), 1u);
  const lync_credentials& c = h.hid().credentials;
  for (const auto& slot : c.slot) EXPECT_EQ(Bytes(slot, slot + sizeof slot), Bytes(sizeof slot, 0));
  EXPECT_EQ(c.completed, 0);
  // The gruu announced by the phone gives way to the sign-in.
  EXPECT_STREQ(h.hid().gruu, "");
  EXPECT_FALSE(log.Contains(secret));
  EXPECT_FALSE(log.Contains(k40.substr(0, 10)));
  EXPECT_TRUE(log.Has("Send sign in help data\n"));
}

TEST(HidCredentials, RefusedChunksAreLoggedWithoutTheirSize) {
  LogCapture log;
  HidRig h;
  for (const Bytes& r : OverflowingSlot()) h.Send(r);
  EXPECT_TRUE(log.Contains("credentials text past the slot's end, cut"));
  // The count of the chunk order only: a password's length is no one's
  // business at the default level.
  EXPECT_TRUE(log.Has("HIDDEV: Credentials: 1\n"));
  EXPECT_FALSE(log.Contains("size"));
  EXPECT_FALSE(log.Contains("1100"));
}

// A set Lync leaves incomplete for the quiet time is wiped at the next
// report of any kind, and the next chunk begins a new sign-in.
TEST(HidCredentials, AnAbandonedSetIsWipedAfterTheQuietTime) {
  HidRig h;
  h.Send(Single("sip:one"));
  h.Send(Single("auth-one"));
  h.clock.Advance(kCredentialQuietMs - 1);
  h.Send(Uc(0xC1));  // a keep-alive inside the burst's time keeps the set
  EXPECT_EQ(h.hid().credentials.completed, 2);
  h.clock.Advance(1);
  h.Send(Uc(0xC1));
  const lync_credentials& c = h.hid().credentials;
  EXPECT_EQ(c.completed, 0);
  for (const auto& slot : c.slot) EXPECT_EQ(Bytes(slot, slot + sizeof slot), Bytes(sizeof slot, 0));

  // Without a report in between, the next chunk itself starts over.
  h.Send(Single("x"));
  h.clock.Advance(kCredentialQuietMs);
  for (const char* field : {"sip:two", "auth-two", "pw-two"}) h.Send(Single(field));
  EXPECT_EQ(h.Posts(), (std::vector<Posted>{UserInfo("sip:two", "auth-two", "pw-two")}));
}

// What the reader's buffer held of a SET_REPORT is wiped once acted on.
TEST(HidCredentials, TheRequestBufferIsWipedAfterTheReport) {
  HidRig h;
  Bytes request = SetReport(Single("secret-pw"));
  dispatch_urb(static_cast<uint32_t>(request.size()), h.rig().dev(), request.data());
  ASSERT_EQ(h.rig().AnswerCount(), 1u);
  const Bytes data(request.begin() + platform::kVbusHeaderBytes, request.end());
  EXPECT_EQ(data, Bytes(data.size(), 0));
}

TEST(HidReports, LengthsAreHeldToWhatArrived) {
  HidRig h;
  h.call.active = true;
  // A display chunk whose wLength claims 18 bytes but whose data stage holds
  // 4, and one whose wLength is shorter than its id and flag.
  h.rig().Dispatch(SetReport({HID_REPORT_INFO_STATE, 0x06, 0x80}));
  Bytes request = SetReport({HID_REPORT_DISPLAY_INFO, 0x00, 'A', 0x00}, 18);
  h.rig().Dispatch(request);
  h.rig().Dispatch(SetReport({HID_REPORT_DISPLAY_INFO}, 1));
  EXPECT_EQ(h.hid().write_pos, 2u);
  // A stream of chunks never passes the buffer: it keeps 1022 text bytes.
  for (int i = 0; i < 100; ++i) h.Send(Padded({HID_REPORT_DISPLAY_INFO, 0x00, 'x', 0}, 18));
  EXPECT_EQ(h.hid().write_pos, kDisplayBufBytes - 2);
  h.Send(Padded({HID_REPORT_DISPLAY_INFO, 0x80}, 18));
  EXPECT_EQ(h.hid().dspname_buf[kDisplayBufBytes - 1], 0);
  EXPECT_EQ(h.hid().dspname_buf[kDisplayBufBytes - 2], 0);
  // Credentials from a report cut short copy only what arrived.
  h.Send(CredHead(UC_CHUNK_SINGLE, 29, k40), 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.hid().credentials.slot[0])), "abcd");
}

TEST(HidNameList, AddsInFrontFindsAndRemoves) {
  name_list_entry* head = nullptr;
  EXPECT_EQ(name_list_add(&head, "d1", "n1"), 1);
  EXPECT_EQ(name_list_add(&head, "d2", "n2"), 1);
  EXPECT_EQ(name_list_add(&head, "d1", "other"), 0);
  EXPECT_EQ(name_list_add(&head, nullptr, "x"), 0);
  EXPECT_STREQ(head->dialog_info, "d2");
  EXPECT_EQ(name_list_contains(head, "d1"), 1);
  EXPECT_EQ(name_list_contains(head, "D1"), 0);
  name_list_remove(&head, "n2");  // the head
  ASSERT_NE(head, nullptr);
  EXPECT_STREQ(head->dialog_info, "d1");
  EXPECT_EQ(head->prev, nullptr);
  name_list_remove(&head, "n1");
  EXPECT_EQ(head, nullptr);
  const std::string long_dialog = Text(200);
  EXPECT_EQ(name_list_add(&head, long_dialog.c_str(), "n"), 1);
  EXPECT_EQ(std::strlen(head->dialog_info), 127u);
  EXPECT_EQ(name_list_contains(head, long_dialog.c_str()), 1);
  name_list_free(&head);
  EXPECT_EQ(head, nullptr);
}

// Well-formed UTF-8 in, the same out; every byte that begins no
// well-formed character out as U+FFFD; cut whole at the room.
TEST(HidText, Utf8ValidCut) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    size_t room;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain", 16, "plain"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 16, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF", 16, "a" + R},
      {"\xC0\xAF", 16, R + R},                  // overlong "/"
      {"\xED\xA0\x80", 16, R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", 16, R + R + R + R},  // above U+10FFFF
      {"\xE2\x82", 16, R + R},                  // cut short
      {"\x80x", 16, R + "x"},                    // a lone continuation
      {"ab\xC3\xA9", 4, "ab"},                  // the character would not fit whole
      {"a\xFF", 4, "a"},
      {std::string("a\0b", 3), 16, "a"},
  };
  for (const Case& c : cases) {
    char out[16];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(utf8_valid_cut(out, c.room, c.in.data(), c.in.size()), c.out.size()) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
    EXPECT_EQ(std::string(out + c.out.size(), c.room - c.out.size()), std::string(c.room - c.out.size(), '\0'));
  }
}

TEST(HidText, Utf16ToUtf8) {
  char out[8];
  const Bytes abc = Utf16(u"abc");
  EXPECT_EQ(utf16le_to_utf8(abc.data(), abc.size(), out, sizeof out), 3u);
  EXPECT_STREQ(out, "abc");
  // A lone surrogate becomes U+FFFD; a text that does not fit is empty.
  const Bytes lone = {0x00, 0xD8, 'a', 0};
  EXPECT_EQ(utf16le_to_utf8(lone.data(), lone.size(), out, sizeof out), 4u);
  EXPECT_STREQ(out, "\xEF\xBF\xBD" "a");
  const Bytes long_text = Utf16(u"abcdefgh");
  EXPECT_EQ(utf16le_to_utf8(long_text.data(), long_text.size(), out, sizeof out), 0u);
  EXPECT_STREQ(out, "");
  // Stops at the zero unit, and at an odd last byte.
  const Bytes stop = {'x', 0, 0, 0, 'y', 0, 'z'};
  EXPECT_EQ(utf16le_to_utf8(stop.data(), stop.size(), out, sizeof out), 1u);
}

}  // namespace
