#include "updater/reboot/reboot_guard.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "external/vela_external.h"
#include "updater/common/log.h"

namespace {

constexpr const char kSourceName[] = "updater_reboot";
constexpr const char kInitrd[] = "/initrd";
constexpr const char kBackupFormat[] = "%s.bak";
// The new programs are made here, beside /sbin's own, and renamed into
// place whole.
constexpr const char kStagingTemplate[] = "/sbin/.reboot-guard-XXXXXX";
constexpr const char kCopyProgram[] = "/bin/cp";
constexpr const char kLinkProgram[] = "/bin/ln";
constexpr const char kUpdaterName[] = "updater";
constexpr const char kRebootName[] = "reboot";
constexpr int kPathSize = 128;

constexpr int kBrimdChecks = 5;
constexpr unsigned kKillSettleSeconds = 3;
constexpr int kLeadMinutesNormal = 2;
constexpr int kLeadMinutesInstaller = 1;

bool Exists(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0;
}

bool BackupPath(char (&szBackup)[kPathSize])
{
    const int cch = snprintf(szBackup, sizeof(szBackup), kBackupFormat, SZ_REBOOT_PROGRAM);
    return cch > 0 && static_cast<size_t>(cch) < sizeof(szBackup);
}

const char *BaseName(const char *szPath)
{
    const char *pSlash = strrchr(szPath, '/');
    return pSlash != nullptr ? pSlash + 1 : szPath;
}

// A fresh directory of our own: the command that makes a new program
// writes there, never through a name that already exists in /sbin.
class StagingDir {
public:
    StagingDir() = default;
    StagingDir(const StagingDir &) = delete;
    StagingDir &operator=(const StagingDir &) = delete;
    ~StagingDir()
    {
        if (!fCreated_) {
            return;
        }
        if (szEntry_[0] != '\0') {
            (void)unlink(szEntry_);
        }
        (void)rmdir(szDir_);
    }

    // The path of szName inside the new directory, or NULL.
    const char *Make(const char *szName)
    {
        static_assert(sizeof(kStagingTemplate) <= sizeof(szDir_));
        memcpy(szDir_, kStagingTemplate, sizeof(kStagingTemplate));
        if (mkdtemp(szDir_) == nullptr) {
            return nullptr;
        }
        fCreated_ = true;
        const int cch = snprintf(szEntry_, sizeof(szEntry_), "%s/%s", szDir_, szName);
        if (cch <= 0 || static_cast<size_t>(cch) >= sizeof(szEntry_)) {
            szEntry_[0] = '\0';
            return nullptr;
        }
        return szEntry_;
    }

private:
    bool fCreated_ = false;
    char szDir_[kPathSize] = {};
    char szEntry_[kPathSize] = {};
};

// Has szProgram make szDest's replacement in a staging directory
// (szProgram szOption szSource <staged>), then renames it over szDest, so
// szDest is at every moment either the old program or the whole new one.
// 0, the command's exit status, or -1.
int InstallStaged(const char *szDest, const char *szProgram, const char *szOption, const char *szSource)
{
    StagingDir staging;
    const char *szStaged = staging.Make(BaseName(szDest));
    if (szStaged == nullptr) {
        return -1;
    }
    const int status =
        VLIBCProcExecl(szProgram, PROC_FLAGS_UPDATER, szOption, szSource, szStaged, static_cast<const char *>(nullptr));
    if (status != 0) {
        return status;
    }
    return rename(szStaged, szDest) == 0 ? 0 : -1;
}

// Waits up to five seconds for the hardware event daemon to end, then
// kills it.
void WaitForBrimd()
{
    const int pid = VLIBCProcPidFileRead(SZ_BRIMD_PID_FILE);
    if (pid <= 0) {
        return;
    }
    for (int left = kBrimdChecks; left >= 1; --left) {
        if (!VLIBCProcAlive(pid)) {
            return;
        }
        UPDT_LOG("Waiting for brimd terminatation --- %d", left);
        sleep(1);
    }
    UPDT_LOG("Send SIGKILL to Brimd");
    kill(pid, SIGKILL);
    sleep(kKillSettleSeconds);
}

bool ReadSystemClock(struct tm *pNow)
{
    const time_t now = time(nullptr);
    return localtime_r(&now, pNow) != nullptr;
}

// A clock that answers with no time of day is as good as no answer.
bool ClockInRange(const VELA_BIOS_CLOCK &clock)
{
    return clock.second <= 60 && clock.minute <= 59 && clock.hour <= 23;
}

bool ReadDeviceClock(struct tm *pNow)
{
    vela::UniqueFd device(VELABiosOpen());
    if (!device.valid()) {
        UPDT_LOG("Failed to get device.");
        return false;
    }
    VELA_BIOS_CLOCK clock{};
    if (ioctl(device.get(), VELA_BIOS_GET_CLOCK, &clock) != 0 || !ClockInRange(clock)) {
        UPDT_LOG("Failed to get current time.");
        return false;
    }
    pNow->tm_sec = clock.second;
    pNow->tm_min = clock.minute;
    pNow->tm_hour = clock.hour;
    return true;
}

bool SameFile(const char *szPath1, const char *szPath2)
{
    struct stat st1;
    struct stat st2;
    return lstat(szPath1, &st1) == 0 && lstat(szPath2, &st2) == 0 && st1.st_dev == st2.st_dev &&
           st1.st_ino == st2.st_ino;
}

// One rename puts the system's program back in place of the updater. After
// a replacement that stopped before the updater went in, both names are
// still the system's program, and rename would leave both in place.
bool PutBackupInPlace(const char *szBackup)
{
    if (SameFile(szBackup, SZ_REBOOT_PROGRAM)) {
        return unlink(szBackup) == 0;
    }
    return rename(szBackup, SZ_REBOOT_PROGRAM) == 0;
}

}  // namespace

REBOOT_POWER_ON_TIME UPDTNextPowerOnTime(int second, int minute, int hour, int leadMinutes)
{
    REBOOT_POWER_ON_TIME next{minute + leadMinutes + (second >= 30 ? 1 : 0), hour};
    if (next.minute > 59) {
        next.minute -= 60;
        ++next.hour;
    }
    if (next.hour > 23) {
        next.hour -= 24;
    }
    return next;
}

int UPDTSetNextPowerOn()
{
    WaitForBrimd();
    const bool fNormalSystem = Exists(kInitrd);
    struct tm now {};
    if (fNormalSystem ? !ReadSystemClock(&now) : !ReadDeviceClock(&now)) {
        return -1;
    }
    const int leadMinutes = fNormalSystem ? kLeadMinutesNormal : kLeadMinutesInstaller;
    const REBOOT_POWER_ON_TIME next = UPDTNextPowerOnTime(now.tm_sec, now.tm_min, now.tm_hour, leadMinutes);
    AUTO_POWER_ON_SCHEDULE schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.rgEntry[0] = {static_cast<uint8_t>(next.minute), static_cast<uint8_t>(next.hour),
                           AUTO_POWER_ON_EVERY_DAY};
    if (VELAExternalAutoPowerOnHwSet(&schedule) != 0) {
        UPDT_LOG("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}

int UPDTReplaceReboot()
{
    char szBackup[kPathSize];
    // A backup that exists already holds the system's reboot program (the
    // guard is in place): replacing it would lose that program for good.
    // The backup is a second name of the program, so "/sbin/reboot" never
    // goes missing.
    if (!BackupPath(szBackup) || Exists(szBackup) || link(SZ_REBOOT_PROGRAM, szBackup) != 0) {
        UPDT_LOG("failed to backup reboot binary.");
        return -1;
    }
    if (Exists(kInitrd)) {
        if (int status = InstallStaged(SZ_POWEROFF_PROGRAM, kCopyProgram, "-af", szBackup); status != 0) {
            UPDT_LOG("failed to create new poweroff.");
            return status;
        }
        if (int status = InstallStaged(SZ_HALT_PROGRAM, kCopyProgram, "-af", szBackup); status != 0) {
            UPDT_LOG("failed to create new halt.");
            return status;
        }
    }
    if (int status = InstallStaged(SZ_REBOOT_PROGRAM, kCopyProgram, "-af", kUpdaterName); status != 0) {
        UPDT_LOG("failed to create new reboot.");
        return status;
    }
    return 0;
}

int UPDTRestoreReboot()
{
    char szBackup[kPathSize];
    if (!BackupPath(szBackup) || !Exists(szBackup)) {
        UPDT_LOG("backup file does not exist.");
        return -1;
    }
    if (!PutBackupInPlace(szBackup)) {
        UPDT_LOG("failed to restore reboot binary.");
        return -1;
    }
    if (!Exists(kInitrd)) {
        return 0;
    }
    if (int status = InstallStaged(SZ_POWEROFF_PROGRAM, kLinkProgram, "-s", SZ_REBOOT_PROGRAM); status != 0) {
        UPDT_LOG("failed to restore poweroff.");
        return status;
    }
    if (int status = InstallStaged(SZ_HALT_PROGRAM, kLinkProgram, "-s", SZ_REBOOT_PROGRAM); status != 0) {
        UPDT_LOG("failed to restore halt.");
        return status;
    }
    return 0;
}

int UPDTRebootEntry(const char *szProgramPath)
{
    if (szProgramPath == nullptr) {
        UPDT_LOG("Invalid parameter.");
        return -1;
    }
    if (strcmp(BaseName(szProgramPath), kRebootName) != 0) {
        return 1;
    }
    if (UPDTSetNextPowerOn() == 0) {
        (void)VLIBCProcExecl(SZ_POWEROFF_PROGRAM, PROC_FLAGS_UPDATER, static_cast<const char *>(nullptr));
    }
    return 0;
}
