// One hour of call audio both ways on the manual clocks, as fast as it runs
// (well under a minute): the phone's clock 300 ppm off ours, its packets
// lost, reordered and delayed by a fixed trace. Prints each minute (the tone
// the host heard, the playout's largest level) and a summary; exits 1 when
// the call was not healthy throughout. The test suite runs two minutes of
// the same call; this is the long one.
//
//   soak_call_audio [--minutes N] [--ppm P] [--rate HZ] [--srtp 0|1] [--seed S]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/media/call_soak.h"

int main(int argc, char** argv) {
  media_test::SoakOptions o;
  o.minutes = 60;
  o.rate = 32000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (opt == "--minutes") o.minutes = value;
    else if (opt == "--ppm") o.ppm = value;
    else if (opt == "--rate") o.rate = value;
    else if (opt == "--srtp") o.srtp = value;
    else if (opt == "--seed") o.seed = static_cast<uint32_t>(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  auto rss_kb = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
  };
  const auto begin = std::chrono::steady_clock::now();
  long rss_after_first = 0;
  bool healthy = true;
  const media_test::SoakResult r = media_test::RunSoak(o, [&](int minute, const media_test::SoakMinute& m) {
    if (minute == 1) rss_after_first = rss_kb();
    const bool ok = m.freq > 660 && m.freq < 740 && m.rms > 2800 && m.max_buffer_ms <= 200;
    healthy = healthy && ok;
    std::printf("minute %3d: heard %.1f Hz rms %.0f, playout level up to %d ms%s\n", minute, m.freq, m.rms,
                m.max_buffer_ms, ok ? "" : "  <- unhealthy");
    return true;
  });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const long rss_end = rss_kb();
  healthy = healthy && r.pc_packets == r.steps && r.pc_seq_errors == 0 && r.phone_unprotect_failures == 0 &&
            r.capture_answers == r.steps && r.still_streaming && r.reopened &&
            rss_end - rss_after_first < 1024;
  std::printf("%lld steps (%d min of audio) in %.1f s; phone sent %lld (%lld lost on purpose), PC sent %lld "
              "(%lld out of order); max RSS %ld kB after minute 1, %ld kB at the end; %s\n",
              static_cast<long long>(r.steps), o.minutes, seconds, static_cast<long long>(r.phone_sent),
              static_cast<long long>(r.phone_lost), static_cast<long long>(r.pc_packets),
              static_cast<long long>(r.pc_seq_errors), rss_after_first, rss_end, healthy ? "healthy" : "NOT healthy");
  return healthy ? 0 : 1;
}
