// syslog helpers of the updater: every message carries "<source>:<line> ".
#pragma once

#include <syslog.h>

#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
#define UPDT_LOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)

// The flash Parts' own prefixes: "<function>(<line>): ", "<source>:<line>(<function>) "
// and "<function>: ". The function is named by the caller, as a helper logs
// on behalf of the operation it serves.
#define UPDT_LOG_FN(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, fn, __LINE__, ##__VA_ARGS__)
#define UPDT_LOG_SRC_FN(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kSourceName, __LINE__, fn, ##__VA_ARGS__)
#define UPDT_LOG_NAMED(fn, fmt, ...) syslog(LOG_ERR, "%s: " fmt, fn, ##__VA_ARGS__)
