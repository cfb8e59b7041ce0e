// Pieces the RTCP tests share: RX channels fed with RTP packets and a
// wallclock hook with a fixed time.
#pragma once

#include <cstdint>
#include <vector>

#include "channel_fixture.h"

namespace rtcp_fixture {

constexpr uint32_t kRemoteSsrc = 0x5eed0001;

// Writes one L16 packet of one block to `rx` for each offset, with the
// sequence number first_seq + offset and the matching timestamp.
void FeedRx(channel_fixture::ProgramRx& rx, uint16_t first_seq, const std::vector<int>& offsets);

// Installs a get_ntp_time hook giving this time; removes it again.
class NtpHook {
 public:
  NtpHook(uint32_t seconds, uint32_t fraction);
  ~NtpHook();
  NtpHook(const NtpHook&) = delete;
  NtpHook& operator=(const NtpHook&) = delete;
};

}  // namespace rtcp_fixture
