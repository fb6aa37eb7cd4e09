// The images on a boot partition (a USB boot device's, or the eMMC one)
// mounted on "/tmp/bootmnt": which ones the package carries, their backup
// in "velab@ckup" on the volume, their install with the partition's new
// "checksum.vela", its verification, and the restore of the old images.
// The package directory is the current directory.
#pragma once

#include "updater/common/backup_mark.h"
#include "updater/common/patch_info.h"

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
// into "velab@ckup" on the volume, each over the copy of the same name that
// an earlier update left (whatever stands there that is no directory, or in
// it that is no regular file, goes first), syncs each and reads it back
// against the partition's file, both from their devices (a copy that
// differs is made again, up to three times), syncs the directory and only
// then marks the backup complete: a restore puts back only what the mark
// covers. A complete backup that a run which did not finish left is taken
// over as it is, with the images it lacks added. 0, or -1 when the
// directory cannot be made, an image that the partition holds or its list
// cannot be saved, synced or read back alike, or the backup cannot be
// marked or is not the updater's.
int VELABootBackupPatch(PATCH_INFO *rgRows, int cRows);

// Copies the marked images onto the partition, each under its partition
// name and synced; unless fSmallUpdate, the partition's "checksum.vela" is
// replaced by the package's lines for exactly these images, taken as the
// check of the images read them (updater/post/checksum_lines.h), and
// synced. 0, -1 (also when a sync fails), or the result code of an
// unreadable version record.
int VELABootInstallPatch(PATCH_INFO *rgRows, int cRows, int fSmallUpdate);

// Puts every name a complete backup covers back (images and the
// partition's list), removing those that did not exist when it was saved,
// syncs, and reads back each file from the device. 0, or -1 when there is
// no complete backup or any file failed, could not be synced or differs
// (all are tried).
int VELABootRestorePatch(PATCH_INFO *rgRows, int cRows);

// The restore of a failed run; a restore that fails is logged, and
// "velab@ckup" stays marked for the next run. 0 or -1.
int UPDTRestoreBootImages(PATCH_INFO *rgRows, int cRows);

// The volume whose "velab@ckup" holds the run's backup of the boot
// partition: the run's own (gszVolume) unless a backup that a stopped run
// left pending on another volume is taken over there, where it lies, as
// the way back of the run.
void UPDTUseBootBackupOn(const char *szVolume);
const char *UPDTBootBackupVolume();

// What stands of "velab@ckup" on szVolume: no backup, a complete one (its
// mark in *pMark), or one that is not the updater's.
UPDT_MARK_STATE UPDTCheckBootBackupOn(const char *szVolume, UPDT_BACKUP_MARK *pMark);
// Removes the mark of "velab@ckup" on szVolume, whose chain has ended, and
// leaves the run's chain as it is. True when no mark remains there.
bool UPDTUnmarkBootBackupOn(const char *szVolume);
// Once the flash's backup of the same chain is complete, the boot
// partition's backup ends with it: a finished run removes the flash's mark
// first. True when the mark says so.
bool UPDTTieBootBackupToFlash();
// Ends the backup in "velab@ckup": only its mark goes. The copies stay on
// the volume, the images that the last update replaced, as the way back by
// hand; the next backup copies over them. True when no mark remains.
bool UPDTUnmarkBootBackup();

// 0 when szDir's "checksum.vela" verifies, else -1.
int VELABootVerifyPatch(const char *szDir);

// VELABootVerifyPatch on the partition mounted on szDir as its device holds
// it: its files are synced (an error fails) and dropped from the cache
// first. 0 or -1.
int UPDTVerifyBootPartition(const char *szDir);

// Whether the partition szDevice mounted on szMountPoint takes writes: it
// is mounted read-write, and a test file is written, synced, read back
// from the device and removed (a partition without room for it is taken
// as it is). A worn medium turns read-only, or fails at the device writes
// its cache took. 0, or -1 (logged).
int UPDTCheckBootPartitionWritable(const char *szDevice, const char *szMountPoint);
