// Status files for the appliance's user interface and the update log.
#pragma once

inline constexpr const char kProgressFile[] = "/tmp/update.progress";
inline constexpr const char kMessageFile[] = "/tmp/update.message";
inline constexpr const char kUpdateLogFile[] = "/var/log/velaupdate.log";

// Removes whatever stands at szPath that is neither a regular file nor a
// directory (a link planted there above all), so that the writers create a
// fresh file in its place instead of writing through it.
void UPDTClearPlantedName(const char *szPath);

// Writes szText at offset 0 of szPath under an exclusive flock, never
// truncating; never through a link, only into a regular file. 0 written, -1 no file, -2 lock not obtained, -3 write failed.
int UPDTWriteFileLocked(const char *szPath, const char *szText, int fWait);

// "%c:%d:      " at the start of the progress file; numbers above 100 are
// written as 100.
int UPDTSetProgress(int phase, int number);

// "%s=\"%s\"" over the start of the message file (not used by the update run).
int UPDTSetMessage(const char *szKey, const char *szValue);

// Stores szText under "extramsg" in the message file, the user-facing
// message of the run.
void UPDTWriteMessage(const char *szText);

// Appends "<local time>\t<text>" to the update log.
void UPDTLog(const char *szText);
