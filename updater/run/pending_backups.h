// The backups a run keeps until it has finished ("b@ckup" of the flash,
// "velab@ckup" of the boot partition, the recovery patch set aside): what
// a run does with those that a run which did not finish left, whichever
// package that run came from, and how its own end ends them. They hold
// what stood before the earliest run that has not finished; only a
// finished run or a verified rollback ends them: the flash's backup is
// removed, the boot partition's only unmarked, its copies staying on the
// volume as the way back by hand.
#pragma once

#include "updater/common/run_state.h"

// Before the flash phase changes anything: refuses (15, with a message the
// user can act on) a backup that is not the updater's, a directory in
// which a backup could not be ended, and pending backups of the boot
// partition on more than one volume; puts the boot partition and the flash
// back from the backups a stopped run left (verified), the boot
// partition's on whichever mounted volume it lies, and keeps them as this
// run's way back, where they lie.
UPDT_RUN_END UPDTTakeOverPendingBackups(UPDT_RUN *pRun);

// A package that writes no flash ("noflashupdate") ends what a stopped run
// left first: the boot partition, the flash and the recovery patch put
// back from it and verified, then the backups ended. 15 (kept) when that
// fails.
UPDT_RUN_END UPDTEndPendingBackupsFirst(UPDT_RUN *pRun);

// A finished run: the marks go, the one that ends the chain first, then
// the recovery patch set aside. False when a mark stays, so that the next
// run would put back the images of before this run.
bool UPDTFinishPendingBackups(UPDT_RUN *pRun);

// A failed run (fFullRollback: one that may have written the MTD flash):
// what this run changed is put back (the boot partition, the marked
// partitions, the recovery patch), and the backups end once all of it
// reads back as saved; else they are kept for the next run. A group update
// keeps what it found and puts nothing back.
void UPDTRollBackPendingBackups(UPDT_RUN *pRun, bool fFullRollback);
