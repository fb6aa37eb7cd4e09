// One updater at a time. The modes that may change the appliance take this
// lock before their first change and hold it until the process ends: the
// update run (also with -g, -r, -x, and -p or -k in the installer
// environment, where they run the update), -k pre/post and -d. Two runs at
// once would each back up what the other half-wrote and write their own
// images over the other's.
//
// -h, -a, -p outside the installer environment and a bad option take no
// lock: they change nothing a run owns. They still write the update log
// (and a bad option its progress record), which a running update owns, so
// they write them only while no updater holds the lock.
#pragma once

#include <functional>

#include "updater/common/result_codes.h"

inline constexpr const char kRunLockDir[] = "/run";
inline constexpr const char kRunLockFile[] = "/run/velaupdate.lock";

// Takes the lock (an exclusive flock on kRunLockFile, which only root can
// have made) for the rest of the process's life; the kernel frees it when
// the process ends, however it ends. Children never hold it. 0, or
// UPDT_RESULT_BUSY (logged, and said on standard error) when another
// updater holds it or it cannot be taken: the caller must then end at once
// and change nothing. Held by another updater, the answer comes at once;
// held shared for a moment by programs that take no lock, the taker waits
// for them to let go (up to a few seconds), and says that they, not another
// updater, held it when they did not.
UPDT_RESULT UPDTTakeRunLock();

// For a program that takes no lock: calls write only when no updater holds
// the lock, and keeps any from taking it until write has returned. Makes
// the lock file as an updater does when there is none yet; never removes
// what stands at its name, follows a link or waits.
// True when write was called.
bool UPDTWriteUnlessAnUpdaterRuns(const std::function<void()> &write);
