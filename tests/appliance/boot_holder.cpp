#include "appliance/boot_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/scoped.h"
#include "support/files.h"

namespace vela::appliance {
namespace {

// The appliance's own names, stated here rather than taken from the
// updater's headers: a run that used others would never meet this holder.
constexpr key_t kBootSemKey = 0x77903913;
constexpr char kBootDevice[] = "/dev/velaboot2";
constexpr char kBootMountPoint[] = "/tmp/bootmnt";
// Far above what a run needs to come to the boot partition, or to wait
// again once let go on (sanitized builds included), and together below a
// run's own time limit.
constexpr int kWaiterBoundMs = 15000;
constexpr int kWaitAgainBoundMs = 5000;
// Direct reads go in whole blocks of the device.
constexpr size_t kDirectChunk = 64 * 1024;
constexpr size_t kDirectAlignment = 4096;

int64_t NowMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Polls done every millisecond until it holds or boundMs have passed.
template <typename Done>
bool PollUntil(Done done, int boundMs)
{
    for (const int64_t deadline = NowMs() + boundMs; !done();) {
        if (NowMs() > deadline) {
            return false;
        }
        usleep(1000);
    }
    return true;
}

// The system call the process sleeps in, or -1 when it is running or gone
// (/proc/<pid>/syscall: "<number> <arguments>", "running").
long SleepingSyscall(pid_t pid)
{
    const std::string text = test::ReadFile("/proc/" + std::to_string(pid) + "/syscall");
    char *pEnd = nullptr;
    const long number = strtol(text.c_str(), &pEnd, 10);
    return pEnd != text.c_str() ? number : -1;
}

bool SleepsInSemaphoreWait(pid_t pid)
{
    if (ProcessState(pid) != 'S') {
        return false;
    }
    const long number = SleepingSyscall(pid);
#ifdef SYS_semop
    if (number == SYS_semop) {
        return true;
    }
#endif
#ifdef SYS_semtimedop
    if (number == SYS_semtimedop) {
        return true;
    }
#endif
    return false;
}

std::string IpcNamespaceOf(const std::string &procDir)
{
    std::error_code error;
    return std::filesystem::read_symlink(procDir + "/ns/ipc", error).string();
}

// The process of this appliance (its IPC namespace: other tests' appliances
// run beside it) that sleeps in a semaphore wait; 0 when none does.
pid_t FindWaiter()
{
    const std::string ownNamespace = IpcNamespaceOf("/proc/self");
    // Processes come and go while the list is read: an error ends this
    // look, and the caller looks again.
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename();
        char *pEnd = nullptr;
        const long pid = strtol(name.c_str(), &pEnd, 10);
        if (*pEnd != '\0' || pid <= 0 || pid == getpid()) {
            continue;
        }
        if (IpcNamespaceOf(it->path()) == ownNamespace && SleepsInSemaphoreWait(pid_t(pid))) {
            return pid_t(pid);
        }
    }
    return 0;
}

bool BootPartitionMounted()
{
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string mountPoint;
        fields >> device >> mountPoint;
        if (device == kBootDevice || mountPoint == kBootMountPoint) {
            return true;
        }
    }
    return false;
}

// Every byte the device holds, read past the kernel's cache; none when it
// cannot be read.
std::optional<std::string> DeviceContent()
{
    const UniqueFd fd(open(kBootDevice, O_RDONLY | O_DIRECT | O_CLOEXEC));
    const std::unique_ptr<char, decltype(&free)> buffer(
        static_cast<char *>(aligned_alloc(kDirectAlignment, kDirectChunk)), &free);
    if (!fd.valid() || buffer == nullptr) {
        return std::nullopt;
    }
    std::string content;
    ssize_t cb;
    while ((cb = read(fd.get(), buffer.get(), kDirectChunk)) > 0) {
        content.append(buffer.get(), size_t(cb));
    }
    return cb == 0 ? std::optional<std::string>(content) : std::nullopt;
}

// Takes the semaphore as the appliance's programs do (creating it free
// when missing), without waiting: nobody else holds it yet.
int TakeSemaphore()
{
    int semId = semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0 && semctl(semId, 0, SETVAL, 1) != 0) {
        return -1;
    }
    if (semId < 0 && errno == EEXIST) {
        semId = semget(kBootSemKey, 1, 0666);
    }
    struct sembuf take = {0, -1, SEM_UNDO | IPC_NOWAIT};
    return semId >= 0 && semop(semId, &take, 1) == 0 ? semId : -1;
}

class Report {
public:
    explicit Report(const std::string &path)
        : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644))
    {
    }
    bool valid() const { return fd_.valid(); }
    // Line by line as it happens, so that a run that hangs shows where.
    void Line(const std::string &text) const { (void)!write(fd_.get(), (text + "\n").data(), text.size() + 1); }

private:
    UniqueFd fd_;
};

[[noreturn]] void Hold(const std::string &root, const std::string &reportPath, HoldUp holdUp, pid_t parent,
                       int ready)
{
    // Nothing of the supervisor's (its pipes, its FUSE sessions) stays
    // open in the holder but the pipe that says it holds.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != ready) {
            (void)close(fd);
        }
    }
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent || chroot(root.c_str()) != 0 ||
        chdir("/") != 0) {
        _exit(1);
    }
    const Report report(reportPath);
    const int semId = TakeSemaphore();
    const std::optional<std::string> before = DeviceContent();
    if (!report.valid() || semId < 0 || !before || write(ready, "r", 1) != 1) {
        _exit(1);
    }
    close(ready);
    auto waiters = [semId] { return semctl(semId, 0, GETNCNT); };

    pid_t waiter = 0;
    const bool fWaitedFor = PollUntil([&] { return waiters() > 0 && (waiter = FindWaiter()) > 0; }, kWaiterBoundMs);
    report.Line(fWaitedFor ? "waited for" : "nobody waited");
    bool fMounted = false;
    if (fWaitedFor) {
        report.Line(holdUp(waiter) ? "held up" : "not held up");
        const bool fWaitsAgain = PollUntil(
            [&] {
                fMounted = fMounted || BootPartitionMounted();
                return waiters() > 0 && SleepsInSemaphoreWait(waiter);
            },
            kWaitAgainBoundMs);
        report.Line(fWaitsAgain ? "waits again" : "does not wait again");
    }
    fMounted = fMounted || BootPartitionMounted();
    report.Line(fMounted ? "mounted" : "never mounted");
    report.Line(DeviceContent() == before ? "unchanged" : "changed");
    // Written before the waiter can go on, so the report is whole by the
    // time its run ends.
    report.Line("let go");
    struct sembuf give = {0, 1, SEM_UNDO};
    (void)semop(semId, &give, 1);
    _exit(0);
}

}  // namespace

char ProcessState(pid_t pid)
{
    const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name in brackets may hold anything, brackets included.
    const size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : '?';
}

SetupHook BootSemaphoreHolder(const std::string &reportPath, HoldUp holdUp)
{
    return [reportPath, holdUp](SetupContext &context) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        const UniqueFd readyRead(ready[0]);
        UniqueFd readyWrite(ready[1]);
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("cannot fork the boot semaphore's holder");
        }
        if (pid == 0) {
            Hold(context.root(), reportPath, holdUp, parent, readyWrite.get());
        }
        context.OnShutdown([pid] {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        });
        readyWrite.reset();
        char c;
        if (read(readyRead.get(), &c, 1) != 1) {
            throw std::runtime_error("the holder could not take the boot semaphore");
        }
    };
}

}  // namespace vela::appliance
