// Shared pieces of the channel tests: an installed event queue, the
// channels opened as the program's adapter opens them, RTP packets built by
// hand, and a deterministic test signal.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libdsp/object.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"

namespace channel_fixture {

// A queue with `nodes` free nodes installed at `channel`; removes itself.
class InstalledQueue {
 public:
  InstalledQueue(uint32_t channel, int nodes);
  ~InstalledQueue();
  InstalledQueue(const InstalledQueue&) = delete;
  InstalledQueue& operator=(const InstalledQueue&) = delete;

  dsp_event_queue& queue() { return queue_; }
  std::vector<dsp_event> Posted();
  // Posted events with this code, oldest first.
  std::vector<dsp_event> Posted(uint32_t code);

 private:
  uint32_t channel_;
  dsp_event_queue queue_;
  std::vector<dsp_event> nodes_;
};

// The payload type and block length of the program's call audio.
constexpr uint32_t kProgramPt = 108;

inline int BlockSamples(int rate_hz) { return rate_hz / 100; }

// The program's TX channel: L16 at rate_hz (16000 or 32000), payload type
// 108, 10 ms packets, started; options 0.
struct ProgramTx {
  explicit ProgramTx(int rate_hz, uint32_t options = 0);
  // Opens the channel with its configuration as it stands.
  int Open() { return tx->hdr.open(&tx->hdr); }
  // Puts one block (of BlockSamples samples) in the input and processes it.
  void Step(const int16_t* samples);
  // The next packet, empty when read gives nothing; `result` gets read's
  // result.
  std::vector<uint8_t> Read(int* type = nullptr, int* result = nullptr, int capacity = 1600);

  std::unique_ptr<dsp_tx> tx;
  dsp_pcm_buffer in{};
  int rate;
};

// The program's RX channel: L16 at rate_hz, payload type 108, delays 20,
// 120 and 60 ms, started.
struct ProgramRx {
  explicit ProgramRx(int rate_hz, uint32_t options = 0, uint32_t options2 = 0);
  int Open() { return rx->hdr.open(&rx->hdr); }
  int Write(const std::vector<uint8_t>& packet, int type = DSP_PACKET_RTP);
  // Processes one block and returns it.
  std::vector<int16_t> Step();

  std::unique_ptr<dsp_rx> rx;
  dsp_pcm_buffer out{};
  int rate;
};

// An RTP packet: version 2, the given header fields and payload.
std::vector<uint8_t> RtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc,
                               const std::vector<uint8_t>& payload, bool marker = false);
// `n` payload bytes of a recognisable pattern.
std::vector<uint8_t> Payload(int n, uint8_t seed = 1);

// Sample i of a deterministic signal (a sum of two sawtooth waves) that
// uses the whole 16-bit range and repeats only after a long time.
int16_t SignalSample(uint32_t i);
// Block `k` of that signal, n samples.
std::vector<int16_t> SignalBlock(uint32_t k, int n);

}  // namespace channel_fixture
