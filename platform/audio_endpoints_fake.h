// Audio endpoints held in memory, for tests: lists the test fills, failures
// it switches on, the changes each wait brings, and a record of every call.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/audio_endpoints.h"

namespace platform {

class FakeAudioEndpoints final : public AudioEndpoints {
 public:
  struct Call {
    std::string what;  // "connect", "list", "check", "set", "wait"
    EndpointFlow flow = EndpointFlow::kPlayback;
    std::string id;
    bool operator==(const Call& o) const { return what == o.what && flow == o.flow && id == o.id; }
  };

  int Connect() override;
  int List(EndpointFlow flow, std::vector<AudioEndpoint>* out) override;
  int Check(EndpointFlow flow, const std::string& id) override;
  int SetDefault(EndpointFlow flow, const std::string& id) override;
  int WaitForChange(int timeout_ms) override;
  void Interrupt() override { interrupted.store(true); }

  std::vector<AudioEndpoint> playback;
  std::vector<AudioEndpoint> capture;
  // Failure codes; 0 succeeds.
  int connect_result = 0;
  int list_result = 0;
  std::map<std::string, int> check_results;  // by id
  std::map<std::string, int> set_results;    // by id
  // The defaults as set.
  std::string default_playback;
  std::string default_capture;
  std::vector<Call> calls;
  // What each WaitForChange does in turn: change the lists (or results)
  // here, then return result. With none left, or once interrupted, a wait
  // reports kEndpointWaitInterrupted, as a walk that was stopped sees it.
  struct Wait {
    int result = 0;
    std::function<void(FakeAudioEndpoints&)> change;
  };
  std::deque<Wait> waits;
  std::vector<int> wait_timeouts;  // the timeout of each wait, in order
  std::atomic<bool> interrupted{false};
};

}  // namespace platform
