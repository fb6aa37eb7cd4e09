#include "appliance/planting_loop.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "core/scoped.h"

namespace vela::appliance {
namespace {

constexpr char kPlantedText[] = "another user's\n";

[[noreturn]] void Plant(const std::string &root, const std::string &sandboxPath, pid_t supervisor)
{
    // Nothing of the supervisor's (its pipes, the FUSE sessions) stays open
    // in the loop.
    (void)close_range(3, ~0U, 0);
    if (chroot(root.c_str()) != 0 || chdir("/") != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(kPlantingUser, kPlantingUser, kPlantingUser) != 0 ||
        setresuid(kPlantingUser, kPlantingUser, kPlantingUser) != 0) {
        _exit(1);
    }
    // Set after the change of user, which clears it; the loop ends with
    // the supervisor however that ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) {
        _exit(1);
    }
    const char *szPath = sandboxPath.c_str();
    for (;;) {
        const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
}

}  // namespace

SetupHook PlantingLoop(const std::string &sandboxPath)
{
    return [sandboxPath](SetupContext &context) {
        const std::string path = context.HostPath(sandboxPath);
        UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        const ssize_t cb = ssize_t(sizeof(kPlantedText) - 1);
        if (!file.valid() || write(file.get(), kPlantedText, size_t(cb)) != cb ||
            fchown(file.get(), kPlantingUser, kPlantingUser) != 0) {
            throw std::runtime_error("cannot plant " + path);
        }
        const pid_t supervisor = getpid();
        const pid_t pid = fork();
        if (pid < 0) {
            throw std::runtime_error("cannot start the planting loop");
        }
        if (pid == 0) {
            Plant(context.root(), sandboxPath, supervisor);
        }
        context.OnShutdown([pid] {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        });
    };
}

bool PlantedFileStands(const Sandbox &sandbox, const std::string &sandboxPath)
{
    struct stat st;
    return lstat(sandbox.HostPath(sandboxPath).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == kPlantingUser && st.st_nlink == 1 && sandbox.ReadFile(sandboxPath) == kPlantedText;
}

}  // namespace vela::appliance
