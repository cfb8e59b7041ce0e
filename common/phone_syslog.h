// The phone-syslog receiver: while the phone's syslog service is on, every
// UDP datagram the paired phone sends to the syslog port is appended, as
// received, to the phone's file in the phone-log folder.
//
// Rules it keeps:
// - Only datagrams whose source is the paired phone's IPv4 address are
//   written; others are dropped and counted, and the count is logged at most
//   once a minute, so a noisy network cannot flood the program log.
// - A datagram is cut at its first zero byte and at kMaxDatagramBytes, and
//   written in binary (no time stamp, no line end, no CR LF translation).
// - Start and stop are serialised by one mutex; a start while the receiver
//   runs restarts it. The receive thread is the only writer of the file.
// - The standard port 514 needs the right to bind ports below 1024
//   (cap_net_bind_service); without it the start fails with one log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

class CPhoneSyslog {
 public:
  static constexpr uint16_t kDefaultPort = 514;
  // The receive buffer holds 2048 bytes; one is kept for the zero behind the
  // text, so a longer datagram yields its first 2047 bytes.
  static constexpr size_t kMaxDatagramBytes = 2047;
  // How long the receive thread waits for a datagram before it looks at the
  // stop flag again: the most a stop waits for the thread.
  static constexpr int kPollMs = 50;
  // Dropped datagrams are reported at most once per this interval.
  static constexpr uint64_t kDropReportMs = 60000;

  CPhoneSyslog() = default;
  ~CPhoneSyslog();
  CPhoneSyslog(const CPhoneSyslog&) = delete;
  CPhoneSyslog& operator=(const CPhoneSyslog&) = delete;

  // Starts (or restarts) the receiver. 1 when it runs, 0 when the socket
  // could not be made, bound or set non-blocking, or the thread not started.
  int StartSyslogServer();
  // Stops the receiver, waits for its thread and closes the socket and the
  // phone-syslog file. Returns 1; harmless when the receiver does not run.
  int StopSyslogServer();
  // Names the phone-syslog file after the phone: the phone-log folder + the
  // name's hex digits ("02:00:00:0a:0b:0c" gives 0200000a0b0c.log). A name
  // that is not a MAC address text gives "phone_syslog.log", so the phone
  // never chooses a path. Returns 0.
  int SetPhoneSyslogFile(const char* name);

  // The paired phone's IPv4 address in host byte order; 0 (the start value)
  // accepts nothing. May be set from any thread, also while running; the
  // phone's paired information sets it to the address of the link.
  void SetPhoneAddress(uint32_t ip) { phone_ip_.store(ip, std::memory_order_relaxed); }
  uint32_t PhoneAddress() const { return phone_ip_.load(std::memory_order_relaxed); }
  // The UDP port of the next start (tests use a free port; 0 picks one).
  void SetPort(uint16_t port) { port_.store(port, std::memory_order_relaxed); }
  // The port the running receiver is bound to; 0 when stopped.
  uint16_t BoundPort() const { return bound_port_.load(std::memory_order_relaxed); }
  bool Running() const { return bound_port_.load(std::memory_order_relaxed) != 0; }

 private:
  // Ends the receiver thread and closes the socket; the caller holds mutex_.
  void StopLocked();
  void RecvSyslog();
  void CountDropped(uint32_t from_ip);
  void ReportDropped();

  std::mutex mutex_;  // start and stop
  int sock_ = -1;
  std::thread thread_;
  std::atomic<int32_t> stop_{0};
  std::atomic<uint32_t> phone_ip_{0};
  std::atomic<uint16_t> port_{kDefaultPort};
  std::atomic<uint16_t> bound_port_{0};
  // Receive thread only; kept across restarts so the once-a-minute limit
  // holds however often the phone asks for the service.
  uint64_t dropped_ = 0;
  uint32_t last_dropped_ip_ = 0;
  uint64_t last_drop_report_ms_ = 0;
  bool drop_reported_ = false;
};

// The phone-syslog file name for a MAC address text: its hex digits with
// the separators ':', '-' and '.' removed, or "phone_syslog" when the text
// is empty or holds anything else.
std::string PhoneSyslogFileName(const char* name);

// The program's one receiver.
extern CPhoneSyslog g_PhoneSyslog;
