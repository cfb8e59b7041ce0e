/*
 * Feeds RTP packets into a receive channel and pins the wallclock for a scope. The hook's
 * constructor stores the time in two file-level variables that the installed function reads back,
 * so a second NtpHook replaces the first one's time, and either destructor takes the hook away.
 */
#include "rtcp_fixture.h"

#include "libdsp/object.h"

namespace rtcp_fixture {
namespace {

uint32_t ntp_seconds = 0;
uint32_t ntp_fraction = 0;

int FixedNtp(uint32_t* seconds, uint32_t* fraction) {
  *seconds = ntp_seconds;
  *fraction = ntp_fraction;
  return 0;
}

}  // namespace

void FeedRx(channel_fixture::ProgramRx& rx, uint16_t first_seq, const std::vector<int>& offsets) {
  const int n = channel_fixture::BlockSamples(rx.rate);
  const std::vector<uint8_t> payload = channel_fixture::Payload(2 * n);
  for (int o : offsets) {
    const auto seq = static_cast<uint16_t>(first_seq + o);
    rx.Write(channel_fixture::RtpPacket(channel_fixture::kProgramPt, seq, static_cast<uint32_t>(seq) * n, kRemoteSsrc,
                                        payload));
  }
}

NtpHook::NtpHook(uint32_t seconds, uint32_t fraction) {
  ntp_seconds = seconds;
  ntp_fraction = fraction;
  dsp_config.get_ntp_time = FixedNtp;
}

NtpHook::~NtpHook() { dsp_config.get_ntp_time = nullptr; }

}  // namespace rtcp_fixture
