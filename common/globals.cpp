// The program's global objects, in the order they are built: the log first,
// then the configuration and the phone-syslog receiver, so both are gone
// before the log at exit (the receiver closes the log's phone file).
#include "common/config.h"
#include "common/log.h"
#include "common/phone_syslog.h"

CLog g_Log;
CConfig g_Config;
CPhoneSyslog g_PhoneSyslog;
