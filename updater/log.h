// syslog helpers of the updater: every message carries "<source>:<line> ".
#pragma once

#include <syslog.h>

#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
#define UPDT_LOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
