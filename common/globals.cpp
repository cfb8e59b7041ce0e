// The program's global objects, in the order they are built: the log first,
// then the configuration, so the configuration is gone before the log at exit.
#include "common/config.h"
#include "common/log.h"

CLog g_Log;
CConfig g_Config;
