// Makes the virtual device the desktop's default audio device for calls:
// once the phone is paired and Lync signed in, the playback endpoint that is
// the device becomes the default sink, and the capture endpoint that is the
// device the default source, so that the softphone's call audio goes to the
// phone.
//
// An endpoint is the device when its description contains "Corvane" (the
// word the device's names carry), or when the sound server's properties
// name the plugged device: its vendor and product id, on a bus path under
// the vhci host controller that USB/IP devices are attached to. Linux names
// a sound card after the device's product string, which a sound server may
// replace by "USB Device 0x1234:0x5678" or a name of its own; the ids and
// the bus do not change.
//
// Runs on the caller's thread (the desktop application runs it on a thread
// of its own) and does not touch the device object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/audio_endpoints.h"

// What a walk did.
struct default_endpoint_result {
  int listed = 0;         // endpoints looked at, both kinds
  int skipped = 0;        // nameless or unreadable ones passed over
  int set = 0;            // endpoints made the default
  std::string playback;   // the default sink now, when one was set
  std::string capture;    // the default source now, when one was set
};

// The word an endpoint's description must hold (exact, case-sensitive).
inline constexpr const char* kDeviceEndpointWord = "Corvane";

// The plugged device as the USB host sees it; 0, 0: not known (only the
// word then finds it).
struct device_identity {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Whether the endpoint is the device (see above).
bool endpoint_is_device(const platform::AudioEndpoint& e, const device_identity& device);

// How long one walk on the desktop's sound server may take in all, and one
// call to it.
inline constexpr int kDefaultEndpointWalkMs = 5000;
inline constexpr int kDefaultEndpointCallMs = 2000;

// Walks the playback endpoints, then the capture endpoints, and makes every
// one that is the device the default of its kind, so that of
// several the last one listed ends as the default. An endpoint without a
// description or that the server no longer knows is passed over and the walk
// goes on. 1 when the walk completed (result->set tells whether anything
// changed); 0 when the sound server or its lists could not be reached.
int set_default_audio_device(platform::AudioEndpoints& endpoints, default_endpoint_result* result = nullptr,
                             const device_identity& device = {});
// The same on the desktop's sound server, the whole walk bounded by
// kDefaultEndpointWalkMs.
int set_default_audio_device(const device_identity& device, default_endpoint_result* result = nullptr);
