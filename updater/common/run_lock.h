// One updater at a time: every mode that changes the appliance takes this
// lock before its first change and holds it until the process ends. Two
// runs at once would each back up what the other half-wrote and write
// their own images over the other's.
#pragma once

#include "updater/common/result_codes.h"

inline constexpr const char kRunLockDir[] = "/run";
inline constexpr const char kRunLockFile[] = "/run/velaupdate.lock";

// Takes the lock (an exclusive flock on kRunLockFile, which only root can
// have made) for the rest of the process's life; the kernel frees it when
// the process ends, however it ends. Children never hold it. 0, or
// UPDT_RESULT_BUSY (logged) when another updater holds it or it cannot be
// taken: the caller must then end at once and change nothing.
UPDT_RESULT UPDTTakeRunLock();
