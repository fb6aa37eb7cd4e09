// The flash writer: for every partition the plan marked, the flash driver's
// placement request, up to three attempts of unlock, erase, write and
// verify, and the partition's new flash-directory entry.
#pragma once

#include <cstdint>

#include "mtd/vela_mtd.h"
#include "updater/common/run_state.h"

inline constexpr uint32_t kEraseStep = 0x80000;
inline constexpr int32_t kWriteChunk = 16384;
inline constexpr int32_t kVerifyChunk = 8192;
inline constexpr int kWriteAttempts = 3;

// Checks every image of the rows of grgEmmcPatchInfo and grgPatchInfo
// (the boot partition's and the flash's) that the package carries before
// anything of the appliance changes: each must be a regular file of the
// package (named relative to the package directory, the current one). An
// image of the flash must match the lines of its name in the package's
// "checksum.vela", or, when the list has none, those of its partition name.
// An image bound for a boot partition (the eMMC one, or the USB boot
// device's rows of grgPatchInfo) must match the lines of both names, which
// must agree, and must not be empty (nor missing, when its row requires
// it); unless flags.fSmallUpdate, the list
// must be there and hold a line of its partition name, which the install
// copies. A refusal is logged, and a refusal by the list told to the user.
// 0 or -1.
int UPDTCheckPackageImages(const UPDT_RUN_FLAGS &flags);
// The same check for another regular file of the package: szFile against
// the lines of its name or, when the list has none, those of szLineName.
// True when it may be used.
bool UPDTPackageFileMatchesList(const char *szFn, const char *szFile, const char *szLineName);

// Writes the rows of grgPatchInfo; pDirectory and cRecords are only
// checked. 0 when every marked partition was written, verified and entered
// in the directory; -1 otherwise.
int UPDTDoPatch(const FIS_DIRECTORY_RECORD *pDirectory, int32_t cRecords);
// True once UPDTDoPatch has sent the flash its first change (placement,
// erase, write or entry); until then a failed write left the flash as it was.
bool UPDTFlashChanged();
// The progress weights last for the process; a test that runs the writer
// more than once in one process starts them at zero again.
void UPDTResetFlashProgress();
// Copies szImage onto szDevice from offset 0 in chunks of cbChunk. 0 or -1.
int UPDTCopyFile(const char *szImage, const char *szDevice, int64_t cbLength, int32_t cbChunk);
// Compares szImage with szDevice from offset 0 in chunks of cbChunk. 0 or -1.
int UPDTVerifyFile(const char *szImage, const char *szDevice, int64_t cbLength, int32_t cbChunk);
