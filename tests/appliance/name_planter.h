// Another user of the appliance, who puts a name of their own in a
// directory that anyone may write ("/tmp") whenever nothing stands there,
// over and over, for as long as the planter lives: a name that the updater
// removes is back before most of its next steps. The loops run in
// processes of their own with the user's credentials, through a
// descriptor of the directory that the test opened, so the sticky
// directory's rules hold for them as for anyone on the appliance.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/scoped.h"

namespace vela::appliance {

inline constexpr uid_t kOtherUser = 1000;

class NamePlanter {
public:
    enum class Kind {
        Link,  // a symbolic link to text
        File,  // a file of the user's that holds text
    };

    // Plants name in hostDir (a host path of the sandbox's directory).
    // Throws std::runtime_error when the loops cannot start.
    NamePlanter(const std::string &hostDir, std::string name, Kind kind, std::string text)
        : name_(std::move(name)), kind_(kind), text_(std::move(text))
    {
        const vela::UniqueFd dir(open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) {
            throw std::runtime_error("cannot open " + hostDir);
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("cannot make a pipe");
        }
        const vela::UniqueFd readyRead(ready[0]);
        vela::UniqueFd readyWrite(ready[1]);
        const pid_t parent = getpid();
        // More than one loop, so that one is always ready while another
        // writes or is descheduled.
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
    ~NamePlanter() { Stop(); }
    NamePlanter(const NamePlanter &) = delete;
    NamePlanter &operator=(const NamePlanter &) = delete;

    // Ends the loops; what they planted stays.
    void Stop()
    {
        for (pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pids_.clear();
    }

private:
    static constexpr int kLoops = 2;

    // Only system calls from here on: the test process may have threads.
    [[noreturn]] void Loop(int dir, pid_t parent, int ready) const
    {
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

    std::string name_;
    Kind kind_;
    std::string text_;
    std::vector<pid_t> pids_;
};

}  // namespace vela::appliance
