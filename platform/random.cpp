/*
 * Random bytes come from getrandom unless another source is installed in one atomic pointer, read
 * afresh on each RandomBytes call; the pointer does not own the source, so its installer keeps it
 * alive.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

class KernelRandom final : public RandomSource {
 public:
  bool Fill(void* buf, size_t len) override {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
      // getrandom may return fewer bytes than asked, so the loop continues after those already
      // written.
      ssize_t n = getrandom(p, len, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
};

std::atomic<RandomSource*> g_source{nullptr};

}  // namespace

RandomSource& SystemRandom() {
  static KernelRandom source;
  return source;
}

bool RandomBytes(void* buf, size_t len) {
  RandomSource* s = g_source.load(std::memory_order_acquire);
  return (s ? *s : SystemRandom()).Fill(buf, len);
}

RandomSource* SetRandomSource(RandomSource* source) {
  RandomSource* prev = g_source.exchange(source, std::memory_order_acq_rel);
  return prev;
}

}  // namespace platform
