// The routing of forwarded requests, the header conversion, and the
// isochronous answers, on a device record without its threads.
#include <gtest/gtest.h>

#include <string>

#include "tests/common/log_capture.h"
#include "tests/usbdev/usb_test_support.h"

namespace {

using platform::kVbusDirIn;
using platform::kVbusDirOut;
using usbtest::Bytes;
using usbtest::Control;
using usbtest::DeviceRig;
using usbtest::Transfer;

// What may become of a dispatched request: one answer on the bus at once, an entry in one of three
// cache lists for a later answer, or neither. kNone covers a string descriptor that does not exist
// and input shorter than a header.
enum class Outcome { kAnswer, kQueuePlayback, kQueueCapture, kQueueHid, kNone };

// answer_bytes counts only for kAnswer rows; rows that queue the request or get no reply leave it
// at 0 and it is never read.
struct RouteCase {
  const char* name;
  Bytes request;
  Outcome outcome;
  size_t answer_bytes = 0;  // data bytes of the answer
};

// Both TEST_P bodies below run over every row of the table, so a new row must hold for Dispatch
// and for queue_stream_urb alike.
class Routing : public testing::TestWithParam<RouteCase> {};

TEST_P(Routing, SendsEachRequestWhereItBelongs) {
  const RouteCase& c = GetParam();
  DeviceRig rig;
  rig.Dispatch(c.request);
  const bool answered = rig.AnswerCount() == 1;
  EXPECT_EQ(answered, c.outcome == Outcome::kAnswer);
  if (answered) {
    EXPECT_EQ(rig.Answers()[0].data.size(), c.answer_bytes);
  }
  const Bytes pb = DeviceRig::Pop(rig.dev()->audio.pb_cache_list);
  const Bytes cp = DeviceRig::Pop(rig.dev()->audio.cp_cache_list);
  const Bytes hd = DeviceRig::Pop(rig.dev()->hid.hd_cache_list);
  // Points at the one list that should hold the request, or at nothing for kAnswer and kNone. The
  // loop below then demands that every other list is empty, so a request that also lands in a
  // second queue fails the test.
  const Bytes* queued = c.outcome == Outcome::kQueuePlayback  ? &pb
                        : c.outcome == Outcome::kQueueCapture ? &cp
                        : c.outcome == Outcome::kQueueHid     ? &hd
                                                              : nullptr;
  for (const Bytes* q : {&pb, &cp, &hd}) {
    if (q != queued) {
      EXPECT_TRUE(q->empty());
    }
  }
  if (queued != nullptr) {
    // The whole request, header turned to host order, data as it came.
    ASSERT_EQ(queued->size(), c.request.size());
    // The two headers are compared by value because their bytes differ: the request carries
    // big-endian words as on the wire, the queued copy holds them in host order for the thread
    // that answers it.
    const platform::VbusHeader want = platform::LoadVbusHeader(c.request.data(), platform::VbusByteOrder::kBig);
    const platform::VbusHeader got = platform::LoadVbusHeader(queued->data(), platform::VbusByteOrder::kHost);
    EXPECT_EQ(got.seqnum, want.seqnum);
    EXPECT_EQ(got.ep, want.ep);
    EXPECT_EQ(got.transfer_buffer_length, want.transfer_buffer_length);
    EXPECT_EQ(got.number_of_packets, want.number_of_packets);
    // Byte 48 is the end of the header; from there on nothing may be converted, as it is payload.
    EXPECT_TRUE(std::equal(queued->begin() + 48, queued->end(), c.request.begin() + 48));
  }
}

// The low five bits of the first Control argument choose the recipient: 0x80 is the device, 0x81
// and 0xA1 an interface, 0x82 an endpoint, 0x83 other. For an interface the fourth argument then
// gives its number. Streaming endpoints queue a request only if it names packets: with 0 packets
// the same transfer is answered at once without data. The last row is one byte short of the
// 48-byte header, so there is nothing an answer could be built from.
INSTANTIATE_TEST_SUITE_P(
    Table, Routing,
    testing::Values(
        // endpoint 0: by recipient, then interface
        RouteCase{"device_get_descriptor", Control(0x80, 6, 0x0100, 0, 18), Outcome::kAnswer, 18},
        RouteCase{"other_get_descriptor", Control(0x83, 6, 0x0100, 0, 18), Outcome::kAnswer, 18},
        RouteCase{"device_missing_string", Control(0x80, 6, 0x0302, 0x0409, 255), Outcome::kNone},
        RouteCase{"interface0_volume", Control(0xA1, 0x81, 0x0200, 0x0000, 2), Outcome::kAnswer, 2},
        RouteCase{"interface1_set_interface", Control(0x01, 11, 1, 1, 0), Outcome::kAnswer, 0},
        RouteCase{"interface2_set_interface", Control(0x01, 11, 0, 2, 0), Outcome::kAnswer, 0},
        RouteCase{"interface7_unknown", Control(0x01, 11, 0, 7, 0), Outcome::kAnswer, 0},
        RouteCase{"interface3_hid_report_descriptor", Control(0x81, 6, 0x2200, 3, 457), Outcome::kAnswer, 457},
        RouteCase{"interface3_hid_set_report", Control(0x21, 9, 0x0203, 3, 2, {3, 1}), Outcome::kAnswer, 0},
        RouteCase{"endpoint_clear_feature", Control(0x02, 1, 0, 0x82, 0), Outcome::kAnswer, 0},
        RouteCase{"endpoint_get_status", Control(0x82, 0, 0, 0x01, 2), Outcome::kAnswer, 0},
        // the streaming and interrupt endpoints
        RouteCase{"ep1_playback", Transfer(1, kVbusDirOut, 320, 10, Bytes(320, 0x11)), Outcome::kQueuePlayback},
        RouteCase{"ep2_capture", Transfer(2, kVbusDirIn, 320, 10), Outcome::kQueueCapture},
        RouteCase{"ep3_interrupt", Transfer(3, kVbusDirIn, 64, 0), Outcome::kQueueHid},
        RouteCase{"ep1_without_packets", Transfer(1, kVbusDirOut, 320, 0, Bytes(320, 0x11)), Outcome::kAnswer, 0},
        RouteCase{"ep2_without_packets", Transfer(2, kVbusDirIn, 320, 0), Outcome::kAnswer, 0},
        RouteCase{"ep4_unknown", Transfer(4, kVbusDirIn, 8, 0), Outcome::kAnswer, 0},
        RouteCase{"ep15_unknown", Transfer(15, kVbusDirOut, 0, 0), Outcome::kAnswer, 0},
        // not even a header
        RouteCase{"short", Bytes(47, 0), Outcome::kNone}),
    [](const auto& info) { return std::string(info.param.name); });

// The driver's thread takes a stream's requests straight into the audio
// queues: the requests routing queues for the audio thread land there as
// routing puts them; every other request is left, untouched, to routing.
TEST_P(Routing, OnlyStreamRequestsAreTakenStraightIntoTheirQueue) {
  // The request is copied since queue_stream_urb gets a writable pointer. The table's own row
  // stays intact, both for the comparison after a refusal and for the second rig, which needs the
  // request in wire order.
  const RouteCase& c = GetParam();
  DeviceRig rig;
  Bytes request = c.request;
  const bool stream = c.outcome == Outcome::kQueuePlayback || c.outcome == Outcome::kQueueCapture;
  EXPECT_EQ(queue_stream_urb(static_cast<uint32_t>(request.size()), rig.dev(), request.data()), stream);
  EXPECT_EQ(rig.AnswerCount(), 0u);
  if (!stream) EXPECT_EQ(request, c.request);

  // What was taken is what routing queues, in the same queue.
  DeviceRig routed;
  // A second rig sends the same request through normal routing and serves as the reference, so the
  // two paths are held to identical bytes, converted header included.
  routed.Dispatch(c.request);
  const Bytes pb = DeviceRig::Pop(rig.dev()->audio.pb_cache_list);
  const Bytes cp = DeviceRig::Pop(rig.dev()->audio.cp_cache_list);
  EXPECT_EQ(pb, stream ? DeviceRig::Pop(routed.dev()->audio.pb_cache_list) : Bytes{});
  EXPECT_EQ(cp, stream ? DeviceRig::Pop(routed.dev()->audio.cp_cache_list) : Bytes{});
  EXPECT_TRUE(rig.dev()->hid.hd_cache_list.Empty());
}

// An unlink on a stream's endpoint is routing's to answer.
TEST(Routing, AnUnlinkIsNotTakenAsAStreamRequest) {
  DeviceRig rig;
  Bytes request = Transfer(2, kVbusDirIn, 320, 10);
  // Only the command word, the first four bytes in big-endian order, is changed. As a submit this
  // same transfer is taken, as the ep2_capture row shows, so the refusal can come from nothing but
  // the command.
  platform::StoreBe32(request.data(), USBIP_CMD_UNLINK);
  const Bytes before = request;
  EXPECT_FALSE(queue_stream_urb(static_cast<uint32_t>(request.size()), rig.dev(), request.data()));
  EXPECT_EQ(request, before);
  EXPECT_TRUE(rig.dev()->audio.cp_cache_list.Empty());
}

TEST(Routing, UnknownEndpointIsLogged) {
  LogCapture log;
  DeviceRig rig;
  rig.Dispatch(Transfer(5, kVbusDirIn, 8, 0));
  EXPECT_EQ(log.Count("DEV: Unknown ep: 5\n"), 1);
  ASSERT_EQ(rig.AnswerCount(), 1u);
  EXPECT_EQ(rig.Answers()[0].size, 48u);
}

// The host asks for 2 bytes, yet the answer is a bare 48-byte header that reports a length of 0.
// The length must tell what was sent and not echo what was requested, or the host would wait for
// data that never follows.
TEST(Routing, EndpointRecipientGetsAnEmptyAnswerWithNoLength) {
  DeviceRig rig;
  rig.Dispatch(Control(0x82, 0, 0, 0x82, 2));
  ASSERT_EQ(rig.AnswerCount(), 1u);
  const usbtest::Answer a = rig.Answers()[0];
  EXPECT_EQ(a.size, 48u);
  EXPECT_EQ(a.header.transfer_buffer_length, 0u);
  EXPECT_EQ(a.header.direction, kVbusDirIn);
  EXPECT_EQ(a.header.devid, 0u);
}

// Sequence numbers run from 1 to 65 so that the survivors can be told apart. A last popped number
// of 64 shows that the full list refuses the newcomer and does not push out its oldest entry.
TEST(Routing, SixtyFifthQueuedRequestIsDroppedUnanswered) {
  DeviceRig rig;
  for (uint32_t i = 1; i <= 65; ++i) rig.Dispatch(Transfer(1, kVbusDirOut, 64, 1, Bytes(64, 0), i));
  EXPECT_EQ(rig.AnswerCount(), 0u);
  uint32_t last = 0;
  int queued = 0;
  // Pop gives an empty buffer once the list has run dry, which ends the loop; queued then holds
  // the number of entries taken.
  for (Bytes b; !(b = DeviceRig::Pop(rig.dev()->audio.pb_cache_list)).empty(); ++queued) {
    last = platform::LoadVbusHeader(b.data(), platform::VbusByteOrder::kHost).seqnum;
  }
  EXPECT_EQ(queued, 64);
  EXPECT_EQ(last, 64u);
}

TEST(Routing, QueueKeepsTheFirst2048BytesOfARequest) {
  DeviceRig rig;
  // 48 header bytes plus 3000 data bytes exceed one queue entry. After the cut to 2048, at most
  // 2000 bytes of data remain behind the header.
  rig.Dispatch(Transfer(1, kVbusDirOut, 3000, 10, Bytes(3000, 0x22)));
  EXPECT_EQ(DeviceRig::Pop(rig.dev()->audio.pb_cache_list).size(), 2048u);
}

TEST(HeaderConversion, SubmitWordsAllTurnedUnlinkOnlyTheFirstFive) {
  uint8_t h[48];
  // Each byte gets its own value, so a word left unturned or turned twice shows up. Word 1, for
  // example, is 04 05 06 07 and must read as 0x04050607 in host order.
  for (int i = 0; i < 48; ++i) h[i] = static_cast<uint8_t>(i);
  platform::StoreBe32(h, USBIP_CMD_SUBMIT);
  uint8_t submit[48];
  std::copy(h, h + 48, submit);
  EXPECT_EQ(pdu_header_to_host(submit), 0);
  for (int w = 0; w < 10; ++w) EXPECT_EQ(platform::LoadHost32(submit + 4 * w), platform::LoadBe32(h + 4 * w)) << w;
  EXPECT_TRUE(std::equal(submit + 40, submit + 48, h + 40));  // the setup stays as it came

  // For an unlink the call returns -1 but has still turned five words, 20 bytes: command, sequence
  // number, device id, direction and endpoint. A caller that ignores the result can therefore
  // still route by endpoint, while the words from byte 20 on remain big-endian.
  platform::StoreBe32(h, USBIP_CMD_UNLINK);
  uint8_t unlink[48];
  std::copy(h, h + 48, unlink);
  // Capture has to start before the call, since the message goes to stdout and not to the log. The
  // 2 in it is the command already in host order.
  testing::internal::CaptureStdout();
  EXPECT_EQ(pdu_header_to_host(unlink), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown command in pdu header: 2");
  for (int w = 0; w < 5; ++w) EXPECT_EQ(platform::LoadHost32(unlink + 4 * w), platform::LoadBe32(h + 4 * w)) << w;
  EXPECT_TRUE(std::equal(unlink + 20, unlink + 48, h + 20));
}

// --- The isochronous answers ---

// Ten descriptors of whole packets of this length, from offset `at` of the
// answer's data.
void ExpectWholePackets(const usbtest::Answer& a, size_t at, uint32_t packet) {
  for (uint32_t i = 0; i < 10; ++i) {
    const platform::VbusIsoPacket p = usbtest::Packet(a, at, i);
    // Offsets count from the start of the transfer's data, without gaps: with packets of 64 bytes
    // the last of the ten starts at 576.
    EXPECT_EQ(p.offset, packet * i);
    EXPECT_EQ(p.length, packet);
    EXPECT_EQ(p.actual_length, packet);
    EXPECT_EQ(p.status, 0u);
  }
}

TEST(IsoAnswers, PlaybackAnswerOf640BytesInTenPackets) {
  DeviceRig rig;
  const Bytes request = Transfer(1, kVbusDirOut, 640, 10, Bytes(640, 0x33), 21);
  rig.Dispatch(request);
  // Going through Dispatch and the queue matters here: response_pb_driver expects the header in
  // host order, which routing has already seen to.
  const Bytes queued = DeviceRig::Pop(rig.dev()->audio.pb_cache_list);
  response_pb_driver(queued.data(), static_cast<uint32_t>(queued.size()), rig.dev());
  ASSERT_EQ(rig.AnswerCount(), 1u);
  const usbtest::Answer a = rig.Answers()[0];
  // 48 header bytes plus ten descriptors of 16 bytes. Playback data is not sent back, so the
  // descriptors start at offset 0 and the header's length is 0, although each descriptor reports
  // its 64 bytes (640 / 10) as consumed.
  EXPECT_EQ(a.size, 208u);
  EXPECT_EQ(a.header.command, USBIP_RET_SUBMIT);
  EXPECT_EQ(a.header.seqnum, 21u);
  EXPECT_EQ(a.header.ep, 1u);
  EXPECT_EQ(a.header.direction, kVbusDirOut);
  EXPECT_EQ(a.header.transfer_buffer_length, 0u);
  EXPECT_EQ(a.header.number_of_packets, 10u);
  ExpectWholePackets(a, 0, 64);
}

TEST(IsoAnswers, CaptureAnswerOf320BytesInTenPackets) {
  DeviceRig rig;
  rig.Dispatch(Transfer(2, kVbusDirIn, 320, 10, {}, 22));
  const Bytes queued = DeviceRig::Pop(rig.dev()->audio.cp_cache_list);
  Bytes pcm(320);
  // A changing pattern, so that PCM copied from a shifted position would not compare equal.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 3);
  response_cp_driver(queued.data(), static_cast<uint32_t>(queued.size()), rig.dev(), pcm.data(), 320);
  ASSERT_EQ(rig.AnswerCount(), 1u);
  const usbtest::Answer a = rig.Answers()[0];
  // 48 header bytes, 320 of PCM and 160 of descriptors. The descriptors follow the PCM, hence
  // offset 320 in the packet check below.
  EXPECT_EQ(a.size, 528u);
  EXPECT_EQ(a.header.command, USBIP_RET_SUBMIT);
  EXPECT_EQ(a.header.seqnum, 22u);
  EXPECT_EQ(a.header.direction, kVbusDirIn);
  EXPECT_EQ(a.header.ep, 2u);
  EXPECT_EQ(a.header.transfer_buffer_length, 320u);
  EXPECT_EQ(a.header.number_of_packets, 10u);
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), a.data.begin()));
  ExpectWholePackets(a, 320, 32);
}

// length and data are separate because they drive different results: the packet length comes from
// the length the request announces, the actual lengths from the bytes really present.
struct PacketCase {
  const char* name;
  uint32_t direction;
  uint32_t length;       // transfer_buffer_length
  uint32_t packets;      // number_of_packets of the request
  uint32_t data;         // OUT data sent, or PCM given to an IN answer
  uint32_t want_count;   // descriptors in the answer and its number_of_packets
  uint32_t want_packet;  // each packet's length
  std::vector<uint32_t> want_actual;
};

class IsoPackets : public testing::TestWithParam<PacketCase> {};

TEST_P(IsoPackets, DescribeAtMostTenPacketsAndOnlyDataThatIsThere) {
  const PacketCase& c = GetParam();
  DeviceRig rig;
  const bool in = c.direction == kVbusDirIn;
  const Bytes request = Transfer(in ? 2 : 1, c.direction, c.length, c.packets, in ? Bytes{} : Bytes(c.data, 0x44));
  // Answered as the audio thread answers a queued request.
  Bytes host = request;
  // Converted by hand instead of through Dispatch, since routing would answer a request without
  // packets itself and the in_no_packets row would never reach response_cp_driver.
  pdu_header_to_host(host.data());
  const Bytes pcm(c.data, 0x55);
  if (in) {
    response_cp_driver(host.data(), static_cast<uint32_t>(host.size()), rig.dev(), pcm.data(), c.data);
  } else {
    response_pb_driver(host.data(), static_cast<uint32_t>(host.size()), rig.dev());
  }
  ASSERT_EQ(rig.AnswerCount(), 1u);
  const usbtest::Answer a = rig.Answers()[0];
  const size_t pcm_bytes = in ? std::min<uint32_t>(c.data, kCapturePcmMax) : 0;
  // Room for ten descriptors, 160 bytes, is part of the answer whatever the packet count, so even
  // a one-packet playback answer is 208 bytes long.
  EXPECT_EQ(a.size, 48 + pcm_bytes + 160);
  EXPECT_EQ(a.header.number_of_packets, c.want_count);
  EXPECT_EQ(a.header.transfer_buffer_length, pcm_bytes);
  for (uint32_t i = 0; i < 10; ++i) {
    const platform::VbusIsoPacket p = usbtest::Packet(a, pcm_bytes, i);
    if (i >= c.want_count) {
      EXPECT_EQ(p.length, 0u) << i;  // room left zero
      continue;
    }
    EXPECT_EQ(p.offset, i * c.want_packet) << i;
    EXPECT_EQ(p.length, c.want_packet) << i;
    EXPECT_EQ(p.actual_length, c.want_actual[i]) << i;
  }
}

// The packet length is the announced length divided by the request's own count, before that count
// is limited to ten: 384 / 12 gives 32, not 38. Data fills the packets in order until it runs out:
// 100 bytes make 32, 32, 32, 4 and then zeros. In in_pcm_cut_to_answer 1900 bytes are cut first,
// leaving eight packets of 200 and one of 192, 1792 in all. A count of 0 must yield an answer
// without descriptors and not a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Table, IsoPackets,
    testing::Values(
        PacketCase{"out_twelve_packets", kVbusDirOut, 384, 12, 384, 10, 32, std::vector<uint32_t>(10, 32)},
        PacketCase{"out_short_data", kVbusDirOut, 320, 10, 100, 10, 32, {32, 32, 32, 4, 0, 0, 0, 0, 0, 0}},
        PacketCase{"out_one_packet", kVbusDirOut, 64, 1, 64, 1, 64, {64}},
        PacketCase{"in_less_pcm_than_buffer", kVbusDirIn, 640, 10, 320, 10, 64, {64, 64, 64, 64, 64, 0, 0, 0, 0, 0}},
        PacketCase{"in_pcm_cut_to_answer", kVbusDirIn, 2000, 10, 1900, 10, 200,
                   {200, 200, 200, 200, 200, 200, 200, 200, 192, 0}},
        PacketCase{"in_no_packets", kVbusDirIn, 320, 0, 320, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Dispatch queues this unlink like a stream request, whereas queue_stream_urb refuses one. The
// responder must therefore look at the command itself to choose the reply code; the sequence
// number is usable because it is among the words turned for an unlink.
TEST(IsoAnswers, UnlinkOnThePlaybackEndpointIsQueuedAndAnsweredWithCommand4) {
  DeviceRig rig;
  rig.Dispatch(Transfer(1, kVbusDirOut, 320, 10, Bytes(320, 0), 30, USBIP_CMD_UNLINK));
  const Bytes queued = DeviceRig::Pop(rig.dev()->audio.pb_cache_list);
  ASSERT_FALSE(queued.empty());
  response_pb_driver(queued.data(), static_cast<uint32_t>(queued.size()), rig.dev());
  ASSERT_EQ(rig.AnswerCount(), 1u);
  EXPECT_EQ(rig.Answers()[0].header.command, USBIP_RET_UNLINK);
  EXPECT_EQ(rig.Answers()[0].header.seqnum, 30u);
}

TEST(IsoAnswers, ControlAnswerDataIsCutToTheAnswersRoom) {
  DeviceRig rig;
  const Bytes big(3000, 0x66);
  platform::VbusHeader h;
  h.command = USBIP_CMD_SUBMIT;
  h.direction = kVbusDirIn;
  // Called directly with more data than an answer can hold. The header must report the length
  // after the cut, since the host reads exactly that many bytes before it expects the next header.
  vbus_reply(h, big.data(), rig.dev()->driver.get(), 3000);
  ASSERT_EQ(rig.AnswerCount(), 1u);
  EXPECT_EQ(rig.Answers()[0].size, 48u + kReplyDataMax);
  EXPECT_EQ(rig.Answers()[0].header.transfer_buffer_length, kReplyDataMax);
}

}  // namespace
