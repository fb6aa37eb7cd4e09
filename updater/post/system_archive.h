// The system archive "hda1.tgz" placed on the volume, moved or extracted,
// with its line in the volume's "checksum.vela" (checksum_lines.h), and the
// side archives.
#pragma once

#include <cstdint>

#include "updater/common/version.h"

// Places "hda1.tgz" on the volume, moved or (fExtract, or room for the
// package's extracted sizes) extracted, writes its line in the volume's
// "checksum.vela" and moves "packages" and the side archives, each move
// recorded in the package first, or the item copied where no record holds
// (package_moves.h). 0, or -1 when the archive was not placed (the placed
// files are removed or given back to the package then).
int UPDTPlaceSystemArchive(const PATCH_VERSION_INFO *pInfo, int fExtract);

// Checks every archive that the post-action places ("hda1.tgz" and the
// side archives) that the package holds, before the run changes anything:
// it must be a regular file, and match its line in the package's
// "checksum.vela". False when one is anything else (a link, a directory,
// a FIFO), does not verify, the list cannot be read as a whole or an
// archive cannot be checked: logged, and the user told which file of the
// package is damaged or could not be checked. An archive the list does not
// name, and a package without a list, pass. Also false, the user told,
// when an item that a run of this package moved to the volume is neither
// back in the package nor on the volume as it was moved; an item found in
// one place loses what a stopped run left of it in "m@ved".
bool UPDTCheckPlacedArchives();

// Writes, before the run changes anything, the record of each move the
// post-action will make ("hda1.tgz" unless fExtract, "packages" and the
// side archives, each the package holds), so that the moves need no room
// in the package: on a volume that holds the package and is nearly full,
// no rename turns into a copy for want of a record's block. False, logged
// and the user told, when the package's file system has no room for them;
// a record that cannot be written otherwise leaves its item to be copied.
bool UPDTRecordMovesAhead(int fExtract);

// Decompresses szSource into szTarget (created anew) in a child, publishing
// progress against extractSize KiB once a second. 0, or -1.
int UPDTExtractSystemArchive(const char *szSource, const char *szTarget, int64_t extractSize);
