// The program's one contact with libdsp: the library configuration, one TX
// and one RX channel with their PCM buffers, set up for the call audio of
// the virtual USB phone (L16 at 16000 or 32000 Hz, payload type 108, 10 ms
// packets, a 20 to 120 ms jitter buffer).
//
// The state is process-wide and has no lock: libdsp_init runs while a
// device is opened, before its threads start, and afterwards the device's
// audio thread alone drives the channels. So it serves one device at a
// time, which is all the pair manager ever holds.
#pragma once

#include <cstdint>

#include "libdsp/object.h"
#include "libdsp/rx_channel.h"
#include "libdsp/tx_channel.h"

inline constexpr uint32_t kCallPayloadType = 108;
inline constexpr uint32_t kCallPacketMs = 10;
inline constexpr uint32_t kJitterMinMs = 20;
inline constexpr uint32_t kJitterMaxMs = 120;
inline constexpr uint32_t kJitterStartMs = 60;

struct libdsp_state {
  dsp_tx* tx;  // always &tx_channel
  int32_t tx_rate;
  dsp_tx tx_channel;
  dsp_pcm_buffer tx_in;   // the TX step writes its PCM here
  dsp_pcm_buffer tx_out;  // unused by the TX channel
  int16_t* tx_pcm;        // the samples of tx_in
  int32_t tx_block_bytes; // one 10 ms block: 320 at 16000 Hz, 640 at 32000 Hz
  dsp_rx* rx;  // always &rx_channel
  int32_t rx_rate;
  dsp_rx rx_channel;
  dsp_pcm_buffer rx_in;   // unused by the RX channel
  dsp_pcm_buffer rx_out;  // the RX step copies its samples out
  int16_t* rx_pcm;        // the samples of rx_out
  int32_t rx_block_bytes;
};

extern libdsp_state g_libdsp;

// Fills the library configuration, clears the state and sets both channels
// up at 16000 Hz. 0.
int libdsp_init();
// Reconfigures and re-opens a channel for rate_hz; a rate other than 16000
// and 32000 keeps the channel's current one. Each reset starts a new TX
// stream or an empty jitter buffer. 0; the channel's open result is not
// reported (a channel that failed to open gives no packets and silence).
int libdsp_TX_reset(int rate_hz);
int libdsp_RX_reset(int rate_hz);
// The next RTP packet of the TX channel written into packet (capacity
// bytes; an L16 packet of 10 ms at 32000 Hz is 652): its length, 0 when
// there is none. RTCP compounds are dropped.
int libdsp_TX_RTP(uint8_t* packet, int capacity);

// The library's clock hooks: RTCP is off, so nothing reads a time; they
// write nothing and return 0.
int libdsp_clock_stub(uint32_t* now);
int libdsp_clock_stub(uint32_t* seconds, uint32_t* fraction);
