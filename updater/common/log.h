// syslog helpers of the updater: every message carries "<source>:<line> ".
#pragma once

#include <syslog.h>

// The log is read by people and by the support tools that match its lines,
// so a message keeps its exact text. Some messages carry a function name
// and a line of their own beside the prefix ("%s(%d): ..." with a literal
// name and __LINE__), or a fixed value such as "ret = %d" with -1: that is
// how those messages read, not a leftover. Do not fold them into the
// prefix, drop the second line number or compute the fixed values.

#define UPDT_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
#define UPDT_LOG_DEBUG(fmt, ...) syslog(LOG_DEBUG, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)

// The flash steps' own prefixes: "<function>(<line>): ",
// "<source>:<line>(<function>) " and "<function>: ". The function is named by
// the caller, as a helper logs on behalf of the operation it serves.
#define UPDT_LOG_FN(fn, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, fn, __LINE__, ##__VA_ARGS__)
#define UPDT_LOG_SRC_FN(fn, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kSourceName, __LINE__, fn, ##__VA_ARGS__)
#define UPDT_LOG_NAMED(fn, fmt, ...) syslog(LOG_ERR, "%s: " fmt, fn, ##__VA_ARGS__)
