#include "usbdev/default_endpoint.h"

#include <cstdlib>
#include <vector>

#include "common/log.h"

namespace {

using platform::AudioEndpoint;
using platform::EndpointFlow;

// A hexadecimal id property as a number; -1 when it is none.
long HexId(const std::string& text) {
  if (text.empty() || text.size() > 4) return -1;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 16);
  return end != nullptr && *end == '\0' ? v : -1;
}

// The vhci host controller: "platform-vhci_hcd.0-usb-0:1:1.0" on the bus
// path, "/devices/platform/vhci_hcd.0/usb3/..." in sysfs.
bool UnderVhci(const AudioEndpoint& e) {
  return e.bus_path.find("vhci_hcd") != std::string::npos ||
         e.sysfs_path.find("/vhci_hcd") != std::string::npos;
}

// One kind of endpoint. False when its list could not be read.
bool WalkFlow(platform::AudioEndpoints& endpoints, EndpointFlow flow, const device_identity& device,
              default_endpoint_result* r) {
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
    if (endpoint_is_device(e, device)) {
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

bool endpoint_is_device(const AudioEndpoint& e, const device_identity& device) {
  if (e.name.find(kDeviceEndpointWord) != std::string::npos) return true;
  if (device.vendor_id == 0 && device.product_id == 0) return false;
  return HexId(e.vendor_id) == device.vendor_id && HexId(e.product_id) == device.product_id && UnderVhci(e);
}

int set_default_audio_device(platform::AudioEndpoints& endpoints, default_endpoint_result* result,
                             const device_identity& device) {
  default_endpoint_result local;
  default_endpoint_result* r = result != nullptr ? result : &local;
  *r = {};
  const int rc = endpoints.Connect();
  if (rc != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(rc));
    return 0;
  }
  if (!WalkFlow(endpoints, EndpointFlow::kPlayback, device, r)) return 0;
  if (!WalkFlow(endpoints, EndpointFlow::kCapture, device, r)) return 0;
  return 1;
}

int set_default_audio_device(const device_identity& device, default_endpoint_result* result) {
  std::unique_ptr<platform::AudioEndpoints> endpoints =
      platform::MakePulseAudioEndpoints({}, kDefaultEndpointCallMs, kDefaultEndpointWalkMs);
  return set_default_audio_device(*endpoints, result, device);
}
