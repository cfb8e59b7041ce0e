// The audio function's control requests: mute and volume on interface 0,
// alternate settings of the two streaming interfaces.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pairing/cmd_codes.h"
#include "tests/common/log_capture.h"
#include "tests/usbdev/usb_test_support.h"

namespace {

using usbtest::Bytes;
using usbtest::Control;
using usbtest::DeviceRig;

// What the handler posts for SET_INTERFACE: direction is 0 for interface 1 (speaker) and 1 for
// interface 2 (mic), and setting is the requested alternate. Alternate 3 on interface 1 arrives as
// {0, 3}.
struct Status {
  int32_t direction;
  int32_t setting;
};

// The status messages waiting in the audio session's FIFO, oldest first.
std::vector<Status> TakeStatus(usb_handle* dev) {
  std::vector<Status> out;
  // Drains the FIFO until event_get returns null, so a second call finds only what was posted
  // since. Each message taken out belongs to this loop and is freed here. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value, and a mismatch still lets
  // the message be freed.
  while (event_msg* m = event_get(dev->audio.fifo)) {
    EXPECT_EQ(m->type, PLEQ_MSG_TO_AUDIO_CHANGE_STATUS);
    EXPECT_EQ(m->data, nullptr);
    out.push_back({m->cmd, m->value});
    event_msg_free(m);
  }
  return out;
}

// One request and everything it may cause. An empty answer means a reply without data, not a
// missing reply.
struct ClassCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  Bytes request;
  Bytes answer;                     // the answer's data (every request is answered)
  // With nullopt the FIFO must stay empty; the status is not merely left unchecked.
  std::optional<Status> status;     // the message to the audio session
  // Null skips the check, so a case without a line says nothing about what is logged beyond the
  // class line.
  const char* log = nullptr;        // a line that must be logged, exactly
  int log_level = 0;
};

class AudioClass : public testing::TestWithParam<ClassCase> {};

TEST_P(AudioClass, AnswersReportsAndLogs) {
  const ClassCase& c = GetParam();
  LogCapture log;
  DeviceRig rig;
  rig.Dispatch(c.request);
  // Stops the test here when there is no answer, since the next line indexes the first one.
  ASSERT_EQ(rig.AnswerCount(), 1u);
  const usbtest::Answer a = rig.Answers()[0];
  EXPECT_EQ(a.data, c.answer);
  EXPECT_EQ(a.header.command, USBIP_RET_SUBMIT);
  EXPECT_EQ(a.header.transfer_flags, 0u);
  const std::vector<Status> posted = TakeStatus(rig.dev());
  if (c.status) {
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].direction, c.status->direction);
    EXPECT_EQ(posted[0].setting, c.status->setting);
  } else {
    EXPECT_TRUE(posted.empty());
  }
  if (c.log != nullptr) {
    bool found = false;
    // Text and level must match on the same line; other lines may come before or after it.
    for (const LogCapture::Line& l : log.Lines()) found |= l.text == c.log && l.level == c.log_level;
    EXPECT_TRUE(found) << c.log;
  }
  // Every request leaves its class line at the trace level.
  EXPECT_TRUE(log.Contains("Get Class Specific Request 0x"));
}

// Control takes the setup fields in wire order: request type, request, value, index, length, then
// any data. For SET_INTERFACE (11) the value is the alternate and the index the interface. For
// class requests the value's high byte picks the control: 1 mute, 2 volume. Volumes travel low
// byte first, so {0x00, 0x60} is 0x6000, a length of 1 returns just its low byte 0x00, and the
// sent {0x34, 0x12} is logged as "12 34".
INSTANTIATE_TEST_SUITE_P(
    Table, AudioClass,
    testing::Values(
        ClassCase{"speaker_active", Control(0x01, 11, 1, 1, 0), {}, Status{0, 1}, "Audio: Speaker Active\n", 6},
        ClassCase{"speaker_idle", Control(0x01, 11, 0, 1, 0), {}, Status{0, 0}, "Audio: Speaker Idle\n", 6},
        ClassCase{"speaker_alternate_3", Control(0x01, 11, 3, 1, 0), {}, Status{0, 3}},
        ClassCase{"mic_active", Control(0x01, 11, 1, 2, 0), {}, Status{1, 1}, "Audio: Mic Active\n", 6},
        ClassCase{"mic_idle", Control(0x01, 11, 0, 2, 0), {}, Status{1, 0}, "Audio: Mic Idle\n", 6},
        ClassCase{"mic_alternate_2", Control(0x01, 11, 2, 2, 0), {}, Status{1, 2},
                  "|process_audio_class_specific_requests| goto myend\n", 3},
        // GET_INTERFACE is answered before this table (standard_answers_test).
        ClassCase{"speaker_set_feature", Control(0x01, 3, 0, 1, 0), {}, std::nullopt,
                  "USB_INTERFACE_ID_SPEAKER ret submit bRequest 3\n", 6},
        ClassCase{"mic_get_status", Control(0x81, 0, 0, 2, 2), {}, std::nullopt,
                  "USB_INTERFACE_ID_MIC ret submit bRequest 0\n", 3},
        ClassCase{"other_interface", Control(0x21, 0x81, 0, 9, 2), {}, std::nullopt,
                  "AUDIODEV: setup->bRequest 81!\n", 3},
        ClassCase{"volume_get_cur", Control(0xA1, 0x81, 0x0200, 0x0200, 2), {0x00, 0x60}, std::nullopt},
        ClassCase{"volume_get_min", Control(0xA1, 0x82, 0x0200, 0x0200, 2), {0x00, 0x80}, std::nullopt},
        ClassCase{"volume_get_max", Control(0xA1, 0x83, 0x0200, 0x0200, 2), {0xFF, 0x7F}, std::nullopt},
        ClassCase{"volume_get_res", Control(0xA1, 0x84, 0x0200, 0x0200, 2), {0x00, 0x01}, std::nullopt},
        ClassCase{"volume_get_cur_one_byte", Control(0xA1, 0x81, 0x0200, 0x0200, 1), {0x00}, std::nullopt},
        ClassCase{"volume_set_cur", Control(0x21, 0x01, 0x0200, 0x0200, 2, {0x34, 0x12}), {}, std::nullopt,
                  "set cur volume: 12 34\n", 7},
        ClassCase{"volume_set_cur_without_data", Control(0x21, 0x01, 0x0200, 0x0200, 2), {}, std::nullopt,
                  "set cur volume: 00 00\n", 7},
        ClassCase{"volume_get_len", Control(0xA1, 0x85, 0x0200, 0x0200, 2), {}, std::nullopt,
                  "AUDIODEV: setup->bRequest 85!\n", 3},
        ClassCase{"mute_get_cur", Control(0xA1, 0x81, 0x0100, 0x0200, 1), {0x00}, std::nullopt},
        ClassCase{"mute_get_min", Control(0xA1, 0x82, 0x0100, 0x0200, 1), {}, std::nullopt,
                  "USB_INTERFACE_ID_MIC ret submit setup bRequest 130\n", 6},
        ClassCase{"selector_3", Control(0xA1, 0x81, 0x0300, 0x0200, 2), {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The requests alternate set and get, so answers 1, 3 and 5 are the reads. Mute returns the 1 that
// was set; volume still returns 0x6000 after 0x1000 was sent.
TEST(AudioClass, MuteIsKeptAndVolumeIsNot) {
  DeviceRig rig;
  rig.Dispatch(Control(0x21, 0x01, 0x0100, 0x0200, 1, {0x01}));
  rig.Dispatch(Control(0xA1, 0x81, 0x0100, 0x0200, 1));
  rig.Dispatch(Control(0x21, 0x01, 0x0200, 0x0200, 2, {0x00, 0x10}));
  rig.Dispatch(Control(0xA1, 0x81, 0x0200, 0x0200, 2));
  // A SET_CUR of the mute that came without its data byte changes nothing.
  rig.Dispatch(Control(0x21, 0x01, 0x0100, 0x0200, 1));
  rig.Dispatch(Control(0xA1, 0x81, 0x0100, 0x0200, 1));
  const std::vector<usbtest::Answer> a = rig.Answers();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[1].data, Bytes{0x01});
  EXPECT_EQ(a[3].data, (Bytes{0x00, 0x60}));
  EXPECT_EQ(a[5].data, Bytes{0x01});
  EXPECT_EQ(rig.dev()->audio.mute, 1);
}

TEST(AudioClass, SelectorThreeIsAnsweredWithoutALogLine) {
  LogCapture log;
  DeviceRig rig;
  rig.Dispatch(Control(0xA1, 0x81, 0x0300, 0x0000, 2));
  ASSERT_EQ(rig.AnswerCount(), 1u);
  // Lines at LOG_ANY are allowed, as each request leaves its class line; a line at another level
  // fails the test.
  for (const LogCapture::Line& l : log.Lines()) EXPECT_EQ(l.level, LOG_ANY) << l.text;
}

TEST(AudioClass, SpeakerActiveEmptiesThePlaybackQueue) {
  DeviceRig rig;
  rig.Dispatch(usbtest::Transfer(1, platform::kVbusDirOut, 64, 2, Bytes(64, 0)));
  // Gives the capture queue an entry, so the last check can tell a queue left alone from one that
  // was emptied.
  rig.Dispatch(usbtest::Transfer(2, platform::kVbusDirIn, 64, 2));
  rig.Dispatch(Control(0x01, 11, 1, 1, 0));
  EXPECT_TRUE(DeviceRig::Pop(rig.dev()->audio.pb_cache_list).empty());
  // The other direction's queue is left alone.
  EXPECT_FALSE(DeviceRig::Pop(rig.dev()->audio.cp_cache_list).empty());
}

TEST(AudioClass, StreamStartRestartsItsStepsAtTheFirstRequest) {
  DeviceRig rig;
  audio_session& audio = rig.dev()->audio;
  audio.cp_ticker.AdvanceManualMs(95);
  rig.Dispatch(Control(0x01, 11, 1, 2, 0));
  // No request yet: the old count stands, and 9 steps are due.
  int due = 0;
  while (audio.cp_ticker.IsTick()) ++due;
  // Each successful IsTick uses up one step, so the loop counts them: 95 ms at 10 ms a step is 9,
  // with 5 ms left over.
  EXPECT_EQ(due, 9);
  audio.cp_ticker.AdvanceManualMs(3);
  rig.Dispatch(usbtest::Transfer(2, platform::kVbusDirIn, 320, 10));
  EXPECT_EQ(audio.cp_ticker.IsTick(), 0);
  audio.cp_ticker.AdvanceManualMs(10);
  EXPECT_EQ(audio.cp_ticker.IsTick(), 1);
  // The 10 ms are worth exactly one step, which the call before has already taken.
  EXPECT_EQ(audio.cp_ticker.IsTick(), 0);
}

TEST(AudioClass, FullFifoLosesTheStatusButTheHostIsAnswered) {
  DeviceRig rig;
  // Fills the FIFO to its limit with another message type, so a status that got in would stand
  // out. Each send must succeed, or the FIFO would not be known to be full.
  for (int i = 0; i < event_fifo::kMaxMessages; ++i) {
    ASSERT_EQ(event_send(rig.dev()->audio.fifo, PLEQ_MSG_TO_AUDIO_DESTORY_RTP, 0, 0, nullptr, 0), 0);
  }
  rig.Dispatch(Control(0x01, 11, 1, 2, 0));
  EXPECT_EQ(rig.AnswerCount(), 1u);
  // TakeStatus does not fit here, as it expects each message to be a status change; this loop
  // expects the opposite and frees the fillers.
  while (event_msg* m = event_get(rig.dev()->audio.fifo)) {
    EXPECT_NE(m->type, PLEQ_MSG_TO_AUDIO_CHANGE_STATUS);
    event_msg_free(m);
  }
}

}  // namespace
