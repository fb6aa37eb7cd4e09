#include "appliance/planting_loop.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "core/scoped.h"

namespace vela::appliance {
namespace {

// More than one loop, so that one is always ready while another writes or
// is descheduled.
constexpr int kLoops = 2;
constexpr char kPlantedText[] = "another user's\n";

}  // namespace

NamePlanter::NamePlanter(const std::string &hostDir, std::string name, Kind kind, std::string text)
    : name_(std::move(name)), kind_(kind), text_(std::move(text))
{
    const UniqueFd dir(open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        throw std::runtime_error("cannot open " + hostDir);
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe");
    }
    const UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    const pid_t parent = getpid();
    for (int i = 0; i < kLoops; ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            Stop();
            throw std::runtime_error("cannot fork the planting loop");
        }
        if (pid == 0) {
            Loop(dir.get(), parent, readyWrite.get());
        }
        pids_.push_back(pid);
    }
    // A loop that could not become the user would plant nothing, and a
    // test beside it would pass for nothing.
    readyWrite.reset();
    int cReady = 0;
    char c;
    while (cReady < kLoops && read(readyRead.get(), &c, 1) == 1) {
        ++cReady;
    }
    if (cReady < kLoops) {
        Stop();
        throw std::runtime_error("the planting loops did not start as another user");
    }
}

void NamePlanter::Stop()
{
    for (pid_t pid : pids_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pids_.clear();
}

// Only system calls from here on: the process that forked may have threads.
void NamePlanter::Loop(int dir, pid_t parent, int ready) const
{
    // Nothing of the parent's (a supervisor's pipes, its FUSE sessions)
    // stays open in the loop but the directory and the pipe.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != dir && fd != ready) {
            (void)close(fd);
        }
    }
    // The death signal is set after the change of user, which clears it.
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
        getppid() != parent || write(ready, "r", 1) != 1) {
        _exit(1);
    }
    close(ready);
    for (;;) {
        if (kind_ == Kind::Link) {
            (void)symlinkat(text_.c_str(), dir, name_.c_str());
            continue;
        }
        const int fd = openat(dir, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            for (size_t cbDone = 0; cbDone < text_.size();) {
                const ssize_t cb = write(fd, text_.data() + cbDone, text_.size() - cbDone);
                if (cb <= 0) {
                    break;
                }
                cbDone += size_t(cb);
            }
            close(fd);
        }
    }
}

SetupHook PlantingLoop(const std::string &sandboxPath)
{
    return [sandboxPath](SetupContext &context) {
        const std::string path = context.HostPath(sandboxPath);
        UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        const ssize_t cb = ssize_t(sizeof(kPlantedText) - 1);
        if (!file.valid() || write(file.get(), kPlantedText, size_t(cb)) != cb ||
            fchown(file.get(), kOtherUser, kOtherUser) != 0) {
            throw std::runtime_error("cannot plant " + path);
        }
        const size_t slash = path.rfind('/');
        auto planter = std::make_shared<NamePlanter>(path.substr(0, slash), path.substr(slash + 1),
                                                     NamePlanter::Kind::File, "");
        context.OnShutdown([planter] { planter->Stop(); });
    };
}

bool StandInAsOtherUser(const std::string &sandboxPath)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return false;
    }
    UniqueFd readyRead(ready[0]);
    UniqueFd readyWrite(ready[1]);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Only system calls from here on, as in the planting loops.
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            setresuid(kOtherUser, kOtherUser, kOtherUser) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 ||
            getppid() != parent || chdir(sandboxPath.c_str()) != 0 || write(ready[1], "r", 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    readyWrite.reset();
    char c;
    return read(readyRead.get(), &c, 1) == 1;
}

bool PlantedFileStands(const Sandbox &sandbox, const std::string &sandboxPath)
{
    struct stat st;
    return lstat(sandbox.HostPath(sandboxPath).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == kOtherUser && st.st_nlink == 1 && sandbox.ReadFile(sandboxPath) == kPlantedText;
}

}  // namespace vela::appliance
