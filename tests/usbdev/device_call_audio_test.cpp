// Call audio through the whole device on the fake bus: the host selects
// both streaming interfaces, the session invites the phone, the phone's
// CALL_START opens the stream, and from then on the isochronous requests
// carry the host's tone to a fake phone and the phone's tone back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/event_fifo.h"
#include "pairing/cmd_codes.h"
#include "pairing/pair_manager.h"
#include "platform/vbus_fake.h"
#include "tests/media/call_rig.h"
#include "tests/usbdev/usb_test_support.h"
#include "usbdev/usb_device.h"

namespace {

using media_test::Samples;
using platform::kVbusDirIn;
using platform::kVbusDirOut;
using test_support::WaitUntil;
using usbtest::Bus;
using usbtest::Bytes;
using usbtest::Control;
using usbtest::Owner;
using usbtest::Transfer;

// Waits (bounded) until the owner's FIFO holds a command; its code, or -1.
int32_t WaitCommand(pair_manager* pm) {
  int32_t cmd = -1;
  WaitUntil([&] {
    event_msg* m = event_get(pm->fifo);
    if (m == nullptr) return false;
    cmd = m->cmd;
    event_msg_free(m);
    return true;
  });
  return cmd;
}

TEST(DeviceCallAudio, TonesCrossTheDeviceBothWays) {
  Bus bus;
  usbtest::StepClock clock;
  usb_device_options o;
  o.close_delay_ms = 0;
  o.make_timer = clock.Maker();
  o.rtp_port = 0;  // any free port: the phone answers where the RTP comes from
  Owner owner;
  ASSERT_EQ(owner.init, 0);
  pair_manager* pm = owner.pm.get();
  media_test::FakePhone phone;
  // After the clock, the bus, the owner and the phone: closed before they go.
  usbtest::OpenedDevice device(o);
  ASSERT_EQ(device.opened, 0);
  usb_handle* dev = device.dev;
  dev->audio.owner.store(pm);
  dev->audio.sample_rate.store(16000);
  ASSERT_EQ(usb_device_attach(dev, "ABC", 0x1209, 0x0001, 0x0100), 0);
  ASSERT_TRUE(clock.WaitStarted(test_support::kHangBoundMs));

  // The host starts both directions: one invitation.
  bus.fake.InjectRequest(Control(0x01, 11, 1, 1, 0, {}, 1));
  bus.fake.InjectRequest(Control(0x01, 11, 1, 2, 0, {}, 2));
  ASSERT_EQ(WaitCommand(pm), PLEQ_CMD_C2P_DEVICE_ACTIVE);
  ASSERT_TRUE(usbtest::WaitAnswers(bus.fake, 2));

  char line[128] = {};
  ASSERT_EQ(post_audio_create_rtp(&dev->audio, media_test::kLoopback, phone.Port(), line, sizeof line), 0);

  const int n = 160;
  uint64_t host_at = 0;
  uint64_t phone_at = 0;
  uint16_t session_port = 0;
  Samples heard;
  size_t answers = 2;
  uint32_t seq = 100;
  for (int step = 0; step < 60; ++step) {
    const Samples tone = media_test::Tone(1000, 16000, n, &host_at);
    Bytes pcm(2 * n);
    std::memcpy(pcm.data(), tone.data(), pcm.size());
    bus.fake.InjectRequest(Transfer(1, kVbusDirOut, 320, 10, pcm, seq++));
    bus.fake.InjectRequest(Transfer(2, kVbusDirIn, 320, 10, {}, seq++));
    answers += 2;
    // Both queued before the clock moves, then one 10 ms step: every step
    // carries one block each way, however slow the machine.
    ASSERT_TRUE(WaitUntil([&] { return !dev->audio.pb_cache_list.Empty() && !dev->audio.cp_cache_list.Empty(); }))
        << "step " << step;
    for (int i = 0; i < 5; ++i) clock.Fire(1);
    ASSERT_TRUE(usbtest::WaitAnswers(bus.fake, answers)) << "step " << step;
    // The phone learns the session's port from the RTP that reaches it.
    uint8_t buf[1600];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    for (;;) {
      const ssize_t got = recvfrom(phone.fd(), buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
      if (got <= 0) break;
      session_port = ntohs(from.sin_port);
      const Samples block = media_test::FromL16(buf + 12, static_cast<size_t>(got) - 12);
      heard.insert(heard.end(), block.begin(), block.end());
    }
    if (session_port != 0) phone.SendTo(session_port, phone.Next(media_test::Tone(700, 16000, n, &phone_at)));
  }

  const media_test::ToneSeen tx = media_test::Analyse(heard, 16000);
  EXPECT_GT(heard.size(), 40u * n);
  EXPECT_NEAR(tx.freq, 1000, 25);
  Samples captured;
  const auto all = bus.fake.Answers();
  for (size_t i = all.size() - 40; i < all.size(); ++i) {
    const usbtest::Answer a = usbtest::Decode(all[i]);
    if (a.header.ep != 2) continue;
    Samples block(n);
    std::memcpy(block.data(), a.data.data(), 2 * n);
    captured.insert(captured.end(), block.begin(), block.end());
  }
  const media_test::ToneSeen rx = media_test::Analyse(captured, 16000);
  EXPECT_NEAR(rx.freq, 700, 25);
  EXPECT_GT(rx.rms, 4000);
}

}  // namespace
