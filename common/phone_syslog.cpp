/*
 * Moves UDP datagrams from a socket into the log object's phone-syslog file on one receive thread.
 * Start and stop handle the thread and socket under a mutex, while the receive loop takes no lock
 * and learns of a stop or a new phone address through atomics. The file's path is set separately,
 * by SetPhoneSyslogFile. Datagrams from any other source only feed a counter that is logged at
 * intervals.
 */
#include "common/phone_syslog.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/paths.h"
#include "platform/clock.h"
#include "platform/crash_signal.h"
#include "platform/net.h"

std::string PhoneSyslogFileName(const char* name) {
  std::string out;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Separators are skipped wherever they stand, so a text of nothing else leaves out empty and
    // gets the fallback name. A '/' is no hex digit and gives the fallback too.
    if (c == ':' || c == '-' || c == '.') continue;
    if (!std::isxdigit(c)) return "phone_syslog";
    out.push_back(static_cast<char>(c));
  }
  return out.empty() ? "phone_syslog" : out;
}

// The thread must be joined here: it uses this object, and destroying a joinable std::thread ends
// the program.
CPhoneSyslog::~CPhoneSyslog() { StopSyslogServer(); }

int CPhoneSyslog::SetPhoneSyslogFile(const char* name) {
  std::string dir = g_Log.GetPhoneLogDir();
  if (dir.empty()) dir = GetPhoneLogDir();
  if (dir.empty()) return 0;
  // No separator is put between folder and name, so dir has to end with its own.
  g_Log.SetPhoneSyslogPath(dir + PhoneSyslogFileName(name) + ".log");
  return 0;
}

int CPhoneSyslog::StartSyslogServer() {
  // The stop of a running receiver and the new start are one step under the
  // lock: another thread's start in between would have its thread and socket
  // replaced under it.
  std::lock_guard<std::mutex> lock(mutex_);
  StopLocked();
  const uint16_t port = port_.load(std::memory_order_relaxed);
  sock_ = platform::UdpSocket();
  if (sock_ < 0 || platform::BindAnyAddress(sock_, port) != 0) {
    // Ports below 1024 need cap_net_bind_service; the README says how.
    log_print(LOG_FILE_APP, LOG_ERR, "bind syslog server port(%d) fail\n", port);
    return 0;
  }
  // A socket reported ready can still have nothing to read; a blocking recvfrom would then hold
  // the thread, and with it the join in StopLocked.
  if (platform::SetNonBlocking(sock_) != 0) {
    log_print(LOG_FILE_APP, LOG_ERR, "set syslog socket FIONBIO fail\n");
    return 0;
  }
  try {
    thread_ = std::thread([this] {
      platform::CrashStackGuard crash_stack;
      RecvSyslog();
    });
  } catch (const std::system_error&) {
    log_print(LOG_FILE_APP, LOG_ERR, "Create syslog thread fail\n");
    return 0;
  }
  // Asks the socket rather than copying port, because binding port 0 lets the system choose.
  // Running() turns true here.
  bound_port_.store(platform::LocalPort(sock_), std::memory_order_relaxed);
  return 1;
}

int CPhoneSyslog::StopSyslogServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  StopLocked();
  return 1;
}

void CPhoneSyslog::StopLocked() {
  stop_.store(1);
  // The join comes before the socket and file are closed, so the loop never uses either after
  // that. The flag is cleared only once the thread is gone, ready for the next start.
  if (thread_.joinable()) thread_.join();
  stop_.store(0);
  platform::CloseSocket(sock_);
  bound_port_.store(0, std::memory_order_relaxed);
  g_Log.ClosePhoneSyslogFile();
}

void CPhoneSyslog::RecvSyslog() {
  pthread_setname_np(pthread_self(), "pleq-syslog");
  char buf[kMaxDatagramBytes + 1];
  while (stop_.load() == 0) {
    if (platform::WaitFd(sock_, POLLIN, kPollMs, &stop_) != platform::kFdWaitReady) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(sock_, buf, kMaxDatagramBytes, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n <= 0) continue;  // nothing there, or an error the next pass retries
    const uint32_t ip = from.sin_family == AF_INET ? ntohl(from.sin_addr.s_addr) : 0;
    const uint32_t phone = phone_ip_.load(std::memory_order_relaxed);
    // The test for 0 is needed by itself: a source that is not IPv4 also gives ip 0 and would
    // match an unset phone address.
    if (phone == 0 || ip != phone) {
      CountDropped(ip);
      continue;
    }
    // MSG_TRUNC answers the datagram's whole length; what was kept is the
    // first kMaxDatagramBytes, and the text ends at its first zero byte.
    size_t len = n > static_cast<ssize_t>(kMaxDatagramBytes) ? kMaxDatagramBytes : static_cast<size_t>(n);
    // For a 3000-byte datagram n is 3000 and len starts at 2047; a zero at offset 10 cuts it to
    // 10, and one at offset 0 means nothing is written.
    len = strnlen(buf, len);
    if (len > 0) g_Log.AppendPhoneSyslog(buf, len);
  }
}

void CPhoneSyslog::CountDropped(uint32_t from_ip) {
  ++dropped_;
  last_dropped_ip_ = from_ip;
  ReportDropped();
}

void CPhoneSyslog::ReportDropped() {
  if (dropped_ == 0) return;
  const uint64_t now = platform::MonotonicMs();
  // The first drop is logged at once. If five more follow within the minute they are only counted,
  // and the next drop after it logs 6.
  if (drop_reported_ && now - last_drop_report_ms_ < kDropReportMs) return;
  log_print(LOG_FILE_APP, LOG_WARN, "syslog: dropped %llu datagram(s) not from the phone, last from %s\n",
            static_cast<unsigned long long>(dropped_), platform::Ipv4Text(last_dropped_ip_).c_str());
  dropped_ = 0;
  drop_reported_ = true;
  last_drop_report_ms_ = now;
}
