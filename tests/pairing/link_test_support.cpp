/*
 * Runs a helper program as a child process and reads its output line by line under a time limit,
 * next to small file helpers for the tests. The constructor wires two pipes and spawns the child;
 * ReadLine collects bytes in buffered_ and cuts lines from them, and WaitFor repeats ReadLine
 * until a fragment turns up. Lines handed out are also kept in seen_, so a failing test can print
 * what the child said. The destructor ends the child before it closes the pipes.
 */
#include "link_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/log.h"

extern char** environ;

namespace linktest {

std::string PkiFile(const std::string& name) { return std::string(PLEQ_BINARY_DIR) + "/tests/pki/" + name; }

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int out[2];
  int in[2];
  // O_CLOEXEC keeps the original descriptors out of the spawned program; the dup2 copies on 0, 1
  // and 2 do not carry the flag and stay open there. If a pipe cannot be made, pid_ stays -1 and
  // running() is false.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. Its other entries point into argv's strings,
  // which outlive the spawn call.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its copy of the write end, or read() would not report the end of output
  // once the child has gone.
  close(out[1]);
  close(in[0]);
  out_ = out[0];
  in_ = in[1];
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child, so that no zombie stays behind for the rest of the test run.
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
  if (in_ >= 0) close(in_);
}

std::optional<std::string> PeerProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      seen_.push_back(line);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides whether to
    // go on.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      // At the end of output, a last line without a line end gets one added, so the next round
      // returns it. With nothing buffered the answer is nothing.
      if (!buffered_.empty()) buffered_ += '\n';
      else return std::nullopt;
      continue;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> PeerProcess::WaitFor(const std::string& fragment, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One deadline covers the whole search; each ReadLine gets just the time that is left, so a
    // chatty child cannot stretch the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = ReadLine(left);
    if (!line) return std::nullopt;
    if (line->find(fragment) != std::string::npos) return line;
  }
}

std::string PeerProcess::Seen() const {
  std::string all;
  for (const std::string& l : seen_) all += l + "\n";
  return all;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  // The error_code overload reports a failure as false instead of throwing.
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  return static_cast<bool>(f);
}

}  // namespace linktest
