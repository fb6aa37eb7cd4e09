// The emulated appliance itself: what a scenario relies on it for.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "appliance/appliance_fixture.h"
#include "appliance/progress_fs.h"
#include "support/files.h"

namespace vela::appliance {
namespace {

using ::testing::ElementsAre;

// Adds no members; every case configures sandbox_ and runs programs through the helpers of
// ApplianceTest.
class SandboxTest : public ApplianceTest {};

TEST_F(SandboxTest, FunctionSeesTheAppliancesFilesAndExitStatus)
{
    // The flag becomes a file under /proc/sys/kernel and the default a file under /etc.defaults,
    // while the added file lands at its path as given, unusual character included.
    sandbox_.SetKernelFlag("vela_dyn_module", "1")
        .SetEtcDefault("VERSION", "buildnumber=\"7321\"\n")
        .AddFile("/upd@te/VERSION", "package\n");
    RunResult r = RunInAppliance([] {
        // Traced against the expected line: "1" from the flag, the VERSION default, "package\n", 0
        // because /initrd exists outside the installer environment, and -1 because osrelease is
        // hidden.
        printf("%s|%s|%s|%d|%d\n", test::ReadFile("/proc/sys/kernel/vela_dyn_module").c_str(),
               test::ReadFile("/etc.defaults/VERSION").c_str(), test::ReadFile("/upd@te/VERSION").c_str(),
               access("/initrd", F_OK), access("/proc/sys/kernel/osrelease", F_OK));
        // The lambda's return value becomes the run's exit status.
        return 42;
    });
    EXPECT_EQ(42, r.exitStatus);
    // The host kernel's own files under /proc/sys/kernel are hidden.
    EXPECT_EQ("1|buildnumber=\"7321\"\n|package\n|0|-1\n", r.out);
}

TEST_F(SandboxTest, InstallerEnvironmentHasNoInitrd)
{
    sandbox_.SetInstaller(true);
    // Exits 1 if /initrd is present, so the expected 0 shows the installer setting removed it.
    RunResult r = RunInAppliance([] { return access("/initrd", F_OK) == 0 ? 1 : 0; });
    EXPECT_EQ(0, r.exitStatus);
}

TEST_F(SandboxTest, DevHoldsOnlyTheNodesTheTestMade)
{
    sandbox_.AddDevice("velaboot2", S_IFBLK | 0600, makedev(7, 0));
    RunResult r = RunInAppliance([] {
        // directory_iterator gives no defined order, so the names are collected and sorted before
        // they are compared.
        for (const auto &entry : std::filesystem::directory_iterator("/dev")) {
            puts(entry.path().c_str());
        }
        return 0;
    });
    std::vector<std::string> nodes;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        nodes.push_back(line);
    }
    std::sort(nodes.begin(), nodes.end());
    // Besides the node added here, only standard character devices and the /dev/log syslog socket
    // are expected.
    EXPECT_THAT(nodes, ElementsAre("/dev/full", "/dev/log", "/dev/null", "/dev/urandom", "/dev/velaboot2",
                                   "/dev/zero"));
}

TEST_F(SandboxTest, RecordsSyslogWithPriority)
{
    RunResult r = RunInAppliance([] {
        openlog("probe", 0, LOG_USER);
        syslog(LOG_WARNING, "first %d", 1);
        syslog(LOG_ERR, "second");
        return 0;
    });
    ASSERT_EQ(2u, r.syslog.size());
    // The recorded priority combines the facility from openlog with the level, here LOG_USER |
    // LOG_WARNING.
    EXPECT_EQ(LOG_USER | LOG_WARNING, r.syslog[0].priority);
    EXPECT_EQ("probe", r.syslog[0].tag);
    EXPECT_EQ("first 1", r.syslog[0].message);
    // severity() gives back only the level, without the facility.
    EXPECT_EQ(LOG_ERR, r.syslog[1].severity());
    EXPECT_EQ("second", r.syslog[1].message);
}

// Writes land on the overlay and the fresh tmpfs mounts, never on the host.
TEST_F(SandboxTest, ReportsChangedFilesAndLeavesTheHostAlone)
{
    constexpr const char kProbe[] = "/etc/appliance-probe";
    // The probe must be absent on the host beforehand, or the later check that the host was left
    // alone would prove nothing.
    ASSERT_NE(0, access(kProbe, F_OK));
    RunResult r = RunInAppliance([&] {
        FILE *p = fopen(kProbe, "w");
        FILE *q = fopen("/var/log/probe.log", "w");
        if (p == nullptr || q == nullptr) {
            return 1;
        }
        fclose(p);
        fclose(q);
        // Deleting a host file inside the appliance shows up as a 'D' change while the host copy
        // stays.
        unlink("/etc/hostname");
        return 0;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    // The expected list is ordered by path and covers both the overlay (/etc) and a fresh tmpfs
    // (/var/log).
    EXPECT_THAT(r.changes, ElementsAre(FileChange{'A', kProbe}, FileChange{'D', "/etc/hostname"},
                                       FileChange{'A', "/var/log/probe.log"}));
    EXPECT_NE(0, access(kProbe, F_OK));
    EXPECT_EQ(0, access("/etc/hostname", F_OK));
    // The sandbox still reads the empty file the program created, so the run's changes remain
    // visible after it ends.
    EXPECT_EQ("", sandbox_.ReadFile(kProbe).value_or("missing"));
}

TEST_F(SandboxTest, SyscallFourOFiveFailsWithTheChosenErrno)
{
    RunOptions options;
    // Each argument value gets its own errno: argument 1 gives EBUSY, argument 0 gives EIO.
    options.errno405Arg1 = EBUSY;
    options.errno405Arg0 = EIO;
    RunResult r = RunInAppliance(
        [] {
            errno = 0;
            long rc1 = syscall(405, 1);
            // Saved before the second call overwrites errno.
            int e1 = errno;
            long rc0 = syscall(405, 0);
            printf("%ld %d %ld %d\n", rc1, e1, rc0, errno);
            return 0;
        },
        options);
    // Traced: both calls return -1, first with EBUSY, then with EIO.
    EXPECT_EQ("-1 " + std::to_string(EBUSY) + " -1 " + std::to_string(EIO) + "\n", r.out);
}

TEST_F(SandboxTest, SyscallFourOFiveReachesTheKernelWithoutFilter)
{
    // With neither errno option set, the call is expected to reach the host kernel, which answers
    // ENOSYS.
    RunResult r = RunInAppliance([] { return syscall(405, 1) == -1 && errno == ENOSYS ? 0 : 1; });
    EXPECT_EQ(0, r.exitStatus);
}

TEST_F(SandboxTest, SetupHookRunsInTheNamespaceBeforeTheProgram)
{
    std::string seenRoot;
    // The hook runs inside the supervisor's namespace before the program starts; its paths are
    // given as the appliance sees them.
    sandbox_.AddSetupHook([](SetupContext &ctx) {
        ctx.MountTmpfs("/volume1", "size=1m");
        ctx.MakeNode("/dev/mtd0", S_IFCHR | 0600, makedev(1, 5));
    });
    RunResult r = RunInAppliance([] {
        struct stat st;
        return stat("/dev/mtd0", &st) == 0 && S_ISCHR(st.st_mode) && access("/volume1", W_OK) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, r.exitStatus);
}

TEST_F(SandboxTest, ProgressFileKeepsEveryWrite)
{
    // The progress file starts as 12 bytes: "P:100:" followed by six spaces.
    sandbox_.SetProgress("P:100:      ");
    RunResult r = RunInAppliance([] {
        int fd = open("/tmp/update.progress", O_RDWR);
        // The write at offset 0 overwrites only the first 4 bytes, and the pwrite at 20 lies past
        // the end of the file.
        if (fd < 0 || write(fd, "C:0:", 4) != 4 || pwrite(fd, "x", 1, 20) != 1) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    ASSERT_EQ(2u, r.progressWrites.size());
    EXPECT_EQ(0u, r.progressWrites[0].offset);
    EXPECT_EQ("C:0:", r.progressWrites[0].data);
    // Worked: "P:10" is replaced by "C:0:", and "0:      " stays from the old content, giving
    // "C:0:0:      ".
    EXPECT_EQ("C:0:0:      ", r.progressWrites[0].contentAfter);
    EXPECT_EQ(20u, r.progressWrites[1].offset);
    // The pwrite past the 12-byte end zero-fills offsets 12 to 19 (8 bytes) before the "x" at 20,
    // making the file 21 bytes long.
    EXPECT_EQ(std::string("C:0:0:      ") + std::string(8, '\0') + "x", r.progressWrites[1].contentAfter);
    // Reported as modified ('M'), not added, because setup created the file.
    EXPECT_THAT(r.changes, ElementsAre(FileChange{'M', "/tmp/update.progress"}));
}

// A reader of the test holding a shared lock keeps the program from taking
// an exclusive one, as on the appliance.
TEST_F(SandboxTest, ProgressFileHonoursFlock)
{
    sandbox_.SetProgress("A:0:      ");
    ASSERT_TRUE(StartAppliance());
    // Opens the progress file through its host path, from outside the appliance.
    int fd = open(sandbox_.ProgressHostPath().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_SH));
    auto tryLock = [] {
        int own = open("/tmp/update.progress", O_RDWR);
        // Returns 0 only when the exclusive non-blocking lock is refused with EWOULDBLOCK.
        return own >= 0 && flock(own, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1;
    };
    EXPECT_EQ(0, RunInAppliance(tryLock).exitStatus);
    close(fd);
    // Once the shared lock is released the exclusive lock succeeds, so the lambda returns 1.
    EXPECT_EQ(1, RunInAppliance(tryLock).exitStatus);
}

// How a later emulation plugs in a FUSE file system of its own: mounted by
// a setup hook and served by the supervisor's loop.
TEST_F(SandboxTest, SetupHookCanServeAFileSystem)
{
    sandbox_.AddSetupHook([](SetupContext &ctx) {
        // A shared_ptr, so the watch and shutdown callbacks keep the file system alive for as long
        // as the supervisor holds them.
        auto fs = std::make_shared<ProgressFs>(std::nullopt);
        // HostPath gives the host-side directory under the appliance root, where the hook must
        // create the mount point itself.
        std::string dir = ctx.HostPath("/run/served");
        std::filesystem::create_directories(dir);
        fs->Mount(dir);
        // The supervisor's loop handles one request each time the FUSE descriptor is readable.
        ctx.Watch(fs->fd(), [fs] { fs->ServeOne(); });
        ctx.OnShutdown([fs] { fs->Unmount(); });
    });
    RunResult r = RunInAppliance([] {
        FILE *p = fopen("/run/served/update.progress", "w");
        return p != nullptr && fputs("served", p) >= 0 && fclose(p) == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    // Reads back through the served file system, showing that the program's write went through the
    // hook's server.
    EXPECT_EQ("served", sandbox_.ReadFile("/run/served/update.progress").value_or(""));
}

TEST_F(SandboxTest, HungProgramIsKilledAtTheTimeout)
{
    RunOptions options;
    options.timeoutMs = 200;
    RunResult r = RunInAppliance(
        [] {
            // Blocks until a signal arrives, so only the timeout ends the program.
            pause();
            return 0;
        },
        options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(SIGKILL, r.termSignal);
    // A run ended by a signal reports -1 as its exit status.
    EXPECT_EQ(-1, r.exitStatus);
}

// A fault of the test's own setup fails the test instead of skipping it.
TEST_F(SandboxTest, FailedSetupHookFailsTheStart)
{
    // An exception from a hook counts as Failed, not Unavailable, and its message appears in the
    // error text.
    sandbox_.AddSetupHook([](SetupContext &) { throw std::runtime_error("no loop device"); });
    EXPECT_FALSE(sandbox_.Start());
    EXPECT_FALSE(sandbox_.unavailable());
    EXPECT_THAT(sandbox_.error(), ::testing::HasSubstr("no loop device"));
}

TEST_F(SandboxTest, StopRemovesTheTemporaryDirectory)
{
    ASSERT_TRUE(StartAppliance());
    // The host path of the appliance root lies inside the temporary directory, so its absence
    // shows the directory is gone.
    std::string upper = sandbox_.HostPath("/");
    sandbox_.Stop();
    EXPECT_FALSE(std::filesystem::exists(upper));
}

// A shell that starts three programs one after another, the second
// leaving a file behind.
const std::vector<std::string> kThreePrograms = {"/bin/sh", "-c",
                                                 "/bin/true first; /bin/touch /tmp/second; /bin/sh -c 'exit 3'"};

TEST_F(SandboxTest, WatchedRunListsEveryProgramItsChildrenStart)
{
    RunOptions options;
    options.fWatchPrograms = true;
    // Runs in the appliance, before each program does.
    options.onProgram = [](int n, const std::string &commandLine) {
        // Appends n, the command line and whether /tmp/second exists; only the third program sees
        // the file, which gives the trailing 1 in "exit 31".
        std::ofstream("/tmp/seen", std::ios::app) << n << ":" << commandLine << (access("/tmp/second", F_OK) == 0)
                                                  << "\n";
    };

    // If the appliance fails to start, the run result is a default RunResult, so the expectations
    // below fail rather than crash.
    RunResult r = StartAppliance() ? sandbox_.Run(kThreePrograms, options) : RunResult{};

    // The outer shell exits with the status of its last command, exit 3.
    EXPECT_EQ(3, r.exitStatus) << r.err;
    EXPECT_FALSE(r.killedAtProgram);
    // The outer shell itself is not listed, and each entry is its arguments joined by spaces, so
    // the quotes around "exit 3" are gone.
    EXPECT_THAT(r.programs, ElementsAre("/bin/true first", "/bin/touch /tmp/second", "/bin/sh -c exit 3"));
    EXPECT_EQ("1:/bin/true first0\n2:/bin/touch /tmp/second0\n3:/bin/sh -c exit 31\n",
              sandbox_.ReadFile("/tmp/seen").value_or(""));
}

TEST_F(SandboxTest, AKilledRunStopsJustAsItsNthProgramStarts)
{
    struct Case {
        int killAt;
        bool fSecondRan;
    };
    // Killing at the nth start stops program n before it runs, so /tmp/second exists only when the
    // kill waits for the third program.
    for (const Case &c : {Case{1, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.killAt);
        // Removes the file an earlier case may have left; a missing file counts as success.
        RunInAppliance([] { return unlink("/tmp/second") == 0 || errno == ENOENT ? 0 : 1; });
        RunOptions options;
        options.killAtProgram = c.killAt;

        RunResult r = sandbox_.Run(kThreePrograms, options);

        EXPECT_TRUE(r.killedAtProgram);
        EXPECT_EQ(SIGKILL, r.termSignal);
        // The program being killed is still counted, so the list holds exactly killAt entries.
        EXPECT_EQ(size_t(c.killAt), r.programs.size()) << r.err;
        EXPECT_EQ(c.fSecondRan, sandbox_.ReadFile("/tmp/second").has_value());
    }
}

TEST_F(SandboxTest, SleepsCanBeSkipped)
{
    RunOptions options;
    // With sleeps skipped, "sleep 60" returns at once; otherwise the 5-second timeout would fire
    // and set timedOut.
    options.fNoSleep = true;
    options.timeoutMs = 5000;

    RunResult r = StartAppliance() ? sandbox_.Run({"/bin/sleep", "60"}, options) : RunResult{};

    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(0, r.exitStatus) << r.err;
}

}  // namespace
}  // namespace vela::appliance
