/*
 * The calls here are recorded before their outcome is decided, so failed ones show up in calls
 * too. Results come from the fields a test fills, and SetDefault stores the id without looking it
 * up in playback or capture.
 */
#include "platform/audio_endpoints_fake.h"

namespace platform {

namespace {

// An id with no entry succeeds with 0.
int ResultFor(const std::map<std::string, int>& results, const std::string& id) {
  const auto it = results.find(id);
  return it != results.end() ? it->second : 0;
}

}  // namespace

int FakeAudioEndpoints::Connect() {
  calls.push_back({"connect", EndpointFlow::kPlayback, {}});
  return connect_result;
}

int FakeAudioEndpoints::List(EndpointFlow flow, std::vector<AudioEndpoint>* out) {
  calls.push_back({"list", flow, {}});
  out->clear();
  if (list_result != 0) return list_result;
  *out = flow == EndpointFlow::kPlayback ? playback : capture;
  return 0;
}

int FakeAudioEndpoints::Check(EndpointFlow flow, const std::string& id) {
  calls.push_back({"check", flow, id});
  return ResultFor(check_results, id);
}

int FakeAudioEndpoints::SetDefault(EndpointFlow flow, const std::string& id) {
  calls.push_back({"set", flow, id});
  const int rc = ResultFor(set_results, id);
  if (rc == 0) (flow == EndpointFlow::kPlayback ? default_playback : default_capture) = id;
  return rc;
}

int FakeAudioEndpoints::WaitForChange(int timeout_ms) {
  calls.push_back({"wait", EndpointFlow::kPlayback, {}});
  wait_timeouts.push_back(timeout_ms);
  // Nothing here clears interrupted, so later waits end at once too and leave their queued entries
  // in place.
  if (interrupted.load() || waits.empty()) return kEndpointWaitInterrupted;
  // Moved out and popped first, so change may itself edit waits.
  Wait w = std::move(waits.front());
  waits.pop_front();
  if (w.change) w.change(*this);
  return w.result;
}

}  // namespace platform
