/*
 * Stands in for a bus driver in memory: handles opened from one bus share its port table, request
 * queue, answers and call log, all guarded by the bus's mutex. Setters change what later handle
 * calls return. Injected requests go into one queue, raise the read event of each open handle and
 * leave through whichever handle reads first. Finds, opens, closes, status queries, plug-ins,
 * unplugs and writes are logged with their result, refused or not, while reads are not. Logging
 * takes the mutex itself, so a call finishes its locked work and releases the mutex before it
 * records.
 */
#include "platform/vbus_fake.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace platform {

// One opened "driver". The fake bus must outlive its handles.
class VbusFake::Handle final : public VbusHandle {
 public:
  Handle(VbusFake* bus, std::unique_ptr<Event> read_event)
      : bus_(bus), read_event_(std::move(read_event)) {}

  ~Handle() override {
    {
      // The inner scope ends the lock before Record takes it again; std::mutex is not recursive,
      // so recording inside it would deadlock.
      std::lock_guard<std::mutex> g(bus_->mutex_);
      auto& hs = bus_->handles_;
      hs.erase(std::remove(hs.begin(), hs.end(), this), hs.end());
    }
    bus_->Record(CallKind::kClose, {}, {}, 0);
  }

  int GetPortsStatus(uint8_t* out, size_t size) override {
    int result;
    {
      std::lock_guard<std::mutex> g(bus_->mutex_);
      result = bus_->ports_status_length_;
      if (result >= 0) {
        // Three limits apply: with a status length of 5 and a 128-byte buffer, 5 bytes are copied
        // and 5 is returned. A negative length skips this and is returned as it is.
        const size_t n = std::min({size, static_cast<size_t>(result), kVbusPortsStatusBytes});
        if (out != nullptr) std::memcpy(out, bus_->ports_, n);
        result = static_cast<int>(n);
      }
    }
    bus_->Record(CallKind::kGetPortsStatus, {}, {}, result);
    return result;
  }

  int PlugIn(const uint8_t* record, size_t size) override {
    // Copied before any check, so a refused record is logged too; a null record is logged as no
    // bytes, whatever size says.
    std::vector<uint8_t> bytes(record, record + (record ? size : 0));
    int result = -1;
    {
      std::lock_guard<std::mutex> g(bus_->mutex_);
      // The refusal is tested first, so a malformed record also uses up one of the counted
      // refusals.
      if (!TakeRefusal(&bus_->refuse_plugins_) && record != nullptr &&
          size == kVbusPluginInfoBytes) {
        const int port = DecodeVbusPluginInfo(record).port;
        // The range test must precede the lookup, because the port comes from the record and
        // indexes ports_. A port already taken fails with -1.
        if (port >= kVbusFirstPort && port <= kVbusLastPort && bus_->ports_[port] == 0) {
          bus_->ports_[port] = 1;
          result = 0;
        }
      }
    }
    bus_->Record(CallKind::kPlugIn, {}, std::move(bytes), result);
    return result;
  }

  int Unplug(const uint8_t* record, size_t size) override {
    std::vector<uint8_t> bytes(record, record + (record ? size : 0));
    int result = -1;
    {
      std::lock_guard<std::mutex> g(bus_->mutex_);
      if (!TakeRefusal(&bus_->refuse_unplugs_) && record != nullptr &&
          size == kVbusUnplugInfoBytes) {
        // The port byte is signed: 0xFF reads as -1, not 255.
        const int port = static_cast<int8_t>(record[0]);
        if (port >= kVbusFirstPort && port <= kVbusLastPort && bus_->ports_[port] != 0) {
          bus_->ports_[port] = 0;
          result = 0;
        }
      }
    }
    bus_->Record(CallKind::kUnplug, {}, std::move(bytes), result);
    return result;
  }

  Event& ReadEvent() override { return *read_event_; }

  // Takes a whole request off the queue even when buf is smaller: a 60-byte request read with size
  // 48 returns 48 and the other 12 bytes are dropped. An empty queue gives 0.
  int Read(uint8_t* buf, size_t size) override {
    std::lock_guard<std::mutex> g(bus_->mutex_);
    if (bus_->requests_.empty()) return 0;
    std::vector<uint8_t> request = std::move(bus_->requests_.front());
    bus_->requests_.pop_front();
    bus_->UpdateReadEventsLocked();
    const size_t n = std::min(size, request.size());
    if (n > 0) std::memcpy(buf, request.data(), n);
    return static_cast<int>(n);
  }

  int Write(const uint8_t* answer, size_t size) override {
    std::vector<uint8_t> bytes(answer, answer + (answer ? size : 0));
    int result = -1;
    {
      std::lock_guard<std::mutex> g(bus_->mutex_);
      if (!bus_->refuse_writes_ && answer != nullptr && size >= kVbusHeaderBytes) {
        // Stored as a copy, since bytes is moved into the call log below.
        bus_->answers_.push_back(bytes);
        result = 0;
      }
    }
    // Also reached after a refused write; harmless, as WaitForAnswers checks the count again on
    // each wake.
    bus_->answered_.notify_all();
    bus_->Record(CallKind::kWrite, {}, std::move(bytes), result);
    return result;
  }

 private:
  VbusFake* bus_;
  std::unique_ptr<Event> read_event_;
};

VbusFake::VbusFake(std::string hardware_id, std::string path)
    : hardware_id_(std::move(hardware_id)), path_(std::move(path)) {}

VbusFake::~VbusFake() = default;

int VbusFake::FindDevicePath(const std::string& hardware_id, std::string* path) {
  const int result = hardware_id == hardware_id_ && path != nullptr ? 0 : -1;
  if (result == 0) *path = path_;
  Record(CallKind::kFindDevicePath, hardware_id, {}, result);
  return result;
}

std::unique_ptr<VbusHandle> VbusFake::Open(const std::string& path) {
  std::unique_ptr<Handle> handle;
  bool fails;
  {
    std::lock_guard<std::mutex> g(mutex_);
    fails = open_fails_;
  }
  if (!fails && path == path_) {
    // Manual reset keeps the event set while requests remain, however many waits it satisfies;
    // UpdateReadEventsLocked clears it.
    auto event = Event::Create(ResetMode::kManual);
    if (event) {
      handle = std::make_unique<Handle>(this, std::move(event));
      std::lock_guard<std::mutex> g(mutex_);
      handles_.push_back(handle.get());
      // Requests injected before this open raise the new handle's event at once.
      UpdateReadEventsLocked();
    }
  }
  Record(CallKind::kOpen, path, {}, handle ? 1 : 0);
  return handle;
}

void VbusFake::SetOpenFails(bool fails) {
  std::lock_guard<std::mutex> g(mutex_);
  open_fails_ = fails;
}

void VbusFake::SetPortUsed(int port, bool used) {
  // Bounded by the table's size, not by the port range that PlugIn accepts.
  if (port < 0 || port >= static_cast<int>(kVbusPortsStatusBytes)) return;
  std::lock_guard<std::mutex> g(mutex_);
  ports_[port] = used ? 1 : 0;
}

void VbusFake::SetPortsStatusLength(int length) {
  std::lock_guard<std::mutex> g(mutex_);
  ports_status_length_ = length;
}

void VbusFake::RefusePlugIns(int count) {
  std::lock_guard<std::mutex> g(mutex_);
  // Replaces what was left of an earlier count; 0 ends the refusals.
  refuse_plugins_ = count;
}

void VbusFake::RefuseUnplugs(int count) {
  std::lock_guard<std::mutex> g(mutex_);
  refuse_unplugs_ = count;
}

void VbusFake::RefuseWrites(bool refuse) {
  std::lock_guard<std::mutex> g(mutex_);
  refuse_writes_ = refuse;
}

void VbusFake::InjectRequest(std::vector<uint8_t> request) {
  std::lock_guard<std::mutex> g(mutex_);
  requests_.push_back(std::move(request));
  UpdateReadEventsLocked();
}

// The header is stored as given: its length fields are not derived from data, so the caller must
// make them agree.
std::vector<uint8_t> VbusFake::MakeRequest(const VbusHeader& header,
                                           const std::vector<uint8_t>& data) {
  std::vector<uint8_t> request(kVbusHeaderBytes + data.size());
  StoreVbusHeader(header, VbusByteOrder::kBig, request.data());
  std::copy(data.begin(), data.end(), request.begin() + kVbusHeaderBytes);
  return request;
}

size_t VbusFake::PendingRequests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return requests_.size();
}

std::vector<VbusFake::Call> VbusFake::Calls() const {
  std::lock_guard<std::mutex> g(mutex_);
  return calls_;
}

std::vector<VbusFake::Call> VbusFake::CallsOf(CallKind kind) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.kind == kind) out.push_back(c);
  }
  return out;
}

std::vector<std::vector<uint8_t>> VbusFake::Answers() const {
  std::lock_guard<std::mutex> g(mutex_);
  return answers_;
}

bool VbusFake::WaitForAnswers(size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> g(mutex_);
  // Counts answers since the bus was made, not since this call: with 3 already taken, a count of 4
  // waits for one more. The wait releases the mutex, which lets Write add answers.
  return answered_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return answers_.size() >= count; });
}

bool VbusFake::PortUsed(int port) const {
  if (port < 0 || port >= static_cast<int>(kVbusPortsStatusBytes)) return false;
  std::lock_guard<std::mutex> g(mutex_);
  return ports_[port] != 0;
}

int VbusFake::OpenHandles() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<int>(handles_.size());
}

// Must be called without the mutex held.
void VbusFake::Record(CallKind kind, std::string text, std::vector<uint8_t> bytes, int result) {
  std::lock_guard<std::mutex> g(mutex_);
  calls_.push_back(Call{kind, std::move(text), std::move(bytes), result});
}

// Needs the mutex held. A count of 2 refuses two calls, going 2, 1, 0, and then lets calls
// through; kAlways is tested first and never counted down.
bool VbusFake::TakeRefusal(int* count) {
  if (*count == kAlways) return true;
  if (*count > 0) {
    --*count;
    return true;
  }
  return false;
}

// Call with the mutex held after each change to requests_ or handles_, so that every open handle's
// event is set exactly while the shared queue has something to read.
void VbusFake::UpdateReadEventsLocked() {
  for (Handle* h : handles_) {
    if (requests_.empty()) {
      h->ReadEvent().Reset();
    } else {
      h->ReadEvent().Set();
    }
  }
}

}  // namespace platform
