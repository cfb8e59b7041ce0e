// The bus driver's records and headers, and the fake bus the device's unit
// tests drive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/vbus.h"
#include "platform/vbus_fake.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = VbusFake::CallKind;

// Copies raw memory into a vector, so that a failed comparison prints the bytes instead of an
// address.
std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// Pins the 16-byte record byte by byte, not only by a round trip: an encoder and a decoder that
// share a mistake would still agree with each other.
TEST(VbusRecords, PluginRecordLayout) {
  struct Case {
    VbusPluginInfo info;
    std::vector<uint8_t> bytes;
  };
  // The first devid, 0x00010001, looks the same with its halves swapped; the second, 0x00020003,
  // must come out as 03 00 02 00 and so shows the order.
  const Case cases[] = {
      // The device's own record: devid 1-1, full speed, four interfaces, port 6.
      {{0x00010001, 0x1209, 0x0001, 0x0100, 2, 4, 0, 0, 0, 6},
       {0x01, 0x00, 0x01, 0x00, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0x02, 0x04, 0, 0, 0, 0x06}},
      // Ids from 0x8000 up are ordinary ids; the port is the last byte.
      {{0x00020003, 0x8001, 0xFFFF, 0x9999, 3, 1, 1, 2, 3, 127},
       {0x03, 0x00, 0x02, 0x00, 0x01, 0x80, 0xFF, 0xFF, 0x99, 0x99, 0x03, 0x01, 1, 2, 3, 0x7F}},
  };
  for (const Case& c : cases) {
    uint8_t out[kVbusPluginInfoBytes];
    EncodeVbusPluginInfo(c.info, out);
    EXPECT_EQ(Bytes(out, sizeof out), c.bytes);
    const VbusPluginInfo back = DecodeVbusPluginInfo(out);
    EXPECT_EQ(back.devid, c.info.devid);
    EXPECT_EQ(back.vendor, c.info.vendor);
    EXPECT_EQ(back.product, c.info.product);
    EXPECT_EQ(back.version, c.info.version);
    EXPECT_EQ(back.port, c.info.port);
    EXPECT_EQ(back.interface_protocol, c.info.interface_protocol);
  }
  // Filled with 9s first, so the three zero bytes after the port prove that the encoder writes all
  // four.
  uint8_t unplug[kVbusUnplugInfoBytes] = {9, 9, 9, 9};
  EncodeVbusUnplugInfo(6, unplug);
  EXPECT_THAT(Bytes(unplug, 4), ElementsAre(6, 0, 0, 0));
}

// Each header field lies at a fixed offset: seqnum at 4, transfer_flags at 20, setup at 40. The
// byte order changes the 32-bit words, while the eight setup bytes are copied unchanged in both
// orders.
TEST(VbusRecords, HeaderWordsInEitherOrderSetupAsIs) {
  VbusHeader h;
  h.command = 1;
  h.seqnum = 0x01020304;
  h.devid = 0x00010001;
  h.direction = 1;
  h.ep = 2;
  h.transfer_flags = 0xA0B0C0D0;
  h.transfer_buffer_length = 320;
  h.start_frame = 7;
  h.number_of_packets = 10;
  h.interval = 1;
  const uint8_t setup[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
  std::memcpy(h.setup, setup, 8);

  uint8_t big[kVbusHeaderBytes];
  StoreVbusHeader(h, VbusByteOrder::kBig, big);
  EXPECT_THAT(Bytes(big, 12), ElementsAre(0, 0, 0, 1, 1, 2, 3, 4, 0, 1, 0, 1));
  // The length follows the flags: 320 is 0x140, so its big-endian bytes are 0, 0, 0x01, 0x40.
  EXPECT_THAT(Bytes(big + 20, 8), ElementsAre(0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0x01, 0x40));
  EXPECT_THAT(Bytes(big + 40, 8), ElementsAreArray(setup));

  uint8_t host[kVbusHeaderBytes];
  StoreVbusHeader(h, VbusByteOrder::kHost, host);
  // Copying into a uint32_t reads the word in the machine's own order, so this check holds on
  // little-endian and big-endian machines alike.
  uint32_t word;
  std::memcpy(&word, host + 4, 4);
  EXPECT_EQ(word, 0x01020304u);
  EXPECT_THAT(Bytes(host + 40, 8), ElementsAreArray(setup));

  for (auto order : {VbusByteOrder::kBig, VbusByteOrder::kHost}) {
    uint8_t bytes[kVbusHeaderBytes];
    StoreVbusHeader(h, order, bytes);
    const VbusHeader back = LoadVbusHeader(bytes, order);
    EXPECT_EQ(back.seqnum, h.seqnum);
    EXPECT_EQ(back.transfer_flags, h.transfer_flags);
    EXPECT_EQ(back.transfer_buffer_length, h.transfer_buffer_length);
    EXPECT_EQ(back.interval, h.interval);
    EXPECT_EQ(0, std::memcmp(back.setup, setup, 8));
  }
}

// Gives each test a new fake bus. Handles are locals of the test bodies, so they close before the
// bus they belong to is destroyed.
class VbusFakeTest : public ::testing::Test {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; callers check
  // for null themselves. It adds a find and an open to the call log, which is why later tests
  // select calls by kind.
  std::unique_ptr<VbusHandle> OpenHandle() {
    std::string path;
    EXPECT_EQ(bus_.FindDevicePath("root\\corvaneusbipenum", &path), 0);
    return bus_.Open(path);
  }
  // A valid record that varies only in its port. The cast lets a test pass ports that must be
  // refused, such as 0 or -1.
  static std::vector<uint8_t> Record(int port) {
    VbusPluginInfo info{0x00010001, 0x1209, 0x0001, 0x0100, 2, 4, 0, 0, 0, static_cast<int8_t>(port)};
    std::vector<uint8_t> r(kVbusPluginInfoBytes);
    EncodeVbusPluginInfo(info, r.data());
    return r;
  }

  VbusFake bus_;
};

TEST_F(VbusFakeTest, FindsOnlyItsExactHardwareIdAndOpensItsPath) {
  std::string path;
  // Differs from the right id only in case, and still must not match.
  EXPECT_EQ(bus_.FindDevicePath("ROOT\\corvaneusbipenum", &path), -1);
  EXPECT_EQ(bus_.FindDevicePath("", &path), -1);
  EXPECT_EQ(bus_.FindDevicePath("root\\corvaneusbipenum", &path), 0);
  EXPECT_EQ(path, "fake-vbus");
  EXPECT_EQ(bus_.Open("other"), nullptr);
  bus_.SetOpenFails(true);
  EXPECT_EQ(bus_.Open(path), nullptr);
  bus_.SetOpenFails(false);
  {
    // The inner scope destroys the handle, which closes it: the open count falls back to 0 and the
    // log gains a close entry.
    auto h = bus_.Open(path);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(bus_.OpenHandles(), 1);
  }
  EXPECT_EQ(bus_.OpenHandles(), 0);

  const auto calls = bus_.Calls();
  // Three lookups, three opens and one close. A lookup logs the value it returned, 0 or -1; an
  // open logs 1 for a handle and 0 for null.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].kind, Kind::kFindDevicePath);
  EXPECT_EQ(calls[0].text, "ROOT\\corvaneusbipenum");
  EXPECT_EQ(calls[0].result, -1);
  EXPECT_EQ(calls[2].result, 0);
  EXPECT_EQ(calls[3].kind, Kind::kOpen);
  EXPECT_EQ(calls[3].text, "other");
  EXPECT_EQ(calls[3].result, 0);
  EXPECT_EQ(calls[4].result, 0);  // told to fail
  EXPECT_EQ(calls[5].kind, Kind::kOpen);
  EXPECT_EQ(calls[5].result, 1);
  EXPECT_EQ(calls[6].kind, Kind::kClose);
}

TEST_F(VbusFakeTest, PortsStatusFullShortOrRefused) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  bus_.SetPortUsed(1, true);
  bus_.SetPortUsed(5, true);
  uint8_t status[kVbusPortsStatusBytes];
  // The 0xEE fill tells a port reported as free (0) from a byte that was not written.
  std::memset(status, 0xEE, sizeof status);
  ASSERT_EQ(h->GetPortsStatus(status, sizeof status), 128);
  EXPECT_EQ(status[1], 1);
  EXPECT_EQ(status[2], 0);
  EXPECT_EQ(status[5], 1);
  EXPECT_EQ(status[127], 0);

  bus_.SetPortsStatusLength(100);
  std::memset(status, 0xEE, sizeof status);
  EXPECT_EQ(h->GetPortsStatus(status, sizeof status), 100);
  EXPECT_EQ(status[99], 0);
  EXPECT_EQ(status[100], 0xEE);  // a short answer leaves the rest alone

  // A length of -1 makes the call itself fail. The refused call is still logged, hence three
  // entries below.
  bus_.SetPortsStatusLength(-1);
  EXPECT_EQ(h->GetPortsStatus(status, sizeof status), -1);
  EXPECT_EQ(bus_.CallsOf(Kind::kGetPortsStatus).size(), 3u);
}

TEST_F(VbusFakeTest, PlugInRefusalsAreCountedAndRecorded) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  const auto record = Record(6);
  // The refusals count down: attempts one to three fail and the fourth succeeds, so the loop ends
  // with attempts at 3 and four logged calls, each with the full record.
  bus_.RefusePlugIns(3);
  int attempts = 0;
  while (h->PlugIn(record.data(), record.size()) != 0) ++attempts;
  EXPECT_EQ(attempts, 3);
  const auto plugins = bus_.CallsOf(Kind::kPlugIn);
  ASSERT_EQ(plugins.size(), 4u);
  for (const auto& c : plugins) EXPECT_EQ(c.bytes, record);
  EXPECT_EQ(plugins[3].result, 0);
  EXPECT_TRUE(bus_.PortUsed(6));

  // A taken port, a wrong size and a port out of range are refused.
  EXPECT_EQ(h->PlugIn(record.data(), record.size()), -1);
  // One byte short of the 16-byte record.
  EXPECT_EQ(h->PlugIn(record.data(), 15), -1);
  EXPECT_EQ(h->PlugIn(Record(0).data(), 16), -1);
  EXPECT_EQ(h->PlugIn(Record(-1).data(), 16), -1);

  // Port 7 is free and the record is valid, so only the standing refusal can explain these
  // failures.
  bus_.RefusePlugIns(VbusFake::kAlways);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h->PlugIn(Record(7).data(), 16), -1);
  EXPECT_FALSE(bus_.PortUsed(7));
}

TEST_F(VbusFakeTest, UnplugFreesThePortUnlessRefused) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->PlugIn(Record(6).data(), 16), 0);
  uint8_t unplug[kVbusUnplugInfoBytes];
  EncodeVbusUnplugInfo(6, unplug);
  // The refused calls must leave port 6 taken; the third call frees it, and a fourth finds nothing
  // to unplug.
  bus_.RefuseUnplugs(2);
  EXPECT_EQ(h->Unplug(unplug, sizeof unplug), -1);
  EXPECT_EQ(h->Unplug(unplug, sizeof unplug), -1);
  EXPECT_TRUE(bus_.PortUsed(6));
  EXPECT_EQ(h->Unplug(unplug, sizeof unplug), 0);
  EXPECT_FALSE(bus_.PortUsed(6));
  EXPECT_EQ(h->Unplug(unplug, sizeof unplug), -1);  // nothing there any more
  const auto calls = bus_.CallsOf(Kind::kUnplug);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(calls[2].bytes, ElementsAre(6, 0, 0, 0));
}

TEST_F(VbusFakeTest, InjectedRequestsAreReadInOrderAndCutToTheBuffer) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  uint8_t buf[64];
  // With nothing queued, Read returns 0 at once instead of blocking.
  EXPECT_EQ(h->Read(buf, sizeof buf), 0);
  EXPECT_FALSE(h->ReadEvent().TryWait());

  VbusHeader r;
  r.command = kVbusCmdSubmit;
  r.seqnum = 5;
  r.ep = 1;
  // A 48-byte header plus 3 data bytes gives the 51 bytes read below; the second request is 48 +
  // 40 = 88 bytes.
  const auto first = VbusFake::MakeRequest(r, {1, 2, 3});
  r.seqnum = 6;
  const auto second = VbusFake::MakeRequest(r, std::vector<uint8_t>(40, 7));
  bus_.InjectRequest(first);
  bus_.InjectRequest(second);
  EXPECT_TRUE(h->ReadEvent().TryWait());
  ASSERT_EQ(h->Read(buf, sizeof buf), 51);
  EXPECT_EQ(Bytes(buf, 51), first);
  EXPECT_EQ(LoadVbusHeader(buf, VbusByteOrder::kBig).seqnum, 5u);
  EXPECT_TRUE(h->ReadEvent().TryWait());  // one still waits
  // Only 64 of the 88 bytes fit. The other 24 are dropped, not kept for the next Read, so the
  // queue is empty afterwards.
  ASSERT_EQ(h->Read(buf, sizeof buf), 64);
  EXPECT_EQ(Bytes(buf, 64), std::vector<uint8_t>(second.begin(), second.begin() + 64));
  EXPECT_FALSE(h->ReadEvent().TryWait());
  EXPECT_EQ(bus_.PendingRequests(), 0u);
}

TEST_F(VbusFakeTest, WaitReadTimesOutStopsOnShutdownAndServesRequestsFirst) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  // Manual reset keeps the event set after a wait has seen it, so that one Set can stop several
  // threads.
  auto shutdown = Event::Create(ResetMode::kManual);
  uint8_t buf[128];
  EXPECT_EQ(VbusWaitRead(*h, shutdown.get(), buf, sizeof buf, 20), kVbusReadTimeout);
  // The shutdown event is optional, and a timeout of 0 only polls.
  EXPECT_EQ(VbusWaitRead(*h, nullptr, buf, sizeof buf, 0), kVbusReadTimeout);

  // Both are ready here. The request must win, or work queued before a shutdown would be lost; the
  // next call then reports the shutdown.
  shutdown->Set();
  bus_.InjectRequest(VbusFake::MakeRequest(VbusHeader{}));
  EXPECT_EQ(VbusWaitRead(*h, shutdown.get(), buf, sizeof buf, 1000), 48);
  EXPECT_EQ(VbusWaitRead(*h, shutdown.get(), buf, sizeof buf, 1000), kVbusReadShutdown);
  EXPECT_TRUE(shutdown->TryWait());  // left signalled for the other threads
}

TEST_F(VbusFakeTest, AnswersAreKeptUnlessShortOrRefused) {
  auto h = OpenHandle();
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> answer(48 + 4, 0x11);
  EXPECT_EQ(h->Write(answer.data(), answer.size()), 0);
  // One byte less than a header, so it cannot be an answer.
  EXPECT_EQ(h->Write(answer.data(), 47), -1);
  bus_.RefuseWrites(true);
  EXPECT_EQ(h->Write(answer.data(), answer.size()), -1);
  ASSERT_EQ(bus_.Answers().size(), 1u);
  EXPECT_EQ(bus_.Answers()[0], answer);
  // One answer is already there, so even a zero timeout succeeds; the second never comes, and that
  // wait runs out after 10 ms.
  EXPECT_TRUE(bus_.WaitForAnswers(1, 0));
  EXPECT_FALSE(bus_.WaitForAnswers(2, 10));
  const auto writes = bus_.CallsOf(Kind::kWrite);
  // The log holds the short and the refused write too, while Answers keeps only the accepted one.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].bytes.size(), 47u);
  EXPECT_EQ(writes[2].result, -1);
}

}  // namespace
}  // namespace platform
