// Whether an unpacked package may be installed over a system.
#pragma once

#include <cstdint>

#include "updater/common/version.h"

// Reads the package of gszPatchDir into *pPatch and checks it against the
// running system (and, with fInstaller, the system on disk). 0, or the
// result code that refuses it.
int UPDTAnalyze(int fInstaller, PATCH_VERSION_INFO *pPatch);

// True when the "unique" identifiers of system and package name the same
// model: compared without case, up to 128 characters. A mismatch is logged
// with both.
bool UPDTUniqueMatches(const char *szSys, const char *szPatch);

// Compatibility of the package with one system. 0, or -1 with *pResult set
// to UPDT_RESULT_BUILD_ORDER, UPDT_RESULT_VERSION or UPDT_RESULT_REFUSED;
// -1 without a code for a NULL argument. fSameBuild allows
// an equal build number, as fInstaller does.
int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int fInstaller,
                     int fSameBuild, int *pResult);

// Room on an internal data volume for twice the package's extracted add-on
// packages. 0 when there is room (or no internal volume at all), -1 when
// not; szName labels the log lines, fCapacityText leaves the user a message.
int CheckPackageSize(const PATCH_VERSION_INFO *pPatch, const char *szName, int fCapacityText);

// 1 when the dotted version text szA is newer than szB, -1 when older, 0
// when equal or when either is NULL.
int UPDTCompareVersionString(const char *szA, const char *szB);

// The release that a running system of this `version` must install before
// a package of builds 5565 and later: "2.1", "4.3", "5.0" or "5.2-5565".
const char *UPDTVersionBandText(int32_t version);

// True when the add-on package of directory szDir below "/var/packages" is
// enabled (its "enabled" is a regular file).
bool UPDTIsPackageEnabled(const char *szDir);
