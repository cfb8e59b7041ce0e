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
// replace by "USB Device 0x1209:0x0001" or a name of its own; the ids and
// the bus do not change.
//
// The sound server makes the device's sink and source some time after the
// device is attached (its card has to be probed first), so the walk that
// the desktop application starts at sign-in waits for them: it walks again
// whenever the server reports a new or changed endpoint, until both are the
// defaults or the walk is stopped.
//
// Runs on the caller's thread (the desktop application runs it on a thread
// of its own) and does not touch the device object.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/audio_endpoints.h"

// What a walk did.
struct default_endpoint_result {
  int listed = 0;         // endpoints looked at, both kinds
  int skipped = 0;        // nameless or unreadable ones passed over
  int set = 0;            // endpoints made the default
  std::string playback;   // the default sink now, when one was set
  std::string capture;    // the default source now, when one was set
  // Why what is missing is missing (waiting walk only); empty otherwise.
  std::string why;
};

// The log line (without its newline) that says what a waiting walk set:
// "default audio device set: sink <id>, source <id>", "none (<why>)" for a
// kind not set, or "default audio device not set: <why>".
std::string describe_default_endpoint(const default_endpoint_result& r);

// Lets another thread end a waiting walk: Stop interrupts the walk's wait
// for the sound server, and its calls to the server, whenever it comes.
class endpoint_walk_stop {
 public:
  void Stop();
  bool Stopped() const;
  // The walk's own: the endpoints Stop interrupts while the walk uses them.
  // False when stopped already.
  bool Bind(platform::AudioEndpoints* endpoints);
  void Unbind();

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  platform::AudioEndpoints* endpoints_ = nullptr;
};

// The word an endpoint's description must hold (exact, case-sensitive).
inline constexpr const char* kDeviceEndpointWord = "Corvane";

// The plugged device as the USB host sees it; 0, 0: not known (only the
// word then finds it).
struct device_identity {
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
};

// Whether a hexadecimal id property ("1209", or "0x1209" as some sound
// servers write it) names this id.
bool endpoint_id_is(const std::string& text, uint16_t id);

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

// The waiting walk's bounds: once one of the device's sink and source is
// the default, how long the other may take to come; how long the walk waits
// before it logs that it waits; and the pause between attempts to reach a
// sound server that is not there.
inline constexpr int kDefaultEndpointOtherKindMs = 30000;
inline constexpr int kDefaultEndpointNoticeMs = 10000;
inline constexpr int kDefaultEndpointReconnectMs = 2000;

// Walks as set_default_audio_device does, then waits for the server's
// endpoint events and walks again, setting only the kind (sink or source)
// not yet set, until the device's sink and source are both the defaults.
// Ends early when stop is stopped, or when one of the two is set and the
// other has not come within kDefaultEndpointOtherKindMs. A server that
// cannot be reached, or goes, is connected to again every
// kDefaultEndpointReconnectMs. The result's why says what is missing.
default_endpoint_result wait_for_default_audio_device(platform::AudioEndpoints& endpoints,
                                                      const device_identity& device, endpoint_walk_stop& stop);
// The same on the desktop's sound server.
default_endpoint_result wait_for_default_audio_device(const device_identity& device, endpoint_walk_stop& stop);
