/*
 * Builds the table of function pointers through which the application reaches the syslog receiver,
 * the log export and the default audio device. default_app_services fills in the real functions
 * and passes the table to app_services_with_defaults, which puts a function that only logs
 * wherever a pointer is still null. Callers can therefore call through each pointer without a null
 * check.
 */
#include "app/app_services.h"

#include "common/log.h"
#include "common/log_export.h"
#include "common/phone_syslog.h"
#include "usbdev/default_endpoint.h"

namespace {

void SyslogStartMissing() { log_print(LOG_FILE_APP, LOG_WARN, "phone syslog server not available\n"); }
void SyslogStopMissing() { log_print(LOG_FILE_APP, LOG_DEBUG, "phone syslog server not available\n"); }
int ExportLogMissing(const std::string&) {
  log_print(LOG_FILE_APP, LOG_WARN, "log export not available\n");
  return -1;
}
// Returns at once without looking at the stop object, so a thread that runs it can be joined
// immediately.
default_endpoint_result DefaultAudioDeviceMissing(uint16_t, uint16_t, endpoint_walk_stop&) {
  log_print(LOG_FILE_APP, LOG_WARN, "default audio device not available\n");
  default_endpoint_result r;
  r.why = "not available";
  return r;
}

// The device's sink and source on the desktop's sound server.
default_endpoint_result SetDefaultAudioDevice(uint16_t vendor_id, uint16_t product_id, endpoint_walk_stop& stop) {
  return wait_for_default_audio_device(device_identity{vendor_id, product_id}, stop);
}

// The receiver's result says whether it listens; the menu shows the setting
// either way, and a failed bind has logged its own line.
void StartPhoneSyslog() { g_PhoneSyslog.StartSyslogServer(); }
void StopPhoneSyslog() { g_PhoneSyslog.StopSyslogServer(); }

}  // namespace

app_services app_services_with_defaults(const app_services& given) {
  // Works on a copy, so the caller's table stays unchanged.
  app_services s = given;
  if (!s.start_syslog_server) s.start_syslog_server = SyslogStartMissing;
  if (!s.stop_syslog_server) s.stop_syslog_server = SyslogStopMissing;
  if (!s.export_log) s.export_log = ExportLogMissing;
  if (!s.set_default_audio_device) s.set_default_audio_device = DefaultAudioDeviceMissing;
  return s;
}

app_services default_app_services() {
  app_services s;
  s.set_default_audio_device = SetDefaultAudioDevice;
  s.start_syslog_server = StartPhoneSyslog;
  s.stop_syslog_server = StopPhoneSyslog;
  s.export_log = ExportLog;
  return app_services_with_defaults(s);
}
