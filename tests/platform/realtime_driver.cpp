// Starts threads that each ask for the audio path's real-time scheduling
// and prints, for the test that runs it: one "thread <tid> <outcome>" line
// per thread, then every log line as "log <level> <text>".
// Arguments: [threads (default 2)] [direct|nodirect]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/realtime.h"

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  platform::RealtimeOptions options;
  options.try_direct = !(argc > 2 && std::strcmp(argv[2], "nodirect") == 0);
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> logs;
  const platform::RealtimeLog log = [&](int level, const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    logs.push_back(std::to_string(level) + " " + text);
  };
  // One after another: the order of the lines is the order of the threads.
  for (int i = 0; i < threads; ++i) {
    std::thread t([&] {
      const platform::RealtimeOutcome o = platform::EnterAudioPath("pleq-driver", log, options);
      static const char* const kNames[] = {"fifo-direct", "fifo-rtkit", "nice-rtkit", "normal"};
      std::lock_guard<std::mutex> g(mu);
      lines.push_back("thread " + std::to_string(platform::CurrentThreadId()) + " " +
                      kNames[static_cast<int>(o)]);
    });
    t.join();
  }
  for (const std::string& l : lines) std::printf("%s\n", l.c_str());
  for (const std::string& l : logs) std::printf("log %s\n", l.c_str());
  return 0;
}
