// Running a piece of a test in a forked child: for changes of credentials
// or mounts that must not reach the test program itself.
#pragma once

#include <cstdio>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vela::test {

// Runs body in a forked child and returns its exit code (body's result),
// or -1 when it could not run or was killed. The child leaves with _exit,
// so nothing of the test program's state is flushed or torn down twice.
inline int RunInChild(const std::function<int()> &body)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Exit code of a child that could not set up its private mount.
inline constexpr int kNoPrivateMount = 125;

// In a child: a private mount namespace with a tmpfs of `size` (a mount
// option such as "64k") on dir, then body. Nothing of it is seen outside
// the child, and it all goes away with the child.
inline int RunOnPrivateTmpfs(const std::string &dir, const std::string &size,
                             const std::function<int()> &body)
{
    return RunInChild([&]() {
        std::string options = "size=" + size;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            perror("private tmpfs");
            return kNoPrivateMount;
        }
        return body();
    });
}

}  // namespace vela::test
