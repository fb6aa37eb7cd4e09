// The recovery patch on the system partition ("/tmpRoot/.vela/patch"),
// where a later system migration finds the package's patch files.
#pragma once

inline constexpr const char kRecoveryPatchDir[] = "/.vela/patch";

// Copies the package's patch files and their lines of the package's
// "checksum.vela" to "/tmpRoot/.vela/patch", mounting the system partition
// there for the copy, and syncs them: 0 only once the device holds them.
// The recovery patch in place goes aside first, as the way back, unless a
// run that did not finish set one aside already; where the partition holds
// the new patch only without it, it is removed first, for good. A copy
// that fails puts the one set aside back at once. 0, or -1 (logged).
int UPDTBackupRecoveryPatch();

// Ends what the runs of this chain set aside, mounting the system
// partition: fRestore, or a failed copy of this run, puts the recovery
// patch that stood before them back (read back), or, where it was removed
// to make room, removes the one in its place and says that none is left;
// otherwise, and for an aside of a chain that has ended, the aside is
// dropped. Nothing on kestrelbox models, which keep no recovery patch.
// True when nothing is left to do.
bool UPDTEndRecoveryPatchAside(bool fRestore);
