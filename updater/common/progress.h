// Status files for the appliance's user interface and the update log.
#pragma once

#include <initializer_list>
#include <string_view>

inline constexpr const char kProgressFile[] = "/tmp/update.progress";
inline constexpr const char kMessageFile[] = "/tmp/update.message";
inline constexpr const char kUpdateLogFile[] = "/var/log/velaupdate.log";

// Writes szText at offset 0 of szPath under an exclusive flock, never
// truncating, into a regular file of our own with no other name (made
// when the name is free); anything else at the name (a link, a FIFO, a
// second name of another file, another user's file) is replaced by a new
// file of our own that holds szText alone, put in place whole. While a
// reader holds the lock the text is dropped: at once without fWait, after
// about 7 ms of retries with it. 0 written, -1 no file, -2 lock not
// obtained, -3 write failed; -1 and -3 are logged.
int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait);

// As UPDTWriteFileLocked with fWait, for a text that every reader must
// see: it waits seconds, not milliseconds, for readers that hold the lock
// and is then written in place, into the file they hold. Only a reader
// that holds the lock past that wait has it put in place whole, beside the
// file that reader holds. Never -2.
int UPDTWriteFileForEveryReader(const char *szPath, const char *szText);

// "%c:%d:      " at the start of the progress file; numbers above 100 are
// written as 100. Dropped while a reader holds the file's lock.
int UPDTSetProgress(int phase, int number);

// The same for a record that every reader must see: the first of a phase
// ("A", "P" 0, "C" 0) and each of the run's end (its success or failure).
int UPDTSetMilestone(int phase, int number);

// "%s=\"%s\"" over the start of the message file (not used by the update run).
int UPDTSetMessage(const char *szKey, const char *szValue);

struct UPDT_KEY_VALUE {
    const char *szKey;
    const char *szValue;
};

// Sets each pair, in order, in the key=value status file szPath as
// VLIBCFileSetKeyValue does (szFormat likewise), but puts a new file of
// our own in place whole, once for all the pairs, as UPDTWriteFileLocked
// does with a name that is not its own: the other lines are carried over
// only from a regular file of our own with no other name, and only from a
// small one. 1, or -1 with the last-error record set.
int UPDTSetStatusKeyValues(const char *szPath, std::initializer_list<UPDT_KEY_VALUE> pairs, const char *szFormat);

// Stores szText under "extramsg" in the message file, the user-facing
// message of the run.
void UPDTWriteMessage(const char *szText);

// Empties "extramsg" when anything stands at the message's name, so that
// no message of an earlier run stands beside this run's records.
void UPDTClearMessage();

// Appends "<local time>\t<text>" to the update log.
void UPDTLog(const char *szText);

// What the user reads of a run that refuses to start, each a sentence for
// its "%s". Over the backup of a stopped run: the path of the backup (or of
// its directory).
inline constexpr const char kBackupNotTheUpdatersText[] =
    "The update was not started: the backup at %s was not made by this updater or cannot be read. If you "
    "copied it there, remove it and try again; otherwise contact technical support.";
inline constexpr const char kBackupCannotWriteText[] =
    "The update was not started: it cannot write its backup in %s. Make sure the volume is writable and not "
    "full, then try again.";
inline constexpr const char kBackupNotPutBackText[] =
    "The update was not started: the boot images saved by an interrupted update could not be put back from "
    "%s. Try the update again; if this message returns, contact technical support.";
// Backups of the boot partition that stopped runs left on more than one
// volume: their paths.
inline constexpr const char kBootBackupsAmbiguousText[] =
    "The update was not started: interrupted updates left saved boot images in more than one place (%s), and "
    "which of them to put back cannot be told. Keep them as they are and contact technical support.";
// The volume that is to receive the system archive, as the command line
// names it, is no directory: nothing stands at its name, or something
// else does (a mistyped -v that names a file).
inline constexpr const char kVolumeMissingText[] =
    "The update was not started: the volume %s does not exist. Choose an existing volume and try again.";
inline constexpr const char kVolumeNotADirectoryText[] =
    "The update was not started: the volume %s is not a directory. Choose an existing volume and try again.";
// A file of the package that its "checksum.vela" refuses: the file's name
// as the package gives it.
inline constexpr const char kPackageFileDamagedText[] =
    "The update was not started: the file %s of the update package is damaged. Download the update package "
    "again and try again.";
// A file of the package that an earlier run of it moved to the volume, from
// where it has gone since: the package can no longer be placed whole.
inline constexpr const char kPackageFileMissingText[] =
    "The update was not started: the file %s of the update package is missing. Download the update package "
    "again and try again.";
// The package's directory has no room for what the run must note there
// before it moves files to the volume: the directory's path.
inline constexpr const char kPackageNoRoomText[] =
    "The update was not started: there is no free space left where the update package lies (%s). Free some "
    "space there and try again.";
// A file of the package that could not be checked against its list on this
// appliance: downloading the package again would not help.
inline constexpr const char kPackageFileNotCheckedText[] =
    "The update was not started: the file %s of the update package could not be checked. Try the update "
    "again; if this message returns, contact technical support.";

// Tells why in syslog, the update log and the message file; the refusal
// ends the run.
void UPDTTellWhyNotStarted(const char *szFormat, std::string_view subject);
