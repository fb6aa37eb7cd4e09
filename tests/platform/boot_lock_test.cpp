#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <csignal>
#include <string>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "boot/vela_boot.h"
#include "manutil/vela_manutil.h"
#include "support/child_sandbox.h"
#include "support/files.h"

namespace {

using vela::test::ApplianceCorner;
using vela::test::ReadFile;
using vela::test::RunInSandbox;
using vela::test::WriteFile;

constexpr int kNoSemaphore = -1;
const vela::test::SandboxOptions kWithBootDevice = ApplianceCorner(true);

int SemValue()
{
    int semId = semget(BOOT_SEM_KEY, 1, 0);
    return semId < 0 ? kNoSemaphore : semctl(semId, 0, GETVAL);
}

int SemWaiters()
{
    int semId = semget(BOOT_SEM_KEY, 1, 0);
    return semId < 0 ? 0 : semctl(semId, 0, GETNCNT);
}

bool BootPartitionMounted()
{
    return ReadFile("/proc/self/mounts").find(std::string(SZ_BOOT_DEVICE) + " " + SZ_BOOT_MOUNT_POINT + " ext2 rw") !=
           std::string::npos;
}

void SetUsbBoot(bool fUsbBoot)
{
    EXPECT_TRUE(WriteFile(SZF_SYS_HAS_DYN_MODULE, fUsbBoot ? "1\n" : "0\n"));
}

// The install flag as a FIFO that keeps every byte written to it, so the
// order of the writes shows, not only the last one.
class InstallFlagRecorder {
public:
    InstallFlagRecorder()
    {
        EXPECT_EQ(mkfifo(SZF_SYS_INSTALL_FLAG, 0644), 0);
        fd_ = open(SZF_SYS_INSTALL_FLAG, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~InstallFlagRecorder() { close(fd_); }
    InstallFlagRecorder(const InstallFlagRecorder &) = delete;
    InstallFlagRecorder &operator=(const InstallFlagRecorder &) = delete;

    const std::string &Writes()
    {
        char buffer[64];
        ssize_t cb;
        while ((cb = read(fd_, buffer, sizeof buffer)) > 0) {
            writes_.append(buffer, static_cast<size_t>(cb));
        }
        return writes_;
    }

private:
    int fd_ = -1;
    std::string writes_;
};

// A second program of the appliance holding the boot semaphore until it is
// told to let go (or dies, which SEM_UNDO turns into letting go).
class OtherHolder {
public:
    OtherHolder()
    {
        int toHolder[2];
        int fromHolder[2];
        EXPECT_EQ(pipe(toHolder), 0);
        EXPECT_EQ(pipe(fromHolder), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int semId = -1;
            char c = VELABootSemGet(&semId) ? 'y' : 'n';
            struct sembuf take = {0, -1, SEM_UNDO};
            if (c == 'y' && semop(semId, &take, 1) != 0) {
                c = 'n';
            }
            (void)!write(fromHolder[1], &c, 1);
            (void)!read(toHolder[0], &c, 1);
            _exit(0);
        }
        close(toHolder[0]);
        close(fromHolder[1]);
        release_ = toHolder[1];
        char c = 0;
        EXPECT_EQ(read(fromHolder[0], &c, 1), 1);
        EXPECT_EQ(c, 'y');
        close(fromHolder[0]);
    }
    ~OtherHolder() { LetGo(); }
    OtherHolder(const OtherHolder &) = delete;
    OtherHolder &operator=(const OtherHolder &) = delete;

    // Also callable from another process of the test: a byte, not the end
    // of the pipe, tells the holder to go.
    void LetGo()
    {
        if (pid_ > 0) {
            (void)!write(release_, "x", 1);
            close(release_);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
};

// Runs action in a helper process once someone waits on the semaphore.
template <typename Action>
pid_t WhenSomeoneWaits(Action action)
{
    pid_t pid = fork();
    if (pid == 0) {
        while (SemWaiters() == 0) {
            usleep(1000);
        }
        action();
        _exit(0);
    }
    return pid;
}

enum class Op {
    Mount,
    Umount,
    MountBadDevice,
    MountNullDevice,
    MountOverDeadHoldersMount,
    MountOverMountInUse,
    UmountWhileInUse,
};

// The boot partition mounted as a holder that died would have left it.
void LeaveMounted()
{
    mkdir(SZ_BOOT_MOUNT_POINT, 0777);
    EXPECT_EQ(mount(SZ_BOOT_DEVICE, SZ_BOOT_MOUNT_POINT, "ext2", 0, nullptr), 0);
}

int Perform(Op op)
{
    switch (op) {
    case Op::Mount:
        return VELABootMount();
    case Op::Umount:
        return VELABootUmount();
    case Op::MountBadDevice:
        return VELABootLock("/dev/no-such-device", 1);
    case Op::MountNullDevice:
        return VELABootLock(nullptr, 1);
    case Op::MountOverDeadHoldersMount:
        LeaveMounted();
        return VELABootMount();
    case Op::MountOverMountInUse: {
        // A process still working inside the partition refuses a plain
        // unmount.
        LeaveMounted();
        EXPECT_EQ(chdir(SZ_BOOT_MOUNT_POINT), 0);
        int result = VELABootMount();
        EXPECT_EQ(chdir("/"), 0);
        return result;
    }
    case Op::UmountWhileInUse:
        // And stays there, as a shell that changed into it would.
        EXPECT_EQ(chdir(SZ_BOOT_MOUNT_POINT), 0);
        return VELABootUmount();
    }
    return -2;
}

struct Step {
    Op op;
    int result;
    int semValue;
    const char *szFlagWrites;  // all writes so far
    bool fMounted;
};

struct LockSequence {
    const char *szName;
    bool fUsbBoot;
    std::vector<Step> steps;
};

const LockSequence kSequences[] = {
    {"mount creates the free semaphore, takes it and raises the flag; umount gives both back",
     true,
     {{Op::Mount, 0, 0, "1", true}, {Op::Umount, 0, 1, "10", false}}},
    {"umount without a mount gives back nothing", true,
     {{Op::Umount, 0, kNoSemaphore, "", false}, {Op::Umount, 0, kNoSemaphore, "", false}}},
    {"a second umount gives back nothing", true,
     {{Op::Mount, 0, 0, "1", true}, {Op::Umount, 0, 1, "10", false}, {Op::Umount, 0, 1, "10", false}}},
    {"a failed mount gives back what it took", true,
     {{Op::MountBadDevice, -1, 1, "10", false}, {Op::Umount, 0, 1, "10", false}}},
    {"a mount left by a holder that is gone is released with its flag count, then mounted afresh", true,
     {{Op::MountOverDeadHoldersMount, 0, 0, "01", true}, {Op::Umount, 0, 1, "010", false}}},
    {"a mount left in use is detached, released with its flag count, then mounted afresh", true,
     {{Op::MountOverMountInUse, 0, 0, "01", true}, {Op::Umount, 0, 1, "010", false}}},
    {"a mount in use is detached by the unmount, and the next mount works beside it", true,
     {{Op::Mount, 0, 0, "1", true},
      {Op::UmountWhileInUse, 0, 1, "10", false},
      {Op::Mount, 0, 0, "101", true},
      {Op::Umount, 0, 1, "1010", false}}},
    {"without a USB boot device a left mount is released and the flag left alone", false,
     {{Op::MountOverDeadHoldersMount, 0, 0, "", true}, {Op::Umount, 0, 1, "", false}}},
    {"the default device is /dev/velaboot2", true,
     {{Op::MountNullDevice, 0, 0, "1", true}, {Op::Umount, 0, 1, "10", false}}},
    {"repeated lock and unlock", true,
     {{Op::Mount, 0, 0, "1", true},
      {Op::Umount, 0, 1, "10", false},
      {Op::Mount, 0, 0, "101", true},
      {Op::Umount, 0, 1, "1010", false}}},
    {"without a USB boot device the install flag is left alone", false,
     {{Op::Mount, 0, 0, "", true}, {Op::Umount, 0, 1, "", false}}},
};

TEST(BootLockTest, SemaphoreAndInstallFlagAfterEachStep)
{
    for (const LockSequence &sequence : kSequences) {
        SCOPED_TRACE(sequence.szName);
        RunInSandbox(
            [&] {
                SetUsbBoot(sequence.fUsbBoot);
                InstallFlagRecorder flag;
                for (size_t i = 0; i < sequence.steps.size(); ++i) {
                    const Step &step = sequence.steps[i];
                    SCOPED_TRACE("step " + std::to_string(i));
                    EXPECT_EQ(Perform(step.op), step.result);
                    EXPECT_EQ(SemValue(), step.semValue);
                    EXPECT_EQ(flag.Writes(), step.szFlagWrites);
                    EXPECT_EQ(BootPartitionMounted(), step.fMounted);
                }
            },
            kWithBootDevice);
    }
}

TEST(BootLockTest, MountedPartitionIsWritable)
{
    RunInSandbox(
        [] {
            SetUsbBoot(true);
            EXPECT_TRUE(WriteFile(SZF_SYS_INSTALL_FLAG, "0"));
            ASSERT_EQ(VELABootMount(), 0);
            EXPECT_EQ(ReadFile(SZF_SYS_INSTALL_FLAG), "1");
            EXPECT_TRUE(WriteFile(std::string(SZ_BOOT_MOUNT_POINT) + "/zImage", "kernel"));
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_EQ(ReadFile(SZF_SYS_INSTALL_FLAG), "0");
            ASSERT_EQ(VELABootMount(), 0);
            EXPECT_EQ(ReadFile(std::string(SZ_BOOT_MOUNT_POINT) + "/zImage"), "kernel");
            EXPECT_EQ(VELABootUmount(), 0);
        },
        kWithBootDevice);
}

// The state letter of a process ('S' sleeping, 'T' stopped, 't' traced).
char StateOf(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

// Sends how and waits (a second at most: a process group without a parent
// in the session drops a stop from the terminal) until the process stops,
// then continues it.
void StopAndContinue(pid_t pid, int how)
{
    kill(pid, how);
    for (int i = 0; i < 1000 && StateOf(pid) != 'T'; ++i) {
        usleep(1000);
    }
    kill(pid, SIGCONT);
}

void AttachAndDetach(pid_t pid)
{
    if (ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0) {
        waitpid(pid, nullptr, __WALL);
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    }
}

// True once the waiter waits on the semaphore again, running; false when
// the partition got mounted instead (the wait taken for a failed one).
bool WaitsAgain(pid_t waiter)
{
    for (int i = 0; i < 2000 && !(SemWaiters() == 1 && StateOf(waiter) == 'S'); ++i) {
        if (BootPartitionMounted()) {
            return false;
        }
        usleep(1000);
    }
    // A mount that follows a wait taken for failed comes at once.
    usleep(50000);
    return !BootPartitionMounted();
}

// How a waiting process may be held up and let go again while another
// holds the semaphore: by a user who thinks the update hung (Ctrl-Z and
// "fg") or by a debugger. Each ends its wait with EINTR.
struct Interruption {
    const char *szName;
    void (*interrupt)(pid_t waiter);
};

const Interruption kInterruptions[] = {
    {"left alone", nullptr},
    {"stopped and continued", [](pid_t waiter) { StopAndContinue(waiter, SIGSTOP); }},
    {"stopped from the terminal and continued", [](pid_t waiter) { StopAndContinue(waiter, SIGTSTP); }},
    {"a debugger attached and detached", AttachAndDetach},
};

TEST(BootLockTest, MountWaitsForAnotherHolder)
{
    for (const Interruption &way : kInterruptions) {
        SCOPED_TRACE(way.szName);
        RunInSandbox(
            [&way] {
                SetUsbBoot(true);
                InstallFlagRecorder flag;
                OtherHolder other;
                EXPECT_EQ(SemValue(), 0);
                const pid_t waiter = getpid();
                // The holder lets go only once the mount below is waiting,
                // after the interruption, and tells whether the partition
                // was mounted while it still held the semaphore.
                pid_t helper = WhenSomeoneWaits([&] {
                    if (way.interrupt != nullptr) {
                        way.interrupt(waiter);
                    }
                    const bool fWaited = WaitsAgain(waiter);
                    other.LetGo();
                    _exit(fWaited ? 0 : 1);
                });
                EXPECT_EQ(VELABootMount(), 0);
                int status = -1;
                waitpid(helper, &status, 0);
                EXPECT_EQ(status, 0) << "mounted while another program held the semaphore";
                other.LetGo();
                EXPECT_EQ(SemValue(), 0);
                EXPECT_EQ(flag.Writes(), "1");
                EXPECT_EQ(VELABootUmount(), 0);
                EXPECT_EQ(SemValue(), 1);
                EXPECT_EQ(flag.Writes(), "10");
            },
            kWithBootDevice);
    }
}

TEST(BootLockTest, WaitThatFailsNeverRaisesTheSemaphore)
{
    RunInSandbox(
        [] {
            SetUsbBoot(true);
            InstallFlagRecorder flag;
            OtherHolder other;
            // The set vanishes under the waiting mount: its wait fails and
            // the mount goes on without the lock.
            pid_t helper = WhenSomeoneWaits([] { semctl(semget(BOOT_SEM_KEY, 1, 0), 0, IPC_RMID); });
            EXPECT_EQ(VELABootMount(), 0);
            waitpid(helper, nullptr, 0);
            other.LetGo();
            EXPECT_EQ(SemValue(), kNoSemaphore);
            EXPECT_EQ(flag.Writes(), "");
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_EQ(SemValue(), kNoSemaphore);
            EXPECT_EQ(flag.Writes(), "");
            // The next lock starts from a fresh, free semaphore.
            EXPECT_EQ(VELABootMount(), 0);
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(flag.Writes(), "10");
        },
        kWithBootDevice);
}

bool SetEffectiveCapability(int capability, bool fOn)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    uint32_t bit = 1u << (capability % 32);
    uint32_t &effective = data[capability / 32].effective;
    effective = fOn ? (effective | bit) : (effective & ~bit);
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(BootLockTest, SemaphoreThatCannotBeOpenedIsLeftAsItWas)
{
    RunInSandbox(
        [] {
            SetUsbBoot(true);
            InstallFlagRecorder flag;
            int semId = semget(BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0000);
            ASSERT_GE(semId, 0);
            ASSERT_EQ(semctl(semId, 0, SETVAL, 1), 0);
            ASSERT_TRUE(SetEffectiveCapability(CAP_IPC_OWNER, false));
            int probe = -1;
            EXPECT_EQ(VELABootSemGet(&probe), 0);
            EXPECT_EQ(VELABootMount(), 0);
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_EQ(VELABootSemSignal(), 0);
            ASSERT_TRUE(SetEffectiveCapability(CAP_IPC_OWNER, true));
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(flag.Writes(), "");
        },
        kWithBootDevice);
}

TEST(BootLockTest, ReleaseReportsAFlagThatCannotBeReset)
{
    RunInSandbox(
        [] {
            SetUsbBoot(true);
            EXPECT_TRUE(WriteFile(SZF_SYS_INSTALL_FLAG, "0"));
            ASSERT_EQ(VELABootMount(), 0);
            ASSERT_EQ(unlink(SZF_SYS_INSTALL_FLAG), 0);
            umount(SZ_BOOT_MOUNT_POINT);
            EXPECT_EQ(VELABootRelease(), 0);
            EXPECT_EQ(SemValue(), 1);
            // Nothing is left to give back.
            EXPECT_EQ(VELABootRelease(), 1);
            EXPECT_EQ(SemValue(), 1);
        },
        kWithBootDevice);
}

TEST(BootLockTest, SemGetRejectsNullAndReusesTheSet)
{
    RunInSandbox([] {
        EXPECT_EQ(VELABootSemGet(nullptr), 0);
        int first = -1;
        int second = -2;
        ASSERT_EQ(VELABootSemGet(&first), 1);
        EXPECT_EQ(SemValue(), 1);
        ASSERT_EQ(VELABootSemGet(&second), 1);
        EXPECT_EQ(first, second);
        EXPECT_EQ(SemValue(), 1);
    }, ApplianceCorner());
}

TEST(BootLockTest, ChildOfTheHolderGivesNothingBack)
{
    RunInSandbox(
        [] {
            SetUsbBoot(true);
            InstallFlagRecorder flag;
            ASSERT_EQ(VELABootMount(), 0);
            pid_t child = fork();
            if (child == 0) {
                VELABootRelease();
                _exit(0);
            }
            waitpid(child, nullptr, 0);
            EXPECT_EQ(SemValue(), 0);
            EXPECT_EQ(flag.Writes(), "1");
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_EQ(SemValue(), 1);
            EXPECT_EQ(flag.Writes(), "10");
        },
        kWithBootDevice);
}

constexpr const char kVictim[] = "/tmp/victim";
constexpr uid_t kOtherUser = 1000;

// A file system of its own at the victim, holding a file, as /var/log
// would be: what a link planted at the mount point names.
void MountVictim()
{
    ASSERT_EQ(mkdir(kVictim, 0755), 0);
    ASSERT_EQ(mount("victim", kVictim, "tmpfs", 0, nullptr), 0);
    EXPECT_TRUE(WriteFile(std::string(kVictim) + "/log", "kept\n"));
}

bool VictimIntact()
{
    return ReadFile("/proc/self/mounts").find(std::string("victim ") + kVictim + " tmpfs") != std::string::npos &&
           ReadFile(std::string(kVictim) + "/log") == "kept\n";
}

bool MountPointIsRootsDirectory()
{
    struct stat st;
    return lstat(SZ_BOOT_MOUNT_POINT, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

std::string InMountPoint(const std::string &name)
{
    return std::string(SZ_BOOT_MOUNT_POINT) + "/" + name;
}

// A directory another user made at the mount point, with what they put in.
void PlantForeignDirectory()
{
    ASSERT_EQ(mkdir(SZ_BOOT_MOUNT_POINT, 0777), 0);
    ASSERT_EQ(mkdir(InMountPoint("sub").c_str(), 0777), 0);
    EXPECT_TRUE(WriteFile(InMountPoint("sub/file"), "theirs"));
    ASSERT_EQ(symlink(kVictim, InMountPoint("sub/victim").c_str()), 0);
    ASSERT_EQ(symlink(kVictim, InMountPoint("victim").c_str()), 0);
    for (const std::string &path : {InMountPoint("sub/victim"), InMountPoint("victim")}) {
        ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    for (const std::string &path : {InMountPoint("sub/file"), InMountPoint("sub"), std::string(SZ_BOOT_MOUNT_POINT)}) {
        ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
}

// Whatever stands at the mount point's name in the shared /tmp: only a
// directory of root's stays; anything else goes without a link being
// followed or a mount entered, and a directory of root's takes its place.
TEST(BootLockTest, MountPointIsADirectoryOfRootsOwn)
{
    struct {
        const char *szName;
        std::function<void()> plant;
        int result;
        bool fKeptContent;  // the directory that was there stays, with its file
    } const kCases[] = {
        {"nothing", [] {}, 0, false},
        {"a directory of root's",
         [] {
             ASSERT_EQ(mkdir(SZ_BOOT_MOUNT_POINT, 0755), 0);
             EXPECT_TRUE(WriteFile(InMountPoint("left"), "left"));
         },
         0, true},
        {"a link to a mounted directory", [] { ASSERT_EQ(symlink(kVictim, SZ_BOOT_MOUNT_POINT), 0); }, 0, false},
        {"a dangling link", [] { ASSERT_EQ(symlink("/nowhere", SZ_BOOT_MOUNT_POINT), 0); }, 0, false},
        {"a file", [] { EXPECT_TRUE(WriteFile(SZ_BOOT_MOUNT_POINT, "file")); }, 0, false},
        {"a FIFO", [] { ASSERT_EQ(mkfifo(SZ_BOOT_MOUNT_POINT, 0666), 0); }, 0, false},
        {"a directory of another user with links inside", PlantForeignDirectory, 0, false},
        {"a directory of another user holding a mount",
         [] {
             PlantForeignDirectory();
             ASSERT_EQ(mount(kVictim, InMountPoint("sub").c_str(), nullptr, MS_BIND, nullptr), 0);
         },
         -1, false},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        RunInSandbox(
            [&] {
                MountVictim();
                c.plant();
                EXPECT_EQ(VELABootPrepareMountPoint(), c.result);
                EXPECT_TRUE(VictimIntact());
                if (c.result != 0) {
                    EXPECT_EQ(ReadFile(InMountPoint("sub/log")), "kept\n");
                    return;
                }
                EXPECT_TRUE(MountPointIsRootsDirectory());
                EXPECT_EQ(ReadFile(InMountPoint("left")), c.fKeptContent ? "left" : "");
            },
            kWithBootDevice);
    }
}

// The lock mounts the partition on a directory of its own and unmounts it
// there, never where a link planted at the mount point names.
TEST(BootLockTest, PlantedLinkNeitherReceivesNorLosesAMount)
{
    RunInSandbox(
        [] {
            SetUsbBoot(false);
            MountVictim();
            ASSERT_EQ(symlink(kVictim, SZ_BOOT_MOUNT_POINT), 0);
            ASSERT_EQ(VELABootMount(), 0);
            EXPECT_TRUE(BootPartitionMounted());
            EXPECT_TRUE(VictimIntact());
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_FALSE(BootPartitionMounted());

            ASSERT_EQ(rmdir(SZ_BOOT_MOUNT_POINT), 0);
            ASSERT_EQ(symlink(kVictim, SZ_BOOT_MOUNT_POINT), 0);
            EXPECT_EQ(VELABootUmount(), 0);
            EXPECT_TRUE(VictimIntact());
        },
        kWithBootDevice);
}

}  // namespace
