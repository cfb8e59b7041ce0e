// The desktop's audio endpoints as the program sees them: the active
// playback and capture endpoints with their descriptions, and the choice of
// the default one of each kind that voice applications use.
//
// The production back-end speaks to the sound server through libpulse, so it
// works with PulseAudio and with PipeWire's pulse server alike. Every wait
// for the server is bounded. Monitor sources (the echo of a sink) are not
// capture endpoints and are never listed.
//
// One object serves one thread at a time; only Interrupt may be called from
// another.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// What WaitForChange returns besides 0 and a failure code.
inline constexpr int kEndpointWaitTimedOut = -1;
inline constexpr int kEndpointWaitInterrupted = -2;

enum class EndpointFlow { kPlayback, kCapture };

struct AudioEndpoint {
  std::string id;    // the server's name for it, e.g. "alsa_output.usb-..."
  std::string name;  // what it is shown as; empty when it has none
  // Where the endpoint's hardware sits, as the sound server tells it (its
  // device.vendor.id, device.product.id, device.bus_path and sysfs.path
  // properties); empty when it does not tell.
  std::string vendor_id;   // hexadecimal, e.g. "1234"
  std::string product_id;  // hexadecimal
  std::string bus_path;    // e.g. "platform-vhci_hcd.0-usb-0:1:1.0"
  std::string sysfs_path;  // e.g. "/devices/platform/vhci_hcd.0/usb3/..."
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;
  // Reaches the sound server. 0, or a positive failure code.
  virtual int Connect() = 0;
  // The active endpoints of one kind, in the server's order. 0, or a
  // positive failure code with out left empty.
  virtual int List(EndpointFlow flow, std::vector<AudioEndpoint>* out) = 0;
  // Whether the id still names an endpoint of that kind: 0, or a positive
  // failure code.
  virtual int Check(EndpointFlow flow, const std::string& id) = 0;
  // Makes the endpoint the default of its kind. 0, or a positive failure
  // code.
  virtual int SetDefault(EndpointFlow flow, const std::string& id) = 0;
  // Waits until the server reports an endpoint that came or changed since
  // the last Connect or WaitForChange, at most timeout_ms: 0 when one did,
  // kEndpointWaitTimedOut, kEndpointWaitInterrupted once Interrupt was
  // called, or a positive failure code when the server is not (or no longer)
  // connected; that one only after timeout_ms, so a caller that connects
  // again does not spin.
  virtual int WaitForChange(int timeout_ms) = 0;
  // From any thread: ends the wait under way and every later one at once,
  // and cuts the other calls short. For good.
  virtual void Interrupt() = 0;
};

// The libpulse back-end. server: a server string as libpulse takes it
// ("unix:/run/user/1000/pulse/native"); empty for the user's default server.
// Each call waits at most timeout_ms for the server; when total_ms is above
// 0, all the calls from Connect on wait at most total_ms together, so a
// server that stops answering halfway through a walk cannot stretch it.
std::unique_ptr<AudioEndpoints> MakePulseAudioEndpoints(const std::string& server = {}, int timeout_ms = 5000,
                                                       int total_ms = 0);

}  // namespace platform
