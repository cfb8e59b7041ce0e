// The audio path's log lines: handed to the log writer thread, never written
// by the thread that logs them, and dropped (counted, then reported) rather
// than waited for when the writer is behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/log.h"
#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::TempDir;

// A thread marked as the audio path's, logging `lines` lines; joined on
// every way out.
class AudioPathThread {
 public:
  explicit AudioPathThread(int lines)
      : thread_([this, lines] {
          log_defer_this_thread(true);
          for (int i = 0; i < lines; ++i) log_print(LOG_FILE_APP, LOG_INFO, "audio %d\n", i);
          file_ops_ = log_file_ops_this_thread();
          done_ = true;
        }) {}
  ~AudioPathThread() { Join(); }
  AudioPathThread(const AudioPathThread&) = delete;
  AudioPathThread& operator=(const AudioPathThread&) = delete;
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  uint64_t file_ops() const { return file_ops_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> file_ops_{1};
  std::thread thread_;
};

// Reads a FIFO into a string until stopped; joined on every way out.
class FifoReader {
 public:
  explicit FifoReader(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~FifoReader() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::string& text() const { return text_; }

 private:
  void Run() {
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int r = poll(&p, 1, 50);
      if (r == 1) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
          text_.append(buf, static_cast<size_t>(n));
          continue;
        }
      }
      if (stop_) return;
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::string text_;
  std::thread thread_;
};

class LogWriterThreads : public ::testing::Test {
 protected:
  void TearDown() override {
    g_Log.CloseFiles();
    g_log_hook.store(nullptr);
    g_log_whook.store(nullptr);
  }
  TempDir dir_;
};

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every line arrives, in order, once the log is flushed; the thread that
// logged them made no file operation.
TEST_F(LogWriterThreads, LinesArriveInOrderWithoutAFileOperationOnTheirThread) {
  const std::string path = dir_ / "Pleq.log";
  g_Log.Init(6, path, "");
  constexpr int kLines = 200;
  const uint64_t dropped = g_Log.DroppedLines();
  AudioPathThread audio(kLines);
  audio.Join();
  EXPECT_EQ(audio.file_ops(), 0u);
  g_Log.Flush();
  const std::string text = ReadFile(path);
  size_t at = 0;
  int seen = 0;
  for (int i = 0; i < kLines; ++i) {
    const size_t next = text.find(" INFO: audio " + std::to_string(i) + "\r\n", at);
    if (next == std::string::npos) break;
    at = next;
    ++seen;
  }
  EXPECT_EQ(seen + static_cast<int>(g_Log.DroppedLines() - dropped), kLines);
  EXPECT_EQ(g_Log.DroppedLines(), dropped) << "200 lines fit the queue while the writer is idle";
}

// The writer stuck on a file that takes nothing (a pipe nobody reads): the
// audio path's thread still finishes at once, its extra lines are dropped and
// counted, and once the writer can go on, one line says how many.
TEST_F(LogWriterThreads, StuckWriterDropsAndCountsInsteadOfWaiting) {
  const std::string path = dir_ / "Pleq.log";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader_fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader_fd, 0);
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{reader_fd};
  g_Log.Init(6, path, "");
  const uint64_t dropped = g_Log.DroppedLines();
  constexpr int kLines = 5000;  // far more than a pipe and the queue hold
  AudioPathThread audio(kLines);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!audio.done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool finished = audio.done();
  FifoReader reader(reader_fd);  // lets the writer go on (and any stuck thread end)
  audio.Join();
  ASSERT_TRUE(finished) << "the audio path waited for the log";
  EXPECT_EQ(audio.file_ops(), 0u);
  g_Log.Flush();
  g_Log.CloseFiles();
  reader.Stop();
  const uint64_t lost = g_Log.DroppedLines() - dropped;
  EXPECT_GT(lost, 0u);
  const std::string& text = reader.text();
  EXPECT_EQ(static_cast<uint64_t>(Count(text, " INFO: audio ")) + lost, static_cast<uint64_t>(kLines));
  std::smatch m;
  const std::regex said(R"( WARN: (\d+) log lines of the audio path dropped, the log writer was behind\r\n)");
  uint64_t reported = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), said); it != std::sregex_iterator(); ++it) {
    reported += std::stoull((*it)[1]);
  }
  EXPECT_EQ(reported, lost);
}

}  // namespace
