// The virtual USB phone device: one record per pairing that presents the
// paired phone to the host as a full-speed USB speakerphone with a HID
// interface. The pair manager opens it when the phone's device information
// arrives, gives it its owner, SRTP switch and sample rate, plugs it into
// the virtual bus, and at the end unplugs and closes it.
//
// An open device runs three threads: the reader, which reads every request
// the bus driver forwards and answers the control requests; the audio
// thread, which answers the isochronous requests at the 10 ms steps of the
// audio clocks; the interrupt thread, which answers the HID interrupt
// requests at most once per 100 ms, on a grid of its own timeouts that
// starts when the device opens. A 2 ms periodic timer, started by the
// reader, is the audio side's clock: it advances the two audio clocks and
// wakes the audio thread when a 10 ms step is due. It wakes only while the
// audio side has a stream, a close timer or a queued request, not at all
// otherwise. The periods of a quiet spell are counted from the monotonic
// clock at the next wake, so the clocks and the 10 ms steps keep their
// values and boundaries.
//
// While the clock wakes once per step (kTicksPerStep), those wakes are the
// audio thread's: the timer's own thread sleeps, and the audio thread waits
// until the boundary where the timer would have woken (the same grid from
// the same origin), runs the clock's callback there on its own thread and
// takes the steps it finds due in the same wake. One thread wakes per step
// instead of two, with no event between them. While the audio thread
// catches up (every period) the timer's thread wakes it as before; a timer
// that cannot hand its wakes over (the tests' hand-stepped clocks) wakes
// it at every stride.
//
// The reader, the audio thread and the clock run real-time where the
// system allows (platform/realtime.h); the interrupt thread does not.
//
// One per-device shutdown event stops all three. Answers are written from
// all three threads through the one driver handle, which serialises them.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "media/audio_session.h"
#include "platform/event.h"
#include "platform/vbus.h"
#include "usbdev/descriptors.h"
#include "usbdev/hid_audio_link.h"
#include "usbdev/hid_reports_in.h"
#include "platform/periodic_timer.h"

// The device record of the USB/IP layout from which the plug-in record is
// built; only busnum, devnum, speed, the ids and bNumInterfaces are set.
struct usbip_device_info {
  char path[256];
  char busid[32];
  uint32_t busnum;
  uint32_t devnum;
  uint32_t speed;
  uint16_t idVendor;
  uint16_t idProduct;
  uint16_t bcdDevice;
  uint8_t bDeviceClass;
  uint8_t bDeviceSubClass;
  uint8_t bDeviceProtocol;
  uint8_t bConfigurationValue;
  uint8_t bNumConfigurations;
  uint8_t bNumInterfaces;
};

// The first interface's class triple of the plug-in record.
struct usbip_interface_info {
  uint8_t bInterfaceClass;
  uint8_t bInterfaceSubClass;
  uint8_t bInterfaceProtocol;
  uint8_t padding;
};

inline constexpr int kDeviceTimerPeriodMs = 2;
// While the audio side needs the clock it wakes once per 10 ms step: the
// steps of both directions are taken together (at most 8 ms after they
// fell due, the same for every step of a stream), so finer wakes would
// find nothing more to do.
inline constexpr uint32_t kTicksPerStep = 5;
// The interrupt thread answers at most one interrupt request this often.
inline constexpr int kHidTickMs = 100;
// The reader's buffer: one read delivers at most this much.
inline constexpr size_t kReadBufferBytes = platform::kVbusMaxRequestBytes;
// Plug-ins and unplugs are tried this often, back to back.
inline constexpr int kVbusAttempts = 20;

// How a device is built; the defaults are the program's. Tests give it a
// timer they step, a shorter close, or a thread start that fails.
struct usb_device_options {
  // The pause at the start of usb_device_close, so that answers on their way
  // are written before the device goes.
  int close_delay_ms = 1000;
  // Makes the 2 ms timer; unset: the timerfd timer.
  std::function<std::unique_ptr<platform::PeriodicTimer>()> make_timer;
  // Tests: the start of this thread (0 interrupt, 1 audio, 2 reader) fails.
  int fail_thread_start = -1;
  // The audio session's local RTP port; tests take any free one (0).
  uint16_t rtp_port = kRtpLocalPort;
  // The reader, the audio thread and the clock ask for real-time
  // scheduling. Tests whose timing premise is threads of equal standing
  // turn it off.
  bool realtime = true;
  // The interrupt thread's tick period; 0: it ticks only when its
  // tick_event is set (tests step the ticks by hand).
  int hid_tick_ms = kHidTickMs;
};

struct usb_handle {
  // The phone's name, NUL-terminated; formatted into strings 1 and 4.
  char device_name[256] = {};
  uint16_t id_vendor = 0;
  uint16_t id_product = 0;
  uint16_t bcd_device = 0;
  // The bus driver, opened by usb_device_open. Its read event is signalled
  // while a forwarded request waits; its writes are serialised.
  std::unique_ptr<platform::VbusHandle> driver;
  // The bus port taken by usb_device_attach (1 to 127), 0 before.
  int32_t port = 0;
  // 1 after a successful usb_device_attach; never cleared.
  int32_t attached = 0;
  // Manual-reset, unnamed, made unsignalled; set once to stop the threads.
  std::unique_ptr<platform::Event> shutdown_event;
  std::thread read_thread;
  std::thread interrupt_thread;
  std::thread audio_thread;
  usbip_device_info usbip_dev = {};
  usbip_interface_info usbip_intf = {};
  uint8_t device_desc[kDeviceDescBytes] = {};
  uint8_t config_desc[kConfigDescRoom] = {};
  // By string index; a block is kStringDescBlock bytes, or missing.
  std::unique_ptr<uint8_t[]> string_desc[kStringDescCount];
  // The configuration the host chose and each interface's alternate
  // setting, for GET_CONFIGURATION and GET_INTERFACE; reader thread only.
  uint8_t configuration = 0;
  uint8_t alt_setting[kInterfaceCount] = {};
  hid_context hid;
  audio_session audio;
  // The session's side of the HID reports (call active, caller's names).
  hid_audio_link hid_call{&audio};
  // Set to 1 by the reader thread when it ends.
  std::atomic<int32_t> read_exited{0};

  // The 2 ms clock.
  std::unique_ptr<platform::PeriodicTimer> timer;
  // How often the clock wakes (usb_clock_update), under clock_mu:
  // kTicksPerStep every 10 ms, 0 not at all. The flag says that periods
  // since the clock's last call went by unwatched (stride neither 1 nor
  // kTicksPerStep).
  std::mutex clock_mu;
  std::atomic<uint64_t> clock_stride{1};
  bool clock_unwatched_audio = false;
  // Set by the reader once the timer has handed its wakes at
  // kTicksPerStep to the audio thread; never cleared.
  std::atomic<bool> audio_paces_clock{false};
  // Auto-reset: set when the stride becomes the audio thread's from
  // another thread, so the audio thread, perhaps asleep without a
  // deadline, looks at the clock's next wake.
  std::unique_ptr<platform::Event> clock_event;
  // Where the interrupt thread's tick grid starts (platform::SystemClock):
  // set when the device opens, before its threads start.
  uint64_t hid_grid_origin_ms = 0;
  // The driver keeps the interrupt requests for the interrupt thread
  // (platform::VbusHandle::TakeInterruptRequests); set before the threads
  // start.
  bool interrupts_apart = false;
  // When each direction last began to owe a step, on the audio clocks, and
  // whether it owed one at the clock's last call; the clock's own.
  int64_t pb_due_at_ms = INT64_MIN / 2;
  int64_t cp_due_at_ms = INT64_MIN / 2;
  bool pb_was_due = false;
  bool cp_was_due = false;
  usb_device_options options;
};

// The constructor: HID context, audio session, every field cleared, the
// shutdown event made. A missing event is logged ("CreateEvent fail").
usb_handle* usb_handle_init(usb_handle* dev);
// The destructor: the events and the driver, the audio session, the HID
// context.
void usb_handle_release(usb_handle* dev);

// Opens a device for the bus driver with this hardware id and starts its
// threads. 0 with the device in *out; -1 with *out null on any failure,
// nothing left behind.
int usb_device_open(usb_handle** out, const char* hardware_id, const usb_device_options* options = nullptr);
// Builds the descriptors and plugs the device in at the bus's first free
// port. Vendor and product ids 1 to 0xFFFF, any release number. 0; -1 or
// the last plug-in failure otherwise (the device stays open).
int usb_device_attach(usb_handle* dev, const char* name, uint16_t vid, uint16_t pid, uint16_t bcd_device);
// Pulls the device off the bus: 0 when the driver took the unplug, -1 when
// the device was never plugged in or the driver refused 20 times.
int usb_device_unplug(usb_handle* dev);
// Stops the threads and the clock and frees the device; null is ignored.
// The caller unplugs first.
void usb_device_close(usb_handle* dev);
// Sets the shutdown event and waits until every started thread has ended.
void usb_wait_threads_exit(usb_handle* dev);

// The 2 ms clock: periods is how many 2 ms periods passed since the last
// call. Advances both audio clocks by 2 ms per period and wakes the audio
// thread when steps are due (once per 10 ms for both directions while both
// step); run by the audio thread itself, it leaves the steps to that wake.
// Periods that nobody watched (the clock slept) wake nobody: the steps due
// in them are counted as taken. Then sets how often the clock wakes next.
void usb_timer_cb(usb_handle* dev, uint64_t periods);
// Sets how often the clock wakes from what needs it now, after a sleeping
// clock has counted the periods it slept through; called after anything
// that may need it (a request queued, a message to the audio thread).
void usb_clock_update(usb_handle* dev);

// The reader thread. Returns 0 once the shutdown event is set.
int read_from_vusb_device(usb_handle* dev);
// The audio thread: the session's steps, answered through this device.
// Returns 0 once the shutdown event is set.
int dealwith_audio_thread(usb_handle* dev);
