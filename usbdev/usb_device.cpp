#include "usbdev/usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "common/log.h"
#include "media/audio_thread.h"
#include "media/libdsp_adapter.h"
#include "platform/clock.h"
#include "platform/crash_signal.h"
#include "platform/realtime.h"
#include "platform/vhci_attach.h"
#include "usbdev/vhci_reattach.h"
#include "usbdev/vbus_protocol.h"

namespace {

constexpr int kReaderWaitMs = 100;

// Whether the clock, waking this often, wakes for every audio step.
bool AudioWatched(uint64_t stride) { return stride == 1 || stride == kTicksPerStep; }

// The device whose audio thread this is; null on every other thread.
thread_local const usb_handle* t_audio_thread_of = nullptr;
// Set while the audio thread runs the clock itself: the clock's callback
// says here that steps are due, and the thread takes them in the same
// wake, without an event between.
thread_local bool* t_steps_due = nullptr;

// Each thread gets the device and returns its result, which nobody reads.
using thread_fn = int (*)(usb_handle*);

bool StartThread(usb_handle* dev, int index, std::thread* thread, thread_fn fn) {
  if (dev->options.fail_thread_start == index) return false;
  try {
    *thread = std::thread([dev, fn] {
      platform::CrashStackGuard crash_stack;
      // The device's threads carry the streams and their timing: their log
      // lines go to the log's writer thread, so a slow disk never stalls them.
      log_defer_this_thread(true);
      fn(dev);
    });
  } catch (...) {
    return false;
  }
  return true;
}

void LogRealtime(int level, const std::string& text) {
  log_print(LOG_FILE_APP, level, "%s\n", text.c_str());
}

// Names a thread of the audio path and asks for its real-time scheduling.
void EnterThread(const usb_handle* dev, const char* name) {
  if (dev->options.realtime) {
    platform::EnterAudioPath(name, LogRealtime);
  } else {
    platform::SetThreadName(name);
  }
}

// Reads and dispatches the waiting requests (pleq_read_dev_date), with the
// clock around them: a sleeping clock is brought up to now first, so the
// first request after a start lines the audio steps up with the clock's
// time; then the clock learns whether a request needs it.
int ReadRequests(usb_handle* dev, uint8_t* buf) {
  // Real-time lost to a runaway is said at once and asked for again
  // between calls.
  if (dev->options.realtime) {
    platform::RenewAudioPath(LogRealtime, dev->audio.steps_idle.load(std::memory_order_acquire) != 0);
  }
  if (dev->timer && !AudioWatched(dev->clock_stride.load(std::memory_order_acquire))) dev->timer->CatchUp();
  const int result = pleq_read_dev_date(buf, kReadBufferBytes, dev);
  usb_clock_update(dev);
  return result;
}

int InterruptThread(usb_handle* dev) {
  platform::SetThreadName("pleq-interrupt");
  return dealwith_interrupt_endpoint(dev);
}

// A stream's request taken straight from the driver's thread into the
// audio queues, so the reader does not wake for it: only while the clock
// watches every audio step (a stream runs), since then the request needs
// nothing of the clock. Otherwise it takes the reader's way, which brings
// a sleeping clock up to now first. Under the clock's lock, so the clock
// cannot settle on a coarser stride from the queues as they were before.
bool TakeStreamRequest(usb_handle* dev, uint8_t* request, size_t size) {
  // The driver's thread carries the streams too: its lines from here go to
  // the log's writer thread, as the reader's would.
  log_defer_this_thread(true);
  std::lock_guard<std::mutex> g(dev->clock_mu);
  if (!AudioWatched(dev->clock_stride.load(std::memory_order_relaxed))) return false;
  return queue_stream_urb(static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX)), dev, request);
}

bool HasAllEvents(const usb_handle* dev) {
  return dev->shutdown_event && dev->hid.tick_event && dev->hid.fifo_event && dev->hid.request_event &&
         dev->audio.tick_event && dev->audio.fifo_event && dev->clock_event;
}

}  // namespace

usb_handle* usb_handle_init(usb_handle* dev) {
  hid_context_init(&dev->hid);
  audio_session_init(&dev->audio);
  dev->hid.call.store(&dev->hid_call, std::memory_order_release);
  dev->id_vendor = dev->id_product = dev->bcd_device = 0;
  dev->port = 0;
  dev->attached = 0;
  dev->read_exited.store(0);
  std::memset(dev->device_name, 0, sizeof dev->device_name);
  dev->usbip_dev = {};
  dev->usbip_intf = {};
  std::memset(dev->device_desc, 0, sizeof dev->device_desc);
  std::memset(dev->config_desc, 0, sizeof dev->config_desc);
  for (auto& block : dev->string_desc) block.reset();
  dev->configuration = 0;
  std::memset(dev->alt_setting, 0, sizeof dev->alt_setting);
  // Per device and unnamed: nothing outside this device can stop it.
  dev->shutdown_event = platform::Event::Create(platform::ResetMode::kManual);
  if (!dev->shutdown_event) log_print(LOG_FILE_APP, LOG_ERR, "CreateEvent fail\n");
  dev->clock_event = platform::Event::Create(platform::ResetMode::kAuto);
  dev->audio_paces_clock.store(false, std::memory_order_relaxed);
  return dev;
}

void usb_handle_release(usb_handle* dev) {
  // Once this returns the driver's thread no longer reaches the record.
  if (dev->driver) dev->driver->TakeIsochronous(nullptr);
  // The reader stops the clock on its way out; this covers a reader that
  // never ran. Stop returns only once no tick can reach the record.
  if (dev->timer) dev->timer->Stop();
  dev->timer.reset();
  dev->clock_event.reset();
  dev->shutdown_event.reset();
  dev->driver.reset();
  audio_session_release(&dev->audio);
  hid_context_release(&dev->hid);
}

int usb_device_open(usb_handle** out, const char* hardware_id, const usb_device_options* options) {
  if (hardware_id == nullptr || hardware_id[0] == '\0' || out == nullptr) return -1;
  *out = nullptr;
  auto* dev = new (std::nothrow) usb_handle;
  if (dev == nullptr) {
    log_print(LOG_FILE_APP, LOG_ERR, "Alloc usb handle fail\n");
    return -1;
  }
  if (options != nullptr) dev->options = *options;
  usb_handle_init(dev);
  if (!HasAllEvents(dev)) {
    // Threads that cannot wait could never be stopped.
    usb_device_close(dev);
    return -1;
  }

  std::string path;
  if (find_vbus_device_path(hardware_id, &path) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Find dev path of %s fail\n", hardware_id);
    usb_device_close(dev);
    return -1;
  }
  if (platform::Vbus* bus = platform::InstalledVbus()) dev->driver = bus->Open(path);
  if (!dev->driver) {
    log_print(LOG_FILE_APP, LOG_ERR, "Open vbus driver(%s) fail\n", path.c_str());
    usb_device_close(dev);
    return -1;
  }

  dev->hid.hd_cache_list.Start(nullptr);
  // The interrupt requests reach the interrupt thread without the reader
  // where the driver can keep them apart.
  dev->interrupts_apart = dev->driver->TakeInterruptRequests(dev->hid.request_event.get());
  dev->audio.cp_cache_list.Start(&dev->audio.cp_ticker);
  dev->audio.pb_cache_list.Start(&dev->audio.pb_ticker);
  dev->driver->TakeIsochronous(
      [dev](uint8_t* request, size_t size) { return TakeStreamRequest(dev, request, size); });
  dev->timer = dev->options.make_timer ? dev->options.make_timer()
                                       : platform::MakeTimerfdTimer(LogRealtime, dev->options.realtime);
  dev->audio.local_port = dev->options.rtp_port;
  // Before the audio thread exists: from here on it alone drives libdsp.
  libdsp_init();

  // The interrupt thread's 100 ms ticks fall on a grid from here on.
  dev->hid_grid_origin_ms = platform::SystemClock().NowMs();
  // In this order; a thread that cannot be started leaves the later ones
  // unstarted, and closing stops the earlier ones.
  if (!StartThread(dev, 0, &dev->interrupt_thread, InterruptThread) ||
      !StartThread(dev, 1, &dev->audio_thread, dealwith_audio_thread) ||
      !StartThread(dev, 2, &dev->read_thread, read_from_vusb_device)) {
    log_print(LOG_FILE_APP, LOG_ERR, "Create USB service threads fail\n");
    usb_device_close(dev);
    return -1;
  }
  *out = dev;
  return 0;
}

int usb_device_attach(usb_handle* dev, const char* name, uint16_t vid, uint16_t pid, uint16_t bcd_device) {
  // A USB id is any non-zero 16-bit number; the release number may be
  // anything.
  if (dev == nullptr || name == nullptr || name[0] == '\0' || vid == 0 || pid == 0) return -1;
  // The descriptors can carry 16 and 32 kHz only; a device no host could
  // play or record is not plugged in.
  const int32_t rate = dev->audio.sample_rate.load(std::memory_order_acquire);
  if (rate != 16000 && rate != 32000) {
    log_print(LOG_FILE_APP, LOG_ERR, "Unsupported sample rate %d\n", static_cast<int>(rate));
    return -1;
  }

  // Kept NUL-terminated and cut between characters: the string descriptors
  // read it as UTF-8 text.
  const size_t name_length = utf8_cut_length(name, sizeof dev->device_name - 1);
  std::memset(dev->device_name, 0, sizeof dev->device_name);
  std::memcpy(dev->device_name, name, name_length);
  dev->id_vendor = vid;
  dev->id_product = pid;
  dev->bcd_device = bcd_device;

  dev->usbip_dev = {};
  dev->usbip_dev.busnum = 1;
  dev->usbip_dev.devnum = 1;
  dev->usbip_dev.speed = 2;  // full speed
  dev->usbip_dev.idVendor = vid;
  dev->usbip_dev.idProduct = pid;
  dev->usbip_dev.bcdDevice = bcd_device;
  dev->usbip_dev.bNumInterfaces = 4;
  dev->usbip_intf = {};

  init_device_descriptor(dev);
  init_config_descriptor(dev);
  init_string_descriptors(dev);

  dev->port = vbus_get_free_port(dev->driver.get());
  if (dev->port <= 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "No free port!\n");
    return -1;
  }
  int result = -1;
  for (int attempt = 0; attempt < kVbusAttempts && result != 0; ++attempt) {
    result = vbus_plugin(&dev->usbip_dev, &dev->usbip_intf, dev->driver.get(), dev->port);
  }
  if (result != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "Failed to attach the USB device\n");
    return result;
  }
  dev->attached = 1;
  // Where the machine allows it, the device also appears here at once.
  vhci_device_plugged_in(dev->port);
  return 0;
}

int usb_device_unplug(usb_handle* dev) {
  if (dev == nullptr || dev->attached == 0) return -1;
  vhci_device_unplugging(dev->port);
  for (int attempt = 0; attempt < kVbusAttempts; ++attempt) {
    log_print(LOG_FILE_APP, LOG_INFO, "unplug device\n");
    if (vbus_unplug(dev->driver.get(), dev->port) == 0) {
      log_print(LOG_FILE_APP, LOG_INFO, "unplug success\n");
      return 0;
    }
  }
  log_print(LOG_FILE_APP, LOG_INFO, "unplug fail\n");
  return -1;
}

void usb_wait_threads_exit(usb_handle* dev) {
  if (dev->shutdown_event) dev->shutdown_event->Set();
  // Each thread looks for the stop at least every 100 ms.
  for (std::thread* t : {&dev->read_thread, &dev->audio_thread, &dev->interrupt_thread}) {
    if (t->joinable()) t->join();
  }
  log_print(LOG_FILE_APP, LOG_INFO, "all thread exit success\n");
}

void usb_device_close(usb_handle* dev) {
  if (dev == nullptr) return;
  if (dev->options.close_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dev->options.close_delay_ms));
  }
  usb_wait_threads_exit(dev);
  for (auto& block : dev->string_desc) block.reset();
  usb_handle_release(dev);
  delete dev;
}

namespace {

// Sets the clock's stride from what needs it now. The caller has just
// brought the clock up to now (the clock's own call, or a catch-up), so a
// stride raised here watches every period from here on.
void UpdateStride(usb_handle* dev) {
  // The checks run under the clock's lock: a request queued after them
  // finds the new stride and raises it again.
  std::lock_guard<std::mutex> g(dev->clock_mu);
  uint64_t stride = 0;
  if (dev->audio.steps_idle.load(std::memory_order_acquire) == 0 || !dev->audio.pb_cache_list.Empty() ||
      !dev->audio.cp_cache_list.Empty()) {
    stride = kTicksPerStep;
    // A thread that fell behind catches up one step per wake: until it has,
    // the clock wakes it every period, not once per step.
    if (dev->audio.pb_ticker.DueSteps() > 1 || dev->audio.cp_ticker.DueSteps() > 1) stride = 1;
  }
  if (stride == dev->clock_stride.load(std::memory_order_relaxed)) return;
  dev->clock_unwatched_audio = !AudioWatched(stride);
  dev->clock_stride.store(stride, std::memory_order_release);
  if (dev->timer) dev->timer->SetStride(stride);
  // At this stride the audio thread wakes for the clock, whose own thread
  // now sleeps; set from another thread, the audio thread may be asleep
  // without a deadline and learns of it here.
  if (stride == kTicksPerStep && t_audio_thread_of != dev && dev->audio_paces_clock.load(std::memory_order_acquire)) {
    dev->clock_event->Set();
  }
}

// The audio thread's side of the clock's wakes (audio_answers).
bool ClockNextWake(void* device, timespec* at) {
  auto* dev = static_cast<usb_handle*>(device);
  return dev->audio_paces_clock.load(std::memory_order_acquire) &&
         dev->clock_stride.load(std::memory_order_acquire) == kTicksPerStep &&
         dev->timer->NextWake(kTicksPerStep, at);
}

bool ClockWake(void* device) {
  bool due = false;
  t_steps_due = &due;
  static_cast<usb_handle*>(device)->timer->CatchUp();
  t_steps_due = nullptr;
  return due;
}

// Whether the audio thread has steps to take now. Each direction's steps
// keep the phase its queue started on, and the two rarely start on the
// same 2 ms period: waking for each would wake the thread twice per 10 ms.
// So while both directions step, the thread wakes once both owe a step,
// each direction at its own steady pace, the earlier one at most 8 ms
// late. A direction whose partner has not stepped in the last 10 ms (it
// waits for its first request, or has just restarted) wakes the thread at
// once, and so does a second step owed.
bool StepsDue(usb_handle* dev) {
  audio_session& audio = dev->audio;
  const int64_t now = audio.pb_ticker.GetTickMs();
  const int64_t pb = audio.pb_ticker.DueSteps();
  const int64_t cp = audio.cp_ticker.DueSteps();
  if (pb > 0 && !dev->pb_was_due) dev->pb_due_at_ms = now;
  if (cp > 0 && !dev->cp_was_due) dev->cp_due_at_ms = now;
  dev->pb_was_due = pb > 0;
  dev->cp_was_due = cp > 0;
  const bool pb_steps = now - dev->pb_due_at_ms < CTicking::kStepMs;
  const bool cp_steps = now - dev->cp_due_at_ms < CTicking::kStepMs;
  return (pb > 0 && (cp > 0 || !cp_steps)) || (cp > 0 && !pb_steps) || pb > 1 || cp > 1;
}

}  // namespace

void usb_clock_update(usb_handle* dev) {
  // A sleeping clock first counts the periods it slept through.
  if (dev->timer && !AudioWatched(dev->clock_stride.load(std::memory_order_acquire))) dev->timer->CatchUp();
  UpdateStride(dev);
}

void usb_timer_cb(usb_handle* dev, uint64_t periods) {
  bool unwatched_audio = false;
  {
    std::lock_guard<std::mutex> g(dev->clock_mu);
    unwatched_audio = dev->clock_unwatched_audio;
    dev->clock_unwatched_audio = !AudioWatched(dev->clock_stride.load(std::memory_order_relaxed));
  }
  audio_session& audio = dev->audio;
  uint64_t live = periods;
  if (unwatched_audio && periods > 1) {
    // Every period but the last went by unwatched: an awake clock would
    // have taken each of their steps with nothing to do.
    const int64_t quiet_ms = static_cast<int64_t>(periods - 1) * kDeviceTimerPeriodMs;
    audio.cp_ticker.AdvanceManualMs(quiet_ms);
    audio.pb_ticker.AdvanceManualMs(quiet_ms);
    audio.cp_ticker.SkipDueSteps();
    audio.pb_ticker.SkipDueSteps();
    live = 1;
  }
  const int64_t ms = static_cast<int64_t>(live) * kDeviceTimerPeriodMs;
  audio.cp_ticker.AdvanceManualMs(ms);
  audio.pb_ticker.AdvanceManualMs(ms);
  if (!audio_take_idle_tick(&audio) && StepsDue(dev)) {
    if (t_steps_due != nullptr) {
      *t_steps_due = true;
    } else {
      audio.tick_event->Set();
    }
  }
  UpdateStride(dev);
}

int read_from_vusb_device(usb_handle* dev) {
  // Allocated once for the thread and zeroed; after each request only the
  // bytes it filled are zeroed again.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kReadBufferBytes]());
  EnterThread(dev, "pleq-reader");
  const bool timer_started =
      dev->timer && dev->timer->Start(kDeviceTimerPeriodMs, [dev](uint64_t n) { usb_timer_cb(dev, n); }) == 0;
  // Without its clock the device answers no streaming request.
  if (!timer_started) log_print(LOG_FILE_APP, LOG_ERR, "DEV: 2 ms timer start fail\n");
  // The audio thread wakes once per step while a stream runs anyway: the
  // clock's wakes at that stride are its own, and the clock's thread sleeps
  // through them. The audio thread may be asleep already with the clock
  // needed: it looks again.
  if (timer_started && dev->timer->HandOverStride(kTicksPerStep)) {
    dev->audio_paces_clock.store(true, std::memory_order_release);
    dev->clock_event->Set();
  }
  platform::Event* shutdown = dev->shutdown_event.get();

  int last = buf ? ReadRequests(dev, buf.get()) : -1;
  for (;;) {
    int which;
    if (last < 0) {
      // The driver failed (or there is no buffer): look again in 100 ms.
      which = shutdown->Wait(kReaderWaitMs) == 0 ? 1 : platform::kWaitTimeout;
    } else {
      // The request is listed first, so it is served first when both are
      // signalled. With a read pending there is nothing to do until one of
      // them comes: no timeout, so an idle device does not wake.
      platform::Event* events[2] = {&dev->driver->ReadEvent(), shutdown};
      which = platform::WaitForAny(events, 2, platform::kWaitForever);
    }
    if (which == 0) {
      last = ReadRequests(dev, buf.get());
      if (!shutdown->TryWait()) continue;
      which = 1;
    }
    if (which == 1) break;
    if (which == platform::kWaitTimeout) {
      if (last < 0 && buf) last = ReadRequests(dev, buf.get());
    } else if (which == platform::kWaitFailed) {
      log_print(LOG_FILE_APP, LOG_ERR, "DEV: What obj %d.\n", which);
    } else {
      log_print(LOG_FILE_APP, LOG_ERR, "Unknown event %d.\n", which);
    }
  }
  log_print(LOG_FILE_APP, LOG_INFO, "read_from_vusb_device go to exit\n");
  if (timer_started) dev->timer->Stop();
  dev->read_exited.store(1, std::memory_order_release);
  return 0;
}

int dealwith_audio_thread(usb_handle* dev) {
  EnterThread(dev, "pleq-audio");
  t_audio_thread_of = dev;
  const audio_answers answers{
      dev,
      [](void* d, const uint8_t* request, uint32_t length) {
        response_pb_driver(request, length, static_cast<usb_handle*>(d));
      },
      [](void* d, const uint8_t* request, uint32_t length, const uint8_t* pcm, uint32_t pcm_length) {
        response_cp_driver(request, length, static_cast<usb_handle*>(d), pcm, pcm_length);
      },
      [](void* d) {
        auto* device = static_cast<usb_handle*>(d);
        // On the audio thread, at a message that may start a stream: the
        // moment to take back real-time lost to a runaway.
        if (device->options.realtime) platform::RenewAudioPath(LogRealtime, true);
        usb_clock_update(device);
      },
      ClockNextWake,
      ClockWake,
      dev->clock_event.get(),
      [](void* d) { static_cast<usb_handle*>(d)->driver->BeginStep(); },
      [](void* d) { static_cast<usb_handle*>(d)->driver->EndStep(); },
  };
  return audio_thread_run(&dev->audio, dev->shutdown_event.get(), answers);
}
