/*
 * Turns libpulse's asynchronous requests into blocking calls with a time limit. Connect builds a
 * context and subscribes to sink and source events; the later requests start an operation whose
 * callbacks fill a small struct on the caller's stack, while Wait turns the main loop through
 * RunUntil until that struct is marked done. The loop has no thread of its own, so callbacks run
 * only inside these calls. Between calls the object carries the context, the overall deadline, the
 * changed_ flag that OnEvent sets and WaitForChange clears, and the interrupt flag. List, Check
 * and SetDefault need a Connect that succeeded first.
 */
#include "platform/audio_endpoints.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <functional>
#include <utility>

namespace platform {

namespace {

// What a failure without a libpulse error code reports.
constexpr int kErrTimeout = PA_ERR_TIMEOUT;
constexpr int kErrNotConnected = PA_ERR_BADSTATE;

using SteadyClock = std::chrono::steady_clock;

// The loop lasts as long as the object, while the context is replaced by every Connect. Only
// interrupted_ and the loop's wakeup are touched from another thread; the other fields have no
// lock.
class PulseEndpoints final : public AudioEndpoints {
 public:
  PulseEndpoints(std::string server, int timeout_ms, int total_ms)
      : server_(std::move(server)), timeout_ms_(timeout_ms), total_ms_(total_ms), loop_(pa_mainloop_new()) {}
  // The context goes first because it was built on the loop's API.
  ~PulseEndpoints() override {
    Disconnect();
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // May be called again at any time: it drops the old context and restarts the total time. After a
  // failure the context can stay set, so that Error can still read its code; the next Connect or
  // the destructor releases it.
  int Connect() override {
    Disconnect();
    // With timeout_ms 5000 and total_ms 12000, a List begun 9 seconds after this point gets 3
    // seconds, not 5.
    overall_ = total_ms_ > 0 ? SteadyClock::now() + std::chrono::milliseconds(total_ms_) : SteadyClock::time_point::max();
    if (loop_ == nullptr) return PA_ERR_INTERNAL;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "pleq-connector");
    if (context_ == nullptr) return PA_ERR_INTERNAL;
    // A change seen on the previous connection must not satisfy a wait on this one.
    changed_ = false;
    pa_context_set_subscribe_callback(context_, &PulseEndpoints::OnEvent, this);
    // Never start a server of our own: the desktop's is the one to change.
    if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
      return Error();
    }
    // The second condition ends the wait as soon as the context fails or terminates, so a refused
    // connection is reported at once and not as a timeout.
    const bool ready = RunUntil([this] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready) return kErrTimeout;
    if (pa_context_get_state(context_) != PA_CONTEXT_READY) return Error();
    // Subscribed before the first list, so an endpoint that comes between a
    // list and the wait after it is not missed.
    Outcome outcome;
    pa_operation* op = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
        &Outcome::On, &outcome);
    const int rc = Wait(op, [&] { return outcome.done; });
    if (rc != 0) return rc;
    return outcome.success ? 0 : Error();
  }

  int WaitForChange(int timeout_ms) override {
    if (interrupted_.load()) return kEndpointWaitInterrupted;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    if (!Connected()) {
      // Nothing to wait for but the time (or an interrupt).
      RunUntil([] { return false; }, deadline);
      return interrupted_.load() ? kEndpointWaitInterrupted : (context_ != nullptr ? Error() : kErrNotConnected);
    }
    // Events are also dispatched while List, Check or SetDefault wait. One noted there makes this
    // return without polling, as the condition is tested first.
    const bool seen = RunUntil([this] { return changed_ || !Connected(); }, deadline);
    if (interrupted_.load()) return kEndpointWaitInterrupted;
    // Tested before the connection, so a change that arrived just ahead of a loss is still
    // reported; the next call then reports the loss.
    if (seen && changed_) {
      changed_ = false;
      return 0;
    }
    // The same deadline is used again: with 10 seconds asked for and the connection lost after 3,
    // the remaining 7 are spent here.
    if (!Connected()) {
      // Lost now: the caller connects again after the rest of the time.
      RunUntil([] { return false; }, deadline);
      return interrupted_.load() ? kEndpointWaitInterrupted : Error();
    }
    return kEndpointWaitTimedOut;
  }

  void Interrupt() override {
    // Stored before the wakeup, so the woken thread finds the flag set when RunUntil tests it.
    interrupted_.store(true);
    // Wakes the poll of the thread that runs the loop; the loop lives as long
    // as this object.
    if (loop_ != nullptr) pa_mainloop_wakeup(loop_);
  }

  int List(EndpointFlow flow, std::vector<AudioEndpoint>* out) override {
    out->clear();
    if (!Connected()) return kErrNotConnected;
    Listing listing{out, false, false};
    pa_operation* op =
        flow == EndpointFlow::kPlayback
            ? pa_context_get_sink_info_list(context_, &Listing::OnSink, &listing)
            : pa_context_get_source_info_list(context_, &Listing::OnSource, &listing);
    const int rc = Wait(op, [&] { return listing.done; });
    // The operation ended but the server reported an error, possibly after some entries were
    // added; they are dropped so that out is never a partial list.
    if (rc == 0 && listing.failed) {
      out->clear();
      return Error();
    }
    if (rc != 0) out->clear();
    return rc;
  }

  int Check(EndpointFlow flow, const std::string& id) override {
    if (!Connected()) return kErrNotConnected;
    Lookup lookup;
    pa_operation* op = flow == EndpointFlow::kPlayback
                           ? pa_context_get_sink_info_by_name(context_, id.c_str(), &Lookup::OnSink, &lookup)
                           : pa_context_get_source_info_by_name(context_, id.c_str(), &Lookup::OnSource, &lookup);
    const int rc = Wait(op, [&] { return lookup.done; });
    if (rc != 0) return rc;
    // The request finished without delivering an entry, which is taken as the name being unknown.
    return lookup.found ? 0 : PA_ERR_NOENTITY;
  }

  int SetDefault(EndpointFlow flow, const std::string& id) override {
    if (!Connected()) return kErrNotConnected;
    Outcome outcome;
    pa_operation* op = flow == EndpointFlow::kPlayback
                           ? pa_context_set_default_sink(context_, id.c_str(), &Outcome::On, &outcome)
                           : pa_context_set_default_source(context_, id.c_str(), &Outcome::On, &outcome);
    const int rc = Wait(op, [&] { return outcome.done; });
    if (rc != 0) return rc;
    return outcome.success ? 0 : Error();
  }

 private:
  struct Listing {
    std::vector<AudioEndpoint>* out;
    bool done;
    bool failed;

    void Add(const char* name, const char* description, const pa_proplist* props) {
      AudioEndpoint e;
      e.id = name != nullptr ? name : "";
      e.name = description != nullptr ? description : "";
      e.vendor_id = Prop(props, PA_PROP_DEVICE_VENDOR_ID);
      e.product_id = Prop(props, PA_PROP_DEVICE_PRODUCT_ID);
      e.bus_path = Prop(props, PA_PROP_DEVICE_BUS_PATH);
      e.sysfs_path = Prop(props, "sysfs.path");
      out->push_back(std::move(e));
    }
    static std::string Prop(const pa_proplist* props, const char* key) {
      // A property that is absent gives a null pointer, which a std::string must not be built
      // from.
      const char* v = props != nullptr ? pa_proplist_gets(props, key) : nullptr;
      return v != nullptr ? v : "";
    }
    static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* user) {
      auto* l = static_cast<Listing*>(user);
      // Entries come one per call with eol 0. The closing call has eol above 0 at the end of the
      // list or below 0 on an error, and carries no entry, so i must not be read then.
      if (eol != 0) {
        l->failed = eol < 0;
        l->done = true;
        return;
      }
      l->Add(i->name, i->description, i->proplist);
    }
    static void OnSource(pa_context*, const pa_source_info* i, int eol, void* user) {
      auto* l = static_cast<Listing*>(user);
      if (eol != 0) {
        l->failed = eol < 0;
        l->done = true;
        return;
      }
      // A monitor only echoes a sink: it is nobody's microphone.
      if (i->monitor_of_sink == PA_INVALID_INDEX) l->Add(i->name, i->description, i->proplist);
    }
  };

  // A found entry alone does not finish the lookup; done waits for the closing call, so no
  // callback is still due when Check returns.
  struct Lookup {
    bool done = false;
    bool found = false;
    template <class Info>
    static void On(const Info* i, int eol, void* user) {
      auto* l = static_cast<Lookup*>(user);
      if (eol == 0 && i != nullptr) l->found = true;
      if (eol != 0) l->done = true;
    }
    static void OnSink(pa_context*, const pa_sink_info* i, int eol, void* user) { On(i, eol, user); }
    static void OnSource(pa_context*, const pa_source_info* i, int eol, void* user) { On(i, eol, user); }
  };

  struct Outcome {
    bool done = false;
    bool success = false;
    static void On(pa_context*, int success, void* user) {
      auto* o = static_cast<Outcome*>(user);
      o->success = success != 0;
      o->done = true;
    }
  };

  static void OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t, void* user) {
    // The event value also holds the kind of object in its low bits; the mask leaves only new,
    // change or remove.
    const unsigned type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A removal cannot bring the device; a new or changed endpoint may.
    if (type == PA_SUBSCRIPTION_EVENT_NEW || type == PA_SUBSCRIPTION_EVENT_CHANGE) {
      static_cast<PulseEndpoints*>(user)->changed_ = true;
    }
  }

  bool Connected() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

  int Error() const {
    const int e = context_ != nullptr ? pa_context_errno(context_) : 0;
    // Callers treat 0 as success, so a failure without a recorded code still has to return
    // something else.
    return e != 0 ? e : PA_ERR_UNKNOWN;
  }

  // Runs the loop until done() holds, the connection fails, the time is up
  // or the object is interrupted. True when done() holds.
  bool RunUntil(const std::function<bool()>& done) {
    // For server requests: whichever comes first, this call's own limit or the overall one set by
    // Connect.
    return RunUntil(done, std::min(SteadyClock::now() + std::chrono::milliseconds(timeout_ms_), overall_));
  }
  // Uses the deadline as given, without applying overall_; WaitForChange comes here directly with
  // its caller's time.
  bool RunUntil(const std::function<bool()>& done, SteadyClock::time_point deadline) {
    while (!done()) {
      if (interrupted_.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      // Once the time is up, what has come in already is still dispatched.
      const int timeout_us = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      if (pa_mainloop_prepare(loop_, timeout_us) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
      if (timeout_us == 0) return done();
    }
    return true;
  }

  // Waits for an operation: 0 when done() came true, else a failure code.
  int Wait(pa_operation* op, const std::function<bool()>& done) {
    if (op == nullptr) return Error();
    // Losing the connection also ends the wait, since the reply would no longer come. That is why
    // done() is asked again below: true there means success, otherwise the context's error is
    // returned.
    const bool finished = RunUntil([&] { return done() || !Connected(); });
    // A callback left behind would write into this frame once it is gone.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (finished && done()) return 0;
    return finished ? Error() : kErrTimeout;
  }

  void Disconnect() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }

  std::string server_;
  int timeout_ms_;
  int total_ms_;
  SteadyClock::time_point overall_ = SteadyClock::time_point::max();
  pa_mainloop* const loop_;
  pa_context* context_ = nullptr;
  bool changed_ = false;  // an endpoint came or changed since the last look
  // Nothing sets this back to false, so a later Connect is cut short as well.
  std::atomic<bool> interrupted_{false};
};

}  // namespace

// Does not contact the server; that waits for Connect, which also reports a main loop that could
// not be created.
std::unique_ptr<AudioEndpoints> MakePulseAudioEndpoints(const std::string& server, int timeout_ms, int total_ms) {
  return std::make_unique<PulseEndpoints>(server, timeout_ms, total_ms);
}

}  // namespace platform
