// Helpers of the link tests: a child process that stands in for the phone,
// the captured program log, and a private data folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/common/log_capture.h"
#include "tests/common/test_support.h"

namespace linktest {

// The test PKI that the build made (tests/tools/make_test_pki.sh).
std::string PkiFile(const std::string& name);

using ::LogCapture;

// A child process with its standard output and error on one pipe, and its
// standard input kept open until it ends. Killed when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const { return pid_ > 0; }
  // The next output line (without its line end), or nothing when none came
  // within the time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Reads lines until one contains the fragment; that line, or nothing.
  std::optional<std::string> WaitFor(const std::string& fragment, std::chrono::milliseconds timeout);
  // Every line read so far.
  const std::vector<std::string>& seen() const { return seen_; }
  std::string Seen() const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffered_;
  std::vector<std::string> seen_;
};

using test_support::TempDir;

bool CopyFile(const std::string& from, const std::string& to);
bool WriteFile(const std::string& path, const std::string& content);

}  // namespace linktest
