// The options the pair manager posts to the HID interface, and the input
// reports that answer Lync's interrupt requests: the order of precedence,
// the gruu chunks and their 3000 ms repeat. Driven one 100 ms tick at a time
// on a device record without its threads, with a manual clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pairing/cmd_codes.h"
#include "pairing/cmd_tables.h"
#include "pairing/device_port.h"
#include "platform/clock.h"
#include "tests/common/log_capture.h"
#include "tests/usbdev/hid_test_support.h"

namespace {

using hidtest::Bytes;
using platform::kVbusDirIn;
using usbtest::DeviceRig;
using usbtest::Transfer;

Bytes Hex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}
// A report 4: always 33 bytes.
Bytes Uc(const std::string& hex) {
  Bytes b = Hex(hex);
  b.resize(33, 0);
  return b;
}

const auto kSizes = hidtest::ReportSizes(kHidReportDescriptor, kHidReportDescriptorBytes);

class HidOut {
 public:
  HidOut() : previous_(platform::SetClock(&clock)) { hid().lync_alive.store(1); }
  ~HidOut() { platform::SetClock(previous_); }

  hid_context& hid() { return rig_.dev()->hid; }

  // Posts an option as the pair manager does and lets the interrupt thread's
  // dispatcher apply it.
  void Option(int32_t option, const Bytes& data = {}) {
    ASSERT_EQ(post_hid_set_option(&hid(), option, data.empty() ? nullptr : data.data(),
                                  static_cast<uint32_t>(data.size())),
              0);
    while (event_msg* m = event_get(hid().fifo)) dispatch_msg(m, CMD_OWNER_HID_CONTEXT, &hid());
  }
  void Gruu(const std::string& text) {
    Option(HID_OPT_SET_GRUU, Bytes(text.c_str(), text.c_str() + text.size() + 1));
  }

  // One tick with one interrupt request queued: the answer's data. Every
  // report sent has the size its id has in the report descriptor.
  Bytes Tick() {
    const size_t before = rig_.AnswerCount();
    rig_.Dispatch(Transfer(3, kVbusDirIn, 64, 0, {}, ++seq_));
    // An answered tick: the thread keeps ticking for the host's next.
    EXPECT_TRUE(hid_on_tick(rig_.dev()));
    EXPECT_EQ(rig_.AnswerCount(), before + 1);
    if (rig_.AnswerCount() != before + 1) return {};
    const usbtest::Answer a = rig_.Answers().back();
    EXPECT_EQ(a.header.seqnum, seq_);
    EXPECT_EQ(a.header.transfer_buffer_length, a.data.size());
    if (!a.data.empty()) {
      const auto size = kSizes.find({'I', a.data[0]});
      EXPECT_TRUE(size != kSizes.end() && size->second == a.data.size()) << "report " << int{a.data[0]};
    }
    return a.data;
  }
  std::vector<Bytes> Ticks(int n) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(Tick());
    return out;
  }
  // Ticks until an empty answer (at most limit): the reports before it.
  std::vector<Bytes> UntilEmpty(int limit = 64) {
    std::vector<Bytes> out;
    for (int i = 0; i < limit; ++i) {
      Bytes b = Tick();
      if (b.empty()) break;
      out.push_back(b);
    }
    return out;
  }
  size_t AnswerCount() { return rig_.AnswerCount(); }
  DeviceRig& rig() { return rig_; }

  platform::ManualClock clock{1000};

 private:
  platform::Clock* previous_;
  DeviceRig rig_;
  uint32_t seq_ = 100;
};

// --- precedence ---

struct Opt {
  int32_t option;
  Bytes data;
};

struct PrecedenceCase {
  const char* name;
  std::vector<Opt> options;
  std::vector<Bytes> answers;  // the answers of the next ticks, empty ones included
  bool keepalive = false;      // Lync's keep-alive arrives with the options
};

class Precedence : public testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, AnswersInOrderOneReportPerTick) {
  const PrecedenceCase& c = GetParam();
  HidOut h;
  for (const Opt& o : c.options) h.Option(o.option, o.data);
  if (c.keepalive) h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  EXPECT_EQ(h.Ticks(static_cast<int>(c.answers.size())), c.answers);
}

const Bytes kNone = {};
const Bytes kHookReset = Hex("010000");
const Bytes kHangUp = Hex("010300");
const Bytes kAccept = Hex("010100");
const Bytes kMute = Hex("011000");
const Bytes kSignOut = Uc("04C200");
const Bytes kKeepAlive = Uc("04C10200");
const Bytes kSignInFailed = Uc("04C3040005400000");
const Bytes kSignInRequest = Uc("04C3040000000000");
const Bytes kHelpCancel = Uc("04C400");

INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    testing::Values(
        PrecedenceCase{"accept_call", {{HID_OPT_ACCEPT_CALL, {}}}, {kHookReset, kAccept, kNone}},
        PrecedenceCase{"dtmf_11", {{HID_OPT_DTMF, {11, 0}}}, {kHookReset, Hex("01000C"), kNone}},
        PrecedenceCase{"dtmf_0", {{HID_OPT_DTMF, {0}}}, {kHookReset, Hex("010001"), kNone}},
        PrecedenceCase{"dtmf_without_data", {{HID_OPT_DTMF, {}}}, {kNone}},
        // Keys outside the keypad send nothing, not even the hook reset.
        PrecedenceCase{"dtmf_outside_keypad", {{HID_OPT_DTMF, {12}}, {HID_OPT_DTMF, {0xFF}}}, {kNone, kNone}},
        PrecedenceCase{"mute", {{HID_OPT_PC_AUDIO_MUTE_REQUEST, {}}}, {kHookReset, kMute, kNone}},
        PrecedenceCase{"signout_and_hangup", {{HID_OPT_HUNGUP, {}}, {HID_OPT_SIGNOUT_REQUEST, {}}},
                       {kSignOut, kHookReset, kHangUp, kNone}},
        // Everything at once: the sign-out first, then the keep-alive answer
        // and the sign-in reports; then each telephony event in its order,
        // its hook reset before it.
        PrecedenceCase{"everything_pending",
                       {{HID_OPT_SIGNIN_REQUEST, {}},
                        {HID_OPT_PC_AUDIO_MUTE_REQUEST, {}},
                        {HID_OPT_DTMF, {3}},
                        {HID_OPT_ACCEPT_CALL, {}},
                        {HID_OPT_HELP_SIGNIN_CANCEL, {}},
                        {HID_OPT_HUNGUP, {}},
                        {HID_OPT_SIGNIN_FAILED, {}},
                        {HID_OPT_SIGNOUT_REQUEST, {}}},
                       {kSignOut, kKeepAlive, kSignInFailed, kSignInRequest, kHelpCancel, kHookReset, kMute,
                        kHookReset, Hex("010004"), kHookReset, kAccept, kHookReset, kHangUp, kNone},
                       true},
        // A key not yet begun waits behind the sign-in reports; one whose
        // hook reset went out keeps its place after them too.
        PrecedenceCase{"dtmf_behind_signin",
                       {{HID_OPT_DTMF, {5}}, {HID_OPT_SIGNIN_REQUEST, {}}},
                       {kSignInRequest, kHookReset, Hex("010006"), kNone}},
        // A flag set twice before it is sent is sent once.
        PrecedenceCase{"set_twice_sent_once", {{HID_OPT_SIGNIN_FAILED, {}}, {HID_OPT_SIGNIN_FAILED, {}}},
                       {kSignInFailed, kNone}},
        PrecedenceCase{"none_and_unknown", {{HID_OPT_NONE, {}}, {13, {}}, {-1, {}}}, {kNone}}),
    [](const testing::TestParamInfo<PrecedenceCase>& i) { return std::string(i.param.name); });

// --- the telephony events: the reports Lync gets for what the phone did, in
// the order the phone did it ---

struct TelephonyCase {
  const char* name;
  std::vector<Opt> events;
  std::vector<Bytes> reports;  // every report until the first empty answer
};

class TelephonyOrder : public testing::TestWithParam<TelephonyCase> {};

TEST_P(TelephonyOrder, EachEventInItsTurnAfterItsHookReset) {
  const TelephonyCase& c = GetParam();
  HidOut h;
  for (const Opt& o : c.events) h.Option(o.option, o.data);
  EXPECT_EQ(h.UntilEmpty(), c.reports);
}

std::vector<Bytes> Keys(std::initializer_list<uint8_t> keys) {
  std::vector<Bytes> out;
  for (uint8_t k : keys) {
    out.push_back(kHookReset);
    out.push_back({1, 0, static_cast<uint8_t>(k + 1)});
  }
  return out;
}

std::vector<Opt> KeyOptions(std::initializer_list<uint8_t> keys) {
  std::vector<Opt> out;
  for (uint8_t k : keys) out.push_back({HID_OPT_DTMF, {k, 0}});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TelephonyOrder,
    testing::Values(
        // Accepted and hung up within one tick: Lync ends on-hook.
        TelephonyCase{"accept_then_hangup",
                      {{HID_OPT_ACCEPT_CALL, {}}, {HID_OPT_HUNGUP, {}}},
                      {kHookReset, kAccept, kHookReset, kHangUp}},
        // The other way round: Lync ends off-hook.
        TelephonyCase{"hangup_then_accept",
                      {{HID_OPT_HUNGUP, {}}, {HID_OPT_ACCEPT_CALL, {}}},
                      {kHookReset, kHangUp, kHookReset, kAccept}},
        // Keys sent back to back: every one, in order, none twice.
        TelephonyCase{"keys_back_to_back", KeyOptions({1, 2, 3}), Keys({1, 2, 3})},
        TelephonyCase{"the_same_key_twice", KeyOptions({7, 7}), Keys({7, 7})},
        // Mute pressed twice toggles twice: both presses reach Lync.
        TelephonyCase{"mute_twice",
                      {{HID_OPT_PC_AUDIO_MUTE_REQUEST, {}}, {HID_OPT_PC_AUDIO_MUTE_REQUEST, {}}},
                      {kHookReset, kMute, kHookReset, kMute}},
        TelephonyCase{"accept_keys_hangup",
                      {{HID_OPT_ACCEPT_CALL, {}}, {HID_OPT_DTMF, {9}}, {HID_OPT_DTMF, {10}}, {HID_OPT_HUNGUP, {}}},
                      {kHookReset, kAccept, kHookReset, Hex("01000A"), kHookReset, Hex("01000B"), kHookReset,
                       kHangUp}},
        // A key outside the keypad takes no place between the others.
        TelephonyCase{"key_outside_the_keypad",
                      {{HID_OPT_DTMF, {1}}, {HID_OPT_DTMF, {12}}, {HID_OPT_DTMF, {2}}},
                      Keys({1, 2})}),
    [](const testing::TestParamInfo<TelephonyCase>& i) { return std::string(i.param.name); });

// The events refused while the queue was full, counted from the lines that
// log them.
int DroppedInLog(const LogCapture& log, int* lines) {
  int dropped = 0;
  *lines = 0;
  for (const LogCapture::Line& l : log.Lines()) {
    const size_t at = l.text.find("telephony queue full, ");
    if (at == std::string::npos) continue;
    ++*lines;
    dropped += std::atoi(l.text.c_str() + at + 22);
    EXPECT_NE(l.text.find("the last dtmf key"), std::string::npos) << l.text;
  }
  return dropped;
}

// Keys beyond what the queue keeps are dropped and logged, every one counted
// but in a line a second at most; the keys kept go out in order, and a
// hang-up behind them still finds its place.
TEST(HidInput, KeysBeyondTheQueueAreLoggedOnceASecondAndTheHangUpStillGoesOut) {
  LogCapture log;
  HidOut h;
  h.hid().lync_alive.store(0);
  for (uint32_t i = 0; i < kDtmfQueueKeys + 200; ++i) h.Option(HID_OPT_DTMF, {static_cast<uint8_t>(i % 12)});
  h.Option(HID_OPT_HUNGUP);
  int lines = 0;
  EXPECT_EQ(DroppedInLog(log, &lines), 1);  // the first at once, the rest held
  EXPECT_EQ(lines, 1);
  h.clock.Advance(kTelephonyDropLogMs);
  h.hid().lync_alive.store(1);
  std::vector<Bytes> want;
  for (uint32_t i = 0; i < kDtmfQueueKeys; ++i) {
    want.push_back(kHookReset);
    want.push_back({1, 0, static_cast<uint8_t>(i % 12 + 1)});
  }
  want.push_back(kHookReset);
  want.push_back(kHangUp);
  EXPECT_EQ(h.UntilEmpty(200), want);
  EXPECT_EQ(DroppedInLog(log, &lines), 200);
  EXPECT_EQ(lines, 2);
}

// However many telephony events wait, Lync's keep-alive and the phone's
// sign-in request wait only for the event in progress.
TEST(HidInput, KeepAliveAndSignInGoOutAheadOfQueuedEvents) {
  HidOut h;
  for (int i = 0; i < 40; ++i) h.Option(i % 2 == 0 ? HID_OPT_ACCEPT_CALL : HID_OPT_HUNGUP);
  EXPECT_EQ(h.Tick(), kHookReset);  // the first event is in progress
  h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  h.Option(HID_OPT_SIGNIN_REQUEST);
  EXPECT_EQ(h.Ticks(4), (std::vector<Bytes>{kAccept, kKeepAlive, kSignInRequest, kHookReset}));
  // The rest follow in their order.
  const std::vector<Bytes> rest = h.UntilEmpty(200);
  ASSERT_EQ(rest.size(), 77u);
  EXPECT_EQ(rest[0], kHangUp);
  EXPECT_EQ(rest.back(), kHangUp);
}

TEST(HidInput, BeforeLyncIsAliveEveryAnswerIsEmptyAndNothingIsLost) {
  LogCapture log;
  HidOut h;
  h.hid().lync_alive.store(0);
  h.Option(HID_OPT_ACCEPT_CALL);
  h.Option(HID_OPT_SIGNIN_REQUEST);
  EXPECT_EQ(h.Ticks(2), (std::vector<Bytes>{kNone, kNone}));
  EXPECT_EQ(log.Count("HID MSG:lync_soft_client not alive\n"), 2);
  // Lync's first keep-alive: its answer and the sign-in request go out
  // ahead of the call's event, which follows with its hook reset.
  h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  EXPECT_EQ(h.Ticks(5), (std::vector<Bytes>{kKeepAlive, kSignInRequest, kHookReset, kAccept, kNone}));
}

TEST(HidInput, ATickWithoutARequestSendsNothingAndTheReportWaits) {
  HidOut h;
  h.Option(HID_OPT_HUNGUP);
  // Nothing answered: the thread stops ticking.
  EXPECT_FALSE(hid_on_tick(h.rig().dev()));
  EXPECT_EQ(h.AnswerCount(), 0u);
  EXPECT_EQ(h.Ticks(3), (std::vector<Bytes>{kHookReset, kHangUp, kNone}));
}

// A request too short for the next report is not given a cut one: the
// report waits for a request that takes it whole, and what fits goes first.
TEST(HidInput, AnAnswerNeverTakesAReportItCannotDeliverWhole) {
  HidOut h;
  h.Option(HID_OPT_SIGNIN_FAILED);
  h.Option(HID_OPT_HUNGUP);
  std::vector<Bytes> small;
  for (uint32_t i = 0; i < 4; ++i) {
    h.rig().Dispatch(Transfer(3, kVbusDirIn, 8, 0, {}, 7 + i));
    hid_on_tick(h.rig().dev());
    small.push_back(h.rig().Answers().back().data);
  }
  EXPECT_EQ(small, (std::vector<Bytes>{kHookReset, kHangUp, kNone, kNone}));
  // Two bytes take no report at all.
  h.Option(HID_OPT_ACCEPT_CALL);
  h.rig().Dispatch(Transfer(3, kVbusDirIn, 2, 0, {}, 20));
  hid_on_tick(h.rig().dev());
  EXPECT_EQ(h.rig().Answers().back().data, kNone);
  EXPECT_EQ(h.Ticks(4), (std::vector<Bytes>{kSignInFailed, kHookReset, kAccept, kNone}));
}

TEST(HidInput, ClearKeepAliveIsThePairManagersLook) {
  HidOut h;
  h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  EXPECT_EQ(h.hid().lync_keepalive_seen.load(), 1);
  h.Option(HID_OPT_CLEAR_KEEPALIVE);
  EXPECT_EQ(h.hid().lync_keepalive_seen.load(), 0);
  EXPECT_EQ(h.hid().lync_alive.load(), 1);
}

TEST(HidInput, PostingWithoutAFifoFails) {
  EXPECT_EQ(post_hid_set_option(nullptr, HID_OPT_HUNGUP, nullptr, 0), -1);
  hid_context bare;
  EXPECT_EQ(post_hid_set_option(&bare, HID_OPT_HUNGUP, nullptr, 0), -1);
}

// --- the gruu ---

std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + i % 90));
  return s;
}

Bytes Chunk(uint8_t head, const std::string& text, int total = -1) {
  Bytes b = {4, head};
  if (total >= 0) {
    b.push_back(static_cast<uint8_t>(total));
    b.push_back(static_cast<uint8_t>(total >> 8));
  }
  b.insert(b.end(), text.begin(), text.end());
  b.resize(33, 0);
  return b;
}

struct GruuCase {
  size_t length;
  std::vector<std::pair<uint8_t, size_t>> chunks;  // head byte and text bytes of each report
};

class GruuChunks : public testing::TestWithParam<GruuCase> {};

TEST_P(GruuChunks, SendsTheTextInChunksAndAgainEvery3000Ms) {
  const GruuCase& c = GetParam();
  HidOut h;
  const std::string text = Text(c.length);
  h.Gruu(text);
  // The reports the text is sent in, built from the heads and sizes.
  std::vector<Bytes> want;
  size_t at = 0;
  for (const auto& [head, n] : c.chunks) {
    const bool first = at == 0;
    want.push_back(Chunk(head, text.substr(at, n), first ? static_cast<int>(c.length) : -1));
    at += n;
  }
  ASSERT_EQ(at, c.length);
  EXPECT_EQ(h.UntilEmpty(), want);
  EXPECT_EQ(h.hid().gruu_enabled.load(), 0);
  // Waiting: nothing until 3000 ms after the timer started, then the same
  // reports again from the first.
  h.clock.Advance(2999);
  EXPECT_EQ(h.Tick(), kNone);
  h.clock.Advance(1);
  EXPECT_EQ(h.Tick(), kNone);  // the timer runs after the tick's answer
  EXPECT_EQ(h.UntilEmpty(), want);
  h.clock.Advance(3000);
  h.Tick();
  EXPECT_EQ(h.UntilEmpty().size(), want.size());
}

std::vector<std::pair<uint8_t, size_t>> LongChunks() {
  std::vector<std::pair<uint8_t, size_t>> c = {{0x42, 29}};
  for (int i = 0; i < 32; ++i) c.push_back({0x02, 31});
  c.push_back({0x82, 2});
  return c;
}

INSTANTIATE_TEST_SUITE_P(Lengths, GruuChunks,
                         testing::Values(GruuCase{1, {{0xC2, 1}}}, GruuCase{29, {{0xC2, 29}}},
                                         GruuCase{30, {{0x42, 29}, {0x82, 1}}},
                                         GruuCase{60, {{0x42, 29}, {0x82, 31}}},
                                         GruuCase{70, {{0x42, 29}, {0x02, 31}, {0x82, 10}}},
                                         GruuCase{1023, LongChunks()}),
                         [](const testing::TestParamInfo<GruuCase>& i) {
                           return "length_" + std::to_string(i.param.length);
                         });

TEST(Gruu, EmptyTextSendsNothing) {
  HidOut h;
  h.Option(HID_OPT_SET_GRUU, Bytes{0});
  h.Option(HID_OPT_SET_GRUU);
  EXPECT_EQ(h.hid().gruu_timer_id, 0);
  EXPECT_EQ(h.hid().gruu_enabled.load(), 0);
  // Started without a text: one empty answer ends the sending.
  h.Option(HID_OPT_START_GRUU);
  EXPECT_EQ(h.hid().gruu_enabled.load(), 1);
  EXPECT_EQ(h.Tick(), kNone);
  EXPECT_EQ(h.hid().gruu_enabled.load(), 0);
}

TEST(Gruu, TheSameTextWhileTheTimerRunsChangesNothingAnotherRestarts) {
  LogCapture log;
  HidOut h;
  const std::string a = Text(70);
  h.Gruu(a);
  EXPECT_EQ(h.Tick(), Chunk(0x42, a.substr(0, 29), 70));
  const int timer = h.hid().gruu_timer_id;
  h.Gruu(a);
  EXPECT_EQ(h.hid().gruu_timer_id, timer);
  EXPECT_EQ(h.Tick(), Chunk(0x02, a.substr(29, 31)));
  EXPECT_EQ(log.Count("set gruu " + a + "\n"), 1);
  const std::string b = "sip:other@example.org;gr=1";
  h.Gruu(b);
  EXPECT_NE(h.hid().gruu_timer_id, timer);
  EXPECT_EQ(h.Tick(), Chunk(0xC2, b, static_cast<int>(b.size())));
  EXPECT_EQ(log.Count("send gruu to Lync: " + b + "\n"), 1);
}

TEST(Gruu, StopInTheMiddleThenStartResumesWhereItStood) {
  HidOut h;
  const std::string a = Text(70);
  h.Gruu(a);
  EXPECT_EQ(h.Tick(), Chunk(0x42, a.substr(0, 29), 70));
  h.Option(HID_OPT_STOP_GRUU);
  EXPECT_EQ(h.hid().gruu_timer_id, 0);
  h.clock.Advance(6000);
  EXPECT_EQ(h.Ticks(2), (std::vector<Bytes>{kNone, kNone}));
  h.Option(HID_OPT_START_GRUU);
  EXPECT_EQ(h.UntilEmpty(), (std::vector<Bytes>{Chunk(0x02, a.substr(29, 31)), Chunk(0x82, a.substr(60))}));
}

TEST(Gruu, WithoutItsTimerTheTextIsSentOnceAndNotRepeated) {
  HidOut h;
  // A container that is not ready refuses the timer.
  timer_container_destroy(&h.hid().timers);
  const std::string a = "sip:phone@pleq.test;gr=1";
  h.Gruu(a);
  EXPECT_EQ(h.hid().gruu_timer_id, -1);
  EXPECT_EQ(h.UntilEmpty(), (std::vector<Bytes>{Chunk(0xC2, a, static_cast<int>(a.size()))}));
  h.clock.Advance(9000);
  EXPECT_EQ(h.Ticks(2), (std::vector<Bytes>{kNone, kNone}));
  h.Option(HID_OPT_STOP_GRUU);
  EXPECT_EQ(h.hid().gruu_timer_id, 0);
}

TEST(Gruu, KeepAlivesAreAnsweredBetweenSendingsNotDuringThem) {
  HidOut h;
  const std::string a = Text(70);
  h.Gruu(a);
  EXPECT_EQ(h.Tick(), Chunk(0x42, a.substr(0, 29), 70));
  h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  EXPECT_EQ(h.UntilEmpty().size(), 2u);
  h.rig().Dispatch(hidtest::SetReport(Uc("03C1")));
  EXPECT_EQ(h.Tick(), kKeepAlive);
}

TEST(Gruu, ClearedBySignInHelpWhileBeingSent) {
  HidOut h;
  const std::string a = Text(70);
  h.Gruu(a);
  EXPECT_EQ(h.Tick(), Chunk(0x42, a.substr(0, 29), 70));
  // Lync's sign-in clears the text between two chunks: nothing more of it
  // goes out.
  for (const char* s : {"s", "a", "p"}) {
    Bytes r = {3, 0xC5, 1, 0, static_cast<uint8_t>(s[0])};
    r.resize(33, 0);
    h.rig().Dispatch(hidtest::SetReport(r));
  }
  EXPECT_EQ(h.Tick(), kNone);
  EXPECT_EQ(h.hid().gruu_enabled.load(), 0);
}

}  // namespace
