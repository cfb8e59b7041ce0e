#include "usbdev/default_endpoint.h"

#include <vector>

#include "common/log.h"

namespace {

using platform::AudioEndpoint;
using platform::EndpointFlow;

// One kind of endpoint. False when its list could not be read.
bool WalkFlow(platform::AudioEndpoints& endpoints, EndpointFlow flow, default_endpoint_result* r) {
  std::vector<AudioEndpoint> list;
  const int rc = endpoints.List(flow, &list);
  if (rc != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "Unable to retrieve device collection: %x\n", static_cast<unsigned>(rc));
    return false;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const AudioEndpoint& e = list[i];
    ++r->listed;
    if (e.name.empty()) {
      // One endpoint without a name does not keep the device's from being
      // found behind it.
      log_print(LOG_FILE_APP, LOG_INFO, "device name is empty\n");
      ++r->skipped;
      continue;
    }
    const int check = endpoints.Check(flow, e.id);
    if (check != 0) {
      log_print(LOG_FILE_APP, LOG_INFO, "Unable to get endpoint for endpoint: %x\n", static_cast<unsigned>(check));
      ++r->skipped;
      continue;
    }
    if (e.name.find(kDeviceEndpointWord) != std::string::npos) {
      const int set = endpoints.SetDefault(flow, e.id);
      if (set != 0) {
        log_print(LOG_FILE_APP, LOG_ERR, "Set Default Endpoint failed, ret:%d\n", set);
      } else {
        ++r->set;
        (flow == EndpointFlow::kPlayback ? r->playback : r->capture) = e.id;
      }
    }
    log_print(LOG_FILE_APP, LOG_INFO, "device count %d, device name %s\n", static_cast<int>(i),
              log_escape(e.name).c_str());
  }
  return true;
}

}  // namespace

int set_default_audio_device(platform::AudioEndpoints& endpoints, default_endpoint_result* result) {
  default_endpoint_result local;
  default_endpoint_result* r = result != nullptr ? result : &local;
  *r = {};
  const int rc = endpoints.Connect();
  if (rc != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(rc));
    return 0;
  }
  if (!WalkFlow(endpoints, EndpointFlow::kPlayback, r)) return 0;
  if (!WalkFlow(endpoints, EndpointFlow::kCapture, r)) return 0;
  return 1;
}

int set_default_audio_device(default_endpoint_result* result) {
  std::unique_ptr<platform::AudioEndpoints> endpoints = platform::MakePulseAudioEndpoints();
  return set_default_audio_device(*endpoints, result);
}
