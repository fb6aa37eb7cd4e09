// The reboot guard on the emulated appliance: the updater put in place of
// the system's reboot program and taken out again, and the power cycle it
// schedules through the hardware control device when started as "reboot".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <utility>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/bios_device.h"
#include "core/vlibc_proc.h"
#include "external/vela_external.h"
#include "support/log_pattern.h"
#include "updater/reboot/reboot_guard.h"

namespace vela::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Prepends the "updater_reboot:%d " prefix, so each test writes only the message text; the %d slot
// is left for MatchesWithNumbers to match against the number in the logged line.
MATCHER_P(LogLine, pattern, "")
{
    return vela::test::MatchesWithNumbers(arg, std::string("updater_reboot:%d ") + pattern);
}

// Written as the system's reboot program by LayOutPrograms; tests compare files against it byte
// for byte to tell the system's copy apart from the updater.
constexpr const char kSystemReboot[] = "#!/bin/sh\n# the system's reboot\n";
// Where the tests expect the guard to keep the system's reboot program after a replacement; a
// successful restore must remove it.
constexpr const char kBackup[] = "/sbin/reboot.bak";
// Created only by the power-off script the tests install, so its existence shows that the
// power-off program was run.
constexpr const char kPoweredOffMarker[] = "/tmp/powered-off";
// Working directory for Replace; Updater() reads the updater from inside it.
constexpr const char kPackageDir[] = "/upd@te";

bool WriteProgram(const char *szPath, const std::string &content)
{
    // Unlinking first matters when the path is a symlink: opening it for writing would otherwise
    // write through the link into the reboot program.
    unlink(szPath);
    std::ofstream(szPath) << content;
    return chmod(szPath, 0755) == 0;
}

// The system's programs as on an appliance: power-off and halt are links
// to the reboot program, unless the layout gives them programs of their own.
int LayOutPrograms(bool fLinkedPoweroff)
{
    // Each layout starts with no backup; a backup left from an earlier run would make the next
    // Replace fail as in ReplaceKeepsAnExistingBackup.
    unlink(kBackup);
    if (!WriteProgram(SZ_REBOOT_PROGRAM, kSystemReboot)) {
        // The distinct codes 10 and 11 tell which step failed when LayOut's assertion reports the
        // exit status.
        return 10;
    }
    for (const char *szPath : {SZ_POWEROFF_PROGRAM, SZ_HALT_PROGRAM}) {
        unlink(szPath);
        // Linked layouts point power-off and halt at the reboot path; otherwise each gets a script
        // naming its own path, so each file's content differs from the others.
        if (fLinkedPoweroff ? symlink(SZ_REBOOT_PROGRAM, szPath) != 0
                            : !WriteProgram(szPath, std::string("#!/bin/sh\n# ") + szPath + "\n")) {
            return 11;
        }
    }
    return 0;
}

// Each helper runs guard code inside the appliance through RunInAppliance, and the checks then
// read the result from the host through sandbox_.HostPath and sandbox_.ReadFile.
class RebootGuardTest : public ApplianceTest {
protected:
    void LayOut(bool fLinkedPoweroff = true)
    {
        // The flag is captured by value so the lambda carries it when it runs inside the
        // appliance.
        RunResult r = RunInAppliance([fLinkedPoweroff] { return LayOutPrograms(fLinkedPoweroff); });
        ASSERT_EQ(0, r.exitStatus) << r.err;
    }

    RunResult Replace(const char *szCwd = kPackageDir)
    {
        // The guard is started from the package directory because the copy of the updater depends
        // on it: from "/" the tests expect "failed to create new reboot.". Masking with 0xFF maps
        // a return of -1 to 255, and 100 marks a failed chdir.
        return RunInAppliance([szCwd] { return chdir(szCwd) == 0 ? UPDTReplaceReboot() & 0xFF : 100; });
    }
    RunResult Restore()
    {
        return RunInAppliance([] { return UPDTRestoreReboot() & 0xFF; });
    }

    // A missing file yields "<missing>", so comparing it with any expected content fails instead
    // of matching an empty string.
    std::string Content(const char *szPath) { return sandbox_.ReadFile(szPath).value_or("<missing>"); }
    bool IsRegularFile(const char *szPath)
    {
        struct stat st;
        // lstat, not stat, so a symlink to a regular file is not reported as a regular file.
        return lstat(sandbox_.HostPath(szPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    std::string LinkTarget(const char *szPath)
    {
        // One byte is kept back and the buffer starts zeroed, but the result is built from the
        // returned count because readlink adds no terminator; targets longer than 255 bytes come
        // back cut short.
        char szTarget[256] = {};
        ssize_t cch = readlink(sandbox_.HostPath(szPath).c_str(), szTarget, sizeof(szTarget) - 1);
        // readlink returns -1 for a path that is not a link, which turns into "<not a link>".
        return cch > 0 ? std::string(szTarget, static_cast<size_t>(cch)) : "<not a link>";
    }
    bool Exists(const char *szPath)
    {
        struct stat st;
        return lstat(sandbox_.HostPath(szPath).c_str(), &st) == 0;
    }
    // Names in /sbin that the guard's staging left behind.
    std::vector<std::string> Leftovers()
    {
        std::vector<std::string> names;
        DIR *pDir = opendir(sandbox_.HostPath("/sbin").c_str());
        if (pDir == nullptr) {
            // A missing /sbin gives a one-element vector, so an IsEmpty expectation fails instead
            // of passing.
            return {"<no /sbin>"};
        }
        while (dirent *pEntry = readdir(pDir)) {
            if (std::string(pEntry->d_name).starts_with(".reboot-guard")) {
                names.push_back(pEntry->d_name);
            }
        }
        closedir(pDir);
        return names;
    }
    std::string Updater() { return Content("/upd@te/updater"); }
};

TEST_F(RebootGuardTest, ReplaceAndRestoreOnANormalSystem)
{
    LayOut();
    RunResult replaced = Replace();
    ASSERT_EQ(0, replaced.exitStatus) << replaced.err;
    EXPECT_EQ(Updater(), Content(SZ_REBOOT_PROGRAM));
    EXPECT_EQ(kSystemReboot, Content(kBackup));
    for (const char *szPath : {SZ_POWEROFF_PROGRAM, SZ_HALT_PROGRAM}) {
        SCOPED_TRACE(szPath);
        // After replacement, power-off and halt must be regular files holding the system's reboot
        // text, not links that would now reach the updater.
        EXPECT_TRUE(IsRegularFile(szPath));
        EXPECT_EQ(kSystemReboot, Content(szPath));
    }
    EXPECT_THAT(Leftovers(), IsEmpty());

    RunResult restored = Restore();
    ASSERT_EQ(0, restored.exitStatus) << restored.err;
    EXPECT_EQ(kSystemReboot, Content(SZ_REBOOT_PROGRAM));
    EXPECT_FALSE(Exists(kBackup));
    // Restoring puts the links back at the reboot path.
    EXPECT_EQ(SZ_REBOOT_PROGRAM, LinkTarget(SZ_POWEROFF_PROGRAM));
    EXPECT_EQ(SZ_REBOOT_PROGRAM, LinkTarget(SZ_HALT_PROGRAM));
    EXPECT_THAT(Leftovers(), IsEmpty());
    // A successful restore logs nothing to syslog.
    EXPECT_THAT(restored.SyslogMessages(), IsEmpty());
}

TEST_F(RebootGuardTest, InTheInstallerOnlyRebootAndItsBackupChange)
{
    // In the installer, power-off and halt get programs of their own, and the guard must leave
    // both untouched through replace and restore.
    sandbox_.SetInstaller(true);
    LayOut(false);
    const std::string poweroff = Content(SZ_POWEROFF_PROGRAM);
    const std::string halt = Content(SZ_HALT_PROGRAM);
    ASSERT_EQ(0, Replace().exitStatus);
    EXPECT_EQ(Updater(), Content(SZ_REBOOT_PROGRAM));
    EXPECT_EQ(kSystemReboot, Content(kBackup));
    EXPECT_EQ(poweroff, Content(SZ_POWEROFF_PROGRAM));
    EXPECT_EQ(halt, Content(SZ_HALT_PROGRAM));
    ASSERT_EQ(0, Restore().exitStatus);
    EXPECT_EQ(kSystemReboot, Content(SZ_REBOOT_PROGRAM));
    EXPECT_FALSE(Exists(kBackup));
    EXPECT_EQ(poweroff, Content(SZ_POWEROFF_PROGRAM));
    EXPECT_EQ(halt, Content(SZ_HALT_PROGRAM));
}

// A second replacement would put the updater over the only copy of the
// system's reboot program.
TEST_F(RebootGuardTest, ReplaceKeepsAnExistingBackup)
{
    LayOut();
    ASSERT_EQ(0, Replace().exitStatus);
    RunResult again = Replace();
    // The second replacement returns -1, seen as 255 after masking, and it keeps the first backup.
    EXPECT_EQ(255, again.exitStatus);
    EXPECT_THAT(again.SyslogMessages(), ElementsAre(LogLine("failed to backup reboot binary.")));
    EXPECT_EQ(kSystemReboot, Content(kBackup));
    EXPECT_EQ(Updater(), Content(SZ_REBOOT_PROGRAM));
}

// Without the updater to copy, the system's reboot program stays in place,
// and the restore still finds everything it needs.
TEST_F(RebootGuardTest, FailedCopyLeavesTheSystemRebootInPlace)
{
    LayOut();
    RunResult r = Replace("/");
    // The failure status of the copy is passed through unchanged instead of being turned into -1.
    EXPECT_EQ(1, r.exitStatus);  // cp's own exit status
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("failed to create new reboot.")));
    EXPECT_EQ(kSystemReboot, Content(SZ_REBOOT_PROGRAM));
    EXPECT_THAT(Leftovers(), IsEmpty());
    ASSERT_EQ(0, Restore().exitStatus);
    EXPECT_EQ(kSystemReboot, Content(SZ_REBOOT_PROGRAM));
    EXPECT_EQ(SZ_REBOOT_PROGRAM, LinkTarget(SZ_POWEROFF_PROGRAM));
    EXPECT_FALSE(Exists(kBackup));
}

TEST_F(RebootGuardTest, RestoreWithoutBackupChangesNothing)
{
    LayOut();
    RunResult r = Restore();
    // Restoring without a backup returns -1 (255 here) and leaves the links as laid out.
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("backup file does not exist.")));
    EXPECT_EQ(kSystemReboot, Content(SZ_REBOOT_PROGRAM));
    EXPECT_EQ(SZ_REBOOT_PROGRAM, LinkTarget(SZ_POWEROFF_PROGRAM));
}

// The power cycle: the schedule reaches the hardware control device.
class NextPowerOnTest : public RebootGuardTest {
protected:
    void AttachDevice() { ASSERT_TRUE(device_.Attach(sandbox_)) << device_.error(); }

    RunResult SetNextPowerOn()
    {
        return RunInAppliance([] {
            // With TZ set to UTC0, local time equals UTC, the same time base the expected values
            // are computed in with gmtime_r.
            setenv("TZ", "UTC0", 1);
            return UPDTSetNextPowerOn() & 0xFF;
        });
    }

    // The one entry of the schedule request, checked for the guard's
    // constant fields.
    AUTO_POWER_ON_ENTRY ScheduledEntry(const BiosRequest &request)
    {
        AUTO_POWER_ON_SCHEDULE schedule{};
        // EXPECT rather than ASSERT, so a wrong request or size is reported while the copy still
        // runs; copying at most the shorter length keeps a short payload from being read past its
        // end.
        EXPECT_EQ(VELA_BIOS_SET_AUTO_POWER_ON, request.request);
        EXPECT_EQ(sizeof(schedule), request.data.size());
        memcpy(&schedule, request.data.data(), std::min(sizeof(schedule), request.data.size()));
        EXPECT_EQ(1, schedule.count);
        EXPECT_EQ(1, schedule.enabled);
        EXPECT_EQ(AUTO_POWER_ON_EVERY_DAY, schedule.rgEntry[0].weekdays);
        return schedule.rgEntry[0];
    }

    BiosDevice device_;
};

TEST_F(NextPowerOnTest, InstallerTakesTheDeviceClockOneMinuteAhead)
{
    sandbox_.SetInstaller(true);
    // With the device clock at 10:58:10 and a one-minute offset, the scheduled entry is 10:59.
    device_.SetClock(10, 58, 10);
    AttachDevice();
    RunResult r = SetNextPowerOn();
    EXPECT_EQ(0, r.exitStatus) << r.err;
    std::vector<BiosRequest> requests = device_.Requests();
    // Installer order is clock read, schedule write, then the event.
    ASSERT_THAT(requests, SizeIs(3));
    EXPECT_EQ(VELA_BIOS_GET_CLOCK, requests[0].request);
    // The clock request carries 7 bytes of data.
    EXPECT_EQ(7u, requests[0].data.size());
    AUTO_POWER_ON_ENTRY entry = ScheduledEntry(requests[1]);
    EXPECT_EQ(10, entry.hour);
    EXPECT_EQ(59, entry.minute);
    EXPECT_EQ(VELA_BIOS_SEND_EVENT, requests[2].request);
}

TEST_F(NextPowerOnTest, NormalSystemTakesTheSystemClockTwoMinutesAhead)
{
    AttachDevice();
    ASSERT_TRUE(StartAppliance());
    // The expected time is computed with the guard's own UPDTNextPowerOnTime using the two-minute
    // offset, from the system clock in UTC.
    auto expected = [](time_t t) {
        struct tm now {};
        gmtime_r(&t, &now);
        REBOOT_POWER_ON_TIME next = UPDTNextPowerOnTime(now.tm_sec, now.tm_min, now.tm_hour, 2);
        return std::pair(next.hour, next.minute);
    };
    // Computed before and after the run because a minute may roll over meanwhile; either result is
    // accepted.
    const auto before = expected(time(nullptr));
    RunResult r = SetNextPowerOn();
    const auto after = expected(time(nullptr));
    EXPECT_EQ(0, r.exitStatus) << r.err;
    std::vector<BiosRequest> requests = device_.Requests();
    // On a normal system the device clock is not read, so there are only the schedule write and
    // the event.
    ASSERT_THAT(requests, SizeIs(2));
    AUTO_POWER_ON_ENTRY entry = ScheduledEntry(requests[0]);
    const std::pair<int, int> got(entry.hour, entry.minute);
    EXPECT_TRUE(got == before || got == after) << entry.hour << ":" << int(entry.minute);
}

TEST_F(NextPowerOnTest, InstallerWithoutTheDeviceFails)
{
    sandbox_.SetInstaller(true);
    RunResult r = SetNextPowerOn();
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Failed to get device.")));
}

TEST_F(NextPowerOnTest, InstallerWithAnUnreadableClockFails)
{
    sandbox_.SetInstaller(true);
    device_.Refuse(VELA_BIOS_GET_CLOCK, EIO);
    AttachDevice();
    RunResult r = SetNextPowerOn();
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Failed to get current time.")));
    // After the clock read fails, no further request reaches the device.
    EXPECT_THAT(device_.Requests(), SizeIs(1));
}

TEST_F(NextPowerOnTest, StartedAsRebootSchedulesThePowerOnAndPowersOff)
{
    AttachDevice();
    RunResult layout = RunInAppliance([] {
        unlink(kPoweredOffMarker);
        return WriteProgram(SZ_POWEROFF_PROGRAM, std::string("#!/bin/sh\n: > ") + kPoweredOffMarker + "\n") ? 0 : 1;
    });
    ASSERT_EQ(0, layout.exitStatus);

    // Under any name other than reboot, the entry returns 1 without touching the device or running
    // power-off.
    RunResult asUpdater = RunInAppliance([] { return UPDTRebootEntry("/upd@te/updater"); });
    EXPECT_EQ(1, asUpdater.exitStatus);
    EXPECT_THAT(device_.Requests(), IsEmpty());
    EXPECT_FALSE(Exists(kPoweredOffMarker));

    RunResult asReboot = RunInAppliance([] {
        setenv("TZ", "UTC0", 1);
        // Started as /sbin/reboot, it schedules the power-on (two requests) and then runs the
        // power-off program, which creates the marker.
        return UPDTRebootEntry("/sbin/reboot");
    });
    EXPECT_EQ(0, asReboot.exitStatus) << asReboot.err;
    EXPECT_THAT(device_.Requests(), SizeIs(2));
    EXPECT_TRUE(Exists(kPoweredOffMarker));
}

TEST_F(NextPowerOnTest, RefusedPowerOnIsReportedAndNothingPowersOff)
{
    device_.Refuse(VELA_BIOS_SET_AUTO_POWER_ON, EINVAL);
    AttachDevice();
    RunResult r = RunInAppliance([] {
        unlink(kPoweredOffMarker);
        if (!WriteProgram(SZ_POWEROFF_PROGRAM, std::string("#!/bin/sh\n: > ") + kPoweredOffMarker + "\n")) {
            return 100;
        }
        // A bare "reboot" is accepted as the name too.
        return UPDTRebootEntry("reboot");
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Failed to set next power-on. please do it manually.")));
    // A refused schedule is logged, power-off is not run, and the entry still returns 0.
    EXPECT_FALSE(Exists(kPoweredOffMarker));
}

TEST_F(NextPowerOnTest, NoPathIsLoggedAndRefused)
{
    // A null path returns -1, 255 after masking, and logs "Invalid parameter.".
    RunResult r = RunInAppliance([] { return UPDTRebootEntry(nullptr) & 0xFF; });
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Invalid parameter.")));
}

// The hardware event daemon: a child of the function, reaped by the kernel
// so that it is gone, not a zombie, once it ends.
int RunWithDaemon(int lifetimeMs, const char *szPidFileContent)
{
    signal(SIGCHLD, SIG_IGN);
    pid_t daemon = -1;
    // A lifetime of 0 starts no child; a negative one leaves the child in pause until a signal
    // ends it; a positive one keeps it for that many milliseconds.
    if (lifetimeMs != 0) {
        daemon = fork();
        if (daemon == 0) {
            if (lifetimeMs < 0) {
                pause();
            }
            usleep(static_cast<useconds_t>(lifetimeMs) * 1000);
            _exit(0);
        }
        // The child's pid goes into the pid file, where the guard looks for the daemon.
        std::ofstream(SZ_BRIMD_PID_FILE) << daemon << "\n";
    } else if (szPidFileContent != nullptr) {
        // With no child, the pid file is either absent (null) or holds the given text, such as the
        // non-numeric "brimd\n".
        std::ofstream(SZ_BRIMD_PID_FILE) << szPidFileContent;
    }
    setenv("TZ", "UTC0", 1);
    if (UPDTSetNextPowerOn() != 0) {
        return 1;
    }
    // Returns 2 if the daemon is still alive once scheduling returns; because children are reaped
    // at once, an exited or killed daemon counts as gone.
    return daemon > 0 && VLIBCProcAlive(daemon) ? 2 : 0;
}

TEST_F(NextPowerOnTest, NoDaemonMeansNoWait)
{
    AttachDevice();
    for (const char *szContent : {static_cast<const char *>(nullptr), "brimd\n"}) {
        RunResult r = RunInAppliance([szContent] { return RunWithDaemon(0, szContent); });
        EXPECT_EQ(0, r.exitStatus) << r.err;
        EXPECT_THAT(r.SyslogMessages(), IsEmpty());
    }
}

TEST_F(NextPowerOnTest, DaemonThatEndsAfterTwoChecksIsNotKilled)
{
    AttachDevice();
    RunResult r = RunInAppliance([] { return RunWithDaemon(1500, nullptr); });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    // A daemon living 1.5 s is seen by the checks counted 5 and 4 and is gone before the next one,
    // so no kill is logged.
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Waiting for brimd terminatation --- 5"),
                                                LogLine("Waiting for brimd terminatation --- 4")));
    EXPECT_THAT(device_.Requests(), SizeIs(2));
}

TEST_F(NextPowerOnTest, DaemonThatOutlivesFiveChecksIsKilled)
{
    AttachDevice();
    RunResult r = RunInAppliance([] { return RunWithDaemon(-1, nullptr); });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    // A daemon that never exits on its own is waited through all five checks and then sent
    // SIGKILL; the run still returns 0, so the daemon is gone by the time scheduling returns.
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(LogLine("Waiting for brimd terminatation --- 5"),
                                                LogLine("Waiting for brimd terminatation --- 4"),
                                                LogLine("Waiting for brimd terminatation --- 3"),
                                                LogLine("Waiting for brimd terminatation --- 2"),
                                                LogLine("Waiting for brimd terminatation --- 1"),
                                                LogLine("Send SIGKILL to Brimd")));
    EXPECT_THAT(device_.Requests(), SizeIs(2));
}

}  // namespace
}  // namespace vela::appliance
