// The log and the configuration used from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/config.h"
#include "common/log.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::TempDir;

// The level only moves between 6 and 7, and the two settings change in separate calls, so writers
// may meet a half-switched filter; no such mix may drop an INFO line.
TEST(StartupThreads, ConcurrentLinesStayWholeWhileTheFilterChanges) {
  TempDir dir;
  std::string path = dir / "Pleq.log";
  g_Log.Init(6, path, "");
  // Taken after Init so that whatever opening the log wrote is cut off before the writers' lines
  // are parsed.
  size_t banner = ReadFile(path).size();
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    bool on = false;
    while (!stop) {
      g_Log.SetDebug(on = !on);
      g_Log.SetLevel(on ? 6 : 7);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_print(LOG_FILE_APP, LOG_INFO, "writer %d line %d end\n", t, i);
    });
  }
  for (auto& w : writers) w.join();
  // Stopped only after the writers have joined, so the filter keeps changing for as long as lines
  // are being written.
  stop = true;
  toggler.join();
  g_Log.SetDebug(false);

  std::istringstream in(ReadFile(path).substr(banner));
  std::string line;
  // The pattern ends in \r although the format string holds only \n: the log writes CRLF line
  // ends, and getline removes just the \n.
  const std::regex shape(R"(\[\d{2}/\d{2}/\d{4} : \d{2}:\d{2}:\d{2}\.\d{3}\] INFO: writer (\d) line (\d+) end\r)");
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each writer's lines in its order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);  // level 6 or debug: every INFO line passes
  g_Log.CloseFiles();
  g_log_hook.store(nullptr);
  g_log_whook.store(nullptr);
}

// One thread reloads without pause while 200 updates run, each setting the counter to its own
// index, so the last value is 199.
TEST(StartupThreads, ConcurrentUpdatesAndLoadsNeverTearTheFile) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.path());
  g_Config.ResetForTest();
  g_Config.Load();
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    while (!stop) g_Config.Load();
  });
  for (int i = 0; i < 200; ++i) {
    g_Config.Update([i](CConfig& c) { c.AlreadyAutoTestCount = i; });
  }
  stop = true;
  loader.join();
  // This load runs after the loader has ended, so the 199 checked next comes from the file and not
  // from a value left in memory.
  g_Config.Load();
  EXPECT_EQ(g_Config.AlreadyAutoTestCount.load(), 199);
  g_Config.ResetForTest();
}

}  // namespace
