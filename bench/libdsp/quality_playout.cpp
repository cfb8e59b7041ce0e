// Quality harness for the playout (a measuring program, not a test): speech
// made by espeak-ng at 16 kHz goes through loss traces and delay traces.
//
// Loss: Bernoulli 1, 5, 10 and 20 % and bursts; our RX channel against
// zero insertion, repeat-last and spandsp's concealment at the same fixed
// delay, scored over the lost blocks by log-spectral distance (dB, lower is
// better) and segmental SNR (dB, higher is better).
// Delay: gamma jitter, delay spikes and +-300 ppm clock drift; our RX
// channel against speexdsp's jitter buffer: mean added delay and late-loss
// rate.
//
// Usage: quality_playout [seconds of speech, default 60]
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libdsp/rx_channel.h"

// spandsp's headers come after the standard ones, telephony.h first.
// clang-format off
#include <spandsp/telephony.h>
#include <spandsp/plc.h>
// clang-format on
#include <speex/speex_jitter.h>

namespace {

constexpr int kRate = 16000;
constexpr int kBlock = 160;

const char* kText =
    "The quick brown fox jumps over the lazy dog. A telephone call carries the voice across the network, "
    "where packets may arrive late, out of order, or not at all. The receiver keeps a small buffer and hides "
    "what is missing. Seven silver ships sailed slowly past the harbour wall while the evening light faded. "
    "Please call me back tomorrow morning at nine thirty, and bring the quarterly figures with you. ";

std::vector<int16_t> Speech(int seconds) {
  std::vector<int16_t> all;
  const std::string cmd = std::string("espeak-ng -v en-us -s 160 --stdout \"") + kText +
                          "\" | sox -R -t wav - -r 16000 -b 16 -c 1 -e signed-integer -t raw - 2>/dev/null";
  while (static_cast<int>(all.size()) < seconds * kRate) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) std::exit(2);
    int16_t buf[4096];
    size_t got = 0;
    const size_t before = all.size();
    while ((got = fread(buf, sizeof buf[0], 4096, p)) > 0) all.insert(all.end(), buf, buf + got);
    pclose(p);
    if (all.size() == before) {
      std::fprintf(stderr, "espeak-ng or sox gave no audio\n");
      std::exit(2);
    }
  }
  all.resize(static_cast<size_t>(seconds * kRate) / kBlock * kBlock);
  return all;
}

// ---- scores over one block ----

std::vector<double> PowerSpectrum(const int16_t* x, int n) {
  // 256-point DFT of the Hann-windowed block (n <= 256), bins 1..127.
  std::vector<double> p(128);
  for (int k = 1; k < 128; ++k) {
    std::complex<double> s = 0;
    for (int i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
      s += w * x[i] * std::polar(1.0, -2 * M_PI * k * i / 256.0);
    }
    p[static_cast<size_t>(k)] = std::norm(s) + 1e3;
  }
  return p;
}

double Lsd(const int16_t* ref, const int16_t* x) {
  const std::vector<double> a = PowerSpectrum(ref, kBlock);
  const std::vector<double> b = PowerSpectrum(x, kBlock);
  double s = 0;
  for (int k = 1; k < 128; ++k) {
    const double d = 10 * std::log10(a[static_cast<size_t>(k)] / b[static_cast<size_t>(k)]);
    s += d * d;
  }
  return std::sqrt(s / 127);
}

double SegSnr(const int16_t* ref, const int16_t* x) {
  double e = 0, d = 0;
  for (int i = 0; i < kBlock; ++i) {
    e += static_cast<double>(ref[i]) * ref[i];
    d += static_cast<double>(ref[i] - x[i]) * (ref[i] - x[i]);
  }
  const double snr = 10 * std::log10((e + 1) / (d + 1));
  return std::max(-10.0, std::min(35.0, snr));
}

struct Score {
  double lsd = 0, snr = 0;
  int n = 0;
  void Add(const int16_t* ref, const int16_t* x) {
    // Only blocks with speech in them count.
    double e = 0;
    for (int i = 0; i < kBlock; ++i) e += static_cast<double>(ref[i]) * ref[i];
    if (e / kBlock < 1e4) return;
    lsd += Lsd(ref, x);
    snr += SegSnr(ref, x);
    ++n;
  }
};

// ---- loss traces ----

std::vector<bool> Bernoulli(int blocks, double p, uint32_t seed) {
  std::mt19937 g(seed);
  std::bernoulli_distribution d(p);
  std::vector<bool> lost(static_cast<size_t>(blocks));
  for (int k = 20; k < blocks; ++k) lost[static_cast<size_t>(k)] = d(g);
  return lost;
}

// Gilbert model: mean burst 3 blocks, about 10 % lost.
std::vector<bool> Bursts(int blocks, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<bool> lost(static_cast<size_t>(blocks));
  bool bad = false;
  for (int k = 20; k < blocks; ++k) {
    bad = bad ? u(g) < 2.0 / 3 : u(g) < 0.037;
    lost[static_cast<size_t>(k)] = bad;
  }
  return lost;
}

std::vector<uint8_t> Packet(uint16_t seq, uint32_t ts, const int16_t* x) {
  std::vector<uint8_t> p(12 + 2 * kBlock);
  p[0] = 0x80;
  p[1] = 108;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  p[11] = 0x42;
  for (int i = 0; i < kBlock; ++i) {
    p[12 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(x[i]) >> 8);
    p[13 + 2 * i] = static_cast<uint8_t>(x[i]);
  }
  return p;
}

struct Rx {
  explicit Rx(uint32_t start_ms = 60) : rx(std::make_unique<dsp_rx>()) {
    dsp_rx_init(&rx->hdr);
    rx->hdr.output = &out;
    out.rate_code = kBlock;
    rx->codec_id = DSP_CODEC_L16_16K;
    rx->payload_type = 108;
    rx->min_delay_ms = 20;
    rx->max_delay_ms = 120;
    rx->start_delay_ms = start_ms;
    rx->changes = DSP_CHANGE_START;
    rx->hdr.open(&rx->hdr);
  }
  void Write(const std::vector<uint8_t>& p) {
    rx->hdr.write(&rx->hdr, p.data(), DSP_PACKET_RTP, static_cast<int>(p.size()));
  }
  const int16_t* Step() {
    rx->hdr.process(&rx->hdr);
    return out.samples;
  }
  std::unique_ptr<dsp_rx> rx;
  dsp_pcm_buffer out{};
};

// The delay (0..max) at which `out` from `at` on repeats `ref` for a whole
// block, or -1.
int DelayAt(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, size_t at, int max) {
  for (int d = 0; d <= max; ++d) {
    if (at + static_cast<size_t>(d) + kBlock > out.size() || at + kBlock > ref.size()) break;
    if (std::equal(ref.begin() + static_cast<long>(at), ref.begin() + static_cast<long>(at) + kBlock,
                   out.begin() + static_cast<long>(at) + d)) {
      return d;
    }
  }
  return -1;
}

void LossRow(const char* name, const std::vector<int16_t>& speech, const std::vector<bool>& lost) {
  const int blocks = static_cast<int>(speech.size()) / kBlock;
  // Ours: packets on time; the concealment is scored where the lost block
  // would have played, at the delay in effect just before it.
  Rx ours;
  std::vector<int16_t> out;
  for (int k = 0; k < blocks + 20; ++k) {
    if (k < blocks && !lost[static_cast<size_t>(k)]) {
      ours.Write(Packet(static_cast<uint16_t>(k), static_cast<uint32_t>(k * kBlock), speech.data() + k * kBlock));
    }
    const int16_t* b = ours.Step();
    out.insert(out.end(), b, b + kBlock);
  }
  Score s_ours, s_zero, s_repeat, s_plc;
  int delay = -1;
  plc_state_t* plc = plc_init(nullptr);
  std::vector<int16_t> prev(kBlock, 0), blk(kBlock);
  const std::vector<int16_t> zero(kBlock, 0);
  for (int k = 0; k < blocks; ++k) {
    const int16_t* ref = speech.data() + k * kBlock;
    if (!lost[static_cast<size_t>(k)]) {
      const int d = DelayAt(speech, out, static_cast<size_t>(k * kBlock), 40 * kBlock);
      if (d >= 0) delay = d;
      std::copy(ref, ref + kBlock, blk.begin());
      plc_rx(plc, blk.data(), kBlock);
      std::copy(ref, ref + kBlock, prev.begin());
      continue;
    }
    if (delay >= 0) s_ours.Add(ref, out.data() + k * kBlock + delay);
    s_zero.Add(ref, zero.data());
    s_repeat.Add(ref, prev.data());
    plc_fillin(plc, blk.data(), kBlock);
    s_plc.Add(ref, blk.data());
  }
  plc_free(plc);
  auto row = [&](const char* who, const Score& s) {
    std::printf("| %-14s | %-14s | %6d | %6.2f | %6.2f |\n", name, who, s.n, s.n ? s.lsd / s.n : 0.0,
                s.n ? s.snr / s.n : 0.0);
  };
  row("ours", s_ours);
  row("spandsp PLC", s_plc);
  row("repeat-last", s_repeat);
  row("zero", s_zero);
}

// ---- delay traces ----

struct DelayResult {
  double mean_delay_ms;
  double late_pct;
};

// Arrival time in ms of packet k (sent at 10 k ms).
using DelayTrace = std::vector<double>;

DelayTrace Gamma(int blocks, double shape, double scale_ms, uint32_t seed) {
  std::mt19937 g(seed);
  std::gamma_distribution<double> d(shape, scale_ms);
  DelayTrace t(static_cast<size_t>(blocks));
  for (int k = 0; k < blocks; ++k) t[static_cast<size_t>(k)] = 10.0 * k + 20 + d(g);
  return t;
}

DelayTrace Spikes(int blocks, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 1);
  DelayTrace t(static_cast<size_t>(blocks));
  double spike = 0;
  for (int k = 0; k < blocks; ++k) {
    if (spike <= 0 && u(g) < 0.004) spike = 150 + 150 * u(g);
    t[static_cast<size_t>(k)] = 10.0 * k + 20 + std::max(0.0, spike) + 2 * u(g);
    spike -= 10;  // the queue drains at the sending rate
  }
  return t;
}

DelayTrace Drift(int blocks, double ppm, uint32_t seed) {
  std::mt19937 g(seed);
  std::gamma_distribution<double> d(2, 3);
  DelayTrace t(static_cast<size_t>(blocks));
  // The sender's clock runs ppm fast or slow: its 10 ms are 10 (1 + ppm) ms.
  for (int k = 0; k < blocks; ++k) t[static_cast<size_t>(k)] = 10.0 * k * (1 + ppm * 1e-6) + 20 + d(g);
  return t;
}

// Ours: packets written when they arrive, one block per 10 ms; the delay is
// the play time less the send time of the played samples (from the
// playout's played timestamp), the late loss the blocks concealed.
DelayResult OursOnDelays(const std::vector<int16_t>& speech, const DelayTrace& arrive, uint32_t start_ms) {
  const int blocks = static_cast<int>(arrive.size());
  std::vector<int> order(static_cast<size_t>(blocks));
  for (int k = 0; k < blocks; ++k) order[static_cast<size_t>(k)] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return arrive[static_cast<size_t>(a)] < arrive[static_cast<size_t>(b)]; });
  Rx ours(start_ms);
  size_t next = 0;
  double delay_sum = 0;
  uint32_t concealed = 0;
  int delay_n = 0;
  const int steps = blocks + 100;
  for (int s = 0; s < steps; ++s) {
    const double now = 10.0 * s;
    while (next < order.size() && arrive[static_cast<size_t>(order[next])] <= now) {
      const int k = order[next++];
      ours.Write(Packet(static_cast<uint16_t>(k), static_cast<uint32_t>(k * kBlock), speech.data() + k * kBlock));
    }
    ours.Step();
    // Concealment after the last packet is not late loss.
    if (s == blocks) concealed = ours.rx->playout_counters.op_samples[0];
    if (s > 50 && s < blocks) {
      const double played_ms = ours.rx->playout.played_ts / 16.0;
      delay_sum += now - played_ms;
      ++delay_n;
    }
  }
  const double late = std::max(concealed / static_cast<double>(kBlock), static_cast<double>(ours.rx->counters.late));
  return {delay_sum / std::max(1, delay_n), 100.0 * late / blocks};
}

// margin: extra buffering in timestamp units (speexdsp's own setting).
DelayResult SpeexOnDelays(const DelayTrace& arrive, spx_int32_t margin = 0) {
  const int blocks = static_cast<int>(arrive.size());
  std::vector<int> order(static_cast<size_t>(blocks));
  for (int k = 0; k < blocks; ++k) order[static_cast<size_t>(k)] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return arrive[static_cast<size_t>(a)] < arrive[static_cast<size_t>(b)]; });
  JitterBuffer* jb = jitter_buffer_init(kBlock);
  jitter_buffer_ctl(jb, JITTER_BUFFER_SET_MARGIN, &margin);
  char data[2 * kBlock] = {};
  size_t next = 0;
  int missing = 0, got_n = 0;
  double delay_sum = 0;
  for (int s = 0; s < blocks + 100; ++s) {
    const double now = 10.0 * s;
    while (next < order.size() && arrive[static_cast<size_t>(order[next])] <= now) {
      const int k = order[next++];
      JitterBufferPacket p{data,   sizeof data, static_cast<spx_uint32_t>(k * kBlock),
                           kBlock, 0,           static_cast<spx_uint32_t>(k)};
      jitter_buffer_put(jb, &p);
    }
    char out[2 * kBlock];
    JitterBufferPacket g{out, sizeof out, 0, 0, 0, 0};
    spx_int32_t off = 0;
    const int r = jitter_buffer_get(jb, &g, kBlock, &off);
    if (s > 50 && s < blocks) {
      if (r == JITTER_BUFFER_OK) {
        delay_sum += now - g.timestamp / 16.0;
        ++got_n;
      } else {
        ++missing;
      }
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  return {delay_sum / std::max(1, got_n), 100.0 * missing / std::max(1, blocks - 51)};
}

void DelayRow(const char* name, const std::vector<int16_t>& speech, const DelayTrace& t) {
  // The program's start delay (60 ms) and the minimum (20 ms).
  const DelayResult a = OursOnDelays(speech, t, 60);
  const DelayResult c = OursOnDelays(speech, t, 20);
  const DelayResult b = SpeexOnDelays(t);
  // speexdsp with its margin raised 5 ms at a time until its late loss is
  // no more than ours (at the program's start delay): the delay it needs
  // for the same late loss.
  DelayResult e = b;
  for (spx_int32_t margin = 0; margin <= 300 * 16 && e.late_pct > a.late_pct; margin += 5 * 16) {
    e = SpeexOnDelays(t, margin);
  }
  std::printf("| %-16s | %6.1f | %5.2f | %6.1f | %5.2f | %6.1f | %5.2f | %6.1f | %5.2f |\n", name, a.mean_delay_ms,
              a.late_pct, c.mean_delay_ms, c.late_pct, b.mean_delay_ms, b.late_pct, e.mean_delay_ms, e.late_pct);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const std::vector<int16_t> speech = Speech(seconds);
  const int blocks = static_cast<int>(speech.size()) / kBlock;
  std::printf("%d s of speech, %d blocks of 10 ms at 16 kHz\n\n", seconds, blocks);
  std::printf("| loss trace     | method         | blocks | LSD dB | segSNR |\n|---|---|---|---|---|\n");
  const double rates[] = {0.01, 0.05, 0.10, 0.20};
  for (double p : rates) {
    char name[32];
    std::snprintf(name, sizeof name, "Bernoulli %2.0f %%", p * 100);
    LossRow(name, speech, Bernoulli(blocks, p, 11));
  }
  LossRow("bursts ~10 %", speech, Bursts(blocks, 12));
  std::printf(
      "\n| delay trace | ours ms | late %% | ours, start 20 ms: ms | late %% | speexdsp ms | late %% |"
      " speexdsp at our late loss: ms | late %% |\n|---|---|---|---|---|---|---|---|---|\n");
  DelayRow("gamma k2 3ms", speech, Gamma(blocks, 2, 3, 21));
  DelayRow("gamma k2 10ms", speech, Gamma(blocks, 2, 10, 22));
  DelayRow("spikes", speech, Spikes(blocks, 23));
  DelayRow("drift +300 ppm", speech, Drift(blocks, 300, 24));
  DelayRow("drift -300 ppm", speech, Drift(blocks, -300, 25));
  return 0;
}
