// The post-action of an update run (progress phase "C"): the recovery patch
// on the system partition, the system archive with its checksum line and
// the side archives on the volume. The package directory is the current
// directory and gszPatchDir; the volume is gszVolume.
#pragma once

#include <cstdint>

#include "updater/run/run_state.h"
#include "updater/checks/version.h"

// Result codes of the phase.
inline constexpr int kPostActionArchiveFailed = 26;
inline constexpr int kPostActionRecoveryPatchFailed = 61;

inline constexpr const char kRecoveryPatchDir[] = "/.vela/patch";

// Runs the phase with its progress records. 0, 26 (the system archive was
// not placed; what was placed is removed again) or, on dual-head models,
// 61 (the recovery patch was not copied). A group update (gfGroupUpdate)
// and a small update place nothing.
int UPDTPostAction(const PATCH_VERSION_INFO *pInfo, const UPDT_RUN_FLAGS *pFlags);

// Copies the package's patch files and their lines of the package's
// "checksum.vela" to "/tmpRoot/.vela/patch", mounting the system partition
// there for the copy. 0, or -1 (logged).
int UPDTBackupRecoveryPatch();

// Places "hda1.tgz" on the volume, moved or (fExtract, or room for the
// package's extracted sizes) extracted, writes its line in the volume's
// "checksum.vela" and moves "packages" and the side archives. 0, or -1
// when the archive was not placed (the placed files are removed then).
int UPDTPlaceSystemArchive(const PATCH_VERSION_INFO *pInfo, int fExtract);

// Decompresses szSource into szTarget (created anew) in a child, publishing
// progress against extractSize KiB once a second. 0, or -1.
int UPDTExtractSystemArchive(const char *szSource, const char *szTarget, int64_t extractSize);

// Replaces "checksum.vela" in szArchive's directory by the one line of
// szArchive. 0, or -1 (the old list stays).
int UPDTWriteArchiveChecksum(const char *szArchive);
