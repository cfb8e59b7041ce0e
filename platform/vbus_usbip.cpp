#include "platform/vbus_usbip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/crash_signal.h"
#include "platform/net.h"
#include "platform/pi_mutex.h"
#include "platform/realtime.h"
#include "platform/vbus_bytes.h"
#include "platform/vbus_usbip_iso.h"
#include "platform/vbus_usbip_peer.h"
#include "platform/vbus_usbip_ring.h"
#include "platform/vbus_usbip_wire.h"

namespace platform {
namespace {

using usbip::DeviceDescriptors;
using usbip::IsoCapture;
using usbip::IsoPlayback;
using usbip::OpRequest;
using usbip::Parse;
using usbip::PendingUrb;
using usbip::ReuseRing;
using usbip::UrbCommand;

constexpr int kLogErr = 3;
constexpr int kLogWarn = 4;
constexpr int kLogInfo = 6;
constexpr int kLogDebug = 7;

constexpr size_t kMaxConnections = 64;
// Answers a host has not taken off its socket yet, and requests of one host
// the program has not read yet: past these the host is disconnected rather
// than letting memory grow without bound.
constexpr size_t kMaxUnsentBytes = 16u << 20;
constexpr size_t kMaxQueuedBytes = 16u << 20;
// Bytes read from one connection per pass, so one busy host cannot starve
// the others.
constexpr size_t kReadPerPass = 256u << 10;
// Reports the device built for interrupt requests the host unlinked, kept
// for the host's next requests on that endpoint.
constexpr size_t kMaxKeptReports = 16;
// The device answers a stream's request within a step or two; one it has
// not answered after this was most likely dropped (a host's SET_INTERFACE
// restarts the device's queue) and no longer counts as held. Its answer is
// still taken if it comes, until it is much older.
constexpr int64_t kProxyPresumedLostUs = 50000;
constexpr int64_t kProxyForgottenUs = 2000000;

// Isochronous answers come from the device's audio thread, which must
// neither wait for the server's lock (a normal-priority thread may hold it)
// nor allocate: they are copied into slots made with the handle and handed
// over without a lock, and the server's thread takes them from there. An
// answer is at most a capture block of 1792 bytes with its header and ten
// packet descriptors; the slots hold well over 100 ms of both streams.
constexpr size_t kHandOverSlots = 64;
constexpr size_t kHandOverSlotBytes = 2048;
// Room kept in each queued request's slot, and in the buffers a stream's
// step builds in: a ten-packet request with a block of sound, or an answer.
constexpr size_t kQueuedRoom = 2048;
// Room kept from an import on for a host's input and output, and for the
// server's own requests at the device: more than a stream needs between
// two steps of a loaded machine.
constexpr size_t kConnRoom = 64u << 10;
constexpr size_t kProxyRoom = 64;

constexpr uint8_t kDescTypeDevice = 1;
constexpr uint8_t kDescTypeConfiguration = 2;

uint64_t NowMs() { return SystemClock().NowMs(); }

// The isochronous pace needs finer time than milliseconds.
int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// A host's audio driver keeps a dozen one-packet requests in flight: one
// wake per answer would wake the server's thread every millisecond. While a
// stream runs, the device answers the server's ten-packet requests once per
// 10 ms step, and each step's answers are taken together: the host's
// requests whose frames have passed are answered, all of the step together
// and never before their time, and the host's new requests are read. The
// device's own thread does that at the end of its step when the lock is
// free at once; otherwise its answers wake the server's thread once. The
// host's requests in flight cover a step and more. Only when the device
// misses its step does a timer stand in, this long after the next answer
// fell due (or after the last reading of the host's requests): long enough
// that a device keeping its steps always comes first.
constexpr int64_t kStepSlackUs = 12000;
// A host whose capture requests ran out with sound waiting is read again
// this soon: its next requests follow the answers at once.
constexpr int64_t kRanDryUs = 1000;
// No deadline in milliseconds, and no end to a wait in microseconds.
constexpr uint64_t kNothingDue = std::numeric_limits<uint64_t>::max();
constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

std::string BusId(int port) { return "1-" + std::to_string(port); }

// The port of a bus id "1-N", 0 when it names none.
int PortOfBusId(const std::string& busid) {
  if (busid.size() < 3 || busid.size() > 5 || busid.compare(0, 2, "1-") != 0) return 0;
  int port = 0;
  for (size_t i = 2; i < busid.size(); ++i) {
    if (busid[i] < '0' || busid[i] > '9') return 0;
    port = port * 10 + (busid[i] - '0');
  }
  if (busid[2] == '0') return 0;
  return port >= kVbusFirstPort && port <= kVbusLastPort ? port : 0;
}

// The host's requests may carry secrets (a sign-in's SET_REPORT on the HID
// interface); the server cannot tell which, so every buffer that held
// request bytes is wiped once they are handed on. explicit_bzero is a wipe
// the compiler may not drop as a dead store.

// Gives the receive buffer room for n bytes; the old storage is wiped
// before it is freed.
void ReserveWiping(std::vector<uint8_t>& v, size_t n) {
  if (n <= v.capacity()) return;
  std::vector<uint8_t> bigger;
  bigger.reserve(n);
  bigger.assign(v.begin(), v.end());
  if (!v.empty()) explicit_bzero(v.data(), v.size());
  v.swap(bigger);
}

// Appends to the receive buffer, growing it as ReserveWiping does.
void AppendWiping(std::vector<uint8_t>& v, const uint8_t* bytes, size_t n) {
  if (v.size() + n > v.capacity()) ReserveWiping(v, std::max(v.capacity() * 2, v.size() + n));
  v.insert(v.end(), bytes, bytes + n);
}

// Drops the first n bytes of the receive buffer; no copy of them, nor of
// the bytes moved forward, stays behind its end.
void ConsumeWiping(std::vector<uint8_t>& v, size_t n) {
  n = std::min(n, v.size());
  const size_t rest = v.size() - n;
  if (rest > 0 && n > 0) std::memmove(v.data(), v.data() + n, rest);
  if (n > 0) explicit_bzero(v.data() + rest, n);
  v.resize(rest);
}

}  // namespace

class UsbipHandle;

struct VbusUsbipServer::Core {
  enum class Fetch { kFetching, kReady, kFailed };

  struct Port {
    int number = 0;
    UsbipHandle* owner = nullptr;
    VbusPluginInfo record;
    Fetch fetch = Fetch::kFetching;
    uint64_t fetch_deadline = 0;
    int fetch_step = 0;
    uint32_t fetch_seq = 0;
    uint16_t fetch_length = 0;
    std::vector<uint8_t> device_desc;
    DeviceDescriptors desc;
    uint64_t importer = 0;
    // Host requests the program has not answered: by the program's seqnum,
    // and the host's seqnum to the program's.
    std::unordered_map<uint32_t, PendingUrb> pending;
    std::unordered_map<uint32_t, uint32_t> by_host;

    // While imported: the isochronous streams by endpoint number, adapted
    // to the device's ten-packet requests, and the interrupt-IN endpoints.
    struct Lane {
      struct Host {
        PendingUrb urb;
        VbusHeader header;
      };
      ReuseRing<Host> waiting{4};
      uint32_t at_device = 0;  // the program's seqnum of the one request the device holds
      std::deque<std::vector<uint8_t>> reports;  // answers whose request was unlinked
    };
    enum class ProxyKind { kCapture, kPlayback, kInterrupt };
    struct Proxy {
      uint32_t seq;  // the program's seqnum
      ProxyKind kind;
      uint32_t ep;
      int64_t issued_us;
    };
    std::map<uint32_t, std::unique_ptr<IsoCapture>> capture;
    std::map<uint32_t, std::unique_ptr<IsoPlayback>> playback;
    std::map<uint32_t, Lane> lanes;
    // Requests the server handed to the device on its own: a few per
    // stream, in no order; the room is kept from one to the next.
    std::vector<Proxy> proxies;
    Proxy* FindProxy(uint32_t seq) {
      for (Proxy& x : proxies) {
        if (x.seq == seq) return &x;
      }
      return nullptr;
    }
    bool HasProxy(uint32_t seq) const {
      return std::any_of(proxies.begin(), proxies.end(), [&](const Proxy& x) { return x.seq == seq; });
    }
    void EraseProxy(Proxy* x) {
      *x = proxies.back();
      proxies.pop_back();
    }
  };

  struct Conn {
    uint64_t id = 0;
    int fd = -1;
    std::string peer;
    bool urb_phase = false;
    int port = 0;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
    size_t out_off = 0;
    bool close_after_flush = false;
    bool dead = false;
    bool deferred = false;
    OpRequest op;
    bool op_parsed = false;
    uint64_t deadline = 0;
    // Closed when no operation has completed by then; 0 once one has.
    uint64_t idle_deadline = 0;
    size_t queued_bytes = 0;
    // The socket's receive low-water mark is raised (SetLowWaterLocked).
    bool low_water_raised = false;
    // The host's last input held more than its streams' submits (an
    // unlink, a control or an interrupt request): it is read as it comes
    // even while a stream runs, until it sends stream submits alone again.
    bool prompt = false;
    // When this connection's input was last read, and the earliest time
    // the requests of the reading now under way can have come.
    int64_t read_at_us = 0;
    int64_t input_since_us = 0;
    // The command being parsed, kept for the next (its packet list's room).
    UrbCommand cmd;
    // What the server's thread last waited for on its socket.
    short polled = 0;
  };

  explicit Core(VbusUsbipOptions o) : opt(std::move(o)), wake(Event::Create(ResetMode::kAuto)) {}
  ~Core() {
    if (stream_timer >= 0) close(stream_timer);
  }

  const VbusUsbipOptions opt;
  const std::unique_ptr<Event> wake;
  std::thread io;

  // Taken by the server's real-time thread and by the device's reader and
  // interrupt threads (normal priority): a holder of normal priority is
  // lifted to its real-time waiter's priority while it holds it.
  PiMutex mu;
  bool started = false;
  bool stopped = false;
  int listen_fd = -1;
  uint16_t bound_port = 0;
  uint32_t next_seq = 1;
  uint64_t next_conn = 1;
  std::map<int, Port> ports;
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<UsbipHandle*> handles;
  // Set by the first isochronous answer handed over after the server's
  // thread last took them, which alone wakes that thread: the answers of
  // one device step ride on one wake.
  std::atomic<bool> handed_over{false};
  // The server's thread holds the lock in one of its passes: answers to a
  // host are sent together at the pass's end, and nothing needs to wake
  // the thread, which looks at everything again before it waits. Also set
  // in a step taken on the device's thread (StepOnCaller), which sends at
  // its end too and wakes the server's thread only when it must look.
  bool in_pass = false;
  // While a stream runs, the hosts' requests are read at the device's
  // step (kStepSlackUs), not as each arrives: a host keeping a dozen
  // one-packet requests in flight sends one per millisecond. Only when no
  // step came for a while are they read at next_input_us instead.
  bool streaming = false;
  int64_t next_input_us = 0;
  // The streams' deadline for the server's thread (a timer it waits on):
  // a step on the device's thread moves it on without waking the thread.
  int stream_timer = -1;
  int64_t stream_timer_at_us = kNoEnd;  // what it is set to; kNoEnd: not set
  // Refused connections: any local user can make them, so their lines are
  // rate-limited (a few per window, then how many were left out).
  uint64_t refused_window_ms = 0;
  uint32_t refused_in_window = 0;
  uint64_t refused_unsaid = 0;
  // Buffers kept for the streams' steps, so that a step allocates nothing:
  // a request of the server's own while it is built, a reply while it is
  // built, a playback block on its way to the device.
  std::vector<uint8_t> request_room;
  std::vector<uint8_t> reply_room;
  std::vector<uint8_t> block_room;

  __attribute__((format(printf, 3, 4))) void Log(int level, const char* fmt, ...);
  bool MayLogRefusedLocked();

  int Start();
  void Stop();
  void Run();

  // Everything below runs with mu held.
  uint32_t NextSeqLocked();
  // Queues a copy of a request for the program's reader; the caller wipes
  // its own bytes.
  void PushLocked(UsbipHandle* owner, const std::vector<uint8_t>& bytes, int port, uint64_t conn);
  void PurgeLocked(UsbipHandle* owner, int port, uint64_t conn);
  void StartFetchLocked(Port& p);
  void IssueFetchLocked(Port& p, uint8_t type, uint16_t length);
  void FetchAnswerLocked(Port& p, const VbusHeader& h, const uint8_t* data, size_t present);
  void FailFetchLocked(Port& p, const char* why);
  usbip::DeviceRecord RecordOfLocked(const Port& p) const;
  bool HandleOpLocked(Conn& c, uint64_t now, bool first);
  void HandleUrbLocked(Conn& c, Port& p, const UrbCommand& cmd, const uint8_t* parsed);
  void SetUpStreamsLocked(Port& p);
  void ResetStreamsLocked(Port& p);
  bool WithdrawLocked(Port& p, uint32_t host_seqnum);
  bool HostSeqOpenLocked(const Port& p, uint32_t host_seqnum) const;
  size_t InFlightLocked(const Port& p) const;
  uint32_t AtDeviceLocked(const Port& p, Port::ProxyKind kind, uint32_t ep) const;
  void ProxyLocked(Conn& c, Port& p, Port::ProxyKind kind, VbusHeader h, const uint8_t* data = nullptr,
                   size_t size = 0);
  void PumpLocked(Conn& c, Port& p, int64_t now_us);
  void ProxyAnswerLocked(Port& p, Port::Proxy proxy, const VbusHeader& h, const uint8_t* answer,
                         size_t size);
  // After answers were appended to c.out.
  void AnsweredLocked(Conn& c);
  void TakeHandOversLocked();
  void FlushAllLocked();
  // The streams' part of a pass: what the hosts sent since the last step
  // is read (read_input), the answers handed over are taken, the answers
  // whose frames have passed go out.
  void StepStreamsLocked(bool read_input, uint64_t now, int64_t now_us);
  // After a pass's answers went out: whether a stream runs, and when the
  // hosts' requests are read next.
  void StreamsSteppedLocked(bool read_input, int64_t now_us);
  // When the server's thread must look at the streams next, kNoEnd when
  // nothing of theirs is due; and the timer set to it.
  int64_t StreamDeadlineLocked() const;
  void ArmStreamTimerLocked(int64_t at_us);
  // What the server's thread waits for on a connection's socket.
  short WantedEventsLocked(const Conn& c) const;
  // A device step's answers, just handed over on the calling thread: sent
  // from here when the lock is free at once, else the server's thread is
  // woken for them. Never waits for the lock.
  void StepOnCaller();
  int64_t NextStreamDueLocked() const;
  // Whether a host has isochronous requests waiting on any port.
  bool StreamingLocked() const;
  // Whether a host's capture requests ran out while sound waits for them.
  bool RanDryLocked() const;
  bool PeerAllowedLocked(int fd, const sockaddr_in& peer_sa, const std::string& peer);
  bool MakeRoomLocked();
  void ProcessInputLocked(Conn& c, uint64_t now);
  void SendLocked(Conn& c, const std::vector<uint8_t>& bytes);
  void FlushLocked(Conn& c);
  void KillLocked(Conn& c, int level, const std::string& why);
  void ReleaseImportLocked(Conn& c);
  void UnplugLocked(int port);
  void CloseLocked(uint64_t id);
  void AcceptLocked();
  // Lowers the socket's low-water mark, then reads what waits. at_step:
  // read on the device's step, not on the socket's readiness.
  void ReadLocked(Conn& c, uint64_t now, bool at_step = false);
  void ReadSocketLocked(Conn& c, uint64_t now, bool at_step = false);
  int WriteAnswerLocked(UsbipHandle* owner, const uint8_t* answer, size_t size);
  void SetLowWaterLocked(Conn& c, bool raised);
  bool PortStreamingLocked(const Port& p) const;
  // Reads what the hosts of this handle's ports sent below their raised
  // low-water marks.
  void ReadBelowLowWaterLocked(UsbipHandle* owner);
  // Calls fn with the connection of each host that imports a port of this
  // handle.
  template <typename Fn>
  void ForImportersLocked(UsbipHandle* owner, Fn fn) {
    for (auto& entry : ports) {
      const Port& p = entry.second;
      if (p.owner != owner || p.importer == 0) continue;
      auto c = conns.find(p.importer);
      if (c != conns.end()) fn(*c->second);
    }
  }
  void PushInterruptLocked(UsbipHandle* owner, const std::vector<uint8_t>& bytes, int port, uint64_t conn);
};

using Core = VbusUsbipServer::Core;

// The handle whose device step the calling thread is in (BeginStep), and
// whether an answer it handed over in it owes the server a wake.
thread_local UsbipHandle* t_step_of = nullptr;
thread_local bool t_step_owes_wake = false;

class UsbipHandle final : public VbusHandle {
 public:
  struct Queued {
    std::vector<uint8_t> bytes;
    int port = 0;
    uint64_t conn = 0;  // 0: the server's own request
  };
  // A request's queue: its slots keep their room, and their bytes are wiped
  // as each request leaves.
  using Queue = ReuseRing<Queued>;

  UsbipHandle(std::shared_ptr<Core> core, std::unique_ptr<Event> read_event)
      : core_(std::move(core)), read_event_(std::move(read_event)) {
    // Room for a stream's request in every slot from the start.
    for (Queue* q : {&queue_, &interrupt_queue_}) {
      q->ForEachSlot([](Queued& e) { e.bytes.reserve(kQueuedRoom); });
    }
  }

  ~UsbipHandle() override {
    std::lock_guard<PiMutex> g(core_->mu);
    std::vector<int> mine;
    for (const auto& [number, port] : core_->ports) {
      if (port.owner == this) mine.push_back(number);
    }
    for (int number : mine) core_->UnplugLocked(number);
    auto& hs = core_->handles;
    hs.erase(std::remove(hs.begin(), hs.end(), this), hs.end());
  }

  int GetPortsStatus(uint8_t* out, size_t size) override {
    if (out == nullptr || size < kVbusPortsStatusBytes) return -1;
    std::lock_guard<PiMutex> g(core_->mu);
    if (core_->stopped) return -1;
    std::memset(out, 0, kVbusPortsStatusBytes);
    for (const auto& entry : core_->ports) out[entry.first] = 1;
    return static_cast<int>(kVbusPortsStatusBytes);
  }

  int PlugIn(const uint8_t* record, size_t size) override {
    if (record == nullptr || size != kVbusPluginInfoBytes) return -1;
    const VbusPluginInfo info = DecodeVbusPluginInfo(record);
    if (info.port < kVbusFirstPort || info.port > kVbusLastPort) return -1;
    std::lock_guard<PiMutex> g(core_->mu);
    if (core_->stopped || core_->ports.count(info.port) != 0) return -1;
    Core::Port& p = core_->ports[info.port];
    p.number = info.port;
    p.owner = this;
    p.record = info;
    core_->Log(kLogInfo, "usbip: device %04x:%04x plugged in at %s", info.vendor, info.product,
               BusId(info.port).c_str());
    core_->StartFetchLocked(p);
    return 0;
  }

  int Unplug(const uint8_t* record, size_t size) override {
    if (record == nullptr || size != kVbusUnplugInfoBytes) return -1;
    const int port = static_cast<int8_t>(record[0]);
    std::lock_guard<PiMutex> g(core_->mu);
    auto it = core_->ports.find(port);
    if (it == core_->ports.end() || it->second.owner != this) return -1;
    core_->UnplugLocked(port);
    return 0;
  }

  Event& ReadEvent() override { return *read_event_; }

  void BeginStep() override {
    t_step_of = this;
    t_step_owes_wake = false;
  }

  void EndStep() override {
    if (t_step_of != this) return;
    t_step_of = nullptr;
    if (!t_step_owes_wake) return;
    t_step_owes_wake = false;
    core_->StepOnCaller();
  }

  bool TakeIsochronous(IsochronousTake take) override {
    std::lock_guard<PiMutex> g(core_->mu);
    take_ = std::move(take);
    return true;
  }

  // With the core's mutex held: hands a stream's request to the device's
  // taker; false when there is none or it left the request to Read.
  bool TakeStreamRequestLocked(std::vector<uint8_t>& request) { return take_ && take_(request.data(), request.size()); }

  int Read(uint8_t* buf, size_t size) override {
    std::lock_guard<PiMutex> g(core_->mu);
    if (core_->stopped) return -1;
    if (queue_.empty()) return 0;
    const int n = TakeLocked(queue_, buf, size);
    if (queue_.empty()) read_event_->Reset();
    return n;
  }

  bool TakeInterruptRequests(Event* arrived) override {
    if (arrived == nullptr) return false;
    std::lock_guard<PiMutex> g(core_->mu);
    interrupt_arrived_ = arrived;
    return true;
  }

  int ReadInterrupt(uint8_t* buf, size_t size) override {
    std::lock_guard<PiMutex> g(core_->mu);
    if (core_->stopped) return -1;
    core_->ReadBelowLowWaterLocked(this);
    if (interrupt_queue_.empty()) {
      // No request of the host's on its way: nobody will read its socket
      // on a tick, so what comes next must wake the server.
      core_->ForImportersLocked(this, [this](Core::Conn& c) { core_->SetLowWaterLocked(c, false); });
      return 0;
    }
    const int n = TakeLocked(interrupt_queue_, buf, size);
    // A later one wakes the device's thread anew.
    if (interrupt_queue_.empty()) interrupt_arrived_->TryWait();
    return n;
  }

  // With the core's mutex held: whether interrupt-IN requests go to
  // ReadInterrupt, and their queue.
  bool interrupts_apart() const { return interrupt_arrived_ != nullptr; }
  void PushInterruptLocked(const std::vector<uint8_t>& bytes, int port, uint64_t conn) {
    Push(interrupt_queue_, bytes, port, conn);
    if (interrupt_queue_.size() == 1) interrupt_arrived_->Set();
  }
  void PushLocked(const std::vector<uint8_t>& bytes, int port, uint64_t conn) { Push(queue_, bytes, port, conn); }

  int Write(const uint8_t* answer, size_t size) override {
    if (IsIsochronousAnswer(answer, size) && HandOver(answer, size)) {
      if (!core_->handed_over.exchange(true, std::memory_order_acq_rel)) {
        // In a step the wake waits for its end, which may send the step's
        // answers itself.
        if (t_step_of == this) {
          t_step_owes_wake = true;
        } else {
          core_->wake->Set();
        }
      }
      return 0;
    }
    std::lock_guard<PiMutex> g(core_->mu);
    // Answers handed over earlier go first.
    TakeHandOversLocked();
    return core_->WriteAnswerLocked(this, answer, size);
  }

  // With the core's mutex held: writes the answers handed over, in order.
  void TakeHandOversLocked() {
    for (;;) {
      Slot& slot = slots_[take_pos_ % kHandOverSlots];
      if (slot.seq.load(std::memory_order_acquire) != take_pos_ + 1) return;
      core_->WriteAnswerLocked(this, slot.bytes.data(), slot.size);
      slot.seq.store(take_pos_ + kHandOverSlots, std::memory_order_release);
      ++take_pos_;
    }
  }

  // With the core's mutex held.
  Queue& queue() { return queue_; }
  Queue& interrupt_queue() { return interrupt_queue_; }
  // Wipes and drops every queued request.
  void ClearQueuesLocked() {
    for (Queue* q : {&queue_, &interrupt_queue_}) {
      q->EraseIf([](Queued& e) {
        Wipe(e.bytes);
        return true;
      });
    }
  }
  static void Wipe(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  }

 private:
  // The request's bytes are copied into the room of the queue's next slot.
  static void Push(Queue& q, const std::vector<uint8_t>& bytes, int port, uint64_t conn) {
    Queued& slot = q.PushBack();
    slot.bytes.assign(bytes.begin(), bytes.end());
    slot.port = port;
    slot.conn = conn;
  }

  // Takes the oldest request of q into buf, cut to size; its bytes no
  // longer count against its host's queued bytes.
  int TakeLocked(Queue& q, uint8_t* buf, size_t size) {
    Queued& taken = q.front();
    if (taken.conn != 0) {
      auto it = core_->conns.find(taken.conn);
      if (it != core_->conns.end()) it->second->queued_bytes -= taken.bytes.size();
    }
    const size_t n = std::min(size, taken.bytes.size());
    if (n > 0) std::memcpy(buf, taken.bytes.data(), n);
    Wipe(taken.bytes);
    q.PopFront();
    return static_cast<int>(n);
  }

  // A slot is free for the writer whose position equals its seq, and holds
  // that writer's answer once seq is position + 1 (a bounded queue for many
  // writers and one reader, without a lock).
  struct Slot {
    std::atomic<uint64_t> seq{0};
    uint32_t size = 0;
    std::array<uint8_t, kHandOverSlotBytes> bytes;
  };

  static bool IsIsochronousAnswer(const uint8_t* answer, size_t size) {
    if (answer == nullptr || size < kVbusHeaderBytes || size > kHandOverSlotBytes) return false;
    const VbusHeader h = LoadVbusHeader(answer, VbusByteOrder::kHost);
    // Answers of other kinds carry no packets (0, or all ones as Linux
    // writes it).
    return h.command == kVbusRetSubmit && h.number_of_packets > 0 && h.number_of_packets <= 1024;
  }

  // False when every slot is taken: the caller then writes under the lock.
  bool HandOver(const uint8_t* answer, size_t size) {
    uint64_t pos = put_pos_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos % kHandOverSlots];
      const uint64_t seq = slot.seq.load(std::memory_order_acquire);
      if (seq == pos) {
        if (put_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          std::memcpy(slot.bytes.data(), answer, size);
          slot.size = static_cast<uint32_t>(size);
          slot.seq.store(pos + 1, std::memory_order_release);
          return true;
        }
      } else if (seq < pos) {
        return false;
      } else {
        pos = put_pos_.load(std::memory_order_relaxed);
      }
    }
  }

  std::shared_ptr<Core> core_;
  std::unique_ptr<Event> read_event_;
  Queue queue_{8};
  // Set by TakeInterruptRequests; the device's event, under the core's mutex.
  Event* interrupt_arrived_ = nullptr;
  Queue interrupt_queue_{4};
  IsochronousTake take_;  // under the core's mutex
  std::unique_ptr<std::array<Slot, kHandOverSlots>> slot_store_ = MakeSlots();
  std::array<Slot, kHandOverSlots>& slots_ = *slot_store_;
  std::atomic<uint64_t> put_pos_{0};
  uint64_t take_pos_ = 0;  // under the core's mutex

  static std::unique_ptr<std::array<Slot, kHandOverSlots>> MakeSlots() {
    auto slots = std::make_unique<std::array<Slot, kHandOverSlots>>();
    for (size_t i = 0; i < kHandOverSlots; ++i) (*slots)[i].seq.store(i, std::memory_order_relaxed);
    return slots;
  }
};

void Core::TakeHandOversLocked() {
  // Cleared before the slots are looked at: an answer handed over after
  // this wakes the thread again; one before it is among those taken here.
  handed_over.exchange(false, std::memory_order_acq_rel);
  for (UsbipHandle* h : handles) h->TakeHandOversLocked();
}

void Core::FlushAllLocked() {
  for (auto& entry : conns) {
    Conn& c = *entry.second;
    if (!c.dead && c.out_off < c.out.size()) FlushLocked(c);
  }
}

void Core::Log(int level, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  if (opt.log) {
    // Handed on in a string kept per thread: a line said on a stream's
    // path (a host's pause) takes no memory from the heap.
    thread_local std::string line;
    if (line.capacity() < sizeof text) line.reserve(sizeof text);
    line.assign(text);
    opt.log(level, line);
  } else if (level <= kLogWarn) {
    std::fprintf(stderr, "%s\n", text);
  }
}

int Core::Start() {
  in_addr addr{};
  if (inet_pton(AF_INET, opt.address.c_str(), &addr) != 1) {
    Log(kLogErr, "usbip: listen address \"%s\" is not an IPv4 address", opt.address.c_str());
    return -1;
  }
  if (addr.s_addr == htonl(INADDR_ANY)) {
    Log(kLogErr, "usbip: refusing to listen on all interfaces (%s)", opt.address.c_str());
    return -1;
  }
  if (!wake) {
    Log(kLogErr, "usbip: no wake event");
    return -1;
  }
  std::lock_guard<PiMutex> g(mu);
  if (started || stopped) return -1;
  if (!mu.inherits()) {
    Log(kLogWarn, "usbip: the server's lock cannot lend its waiters' priority (%s): a plain lock instead",
        std::strerror(mu.inheritance_error()));
  }
  int fd = TcpSocket();
  if (fd == kNoSocket || SetNonBlocking(fd) != 0) {
    Log(kLogErr, "usbip: socket: %s", std::strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = addr;
  sa.sin_port = htons(opt.port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
      LocalPort(fd) == 0) {
    Log(kLogErr, "usbip: cannot listen on %s:%u: %s", opt.address.c_str(), unsigned{opt.port},
        std::strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  stream_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (stream_timer < 0) {
    Log(kLogErr, "usbip: timerfd: %s", std::strerror(errno));
    CloseSocket(fd);
    return -1;
  }
  listen_fd = fd;
  bound_port = LocalPort(fd);
  started = true;
  io = std::thread([this] {
    CrashStackGuard crash_stack;
    // It answers the host's isochronous requests at their pace.
    EnterAudioPath("pleq-usbip", opt.log);
    Run();
  });
  Log(kLogInfo, "usbip: listening on %s:%u", opt.address.c_str(), unsigned{bound_port});
  return 0;
}

void Core::Stop() {
  {
    std::lock_guard<PiMutex> g(mu);
    if (stopped) return;
    stopped = true;
  }
  if (wake) wake->Set();
  if (io.joinable()) io.join();
  std::lock_guard<PiMutex> g(mu);
  std::vector<uint64_t> ids;
  for (const auto& entry : conns) ids.push_back(entry.first);
  for (uint64_t id : ids) CloseLocked(id);
  CloseSocket(listen_fd);
  for (UsbipHandle* h : handles) {
    h->ClearQueuesLocked();
    h->ReadEvent().Reset();
  }
  ports.clear();
}

uint32_t Core::NextSeqLocked() {
  // Unique among the requests still open on every port, 0 never used.
  for (;;) {
    const uint32_t seq = next_seq++;
    if (seq == 0) continue;
    bool used = false;
    for (const auto& entry : ports) {
      const Port& p = entry.second;
      if (p.pending.count(seq) != 0 || p.HasProxy(seq) ||
          (p.fetch == Fetch::kFetching && p.fetch_seq == seq)) {
        used = true;
        break;
      }
    }
    if (!used) return seq;
  }
}

void Core::PushLocked(UsbipHandle* owner, const std::vector<uint8_t>& bytes, int port, uint64_t conn) {
  owner->PushLocked(bytes, port, conn);
  owner->ReadEvent().Set();
}

void Core::PurgeLocked(UsbipHandle* owner, int port, uint64_t conn) {
  for (UsbipHandle::Queue* q : {&owner->queue(), &owner->interrupt_queue()}) {
    q->EraseIf([&](UsbipHandle::Queued& e) {
      const bool gone = port != 0 ? e.port == port : e.conn == conn;
      if (gone) UsbipHandle::Wipe(e.bytes);
      return gone;
    });
  }
  if (owner->queue().empty()) owner->ReadEvent().Reset();
}

void Core::PushInterruptLocked(UsbipHandle* owner, const std::vector<uint8_t>& bytes, int port, uint64_t conn) {
  owner->PushInterruptLocked(bytes, port, conn);
}

void Core::StartFetchLocked(Port& p) {
  p.fetch = Fetch::kFetching;
  p.fetch_deadline = NowMs() + static_cast<uint64_t>(std::max(0, opt.descriptor_wait_ms));
  p.fetch_step = 0;
  IssueFetchLocked(p, kDescTypeDevice, 18);
  // The server's thread waits for this deadline too, and may be waiting
  // with none now.
  wake->Set();
}

void Core::IssueFetchLocked(Port& p, uint8_t type, uint16_t length) {
  VbusHeader h;
  h.command = kVbusCmdSubmit;
  h.seqnum = NextSeqLocked();
  h.devid = p.record.devid;
  h.direction = kVbusDirIn;
  h.ep = 0;
  h.transfer_buffer_length = length;
  // GET_DESCRIPTOR from the device, as a host asks it.
  const uint8_t setup[8] = {0x80, 0x06, 0x00, type, 0x00, 0x00, static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  std::memcpy(h.setup, setup, sizeof setup);
  std::vector<uint8_t> bytes(kVbusHeaderBytes);
  StoreVbusHeader(h, VbusByteOrder::kBig, bytes.data());
  p.fetch_seq = h.seqnum;
  p.fetch_length = length;
  PushLocked(p.owner, bytes, p.number, 0);
}

void Core::FetchAnswerLocked(Port& p, const VbusHeader& h, const uint8_t* data, size_t present) {
  if (static_cast<int32_t>(h.transfer_flags) != 0) {
    FailFetchLocked(p, "the device refused GET_DESCRIPTOR");
    return;
  }
  const size_t n = std::min<size_t>({h.transfer_buffer_length, present, p.fetch_length});
  if (p.fetch_step == 0) {
    if (n < 18 || data[1] != kDescTypeDevice) {
      FailFetchLocked(p, "short device descriptor");
      return;
    }
    p.device_desc.assign(data, data + 18);
    p.fetch_step = 1;
    IssueFetchLocked(p, kDescTypeConfiguration, 9);
  } else if (p.fetch_step == 1) {
    if (n < 9 || data[1] != kDescTypeConfiguration || LoadLe16(data + 2) < 9) {
      FailFetchLocked(p, "short configuration descriptor");
      return;
    }
    p.fetch_step = 2;
    IssueFetchLocked(p, kDescTypeConfiguration, LoadLe16(data + 2));
  } else {
    DeviceDescriptors d;
    std::string why;
    if (!usbip::ParseDeviceDescriptors(p.device_desc.data(), p.device_desc.size(), data, n, &d,
                                       &why)) {
      FailFetchLocked(p, why.c_str());
      return;
    }
    p.desc = std::move(d);
    p.fetch = Fetch::kReady;
    p.fetch_seq = 0;
    Log(kLogInfo, "usbip: %s ready, %zu interfaces", BusId(p.number).c_str(),
        p.desc.interfaces.size());
    // Lists and imports waiting for this device go on in the server's thread.
    wake->Set();
  }
}

void Core::FailFetchLocked(Port& p, const char* why) {
  p.fetch = Fetch::kFailed;
  p.fetch_seq = 0;
  Log(kLogWarn, "usbip: descriptors of %s not available: %s", BusId(p.number).c_str(), why);
  wake->Set();
}

usbip::DeviceRecord Core::RecordOfLocked(const Port& p) const {
  usbip::DeviceRecord r;
  r.busid = BusId(p.number);
  r.path = "vbus/" + r.busid;
  r.busnum = p.record.devid >> 16;
  r.devnum = p.record.devid & 0xFFFF;
  r.speed = p.record.speed;
  r.vendor = p.record.vendor;
  r.product = p.record.product;
  r.bcd_device = p.record.version;
  r.device_class = p.desc.device_class;
  r.device_subclass = p.desc.device_subclass;
  r.device_protocol = p.desc.device_protocol;
  r.configuration_value = p.desc.configuration_value;
  r.num_configurations = p.desc.num_configurations;
  r.interfaces = p.desc.interfaces;
  return r;
}

// Answers a list or an import, or leaves it waiting (false) while the
// descriptors it needs are on their way.
bool Core::HandleOpLocked(Conn& c, uint64_t now, bool first) {
  std::vector<uint8_t> reply;
  if (c.op.code == usbip::kOpReqDevlist) {
    bool waiting = false;
    for (auto& entry : ports) {
      Port& p = entry.second;
      if (p.fetch == Fetch::kFailed && first) StartFetchLocked(p);
      if (p.fetch == Fetch::kFetching) waiting = true;
    }
    if (waiting && now < c.deadline) return false;
    std::vector<const Port*> ready;
    for (const auto& entry : ports) {
      if (entry.second.fetch == Fetch::kReady) {
        ready.push_back(&entry.second);
      } else {
        Log(kLogWarn, "usbip: %s left out of the device list: descriptors not known",
            BusId(entry.first).c_str());
      }
    }
    usbip::AppendOpHeader(usbip::kOpRepDevlist, usbip::kStOk, &reply);
    uint8_t count[4];
    StoreBe32(count, static_cast<uint32_t>(ready.size()));
    reply.insert(reply.end(), count, count + 4);
    for (const Port* p : ready) usbip::AppendDeviceRecord(RecordOfLocked(*p), true, &reply);
    Log(kLogDebug, "usbip: device list of %zu sent to %s", ready.size(), c.peer.c_str());
    c.idle_deadline = 0;
    c.close_after_flush = true;
    SendLocked(c, reply);
    return true;
  }

  const int number = PortOfBusId(c.op.busid);
  auto it = ports.find(number);
  uint32_t status = usbip::kStOk;
  if (it == ports.end()) {
    status = usbip::kStNoDev;
  } else if (it->second.importer != 0) {
    status = usbip::kStDevBusy;
  } else {
    Port& p = it->second;
    if (p.fetch == Fetch::kFailed && first) StartFetchLocked(p);
    if (p.fetch == Fetch::kFetching && now < c.deadline) return false;
    if (p.fetch != Fetch::kReady) status = usbip::kStDevErr;
  }
  usbip::AppendOpHeader(usbip::kOpRepImport, status, &reply);
  if (status != usbip::kStOk) {
    Log(kLogWarn, "usbip: import of \"%s\" by %s refused (status %u)", c.op.busid.c_str(),
        c.peer.c_str(), status);
    c.close_after_flush = true;
    SendLocked(c, reply);
    return true;
  }
  Port& p = it->second;
  usbip::AppendDeviceRecord(RecordOfLocked(p), false, &reply);
  p.importer = c.id;
  c.port = number;
  c.urb_phase = true;
  c.idle_deadline = 0;
  ReserveWiping(c.in, kConnRoom);
  c.out.reserve(kConnRoom);
  SetUpStreamsLocked(p);
  Log(kLogInfo, "usbip: %s imported by %s", BusId(number).c_str(), c.peer.c_str());
  SendLocked(c, reply);
  return true;
}

void Core::HandleUrbLocked(Conn& c, Port& p, const UrbCommand& cmd, const uint8_t* parsed) {
  const uint32_t seq = cmd.header.seqnum;
  // A HID host's interrupt request waits in its lane for the device's next
  // report, which the interrupt thread's tick sends: reading the host's next
  // input as it comes gains it nothing, and while a stream runs would wake
  // the server's thread twice for every report.
  const bool lane_request = !cmd.iso && cmd.header.direction == kVbusDirIn && p.lanes.count(cmd.header.ep) != 0;
  if (cmd.header.command == kVbusCmdUnlink || (!cmd.iso && !lane_request)) c.prompt = true;
  if (cmd.header.command == kVbusCmdUnlink) {
    // The program never hears of unlinks: a request still unanswered is
    // cancelled here and its answer dropped when it comes; a request the
    // server holds for an isochronous stream or an interrupt endpoint is
    // withdrawn, and what the device does on its behalf goes on for the
    // host's next requests.
    const uint32_t target = cmd.header.transfer_flags;
    int32_t status = 0;
    auto it = p.by_host.find(target);
    if (it != p.by_host.end()) {
      p.pending.erase(it->second);
      p.by_host.erase(it);
      status = -ECONNRESET;
    } else if (WithdrawLocked(p, target)) {
      status = -ECONNRESET;
    }
    Log(kLogDebug, "usbip: %s unlinks seqnum %u: %s", c.peer.c_str(), target,
        status != 0 ? "cancelled" : "already answered");
    std::vector<uint8_t> reply;
    usbip::AppendRetUnlink(seq, status, &reply);
    SendLocked(c, reply);
    if (status != 0) PumpLocked(c, p, NowUs());
    return;
  }
  if (InFlightLocked(p) >= opt.max_requests_in_flight) {
    KillLocked(c, kLogWarn, "more than " + std::to_string(opt.max_requests_in_flight) +
                                " requests in flight");
    return;
  }
  if (HostSeqOpenLocked(p, seq)) {
    KillLocked(c, kLogWarn, "seqnum " + std::to_string(seq) + " submitted twice");
    return;
  }
  const uint32_t ep = cmd.header.ep;
  if (cmd.iso) {
    if (cmd.header.direction == kVbusDirIn) {
      auto s = p.capture.find(ep);
      if (s != p.capture.end()) {
        s->second->Submit(cmd, NowUs());
        PumpLocked(c, p, NowUs());
        return;
      }
    } else {
      auto s = p.playback.find(ep);
      if (s != p.playback.end()) {
        s->second->Submit(cmd, parsed, c.input_since_us);
        PumpLocked(c, p, NowUs());
        return;
      }
    }
  } else if (cmd.header.direction == kVbusDirIn) {
    auto l = p.lanes.find(ep);
    if (l != p.lanes.end()) {
      Port::Lane& lane = l->second;
      if (!lane.reports.empty()) {
        // A report built for a request the host unlinked: this one takes it.
        std::string why;
        const std::vector<uint8_t> answer = std::move(lane.reports.front());
        lane.reports.pop_front();
        reply_room.clear();
        if (usbip::BuildRetSubmit(usbip::MakePendingUrb(cmd), answer.data(), answer.size(), &reply_room, &why)) {
          SendLocked(c, reply_room);
        }
        return;
      }
      Port::Lane::Host& host = lane.waiting.PushBack();
      host.urb = usbip::MakePendingUrb(cmd);
      host.header = cmd.header;
      if (lane.at_device == 0) ProxyLocked(c, p, Port::ProxyKind::kInterrupt, cmd.header);
      return;
    }
  }
  const uint32_t program_seq = NextSeqLocked();
  std::vector<uint8_t> request = usbip::BuildForwardedRequest(cmd, parsed, program_seq);
  c.queued_bytes += request.size();
  if (c.queued_bytes > kMaxQueuedBytes) {
    UsbipHandle::Wipe(request);
    KillLocked(c, kLogWarn, "the device does not read its requests");
    return;
  }
  p.pending.emplace(program_seq, usbip::MakePendingUrb(cmd));
  p.by_host.emplace(seq, program_seq);
  PushLocked(p.owner, request, p.number, c.id);
  UsbipHandle::Wipe(request);
}

void Core::SetUpStreamsLocked(Port& p) {
  ResetStreamsLocked(p);
  p.proxies.reserve(kProxyRoom);
  request_room.reserve(kQueuedRoom);
  reply_room.reserve(kQueuedRoom);
  block_room.reserve(kQueuedRoom);
  const usbip::EndpointTypes& t = p.desc.endpoints;
  for (uint32_t ep = 1; ep < 16; ++ep) {
    for (uint32_t dir : {kVbusDirOut, kVbusDirIn}) {
      const usbip::EndpointType type = t.Get(dir, ep);
      if (type == usbip::EndpointType::kIsochronous && t.MaxPacket(dir, ep) > 0) {
        const usbip::IsoStreamShape shape{t.MaxPacket(dir, ep),
                                          usbip::IsoPeriodUs(t.Interval(dir, ep), p.record.speed)};
        if (dir == kVbusDirIn) {
          p.capture[ep] = std::make_unique<IsoCapture>(shape);
        } else {
          p.playback[ep] = std::make_unique<IsoPlayback>(shape);
        }
      } else if (type == usbip::EndpointType::kInterrupt && dir == kVbusDirIn) {
        p.lanes[ep];
      }
    }
  }
}

void Core::ResetStreamsLocked(Port& p) {
  p.capture.clear();
  p.playback.clear();
  p.lanes.clear();
  // Answers to these still on their way are dropped when they come.
  p.proxies.clear();
}

bool Core::WithdrawLocked(Port& p, uint32_t host_seqnum) {
  for (auto& [ep, s] : p.capture) {
    if (s->Unlink(host_seqnum)) return true;
  }
  for (auto& [ep, s] : p.playback) {
    if (s->Unlink(host_seqnum)) return true;
  }
  for (auto& [ep, lane] : p.lanes) {
    for (size_t i = 0; i < lane.waiting.size(); ++i) {
      if (lane.waiting[i].urb.host_seqnum == host_seqnum) {
        lane.waiting.Erase(i);
        return true;
      }
    }
  }
  return false;
}

bool Core::HostSeqOpenLocked(const Port& p, uint32_t host_seqnum) const {
  if (p.by_host.count(host_seqnum) != 0) return true;
  for (const auto& [ep, s] : p.capture) {
    if (s->Holds(host_seqnum)) return true;
  }
  for (const auto& [ep, s] : p.playback) {
    if (s->Holds(host_seqnum)) return true;
  }
  for (const auto& [ep, lane] : p.lanes) {
    for (size_t i = 0; i < lane.waiting.size(); ++i) {
      if (lane.waiting[i].urb.host_seqnum == host_seqnum) return true;
    }
  }
  return false;
}

size_t Core::InFlightLocked(const Port& p) const {
  size_t n = p.pending.size();
  for (const auto& [ep, s] : p.capture) n += s->waiting();
  for (const auto& [ep, s] : p.playback) n += s->waiting();
  for (const auto& [ep, lane] : p.lanes) n += lane.waiting.size();
  return n;
}

uint32_t Core::AtDeviceLocked(const Port& p, Port::ProxyKind kind, uint32_t ep) const {
  const int64_t now = NowUs();
  uint32_t n = 0;
  for (const Port::Proxy& proxy : p.proxies) {
    if (proxy.kind == kind && proxy.ep == ep && now - proxy.issued_us < kProxyPresumedLostUs) ++n;
  }
  return n;
}

// Hands the device a request of the server's own: a ten-packet isochronous
// request of a stream, or the one interrupt request of an endpoint.
void Core::ProxyLocked(Conn& c, Port& p, Port::ProxyKind kind, VbusHeader h, const uint8_t* data,
                       size_t size) {
  h.command = kVbusCmdSubmit;
  h.seqnum = NextSeqLocked();
  h.devid = p.record.devid;
  // Built in the room kept for it, and wiped there once handed on (a
  // playback request carries the host's sound).
  std::vector<uint8_t>& request = request_room;
  request.resize(kVbusHeaderBytes + size);
  StoreVbusHeader(h, VbusByteOrder::kBig, request.data());
  if (size > 0) std::memcpy(request.data() + kVbusHeaderBytes, data, size);
  p.proxies.push_back(Port::Proxy{h.seqnum, kind, h.ep, NowUs()});
  if (kind == Port::ProxyKind::kInterrupt) {
    p.lanes[h.ep].at_device = h.seqnum;
    // A device that takes its interrupt requests apart gets them without
    // waking its reader.
    if (p.owner->interrupts_apart()) {
      c.queued_bytes += request.size();
      PushInterruptLocked(p.owner, request, p.number, c.id);
      UsbipHandle::Wipe(request);
      return;
    }
  } else if (p.owner->TakeStreamRequestLocked(request)) {
    UsbipHandle::Wipe(request);
    return;
  }
  c.queued_bytes += request.size();
  PushLocked(p.owner, request, p.number, c.id);
  UsbipHandle::Wipe(request);
}

void Core::AnsweredLocked(Conn& c) {
  if (!in_pass) FlushLocked(c);
}

// Moves every stream of an imported port on to now: the host's requests
// whose time has come are answered, the device gets the ten-packet requests
// its streams need.
void Core::PumpLocked(Conn& c, Port& p, int64_t now_us) {
  for (size_t i = 0; i < p.proxies.size();) {
    const Port::Proxy& x = p.proxies[i];
    const bool stream = x.kind != Port::ProxyKind::kInterrupt;
    if (stream && now_us - x.issued_us > kProxyForgottenUs) {
      p.EraseProxy(&p.proxies[i]);
    } else {
      ++i;
    }
  }
  // The answers go straight into the connection's output.
  if (c.dead) return;
  for (auto& [ep, s] : p.capture) {
    if (s->CompleteInto(now_us, &c.out) > 0) AnsweredLocked(c);
    // A send the host's socket refused closed the connection, and the port's
    // streams went with it (the maps walked here included).
    if (c.dead) return;
    if (s->TakeGap()) {
      Log(kLogInfo, "usbip: %s capture on endpoint %u paused by the host: resuming with the newest block",
          BusId(p.number).c_str(), ep);
    }
    const uint32_t wanted = s->DeviceRequestsWanted(AtDeviceLocked(p, Port::ProxyKind::kCapture, ep), now_us);
    for (uint32_t i = 0; i < wanted; ++i) {
      VbusHeader h;
      h.direction = kVbusDirIn;
      h.ep = ep;
      h.transfer_buffer_length = p.desc.endpoints.MaxPacket(kVbusDirIn, ep) * usbip::kBlockPackets;
      h.number_of_packets = usbip::kBlockPackets;
      h.interval = p.desc.endpoints.Interval(kVbusDirIn, ep);
      ProxyLocked(c, p, Port::ProxyKind::kCapture, h);
    }
  }
  for (auto& [ep, s] : p.playback) {
    s->Tick(now_us);
    if (s->TakeGap()) {
      Log(kLogInfo, "usbip: %s playback on endpoint %u paused by the host: block completed with silence",
          BusId(p.number).c_str(), ep);
    }
    std::vector<uint8_t>& pcm = block_room;
    while (s->TakeBlock(AtDeviceLocked(p, Port::ProxyKind::kPlayback, ep), &pcm)) {
      VbusHeader h;
      h.direction = kVbusDirOut;
      h.ep = ep;
      h.transfer_buffer_length = static_cast<uint32_t>(pcm.size());
      h.number_of_packets = usbip::kBlockPackets;
      h.interval = p.desc.endpoints.Interval(kVbusDirOut, ep);
      ProxyLocked(c, p, Port::ProxyKind::kPlayback, h, pcm.data(), pcm.size());
      // The host's sound does not stay behind in the kept buffer.
      explicit_bzero(pcm.data(), pcm.size());
    }
    if (const uint64_t dropped = s->TakeDropped()) {
      Log(kLogWarn, "usbip: %s playback on endpoint %u: %llu blocks dropped, the device takes none",
          BusId(p.number).c_str(), ep, static_cast<unsigned long long>(dropped));
    }
    if (s->CompleteInto(now_us, &c.out) > 0) AnsweredLocked(c);
    if (c.dead) return;
  }
}

// The device answered a request of the server's own.
void Core::ProxyAnswerLocked(Port& p, Port::Proxy proxy, const VbusHeader& h, const uint8_t* answer,
                             size_t size) {
  auto c = conns.find(p.importer);
  if (c == conns.end()) return;
  Conn& conn = *c->second;
  const int64_t now = NowUs();
  if (proxy.kind == Port::ProxyKind::kCapture) {
    auto s = p.capture.find(proxy.ep);
    const size_t present = size - kVbusHeaderBytes;
    const size_t pcm = std::min<size_t>(h.transfer_buffer_length, present);
    if (s != p.capture.end() && static_cast<int32_t>(h.transfer_flags) == 0) {
      s->second->Block(answer + kVbusHeaderBytes, pcm, now);
    }
  } else if (proxy.kind == Port::ProxyKind::kInterrupt) {
    Port::Lane& lane = p.lanes[proxy.ep];
    lane.at_device = 0;
    if (!lane.waiting.empty()) {
      std::string why;
      reply_room.clear();
      const bool built = usbip::BuildRetSubmit(lane.waiting.front().urb, answer, size, &reply_room, &why);
      lane.waiting.PopFront();
      if (built) {
        // A HID host resubmits at once, and the device reads that request
        // off the socket itself at its next tick (ReadInterrupt): the bare
        // request header alone must not wake the server. Raised before the
        // answer leaves, so the resubmission finds it. The cost: a lone
        // bare control IN request that arrives between this answer and the
        // resubmission waits for that tick too (up to 100 ms). Anything
        // more (a request with data, two requests) wakes the server at once.
        SetLowWaterLocked(conn, p.owner->interrupts_apart() && !PortStreamingLocked(p));
        SendLocked(conn, reply_room);
      }
      // A failed send released the port: its lanes are gone.
      if (conn.dead) return;
    } else {
      // Its request was unlinked meanwhile: the report waits for the next.
      lane.reports.emplace_back(answer, answer + size);
      if (lane.reports.size() > kMaxKeptReports) lane.reports.pop_front();
    }
    if (!lane.waiting.empty()) {
      ProxyLocked(conn, p, Port::ProxyKind::kInterrupt, lane.waiting.front().header);
    }
    // A report moves no stream: the streams' pace stays with the server's
    // thread and the audio thread.
    return;
  }
  PumpLocked(conn, p, now);
  // The next answer may now be due earlier than the server's thread waits.
  if (!in_pass) wake->Set();
}

bool Core::StreamingLocked() const {
  for (const auto& [number, p] : ports) {
    if (p.importer != 0 && PortStreamingLocked(p)) return true;
  }
  return false;
}

bool Core::RanDryLocked() const {
  for (const auto& [number, p] : ports) {
    if (p.importer == 0) continue;
    for (const auto& [ep, s] : p.capture) {
      if (s->waiting() == 0 && s->buffered() > 0) return true;
    }
  }
  return false;
}

int64_t Core::NextStreamDueLocked() const {
  int64_t next = usbip::kNever;
  for (const auto& [number, p] : ports) {
    if (p.importer == 0) continue;
    for (const auto& [ep, s] : p.capture) next = std::min(next, s->NextDueUs());
    for (const auto& [ep, s] : p.playback) next = std::min(next, s->NextDueUs());
  }
  return next;
}

void Core::ProcessInputLocked(Conn& c, uint64_t now) {
  size_t pos = 0;
  while (!c.dead && !c.close_after_flush && !c.deferred && pos < c.in.size()) {
    const uint8_t* data = c.in.data() + pos;
    const size_t size = c.in.size() - pos;
    size_t consumed = 0;
    std::string why;
    if (!c.urb_phase) {
      OpRequest op;
      const Parse r = usbip::ParseOpRequest(data, size, &op, &consumed, &why);
      if (r == Parse::kNeedMore) break;
      if (r == Parse::kMalformed) {
        KillLocked(c, kLogWarn, why);
        break;
      }
      pos += consumed;
      c.op = std::move(op);
      c.op_parsed = true;
      c.deadline = now + static_cast<uint64_t>(std::max(0, opt.descriptor_wait_ms));
      c.deferred = !HandleOpLocked(c, now, true);
      continue;
    }
    auto it = ports.find(c.port);
    if (it == ports.end() || it->second.importer != c.id) {
      KillLocked(c, kLogInfo, "device gone");
      break;
    }
    Port& p = it->second;
    UrbCommand& cmd = c.cmd;
    const Parse r =
        usbip::ParseUrbCommand(data, size, p.record.devid, p.desc.endpoints, &cmd, &consumed, &why);
    if (r == Parse::kNeedMore) break;
    if (r == Parse::kMalformed) {
      KillLocked(c, kLogWarn, why);
      break;
    }
    HandleUrbLocked(c, p, cmd, data);
    pos += consumed;
  }
  ConsumeWiping(c.in, pos);
}

void Core::SendLocked(Conn& c, const std::vector<uint8_t>& bytes) {
  if (c.dead) return;
  c.out.insert(c.out.end(), bytes.begin(), bytes.end());
  // In a pass of the server's thread the pass's answers go in one send at
  // its end.
  if (!in_pass) FlushLocked(c);
}

void Core::FlushLocked(Conn& c) {
  while (!c.dead && c.out_off < c.out.size()) {
    const ssize_t n =
        send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.out_off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The server's thread sends the rest when the socket takes it.
      if (!in_pass) wake->Set();
      break;
    }
    KillLocked(c, kLogInfo, std::string("send: ") + std::strerror(errno));
    return;
  }
  if (c.out_off == c.out.size()) {
    c.out.clear();
    c.out_off = 0;
  } else if (c.out.size() - c.out_off > kMaxUnsentBytes) {
    KillLocked(c, kLogWarn, "the host does not take its answers");
  } else if (c.out_off > (1u << 20)) {
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(c.out_off));
    c.out_off = 0;
  }
}

// Marks a connection for closing by the server's thread (which alone closes
// sockets) and lets its device go at once. The wake is what brings that
// thread, which may be waiting with no end, to close it.
void Core::KillLocked(Conn& c, int level, const std::string& why) {
  if (c.dead) return;
  Log(level, "usbip: closing the connection of %s: %s", c.peer.c_str(), why.c_str());
  c.dead = true;
  ReleaseImportLocked(c);
  wake->Set();
}

void Core::ReleaseImportLocked(Conn& c) {
  if (!c.urb_phase) return;
  c.urb_phase = false;
  auto it = ports.find(c.port);
  if (it == ports.end() || it->second.importer != c.id) return;
  Port& p = it->second;
  p.importer = 0;
  p.pending.clear();
  p.by_host.clear();
  ResetStreamsLocked(p);
  PurgeLocked(p.owner, 0, c.id);
  Log(kLogInfo, "usbip: %s released by %s", BusId(p.number).c_str(), c.peer.c_str());
}

void Core::UnplugLocked(int number) {
  auto it = ports.find(number);
  if (it == ports.end()) return;
  Port& p = it->second;
  if (p.importer != 0) {
    auto c = conns.find(p.importer);
    if (c != conns.end()) KillLocked(*c->second, kLogInfo, "device unplugged");
  }
  PurgeLocked(p.owner, number, 0);
  Log(kLogInfo, "usbip: %s unplugged", BusId(number).c_str());
  ports.erase(it);
}

void Core::CloseLocked(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  ReleaseImportLocked(c);
  CloseSocket(c.fd);
  ConsumeWiping(c.in, c.in.size());
  conns.erase(it);
}

constexpr uint32_t kRefusedLinesPerWindow = 5;
constexpr uint64_t kRefusedWindowMs = 10000;

bool Core::MayLogRefusedLocked() {
  const uint64_t now = NowMs();
  if (refused_in_window == 0 || now - refused_window_ms >= kRefusedWindowMs) {
    if (refused_unsaid > 0) {
      Log(kLogWarn, "usbip: %llu more refused connections not logged",
          static_cast<unsigned long long>(refused_unsaid));
    }
    refused_window_ms = now;
    refused_in_window = 0;
    refused_unsaid = 0;
  }
  if (refused_in_window >= kRefusedLinesPerWindow) {
    ++refused_unsaid;
    return false;
  }
  ++refused_in_window;
  return true;
}

// Only root and the program's own user may list or import: the device
// carries the user's voice and the phone's controls.
bool Core::PeerAllowedLocked(int fd, const sockaddr_in& peer_sa, const std::string& peer) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  TcpConnectionId id;
  id.peer_addr = ntohl(peer_sa.sin_addr.s_addr);
  id.peer_port = ntohs(peer_sa.sin_port);
  id.local_addr = ntohl(local.sin_addr.s_addr);
  id.local_port = ntohs(local.sin_port);
  uint32_t uid = 0;
  if (!LoopbackPeerUid(id, &uid)) {
    if (MayLogRefusedLocked()) {
      Log(kLogWarn, "usbip: connection of %s refused: no local user owns it", peer.c_str());
    }
    return false;
  }
  if (uid != 0 && uid != static_cast<uint32_t>(geteuid())) {
    if (MayLogRefusedLocked()) {
      Log(kLogWarn, "usbip: connection of %s refused: uid %u is neither root nor the program's user",
          peer.c_str(), uid);
    }
    return false;
  }
  return true;
}

// At the connection limit the oldest connection that has not even sent a
// whole operation request gives way: idle sockets cannot lock hosts out.
bool Core::MakeRoomLocked() {
  size_t open = 0;
  Conn* idle = nullptr;
  for (auto& entry : conns) {
    Conn& c = *entry.second;
    if (c.dead) continue;
    ++open;
    if (idle == nullptr && !c.urb_phase && !c.op_parsed) idle = &c;
  }
  if (open < kMaxConnections) return true;
  if (idle == nullptr) return false;
  Log(kLogInfo, "usbip: closing the connection of %s: idle while the connection limit is reached",
      idle->peer.c_str());
  CloseLocked(idle->id);
  return true;
}

void Core::AcceptLocked() {
  for (int i = 0; i < 16; ++i) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    const std::string peer = Ipv4Text(ntohl(sa.sin_addr.s_addr)) + ":" + std::to_string(ntohs(sa.sin_port));
    if (!PeerAllowedLocked(fd, sa, peer)) {
      CloseSocket(fd);
      continue;
    }
    if (!MakeRoomLocked()) {
      if (MayLogRefusedLocked()) Log(kLogWarn, "usbip: connection of %s refused: too many connections", peer.c_str());
      CloseSocket(fd);
      continue;
    }
    // Answers are small and latency matters more than packing them.
    SetTcpNoDelay(fd);
    auto c = std::make_unique<Conn>();
    c->id = next_conn++;
    c->fd = fd;
    c->peer = peer;
    c->idle_deadline = NowMs() + static_cast<uint64_t>(std::max(0, opt.idle_timeout_ms));
    Log(kLogDebug, "usbip: connection of %s", peer.c_str());
    conns.emplace(c->id, std::move(c));
  }
}

void Core::ReadLocked(Conn& c, uint64_t now, bool at_step) {
  // Whatever comes after this read must wake the server again.
  SetLowWaterLocked(c, false);
  ReadSocketLocked(c, now, at_step);
}

void Core::ReadSocketLocked(Conn& c, uint64_t now, bool at_step) {
  // Read at a step, a request may have waited since the last reading: a
  // playback request's frames follow on from the earliest time it can
  // have come, so the time it waited here does not hold the host's
  // stream back (its requests in flight cover a step, not a step and the
  // wait). Read on readiness, it came just now.
  const int64_t now_us = NowUs();
  c.input_since_us = at_step ? std::max(c.read_at_us, now_us - kStepSlackUs) : now_us;
  c.read_at_us = now_us;
  uint8_t buf[64 * 1024];
  size_t taken = 0;
  size_t used = 0;  // how much of buf was written
  while (!c.dead && taken < kReadPerPass) {
    const ssize_t n = RecvSome(c.fd, buf, sizeof buf);
    if (n > 0) {
      AppendWiping(c.in, buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      used = std::max(used, static_cast<size_t>(n));
      // Less than asked for: the socket had no more just now, and asking
      // again would only be told so. What comes later is read at the next
      // readiness or step.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n == kRecvNothingYet) break;
    if (n == kRecvClosed) {
      KillLocked(c, c.urb_phase ? kLogInfo : kLogDebug, "closed by the host");
    } else {
      KillLocked(c, kLogInfo, std::string("recv: ") + std::strerror(errno));
    }
    break;
  }
  if (used > 0) explicit_bzero(buf, used);
  if (taken > 0) c.prompt = false;
  if (!c.dead) ProcessInputLocked(c, now);
}

// One byte more than a bare request header: a lone request without data
// (the host's interrupt resubmission) leaves the socket unreadable, so its
// arrival wakes no poller; Linux's TCP wakes one at once when the mark is
// lowered again while data waits.
constexpr int kRaisedLowWater = static_cast<int>(kVbusHeaderBytes) + 1;

void Core::SetLowWaterLocked(Conn& c, bool raised) {
  if (c.low_water_raised == raised || c.dead) return;
  const int mark = raised ? kRaisedLowWater : 1;
  if (setsockopt(c.fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) c.low_water_raised = raised;
}

bool Core::PortStreamingLocked(const Port& p) const {
  for (const auto& [ep, s] : p.capture) {
    if (s->waiting() > 0) return true;
  }
  for (const auto& [ep, s] : p.playback) {
    if (s->waiting() > 0) return true;
  }
  return false;
}

void Core::ReadBelowLowWaterLocked(UsbipHandle* owner) {
  const uint64_t now = NowMs();
  // Reading neither adds nor removes ports or connections.
  ForImportersLocked(owner, [&](Conn& c) {
    if (!c.low_water_raised || c.dead || !c.urb_phase || c.close_after_flush || c.deferred) return;
    // Read with the mark still raised: a non-blocking read takes what waits
    // whatever the mark, while lowering it first, with data waiting, would
    // wake the server for bytes this read takes anyway. The mark stays up
    // while the host's next interrupt request came with them (its answer
    // keeps it so); otherwise ReadInterrupt lowers it.
    ReadSocketLocked(c, now);
  });
}

int Core::WriteAnswerLocked(UsbipHandle* owner, const uint8_t* answer, size_t size) {
  if (stopped) return -1;
  if (answer == nullptr || size < kVbusHeaderBytes) {
    Log(kLogWarn, "usbip: answer of %zu bytes refused: shorter than its header", size);
    return -1;
  }
  const VbusHeader h = LoadVbusHeader(answer, VbusByteOrder::kHost);
  for (auto& entry : ports) {
    Port& p = entry.second;
    if (p.owner != owner) continue;
    if (p.fetch == Fetch::kFetching && p.fetch_seq == h.seqnum) {
      FetchAnswerLocked(p, h, answer + kVbusHeaderBytes, size - kVbusHeaderBytes);
      return 0;
    }
    if (Port::Proxy* proxy = p.FindProxy(h.seqnum)) {
      const Port::Proxy which = *proxy;
      p.EraseProxy(proxy);
      ProxyAnswerLocked(p, which, h, answer, size);
      return 0;
    }
    auto it = p.pending.find(h.seqnum);
    if (it == p.pending.end()) continue;
    if (h.command != kVbusRetSubmit) {
      Log(kLogWarn, "usbip: answer with command %u to seqnum %u refused", h.command, h.seqnum);
      return -1;
    }
    std::string why;
    reply_room.clear();
    usbip::BuildRetSubmit(it->second, answer, size, &reply_room, &why);
    p.by_host.erase(it->second.host_seqnum);
    p.pending.erase(it);
    auto c = conns.find(p.importer);
    if (c != conns.end()) SendLocked(*c->second, reply_room);
    return 0;
  }
  // Unlinked, or its host has gone: the answer has no one to go to.
  Log(kLogDebug, "usbip: answer to seqnum %u dropped", h.seqnum);
  return 0;
}

void Core::StepStreamsLocked(bool read_input, uint64_t now, int64_t now_us) {
  if (read_input) {
    // What the hosts sent since the last step, before the step's answers
    // move their streams on: a capture block that came while none of the
    // host's requests were known would be taken for a host that paused.
    for (auto& entry : conns) {
      Conn& c = *entry.second;
      if (!c.dead && c.urb_phase && !c.close_after_flush && !c.deferred) ReadLocked(c, now, true);
    }
  }
  TakeHandOversLocked();
  // The isochronous streams' answers whose frames have passed.
  for (auto& entry : ports) {
    Port& p = entry.second;
    auto c = conns.find(p.importer);
    if (p.importer != 0 && c != conns.end() && !c->second->dead) PumpLocked(*c->second, p, now_us);
  }
}

void Core::StreamsSteppedLocked(bool read_input, int64_t now_us) {
  const bool was_streaming = streaming;
  streaming = StreamingLocked();
  if (streaming && (read_input || !was_streaming)) next_input_us = now_us + kStepSlackUs;
  // A late step found more frames passed than the host had requests: its
  // next ones, on their way now, are read shortly.
  if (streaming && RanDryLocked()) next_input_us = std::min(next_input_us, now_us + kRanDryUs);
}

int64_t Core::StreamDeadlineLocked() const {
  int64_t at = kNoEnd;
  // Only when the device misses its step does this come first.
  const int64_t due = NextStreamDueLocked();
  if (due != usbip::kNever) at = due + (streaming ? kStepSlackUs : 0);
  if (streaming) at = std::min(at, next_input_us);
  return at;
}

void Core::ArmStreamTimerLocked(int64_t at_us) {
  if (at_us == stream_timer_at_us || stream_timer < 0) return;
  itimerspec when{};
  if (at_us != kNoEnd) {
    // A time already passed (or 0, which would disarm) fires at once.
    const int64_t us = std::max<int64_t>(at_us, 1);
    when.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(us % 1000000) * 1000;
  }
  if (timerfd_settime(stream_timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0) {
    stream_timer_at_us = at_us;
  } else {
    // The server's thread must not sleep through the streams' deadline:
    // it looks again at once.
    stream_timer_at_us = kNoEnd;
    wake->Set();
  }
}

short Core::WantedEventsLocked(const Conn& c) const {
  short events = 0;
  if (!c.close_after_flush && !c.deferred && (!streaming || !c.urb_phase || c.prompt)) events |= POLLIN;
  if (c.out_off < c.out.size()) events |= POLLOUT;
  return events;
}

void Core::StepOnCaller() {
  std::unique_lock<PiMutex> g(mu, std::try_to_lock);
  // The lock is someone else's just now, or no stream runs (the server's
  // own passes start and end them): the server's thread takes the step.
  if (!g.owns_lock() || stopped || !started || !streaming) {
    wake->Set();
    return;
  }
  in_pass = true;
  const uint64_t now = NowMs();
  StepStreamsLocked(true, now, NowUs());
  FlushAllLocked();
  const int64_t now_us = NowUs();
  StreamsSteppedLocked(true, now_us);
  // The server's thread waits on what its last pass saw: anything it must
  // now do or wait for otherwise needs it awake.
  bool look = !streaming;
  for (auto it = conns.begin(); !look && it != conns.end(); ++it) {
    const Conn& c = *it->second;
    look = c.dead || c.deferred || (c.close_after_flush && c.out_off == c.out.size()) ||
           WantedEventsLocked(c) != c.polled;
  }
  in_pass = false;
  if (look) {
    wake->Set();
  } else {
    ArmStreamTimerLocked(StreamDeadlineLocked());
  }
}

void Core::Run() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  // The stream timer fired: it is set anew even to the same time.
  bool timer_fired = false;
  for (;;) {
    timespec timeout{0, 0};
    // Without a deadline, a stream or a connection to close, the thread
    // waits with no end: the wake event, a socket or a new connection ends
    // the wait, and whatever another thread changes that needs this thread
    // sets the wake event (a connection it kills, a device it plugs in).
    bool wait_forever = false;
    bool streams_run = false;
    {
      std::lock_guard<PiMutex> g(mu);
      if (stopped) return;
      in_pass = true;
      const uint64_t now = NowMs();
      std::vector<uint64_t> closing;
      for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (!c.dead && c.idle_deadline != 0 && now >= c.idle_deadline) {
          KillLocked(c, kLogInfo, "no operation within " + std::to_string(opt.idle_timeout_ms) + " ms");
        }
        if (c.dead || (c.close_after_flush && c.out_off == c.out.size())) closing.push_back(entry.first);
      }
      for (uint64_t id : closing) CloseLocked(id);
      uint64_t next = kNothingDue;
      for (auto& entry : ports) {
        Port& p = entry.second;
        if (p.fetch != Fetch::kFetching) continue;
        if (now >= p.fetch_deadline) {
          FailFetchLocked(p, "no answer from the device");
        } else {
          next = std::min(next, p.fetch_deadline);
        }
      }
      for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (c.idle_deadline != 0) next = std::min(next, c.idle_deadline);
      }
      // The device stepped: its answers are here.
      const bool stepped = handed_over.load(std::memory_order_acquire);
      const bool read_input = streaming && (stepped || NowUs() >= next_input_us);
      StepStreamsLocked(read_input, now, NowUs());
      const int64_t now_us = NowUs();
      for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (!c.deferred || c.dead) continue;
        if (HandleOpLocked(c, now, false)) {
          c.deferred = false;
          c.input_since_us = NowUs();
          ProcessInputLocked(c, now);
        }
        if (c.deferred) next = std::min(next, c.deadline);
      }
      FlushAllLocked();
      StreamsSteppedLocked(read_input, now_us);
      fds.clear();
      ids.clear();
      fds.push_back(pollfd{wake->fd(), POLLIN, 0});
      fds.push_back(pollfd{listen_fd, POLLIN, 0});
      fds.push_back(pollfd{stream_timer, POLLIN, 0});
      // A connection answered in this pass and to be closed, or killed in
      // it, is closed at once by the next.
      bool close_now = false;
      for (auto& entry : conns) {
        Conn& c = *entry.second;
        if (c.dead || (c.close_after_flush && c.out_off == c.out.size())) close_now = true;
        if (c.dead) continue;
        c.polled = WantedEventsLocked(c);
        fds.push_back(pollfd{c.fd, c.polled, 0});
        ids.push_back(entry.first);
      }
      int64_t wait_us = kNoEnd;
      auto until = [&](int64_t us) { wait_us = std::min(wait_us, std::max<int64_t>(us, 0)); };
      if (next != kNothingDue) until(static_cast<int64_t>(next > now ? next - now : 0) * 1000);
      // The streams' deadline is the timer's, which a step on the device's
      // thread moves on while this thread sleeps.
      if (timer_fired) stream_timer_at_us = kNoEnd;
      timer_fired = false;
      ArmStreamTimerLocked(StreamDeadlineLocked());
      if (close_now) until(0);
      wait_forever = wait_us == kNoEnd;
      streams_run = streaming;
      timeout.tv_sec = wait_forever ? 0 : wait_us / 1000000;
      timeout.tv_nsec = wait_forever ? 0 : (wait_us % 1000000) * 1000;
      in_pass = false;
    }
    // Real-time lost to a runaway is said at once and asked for again
    // while no stream runs: said before the wait, which may have no end,
    // whichever of the passes ran away.
    RenewAudioPath(opt.log, !streams_run);
    const int rc = ppoll(fds.data(), fds.size(), wait_forever ? nullptr : &timeout, nullptr);
    if (rc < 0 && errno != EINTR) {
      Log(kLogErr, "usbip: poll: %s", std::strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The wake is taken only when it came: the next pass looks at
    // everything it could have announced. So is the timer's expiry.
    if (rc > 0 && (fds[0].revents & POLLIN)) wake->TryWait();
    if (rc > 0 && (fds[2].revents & POLLIN)) {
      uint64_t expiries = 0;
      timer_fired = read(stream_timer, &expiries, sizeof expiries) == static_cast<ssize_t>(sizeof expiries);
    }
    const int only_woken = (fds[0].revents != 0 ? 1 : 0) + (fds[2].revents != 0 ? 1 : 0);
    if (rc <= only_woken) continue;
    std::lock_guard<PiMutex> g(mu);
    if (stopped) return;
    in_pass = true;
    const uint64_t now = NowMs();
    if (fds[1].revents & POLLIN) AcceptLocked();
    for (size_t i = 0; i < ids.size(); ++i) {
      const short revents = fds[i + 3].revents;
      if (revents == 0) continue;
      auto it = conns.find(ids[i]);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      if (revents & POLLOUT) FlushLocked(c);
      if (revents & (POLLIN | POLLHUP | POLLERR)) {
        if (c.close_after_flush || c.deferred) {
          // Not reading: the host hung up or the socket failed.
          if (revents & (POLLHUP | POLLERR)) KillLocked(c, kLogDebug, "hung up");
        } else {
          ReadLocked(c, now);
        }
      }
    }
    FlushAllLocked();
    in_pass = false;
  }
}

VbusUsbipServer::VbusUsbipServer(VbusUsbipOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

VbusUsbipServer::~VbusUsbipServer() { Stop(); }

int VbusUsbipServer::Start() { return core_->Start(); }

void VbusUsbipServer::Stop() { core_->Stop(); }

uint16_t VbusUsbipServer::bound_port() const {
  std::lock_guard<PiMutex> g(core_->mu);
  return core_->bound_port;
}

int VbusUsbipServer::FindDevicePath(const std::string& hardware_id, std::string* path) {
  if (path == nullptr || hardware_id != core_->opt.hardware_id) return -1;
  *path = "usbip:" + core_->opt.address;
  return 0;
}

std::unique_ptr<VbusHandle> VbusUsbipServer::Open(const std::string& path) {
  if (path != "usbip:" + core_->opt.address) return nullptr;
  auto event = Event::Create(ResetMode::kManual);
  if (!event) return nullptr;
  std::lock_guard<PiMutex> g(core_->mu);
  if (core_->stopped) return nullptr;
  auto handle = std::make_unique<UsbipHandle>(core_, std::move(event));
  core_->handles.push_back(handle.get());
  return handle;
}

}  // namespace platform
