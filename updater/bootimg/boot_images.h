// The images on a boot partition (a USB boot device's, or the eMMC one)
// mounted on "/tmp/bootmnt": which ones the package carries, their backup
// in "velab@ckup" on the volume, their install with the partition's new
// "checksum.vela", its verification, and the restore of the old images.
// The package directory is the current directory.
#pragma once

#include "updater/flash/flash_plan.h"

inline constexpr int kBootPatchRows = 3;
inline constexpr const char kBootBackupDir[] = "velab@ckup";

// The partition's file names (part) and the package's (file). The caller
// copies the rows into grgPatchInfo or grgEmmcPatchInfo.
inline constexpr PATCH_INFO kBootPatchInfo[kBootPatchRows] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

// Marks the rows the package carries and sizes them. 0, or -1 when a
// required image is missing or a file cannot be examined.
int VELABootInitPatch(PATCH_INFO *rgRows, int cRows);

// Saves the partition's images of the marked rows and its "checksum.vela"
// into "velab@ckup" on the volume, syncs them and only then marks the
// backup complete for this package. A complete backup that an earlier run
// of the same package left is kept as it is. 0, or -1 when the directory
// cannot be made, a required image that the partition holds or its list
// cannot be saved, or the backup cannot be marked.
int VELABootBackupPatch(PATCH_INFO *rgRows, int cRows);

// Copies the marked images onto the partition, each under its partition
// name; unless fSmallUpdate, the partition's "checksum.vela" is replaced by
// the package's lines for exactly these images. 0, -1, or the result code
// of an unreadable version record.
int VELABootInstallPatch(PATCH_INFO *rgRows, int cRows, int fSmallUpdate);

// Puts the saved images of the marked rows and the partition's list back
// from a complete backup, removing those that had no copy, syncs, and reads
// back each file. 0, or -1 when there is no complete backup or any file
// failed or differs (all are tried).
int VELABootRestorePatch(PATCH_INFO *rgRows, int cRows);

// The restore of a failed run: "velab@ckup" is removed once the restore is
// verified, and kept (with a log line) otherwise. 0 or -1.
int UPDTRestoreBootImages(PATCH_INFO *rgRows, int cRows);

// Removes "velab@ckup" of the volume, unmarked first.
void UPDTRemoveBootBackup();

// 0 when szDir's "checksum.vela" verifies, else -1.
int VELABootVerifyPatch(const char *szDir);
