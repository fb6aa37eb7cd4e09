// The reboot guard: the updater standing in for "/sbin/reboot", turning a
// reboot into a scheduled power cycle. Nothing in the update run calls it.
#pragma once

inline constexpr const char SZ_REBOOT_PROGRAM[] = "/sbin/reboot";
inline constexpr const char SZ_POWEROFF_PROGRAM[] = "/sbin/poweroff";
inline constexpr const char SZ_HALT_PROGRAM[] = "/sbin/halt";
inline constexpr const char SZ_BRIMD_PID_FILE[] = "/var/run/brimd.pid";

// 0 when the power-on was scheduled, else -1.
int UPDTSetNextPowerOn();
// 0; -1 when a step fails outside a command; a failed command's exit status.
int UPDTReplaceReboot();
// 0; -1 when the backup is missing or a step fails outside a command; a
// failed command's exit status.
int UPDTRestoreReboot();
// 1 when szProgramPath's base name is not "reboot"; 0 after the power-off
// path; -1 for NULL.
int UPDTRebootEntry(const char *szProgramPath);

// The time of day of the next power-on: lead minutes ahead, one more when
// the current minute is half gone.
struct REBOOT_POWER_ON_TIME {
    int minute;
    int hour;
};
REBOOT_POWER_ON_TIME UPDTNextPowerOnTime(int second, int minute, int hour, int leadMinutes);
