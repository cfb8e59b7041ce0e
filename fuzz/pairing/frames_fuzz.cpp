// The phone's byte stream cut into frames. Input: byte 0 picks the framing
// the pair manager starts in (old, new, new with version 2), byte 1 the size
// of the reads the rest arrives in; the rest is what the phone sent.
//
// Besides memory errors it checks that the frames taken do not depend on how
// the stream was cut into reads: the same bytes in large reads and in reads
// of the chosen size must yield the same commands with the same payloads.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "pairing/pair_manager.h"
#include "pairing/wire.h"

namespace {

struct Taken {
  int32_t cmd;
  std::vector<uint8_t> data;
  bool operator==(const Taken&) const = default;
};

int Silent(int, int, const char*, va_list) { return 0; }

pair_manager* Manager() {
  static pair_manager* pm = [] {
    g_log_hook.store(Silent);
    pair_manager* p = pair_manager_create_unstarted();
    if (p == nullptr) std::abort();
    // Acknowledgements go nowhere: no socket, and never a connection attempt.
    p->link.stop.store(1);
    return p;
  }();
  return pm;
}

// The largest read whose frames always fit into the FIFO at once: less than
// one frame is held before it, and its frames take two bytes at least.
constexpr size_t kLargeRead = 2 * (event_fifo::kMaxMessages - 2);

void Reset(pair_manager* pm, int32_t peer_version) {
  recv_reset(pm);
  pm->sent_list.Clear();
  pm->recv_list.Clear();
  pm->peer_version = peer_version;
  // A few requests awaiting their acks, so acknowledgements find something.
  for (uint32_t seq = 1; seq <= 4; ++seq) {
    pleq_frame_header h;
    h.cmd = 0x19;
    h.version = 2;
    h.seq = seq;
    pm->sent_list.Add(h, nullptr, 0);
  }
}

void Drain(pair_manager* pm, std::vector<Taken>& out) {
  while (event_msg* m = event_get(pm->fifo)) {
    if ((m->data == nullptr) != (m->len == 0)) std::abort();
    Taken t{m->cmd, {}};
    if (m->data) t.data.assign(m->data, m->data + m->len);
    out.push_back(std::move(t));
    event_msg_free(m);
  }
}

std::vector<Taken> Run(pair_manager* pm, int32_t peer_version, const uint8_t* data, size_t size, size_t read) {
  Reset(pm, peer_version);
  std::vector<Taken> taken;
  for (size_t off = 0; off < size; off += read) {
    const size_t n = size - off < read ? size - off : read;
    recv_handle_bytes(pm, data + off, n);
    // Whatever is held is less than one frame.
    if (pm->rx_held >= kRxFrameMax) std::abort();
    Drain(pm, taken);
  }
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pair_manager* pm = Manager();
  const int32_t peer_version = data[0] % 3;
  const size_t read = 1 + data[1];
  data += 2;
  size -= 2;
  const std::vector<Taken> large = Run(pm, peer_version, data, size, kLargeRead);
  const std::vector<Taken> pieces = Run(pm, peer_version, data, size, read);
  if (large != pieces) std::abort();
  return 0;
}
