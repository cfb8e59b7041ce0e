/*
 * Finds the virtual device's sink and source among the sound server's endpoints and makes them the
 * defaults, in a single pass or in a loop that waits for them to appear. Both forms connect first
 * and then walk one kind at a time, adding to a result the caller reads. The waiting form carries
 * over from pass to pass what is set, what was logged and the last refusals, and sleeps in
 * WaitForChange between passes. Another thread ends it through endpoint_walk_stop, whose mutex
 * guards both the stop flag and the pointer to the endpoints in use.
 */
#include "usbdev/default_endpoint.h"

#include <cctype>
#include <chrono>
#include <set>
#include <vector>

#include "common/log.h"

namespace {

using platform::AudioEndpoint;
using platform::EndpointFlow;
using SteadyClock = std::chrono::steady_clock;

// The vhci host controller: "platform-vhci_hcd.0-usb-0:1:1.0" on the bus
// path, "/devices/platform/vhci_hcd.0/usb3/..." in sysfs.
bool UnderVhci(const AudioEndpoint& e) {
  // Either path is enough; an endpoint with both empty does not match.
  return e.bus_path.find("vhci_hcd") != std::string::npos ||
         e.sysfs_path.find("/vhci_hcd") != std::string::npos;
}

const char* KindName(EndpointFlow flow) { return flow == EndpointFlow::kPlayback ? "sink" : "source"; }

// How one kind is walked.
struct FlowWalk {
  // Whether matching endpoints are made the default (a waiting walk does
  // not set a kind again once it is set).
  bool set = true;
  // Ids whose "device count" line was logged already; null: log every one.
  std::set<std::string>* logged = nullptr;
  // The last refusal of a default of this kind, for the waiting walk's why.
  std::string* refused = nullptr;
};

// One kind of endpoint. False when its list could not be read.
bool WalkFlow(platform::AudioEndpoints& endpoints, EndpointFlow flow, const device_identity& device,
              default_endpoint_result* r, const FlowWalk& how = {}) {
  std::vector<AudioEndpoint> list;
  // An empty list is no failure: the loop runs zero times and the walk returns true.
  const int rc = endpoints.List(flow, &list);
  if (rc != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "Unable to retrieve device collection: %x\n", static_cast<unsigned>(rc));
    return false;
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const AudioEndpoint& e = list[i];
    // Counted before the checks, so skipped endpoints are included: three endpoints, one of them
    // nameless, give listed 3 and skipped 1.
    ++r->listed;
    // insert reports true only for an id not yet in the set, which keeps repeated passes from
    // logging the same endpoint again.
    const bool first_look = how.logged == nullptr || how.logged->insert(e.id).second;
    if (e.name.empty()) {
      // One endpoint without a name does not keep the device's from being
      // found behind it.
      if (first_look) log_print(LOG_FILE_APP, LOG_INFO, "device name is empty\n");
      ++r->skipped;
      continue;
    }
    // The list is a snapshot, and an endpoint may be gone by now; a failure costs this one
    // endpoint, not the walk.
    const int check = endpoints.Check(flow, e.id);
    if (check != 0) {
      log_print(LOG_FILE_APP, LOG_INFO, "Unable to get endpoint for endpoint: %x\n", static_cast<unsigned>(check));
      ++r->skipped;
      continue;
    }
    // how.set is fixed for the whole pass, so a second match in the same list is still set and
    // replaces the first.
    if (how.set && endpoint_is_device(e, device)) {
      const int set = endpoints.SetDefault(flow, e.id);
      if (set != 0) {
        log_print(LOG_FILE_APP, LOG_ERR, "Set Default Endpoint failed, ret:%d\n", set);
        // The text is kept for the caller and the walk goes on, as a later match may be accepted.
        if (how.refused != nullptr) {
          *how.refused = "the sound server refused " + log_escape(e.id) + " (" + std::to_string(set) + ")";
        }
      } else {
        // Two matching sinks A and B, both accepted, leave set at 2 and playback at B.
        ++r->set;
        (flow == EndpointFlow::kPlayback ? r->playback : r->capture) = e.id;
      }
    }
    if (first_look) {
      // The number is the zero-based position in the list, with skipped endpoints counted in.
      log_print(LOG_FILE_APP, LOG_INFO, "device count %d, device name %s\n", static_cast<int>(i),
                log_escape(e.name).c_str());
    }
  }
  // True also when nothing matched or a default was refused; callers look at the result for that.
  return true;
}

// Whole seconds, rounded down: 9.9 s gives 9.
int Seconds(SteadyClock::duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool endpoint_id_is(const std::string& text, uint16_t id) {
  size_t at = 0;
  // The prefix is dropped only when something follows it. A bare "0x" keeps its x, which then
  // fails the digit test.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
  const size_t digits = text.size() - at;
  // At most four digits, so value cannot pass 0xFFFF; a longer form such as "00001209" is refused
  // even though its number would match.
  if (digits == 0 || digits > 4) return false;
  unsigned value = 0;
  for (size_t i = at; i < text.size(); ++i) {
    // The character functions are undefined for negative values, which a plain char above 0x7F may
    // have.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!std::isxdigit(c)) return false;
    // "1209" builds up as 1, 18, 288, 4617, which is 0x1209.
    value = value * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  return value == id;
}

bool endpoint_is_device(const AudioEndpoint& e, const device_identity& device) {
  // The word alone decides, whatever the ids or the bus.
  if (e.name.find(kDeviceEndpointWord) != std::string::npos) return true;
  // Unknown ids must not be compared: an endpoint that reports "0000" for both would otherwise
  // match.
  if (device.vendor_id == 0 && device.product_id == 0) return false;
  // The bus is required as well, so that a device with the same ids on a physical port is not
  // taken.
  return endpoint_id_is(e.vendor_id, device.vendor_id) && endpoint_id_is(e.product_id, device.product_id) &&
         UnderVhci(e);
}

int set_default_audio_device(platform::AudioEndpoints& endpoints, default_endpoint_result* result,
                             const device_identity& device) {
  default_endpoint_result local;
  // The walk can write through r without null checks; a caller's result is cleared first, so
  // nothing from an earlier walk remains.
  default_endpoint_result* r = result != nullptr ? result : &local;
  *r = {};
  const int rc = endpoints.Connect();
  if (rc != 0) {
    log_print(LOG_FILE_APP, LOG_INFO, "Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(rc));
    return 0;
  }
  if (!WalkFlow(endpoints, EndpointFlow::kPlayback, device, r)) return 0;
  // A failure here does not undo the sink: the return is 0, yet result->playback may name a
  // default that was set.
  if (!WalkFlow(endpoints, EndpointFlow::kCapture, device, r)) return 0;
  return 1;
}

int set_default_audio_device(const device_identity& device, default_endpoint_result* result) {
  std::unique_ptr<platform::AudioEndpoints> endpoints =
      platform::MakePulseAudioEndpoints({}, kDefaultEndpointCallMs, kDefaultEndpointWalkMs);
  return set_default_audio_device(*endpoints, result, device);
}

std::string describe_default_endpoint(const default_endpoint_result& r) {
  // One reason serves both kinds when neither is set; otherwise it goes in brackets after the
  // missing kind.
  if (r.playback.empty() && r.capture.empty()) return "default audio device not set: " + r.why;
  const std::string missing = "none (" + r.why + ")";
  return "default audio device set: sink " + (r.playback.empty() ? missing : log_escape(r.playback)) + ", source " +
         (r.capture.empty() ? missing : log_escape(r.capture));
}

// Interrupt runs under the lock, so Unbind cannot finish, and the walk cannot let go of its
// endpoints, while the call is in progress. The flag is never cleared: a stopped object also
// refuses later walks.
void endpoint_walk_stop::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  if (endpoints_ != nullptr) endpoints_->Interrupt();
}

bool endpoint_walk_stop::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

// Storing the pointer and reading the flag under one lock leaves no gap: a Stop before this is
// seen in the return value, and one after it finds the pointer. The pointer is stored even when
// the result is false, so Unbind is needed either way.
bool endpoint_walk_stop::Bind(platform::AudioEndpoints* endpoints) {
  std::lock_guard<std::mutex> lock(mu_);
  endpoints_ = endpoints;
  return !stopped_;
}

void endpoint_walk_stop::Unbind() {
  std::lock_guard<std::mutex> lock(mu_);
  endpoints_ = nullptr;
}

default_endpoint_result wait_for_default_audio_device(platform::AudioEndpoints& endpoints,
                                                      const device_identity& device, endpoint_walk_stop& stop) {
  default_endpoint_result r;
  // Unbound on every way out: Stop must not reach endpoints that are gone.
  struct Binding {
    endpoint_walk_stop& stop;
    ~Binding() { stop.Unbind(); }
  } binding{stop};
  const auto start = SteadyClock::now();
  if (!stop.Bind(&endpoints)) {
    r.why = "the walk was stopped before it began";
    return r;
  }
  // These outlive the single pass; refused[0] belongs to the sink and refused[1] to the source.
  std::set<std::string> logged;
  std::string refused[2];
  bool connected = false;
  int unreachable = 0;  // the last code of a server that could not be reached
  bool waiting_logged = false;
  // The maximum stands for no deadline, and is tested for before any subtraction, which could
  // overflow.
  SteadyClock::time_point other_deadline = SteadyClock::time_point::max();
  for (;;) {
    if (!connected) {
      const int rc = endpoints.Connect();
      connected = rc == 0;
      // A successful connect resets unreachable to 0, so the same code is logged again if the
      // server goes away later.
      if (!connected && rc != unreachable) {
        // Once per code: a server that is not there yet is tried again.
        log_print(LOG_FILE_APP, LOG_INFO, "Unable to instantiate device enumerator: %x\n", static_cast<unsigned>(rc));
      }
      unreachable = connected ? 0 : rc;
    }
    if (connected) {
      // Each pass fills its own result, which is merged below; a kind set earlier then keeps its
      // id.
      default_endpoint_result pass;
      bool listed = true;
      const EndpointFlow flows[] = {EndpointFlow::kPlayback, EndpointFlow::kCapture};
      for (int k = 0; k < 2 && listed; ++k) {
        std::string& have = k == 0 ? r.playback : r.capture;
        // A kind that is set already is still walked, with setting turned off, so its new
        // endpoints are counted and logged.
        listed = WalkFlow(endpoints, flows[k], device, &pass, FlowWalk{have.empty(), &logged, &refused[k]});
        const std::string& got = k == 0 ? pass.playback : pass.capture;
        if (have.empty() && !got.empty()) have = got;
      }
      // The counts add up over passes: one endpoint seen in three passes adds 3 to listed.
      r.listed += pass.listed;
      r.skipped += pass.skipped;
      r.set += pass.set;
      // A list that could not be read: the connection is made again.
      connected = listed;
    }
    if (!r.playback.empty() && !r.capture.empty()) {
      r.why.clear();
      return r;
    }
    // Taken once, when the first of the two is set; later passes do not push it back.
    if ((!r.playback.empty() || !r.capture.empty()) && other_deadline == SteadyClock::time_point::max()) {
      other_deadline = SteadyClock::now() + std::chrono::milliseconds(kDefaultEndpointOtherKindMs);
    }
    int wait_ms = connected ? kDefaultEndpointNoticeMs : kDefaultEndpointReconnectMs;
    if (other_deadline != SteadyClock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(other_deadline - SteadyClock::now());
      // With 2000 ms left, a wait of 10000 is cut to 2000; a deadline already past gives 0 instead
      // of a negative wait.
      wait_ms = std::max(0, std::min(wait_ms, static_cast<int>(left.count())));
    }
    const int w = endpoints.WaitForChange(wait_ms);
    const bool missing_playback = r.playback.empty();
    const std::string what = missing_playback && r.capture.empty() ? "sink or source"
                             : missing_playback                   ? "sink"
                                                                  : "source";
    // The flag is read as well, for a Stop that the result of the wait does not show.
    if (w == platform::kEndpointWaitInterrupted || stop.Stopped()) {
      r.why = "stopped after " + std::to_string(Seconds(SteadyClock::now() - start)) +
              " s before the sound server listed the device's " + what;
      // Nonzero only when the latest attempt to connect failed, so an earlier outage that has
      // ended is not blamed.
      if (unreachable != 0) r.why += " (sound server not reachable: " + std::to_string(unreachable) + ")";
      return r;
    }
    // Makes the next pass call Connect before it lists the endpoints again.
    if (w > 0) connected = false;
    if (other_deadline != SteadyClock::time_point::max() &&
        (w == platform::kEndpointWaitTimedOut || SteadyClock::now() >= other_deadline)) {
      // Exactly one kind is missing here: the deadline exists only once one is set, and with both
      // set the walk has returned. A refusal is preferred, as it shows the endpoint was there.
      const std::string& refusal = refused[missing_playback ? 0 : 1];
      r.why = !refusal.empty() ? refusal
                               : "the sound server listed no " + std::string(missing_playback ? "sink" : "source") +
                                     " of the device within " + std::to_string(kDefaultEndpointOtherKindMs / 1000) +
                                     " s";
      return r;
    }
    // Logged once per walk, however many waits time out or connections are remade.
    if (w == platform::kEndpointWaitTimedOut && !waiting_logged) {
      waiting_logged = true;
      log_print(LOG_FILE_APP, LOG_INFO, "default audio device: waiting for the sound server to list the device's %s\n",
                what.c_str());
    }
  }
}

default_endpoint_result wait_for_default_audio_device(const device_identity& device, endpoint_walk_stop& stop) {
  // No bound on the walk as a whole: it waits as long as it is wanted, each
  // call to the server bounded.
  std::unique_ptr<platform::AudioEndpoints> endpoints =
      platform::MakePulseAudioEndpoints({}, kDefaultEndpointCallMs, 0);
  // The inner call unbinds before it returns, so stop no longer holds the pointer when the
  // endpoints are destroyed here.
  return wait_for_default_audio_device(*endpoints, device, stop);
}
