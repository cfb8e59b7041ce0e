// A bus driver for unit tests: it records every call made to it, can be told
// to refuse plug-ins, unplugs, opens and writes or to answer the ports status
// short, delivers the forwarded requests a test injects, and keeps every
// answer written to it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vbus.h"

namespace platform {

class VbusFake final : public Vbus {
 public:
  enum class CallKind { kFindDevicePath, kOpen, kClose, kGetPortsStatus, kPlugIn, kUnplug, kWrite };
  struct Call {
    CallKind kind;
    // The hardware id or path of a find or an open.
    std::string text;
    // The record of a plug-in or unplug, the bytes of a write.
    std::vector<uint8_t> bytes;
    // What the call returned (1 for an open that gave a handle, 0 for none).
    int result;
  };

  // A refusal count meaning "every call from now on".
  static constexpr int kAlways = -1;

  explicit VbusFake(std::string hardware_id = "root\\corvaneusbipenum",
                    std::string path = "fake-vbus");
  ~VbusFake() override;
  VbusFake(const VbusFake&) = delete;
  VbusFake& operator=(const VbusFake&) = delete;

  int FindDevicePath(const std::string& hardware_id, std::string* path) override;
  std::unique_ptr<VbusHandle> Open(const std::string& path) override;

  // --- What the next calls do ---
  void SetOpenFails(bool fails);
  // Marks a port taken (status byte 1) or free, as if another device held it.
  void SetPortUsed(int port, bool used);
  // The number of status bytes the driver gives: 128 normally, fewer for a
  // short answer, -1 to refuse the call.
  void SetPortsStatusLength(int length);
  // Refuses the next count plug-ins (kAlways: all); refused calls are still
  // recorded.
  void RefusePlugIns(int count);
  void RefuseUnplugs(int count);
  void RefuseWrites(bool refuse);

  // --- Requests from the "host" ---
  // Queues one forwarded request; the next Read of any open handle gets it.
  void InjectRequest(std::vector<uint8_t> request);
  // A forwarded request: the header with its words big-endian, then data.
  static std::vector<uint8_t> MakeRequest(const VbusHeader& header,
                                          const std::vector<uint8_t>& data = {});
  size_t PendingRequests() const;

  // --- What was done ---
  std::vector<Call> Calls() const;
  std::vector<Call> CallsOf(CallKind kind) const;
  // Every answer the driver took, in the order written.
  std::vector<std::vector<uint8_t>> Answers() const;
  // Waits until at least count answers have been taken; false on timeout.
  bool WaitForAnswers(size_t count, int timeout_ms) const;
  // Whether port n is taken now (by a plug-in or SetPortUsed).
  bool PortUsed(int port) const;
  int OpenHandles() const;

 private:
  class Handle;
  friend class Handle;

  void Record(CallKind kind, std::string text, std::vector<uint8_t> bytes, int result);
  // Takes one refusal from a counter; true when the call is to be refused.
  static bool TakeRefusal(int* count);
  void UpdateReadEventsLocked();

  const std::string hardware_id_;
  const std::string path_;

  mutable std::mutex mutex_;
  mutable std::condition_variable answered_;
  std::vector<Call> calls_;
  // Taken from the front: a test may queue tens of thousands while the
  // reader takes them, and each take must not move the rest.
  std::deque<std::vector<uint8_t>> requests_;
  std::vector<std::vector<uint8_t>> answers_;
  std::vector<Handle*> handles_;
  uint8_t ports_[kVbusPortsStatusBytes] = {};
  bool open_fails_ = false;
  bool refuse_writes_ = false;
  int ports_status_length_ = static_cast<int>(kVbusPortsStatusBytes);
  int refuse_plugins_ = 0;
  int refuse_unplugs_ = 0;
};

}  // namespace platform
