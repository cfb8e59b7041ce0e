// The time from posting a command for the phone to its bytes arriving on
// the phone's socket, through the pair manager's FIFO, its worker, the
// dispatcher and the wire: with the FIFO's wake event, which ends the
// worker's wait at once, and without it, when the message waits for the end
// of the idle worker's longest wait (what a lost wake would cost). The phone
// is a loopback TCP socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "pairing/cmd_tables.h"
#include "pairing/pair_manager.h"
#include "bench/bench_main.h"

namespace {

int Silent(int, int, const char*, va_list) { return 0; }

int SendEmpty(void* ctx, const event_msg* msg) {
  auto* pm = static_cast<pair_manager*>(ctx);
  pm->link.phone_ip = INADDR_LOOPBACK;
  send_cmd_to_phone(0, pm, nullptr, static_cast<uint8_t>(msg->cmd));
  return 0;
}

int EndAtExit(void* ctx, const event_msg*) {
  auto* pm = static_cast<pair_manager*>(ctx);
  if (pm->exiting.load() == 1) pm->running.store(0);
  return 0;
}

bool ReadExactly(int fd, size_t n) {
  uint8_t buf[16];
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void BM_PostedCommandToSocket(benchmark::State& state) {
  const bool with_wake = state.range(0) != 0;
  g_log_hook.store(Silent);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "send_empty_cmd", SendEmpty);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_stop_pair", EndAtExit);

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    state.SkipWithError("no loopback listener");
    return;
  }
  phone_link_set_port(ntohs(a.sin_port));

  pair_manager* pm = nullptr;
  if (pair_manager_init(&pm) != 0) {
    state.SkipWithError("pair_manager_init failed");
    return;
  }
  // Without its wake event the FIFO is what the worker finds at the end of
  // its wait; nothing else posts, so the change cannot race a poster.
  if (!with_wake) pm->fifo->wake = nullptr;

  // The first command connects; the loop then measures the open link.
  pair_manager_post_cmd(pm, PLEQ_CMD_C2P_CFG_CANCEL, 0, nullptr, 0);
  int phone = accept(listener, nullptr, nullptr);
  if (phone < 0 || !ReadExactly(phone, 2)) {
    state.SkipWithError("no connection from the pair manager");
  } else {
    // Each command is posted at a random moment of the worker's longest wait,
    // as commands come in the program; posting right after the previous one
    // arrived would always hit the wait's beginning.
    std::mt19937 random(5);
    double worst_us = 0;
    std::uniform_int_distribution<int> phase_us(0, kPairManagerLongestWaitMs * 1000);
    for (auto _ : state) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(random)));
      state.ResumeTiming();
      const auto posted = std::chrono::steady_clock::now();
      pair_manager_post_cmd(pm, PLEQ_CMD_C2P_CFG_CANCEL, 0, nullptr, 0);
      if (!ReadExactly(phone, 2)) {
        state.SkipWithError("the command did not arrive");
        break;
      }
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - posted).count();
      if (us > worst_us) worst_us = us;
    }
    state.counters["max_us"] = worst_us;
  }

  pm->exiting.store(1);
  pair_manager_stop_pair(pm, UNPAIR_REASON_USER_STOP);
  while (pair_manager_deinit(pm) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (phone >= 0) close(phone);
  close(listener);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "send_empty_cmd", nullptr);
  cmd_register_handler(CMD_OWNER_PAIR_MANAGER, "handle_notify_stop_pair", nullptr);
  g_log_hook.store(nullptr);
}

}  // namespace

BENCHMARK(BM_PostedCommandToSocket)->ArgName("wake")->Arg(1)->Iterations(200)->UseRealTime()->Unit(
    benchmark::kMicrosecond);
// Each iteration waits up to a second: fewer of them.
BENCHMARK(BM_PostedCommandToSocket)->ArgName("wake")->Arg(0)->Iterations(20)->UseRealTime()->Unit(
    benchmark::kMicrosecond);

PLEQ_BENCH_MAIN()
