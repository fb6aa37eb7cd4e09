/*
 * Runs a test body in a forked child that is set up with private mount and IPC namespaces. In the
 * child, SetUp makes all mounts private and binds the cksum program. It then places fresh tmpfs
 * mounts on /tmp and /proc/sys/kernel. When asked, it also builds an ext2 image, attaches it to a
 * loop device and creates /dev/velaboot2 on a new /dev. The child ends with exit code 3 when setup
 * fails, 1 when any GoogleTest assertion failed and 0 otherwise. The parent turns these codes back
 * into assertion results. RunProgram and the text file helpers are used by tests and by the setup
 * itself.
 */
#include "platform/support/sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vela::test {
namespace {

// Exit code the parent reads as "setup failed", which it reports apart from failures in the body.
constexpr int kSetupFailed = 3;
constexpr const char kWorkDir[] = "/tmp/.sandbox";
constexpr const char kBootImage[] = "/tmp/.sandbox/velaboot2.img";
constexpr const char kBootDevice[] = "/dev/velaboot2";
constexpr const char *kMkfsExt2[] = {"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"};
constexpr unsigned kBootImageKiB = 2048;

// _exit skips atexit handlers and stdio flushing in the child. The message goes to unbuffered
// stderr, so it is still printed.
[[noreturn]] void SetupFailed(const char *szStep)
{
    fprintf(stderr, "sandbox: %s: %s\n", szStep, strerror(errno));
    _exit(kSetupFailed);
}

void MountTmpfs(const char *szTarget, const char *szOptions)
{
    if (mount("tmpfs", szTarget, "tmpfs", 0, szOptions) != 0) {
        SetupFailed(szTarget);
    }
}

void MakeFilesystemImage()
{
    // The work directory sits inside the fresh tmpfs /tmp, so the image is gone once the child's
    // namespace is gone.
    if (mkdir(kWorkDir, 0700) != 0) {
        SetupFailed(kWorkDir);
    }
    // Each mkfs path is tried in turn, and the first one that is executable and exits 0 wins.
    // kBootImageKiB is passed as the size argument.
    for (const char *szMkfs : kMkfsExt2) {
        if (access(szMkfs, X_OK) == 0 &&
            RunProgram({szMkfs, "-q", "-F", kBootImage, std::to_string(kBootImageKiB)}) == 0) {
            return;
        }
    }
    SetupFailed("mkfs.ext2");
}

// Attaches the image to a free loop device that detaches itself once the
// last user (this child or a mount of it) is gone. Returns its minor.
int AttachLoopDevice()
{
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int image = open(kBootImage, O_RDWR | O_CLOEXEC);
    if (control < 0 || image < 0) {
        SetupFailed("loop-control");
    }
    // Another process can claim the device that LOOP_CTL_GET_FREE returned before LOOP_CONFIGURE
    // runs. EBUSY is therefore retried with a new free device, up to 16 times, while any other
    // error ends setup.
    for (int attempt = 0; attempt < 16; ++attempt) {
        int minor = ioctl(control, LOOP_CTL_GET_FREE);
        if (minor < 0) {
            SetupFailed("LOOP_CTL_GET_FREE");
        }
        std::string device = "/dev/loop" + std::to_string(minor);
        int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            SetupFailed(device.c_str());
        }
        struct loop_config config{};
        config.fd = static_cast<uint32_t>(image);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            // Kept open on purpose until the child ends.
            close(image);
            // The image and control descriptors can be closed, because the configured loop device
            // holds its own reference to the image file.
            close(control);
            return minor;
        }
        close(loop);
        if (errno != EBUSY) {
            SetupFailed("LOOP_CONFIGURE");
        }
    }
    SetupFailed("no free loop device");
}

void MakeNode(const char *szPath, mode_t mode, dev_t device)
{
    if (mknod(szPath, mode, device) != 0) {
        SetupFailed(szPath);
    }
}

void SetUpBootDevice()
{
    MakeFilesystemImage();
    int minor = AttachLoopDevice();
    // /dev is replaced only after the loop device was opened through the host's /dev/loopN. The
    // new tmpfs then gets just the three nodes below.
    MountTmpfs("/dev", "mode=0755");
    MakeNode("/dev/null", S_IFCHR | 0666, makedev(1, 3));
    MakeNode("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
    // Block major 7 is the Linux loop driver, so /dev/velaboot2 reaches the loop device attached
    // above through its minor.
    MakeNode(kBootDevice, S_IFBLK | 0600, makedev(7, static_cast<unsigned>(minor)));
}

void SetUp(const SandboxOptions &options)
{
    // A test's helper process may be gone before the test writes to it.
    signal(SIGPIPE, SIG_IGN);
    // A new mount namespace alone can still share mount events with the host. The recursive
    // MS_PRIVATE that follows stops mounts made here from propagating back.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        SetupFailed("unshare");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        SetupFailed("make / private");
    }
    // Bound before the fresh /tmp hides a build tree that lives below /tmp.
    if (mount(VELA_TEST_CKSUM, "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) {
        SetupFailed("bind /usr/bin/cksum");
    }
    MountTmpfs("/tmp", "mode=1777");
    // With a tmpfs over /proc/sys/kernel, writes below that path land in the sandbox and not in
    // the host's kernel settings.
    MountTmpfs("/proc/sys/kernel", "mode=0755");
    if (options.fBootDevice) {
        SetUpBootDevice();
    }
}

}  // namespace

void RunInSandbox(const std::function<void()> &body, SandboxOptions options)
{
    // GTEST_SKIP returns from RunInSandbox, so no child is forked.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root for private namespaces";
    }
    // Buffered output is flushed before fork so that it is not printed a second time by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0) << strerror(errno);
    if (pid == 0) {
        SetUp(options);
        body();
        fflush(stdout);
        fflush(stderr);
        // HasFailure sees only the assertions made in the child. The exit code is the only way the
        // parent learns of them.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here, before its exit code is read.
    ASSERT_TRUE(WIFEXITED(status)) << "sandbox ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), kSetupFailed) << "sandbox could not be set up";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failures inside the sandbox (see above)";
}

int RunProgram(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        // Only stdout is silenced. stderr stays connected, so error messages from the program
        // remain visible.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        // execv does not search PATH, so argv[0] must be a full path. Exit status 127 means the
        // exec failed.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void WriteTextFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // ASSERT_TRUE returns only from WriteTextFile. A caller that needs to stop must check
    // HasFatalFailure.
    ASSERT_TRUE(out.good()) << path;
}

std::string ReadTextFile(const std::string &path)
{
    // A file that cannot be opened yields an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vela::test
