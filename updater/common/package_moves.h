// What the post-action moves out of the package to the volume (the system
// archive it does not extract, "packages" and the side archives) is the
// package's only copy. Each move is recorded in the package directory, in
// "m@ved", before it is made, so that whatever stops a run, a later run of
// the same package knows what on the volume came from it: that goes back
// into the package whenever a run takes away what was placed, and an item
// that is in neither place is found before a run changes anything. Without
// a record, nothing leaves the package: the item is copied instead.
//
// A record names the package by a digest of its "VERSION", so that the
// record of another package unpacked into the same directory is never
// taken for this one's, and the item by the file system it lies on and its
// inode there (with the size of a file): the item in the package and,
// where a move had to copy it, the copy on the volume. An item on a volume
// is this package's only when it is one of those, so that what another
// package placed under the same name, on this volume or another, is never
// taken for this package's. Records are files of the package and are read
// as such, whoever the package's file system shows as their owner.
#pragma once

inline constexpr const char kMovedDirName[] = "m@ved";

// Before szSource (the package's szName) is moved to the volume: records
// what it is, synced, and reads the record back. A record that already
// reads so is kept as it is: written before the run's first change, it
// needs no room at the move. False, logged, when it cannot be recorded or
// does not read back as written (a package directory that cannot be
// written or has no room, a file system that keeps no such file), errno
// telling why (ENOSPC or EDQUOT: no room); the item must then be copied,
// never moved.
bool UPDTRecordMove(const char *szName, const char *szSource);

// Adds what the item is at szPlaced, where the move could not keep it: a
// copy, recorded before it is renamed onto its name on the volume (it
// keeps its inode through the rename). False, logged, when the record
// does not hold it; the package must then keep its own.
bool UPDTRecordPlaced(const char *szName, const char *szPlaced);

// Once the copy of the package's szName (at szSource) stands whole at its
// place on the volume, and is recorded there: the package's own
// is renamed aside into "m@ved", one step on its file system, and removed
// from there, so that a run stopped meanwhile never leaves the package
// part of it. False, logged, when it cannot be put aside; the package then
// keeps it whole.
bool UPDTRemoveMovedSource(const char *szName, const char *szSource);
// Removes what a stopped run left in "m@ved" beside the record of szName:
// the package's own copy put aside by UPDTRemoveMovedSource, or a copy on
// its way back (UPDTGiveBack). Only once the item stands whole in the
// package or on the volume, where neither is needed any more.
void UPDTClearMovedLeftovers(const char *szName);

// Whether a run of this package recorded moving szName out of it.
bool UPDTMoveRecorded(const char *szName);

// Whether szPlaced is what a run of this package moved out as szName: one
// of the identities its record holds, on the file system the record
// names. A record of the updater's earlier version names none: its
// identities hold only on the package's own file system, where a rename
// keeps an item's inode.
bool UPDTIsMovedOut(const char *szName, const char *szPlaced);

enum class UPDT_GIVE_BACK {
    NotMoved,   // no run of this package moved it out, or the package holds szName again
    GivenBack,  // back in the package as szName
    Kept,       // moved out by this package but it could not go back: left where it is
};

// Takes szPlaced back into the package as szName when a run of this
// package moved it out and the package does not hold szName. Whatever
// stops the run, the package then holds the whole item or nothing, and the
// volume keeps it until the package does.
UPDT_GIVE_BACK UPDTGiveBack(const char *szName, const char *szPlaced);
