// The mark of a backup that a run keeps until it has finished: the copies
// of the MTD flash ("b@ckup"), of the boot partition's images
// ("velab@ckup") and the recovery patch set aside. A backup holds what
// stood before the earliest run that has not finished, whichever package
// that run came from; every later run takes it over and keeps it until it
// finishes or has put everything back.
//
// The mark is written last, all at once, by the updater itself. It holds no
// identity of a package: it attests the directory it lies in and every
// file it covers by inode (never the device number, which changes across
// reboots on some volumes), so copies that came with a package, were copied
// or were moved are never taken for a backup, and it carries the token of
// the chain of runs it belongs to and what ends that chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// What ends the chain a mark belongs to: the mark itself, or the removal of
// the flash's or the boot partition's mark of the same token.
enum class UPDT_MARK_COMMIT { Self, Flash, Boot };

// One name the backup covers.
struct UPDT_MARK_ENTRY {
    enum class Kind { File, Tree, None, Gone };
    // A saved copy, a set-aside directory, nothing stood there, or what
    // stood there was removed and cannot come back.
    Kind kind = Kind::None;
    std::string name;
};

struct UPDT_BACKUP_MARK {
    std::string token;
    UPDT_MARK_COMMIT commit = UPDT_MARK_COMMIT::Self;
    std::vector<UPDT_MARK_ENTRY> entries;

    const UPDT_MARK_ENTRY *Find(std::string_view name) const;
};

enum class UPDT_MARK_STATE {
    Absent,   // no mark: nothing was changed under this backup
    Valid,    // written by the updater in this very directory, every entry as it was marked
    Invalid,  // unreadable, malformed, or attesting other files or another directory
};

// How a mark is taken, by where its directory lies.
enum class UPDT_MARK_FILE {
    // Where others may write or forge a backup ("/tmp", the volume) and on
    // the system partition: only a file of root's own with one name.
    Own,
    // In a directory of the package: as the package's other files, whoever
    // its file system shows as their owner (a FAT or NTFS disk, a share).
    Package,
};

// Reads the mark szMarkName of szDir and checks it against the directory
// and its entries.
UPDT_MARK_STATE UPDTReadBackupMark(const char *szDir, const char *szMarkName, UPDT_BACKUP_MARK *pMark,
                                   UPDT_MARK_FILE file);

// Writes the mark for the entries as they stand now (under a temporary
// name, synced, renamed, the directory synced), so a mark is whole or
// absent. Entries of kind File must be synced by the caller first. False,
// logged, when it cannot be written.
bool UPDTWriteBackupMark(const char *szDir, const char *szMarkName, const UPDT_BACKUP_MARK &mark);

// Writes text as szDir/name whole or not at all: under a temporary name
// (the name and ".new"), synced, renamed over the name, the directory
// synced. False, logged, with errno from the step that failed, when it
// cannot be written.
bool UPDTWriteWhole(const char *szDir, std::string_view name, std::string_view text);

// The text of the small file at path, read only as a regular file of our
// own with one name; "" when it is absent, unreadable, empty, too large
// (64 KiB or more) or anything else, *pfPresent telling whether anything
// stands at the name.
std::string UPDTReadMarkText(const std::string &path, bool *pfPresent);

// Removes the mark, and what a write of it cut off left, and syncs the
// directory; true when no mark remains. The backup's copies stay.
bool UPDTRemoveBackupMark(const char *szDir, const char *szMarkName);

// The token of the chain this run belongs to: the one of a backup it took
// over, else one drawn at the first call.
const std::string &UPDTChainToken();
void UPDTSetChainToken(std::string_view token);
// Whether the flash's (Flash) or the boot partition's (Boot) backup of the
// chain is marked; set by those who write and remove the marks.
void UPDTSetChainHolds(UPDT_MARK_COMMIT which, bool fHeld);
bool UPDTChainHolds(UPDT_MARK_COMMIT which);
// What ends the chain: the flash's mark, else the boot partition's, else
// each mark on its own.
UPDT_MARK_COMMIT UPDTChainCommit();
// True while what mark covers is the way back: a mark that ends on its own,
// or one of this chain whose ending mark is still there.
bool UPDTIsPending(const UPDT_BACKUP_MARK &mark);

// True when a file can be created, written, synced and removed in szDir,
// so that a backup made there can also be ended there.
bool UPDTCanEndBackupIn(const char *szDir);

// Syncs the directory szDir itself (its entries' names).
bool UPDTSyncDir(const char *szDir);
