// The tests' light sandbox: a test body run in a forked child that may
// first give itself private mounts (and IPC objects), empty file systems on
// fixed directories, a host program on a fixed path, a boot device of its
// own or an overlay of the whole host root, so that root-only tests change
// nothing on the host: mounts, credentials, signal actions and environment
// all end with the child. Scenarios that run the updater itself use the
// emulated appliance (tests/appliance/) instead.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "support/log_pattern.h"
#include "support/temp_dir.h"

namespace vela::test {

// What a child body hands back: "" for success, "skip: why" when the
// machine cannot run it (e.g. under qemu-user), else what went wrong.
// GoogleTest assertions in the body print their failures in the child and
// count as what went wrong.
using ChildBody = std::function<std::string()>;

inline std::string Errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

inline std::string RunBodyOfChild(const ChildBody &body)
{
    std::string result;
    try {
        result = body();
    } catch (const std::exception &e) {
        result = std::string("exception: ") + e.what();
    }
    if (result.empty() && ::testing::Test::HasFailure()) {
        result = "failures in the child (see above)";
    }
    fflush(nullptr);
    return result;
}

// Runs body in a forked child that ends after timeoutSeconds (0: never);
// what the body handed back, with a note when the child did not end well.
inline std::string RunInChild(const ChildBody &body, unsigned timeoutSeconds = 20)
{
    int rgfd[2];
    if (pipe2(rgfd, O_CLOEXEC) != 0) {
        return Errno("pipe");
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        return Errno("fork");
    }
    if (pid == 0) {
        close(rgfd[0]);
        alarm(timeoutSeconds);
        std::string result = RunBodyOfChild(body);
        ssize_t unused = write(rgfd[1], result.data(), result.size());
        (void)unused;
        _exit(0);
    }
    close(rgfd[1]);
    std::string result;
    char buf[512];
    ssize_t n;
    while ((n = read(rgfd[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            result.append(buf, static_cast<size_t>(n));
        }
    }
    close(rgfd[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result += " [child ended with status " + std::to_string(status) + "]";
    }
    return result;
}

// Runs body in a child; skips the test when the body asks to, else expects
// an empty result.
#define VELA_EXPECT_CHILD_OK(...)                                      \
    do {                                                               \
        std::string vela_result_ = ::vela::test::RunInChild(__VA_ARGS__);     \
        if (vela_result_.rfind("skip:", 0) == 0) {                     \
            GTEST_SKIP() << vela_result_;                              \
        }                                                              \
        EXPECT_EQ("", vela_result_);                                   \
    } while (0)

// In a child: a mount namespace of its own whose mounts never propagate
// back. "" or a "skip:" reason.
inline std::string EnterPrivateMounts()
{
    if (geteuid() != 0) {
        return "skip: needs root";
    }
    if (unshare(CLONE_NEWNS) != 0) {
        return Errno("skip: unshare(CLONE_NEWNS)");
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Errno("skip: make / private");
    }
    return "";
}

inline std::string BindMount(const std::string &source, const std::string &target)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Errno("bind " + source + " on " + target);
    }
    return "";
}

// options: e.g. "mode=1777" or "size=64k".
inline std::string MountTmpfs(const std::string &target, const std::string &options = "mode=0755")
{
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return Errno("tmpfs on " + target);
    }
    return "";
}

inline std::string WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return Errno("create " + path);
    }
    bool fOk = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return fOk ? "" : Errno("write " + path);
}

// Creates the parents of path as needed and writes text into it.
inline std::string WriteFileWithParents(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
        std::string dir = path.substr(0, i);
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            return Errno("mkdir " + dir);
        }
    }
    return WriteText(path, text, mode);
}

// In a child, for code that reads fixed paths ("/etc.defaults/...",
// "/dev/md0", "/tmpRoot", "/sbin/sfdisk"): private mounts and, as its root,
// an overlay of the host root whose changes live in a tmpfs on workDir (an
// empty directory of the host) and vanish with the child. The host's files
// are never written. "" or a reason ("skip: ..." when the machine cannot
// do it).
inline std::string EnterMiniRoot(const std::string &workDir)
{
    if (std::string why = EnterPrivateMounts(); !why.empty()) {
        return why;
    }
    if (std::string why = MountTmpfs(workDir); !why.empty()) {
        return why;
    }
    const std::string upper = workDir + "/upper";
    const std::string work = workDir + "/work";
    const std::string root = workDir + "/root";
    for (const std::string &dir : {upper, work, root}) {
        if (mkdir(dir.c_str(), 0755) != 0) {
            return Errno("mkdir " + dir);
        }
    }
    std::string options = "lowerdir=/,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", root.c_str(), "overlay", 0, options.c_str()) != 0) {
        return Errno("skip: overlay of / on " + root);
    }
    if (mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) {
        return Errno("proc in " + root);
    }
    // A /dev of its own: code under test that opens a fixed device path
    // ("/dev/md0", "/dev/sda") must never reach the host's devices.
    if (std::string why = MountTmpfs(root + "/dev"); !why.empty()) {
        return why;
    }
    for (const char *szNode : {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom"}) {
        const std::string target = root + szNode;
        const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || close(fd) != 0 || mount(szNode, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return Errno("bind " + std::string(szNode) + " in " + root);
        }
    }
    for (const char *szDir : {"/tmp", "/run"}) {
        if (std::string why = MountTmpfs(root + szDir); !why.empty()) {
            return why;
        }
    }
    if (chroot(root.c_str()) != 0 || chdir("/") != 0) {
        return Errno("chroot " + root);
    }
    return "";
}

// Runs a program directly, its standard output on /dev/null, and returns
// its exit status (-1 when it did not exit normally).
inline int RunProgram(const std::vector<std::string> &argv)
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
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

inline constexpr const char kSandboxBootDevice[] = "/dev/velaboot2";

// Attaches image to a free loop device that detaches itself once the last
// user (this child or a mount of it) is gone; its minor in *pMinor. The
// device stays open on purpose until the child ends. "" or a reason.
inline std::string AttachLoopDevice(const std::string &image, int *pMinor)
{
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int imageFd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (control < 0 || imageFd < 0) {
        return Errno("loop-control");
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        int minor = ioctl(control, LOOP_CTL_GET_FREE);
        if (minor < 0) {
            return Errno("LOOP_CTL_GET_FREE");
        }
        std::string device = "/dev/loop" + std::to_string(minor);
        int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            return Errno(device);
        }
        struct loop_config config{};
        config.fd = static_cast<uint32_t>(imageFd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            close(imageFd);
            close(control);
            *pMinor = minor;
            return "";
        }
        close(loop);
        if (errno != EBUSY) {
            return Errno("LOOP_CONFIGURE");
        }
    }
    return "no free loop device";
}

// In a child inside private mounts, with a fresh /tmp: an empty ext2 file
// system of 2 MiB on a loop device, at kSandboxBootDevice on a /dev of its
// own that also holds null and zero.
inline std::string MakeBootDevice()
{
    constexpr const char kWorkDir[] = "/tmp/.sandbox";
    constexpr const char kImage[] = "/tmp/.sandbox/velaboot2.img";
    constexpr unsigned kImageKiB = 2048;
    if (mkdir(kWorkDir, 0700) != 0) {
        return Errno(kWorkDir);
    }
    bool fMade = false;
    for (const char *szMkfs : {"/usr/sbin/mkfs.ext2", "/sbin/mkfs.ext2"}) {
        if (!fMade && access(szMkfs, X_OK) == 0) {
            fMade = RunProgram({szMkfs, "-q", "-F", kImage, std::to_string(kImageKiB)}) == 0;
        }
    }
    if (!fMade) {
        return "mkfs.ext2 failed";
    }
    int minor = -1;
    if (std::string why = AttachLoopDevice(kImage, &minor); !why.empty()) {
        return why;
    }
    if (std::string why = MountTmpfs("/dev"); !why.empty()) {
        return why;
    }
    struct Node {
        const char *szPath;
        mode_t mode;
        dev_t device;
    };
    for (const Node &node : {Node{"/dev/null", S_IFCHR | 0666, makedev(1, 3)},
                             Node{"/dev/zero", S_IFCHR | 0666, makedev(1, 5)},
                             Node{kSandboxBootDevice, S_IFBLK | 0600, makedev(7, static_cast<unsigned>(minor))}}) {
        if (mknod(node.szPath, node.mode, node.device) != 0) {
            return Errno(node.szPath);
        }
    }
    return "";
}

// What a sandbox gives its child, in this order, beyond private mounts.
struct SandboxOptions {
    bool fMiniRoot = false;               // EnterMiniRoot() on a temporary directory
    bool fPrivateIpc = false;             // IPC objects of its own
    std::string cksum{};                  // a host program bound on /usr/bin/cksum
    std::vector<std::string> emptyDirs{}; // each gets an empty tmpfs
    bool fBootDevice = false;             // MakeBootDevice(); needs "/tmp" among emptyDirs
    bool fIgnoreSigpipe = false;          // a write to a reader that is gone fails with EPIPE
    unsigned timeoutSeconds = 0;          // 0: none but the test runner's
};

// The fixed paths of the appliance that the platform services use: IPC
// objects of their own, the cksum stand-in at /usr/bin/cksum, an empty /tmp
// and /proc/sys/kernel and, when asked, a boot device. A test's helper
// process may be gone before the test writes to it.
inline SandboxOptions ApplianceCorner(bool fBootDevice = false)
{
    return {.fPrivateIpc = true,
            .cksum = VELA_TEST_CKSUM,
            .emptyDirs = {"/tmp", "/proc/sys/kernel"},
            .fBootDevice = fBootDevice,
            .fIgnoreSigpipe = true};
}

// In a child: private mounts and what options ask for; workDir: an empty
// directory of the host for the mini root. "" or a reason.
inline std::string EnterSandbox(const SandboxOptions &options, const std::string &workDir)
{
    if (options.fIgnoreSigpipe) {
        signal(SIGPIPE, SIG_IGN);
    }
    std::string why = options.fMiniRoot ? EnterMiniRoot(workDir) : EnterPrivateMounts();
    if (!why.empty()) {
        return why;
    }
    if (options.fPrivateIpc && unshare(CLONE_NEWIPC) != 0) {
        return Errno("skip: unshare(CLONE_NEWIPC)");
    }
    // Bound before an empty /tmp hides a build tree that lives below /tmp.
    if (!options.cksum.empty()) {
        if (std::string why = BindMount(options.cksum, "/usr/bin/cksum"); !why.empty()) {
            return why;
        }
    }
    for (const std::string &dir : options.emptyDirs) {
        if (std::string why = MountTmpfs(dir, dir == "/tmp" ? "mode=1777" : "mode=0755"); !why.empty()) {
            return why;
        }
    }
    return options.fBootDevice ? MakeBootDevice() : "";
}

// Runs body in a child sandbox built as options ask: a failure there fails
// the calling test, which skips where the machine cannot build the sandbox.
// body checks with GoogleTest assertions, or returns what a ChildBody does.
template <typename Body>
void RunInSandbox(const Body &body, const SandboxOptions &options = {})
{
    std::optional<TempDir> workDir;
    if (options.fMiniRoot) {
        workDir.emplace();
    }
    VELA_EXPECT_CHILD_OK(
        [&]() -> std::string {
            if (std::string why = EnterSandbox(options, workDir ? workDir->path() : ""); !why.empty()) {
                return why;
            }
            if constexpr (std::is_void_v<std::invoke_result_t<const Body &>>) {
                body();
                return "";
            } else {
                return body();
            }
        },
        options.timeoutSeconds);
}

// In a child inside private mounts: a fresh /dev (a tmpfs holding the
// host's null, zero and full nodes) whose "log" socket records what the
// process sends to syslog.
class SyslogCapture {
public:
    ~SyslogCapture()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    // workDir: an empty directory the capture may use. "" or a reason.
    std::string Start(const std::string &workDir)
    {
        std::string dev = workDir + "/dev";
        if (mkdir(dev.c_str(), 0755) != 0) {
            return Errno("mkdir " + dev);
        }
        if (std::string why = MountTmpfs(dev); !why.empty()) {
            return why;
        }
        for (const char *szNode : {"null", "zero", "full"}) {
            std::string node = dev + "/" + szNode;
            if (std::string why = WriteText(node, ""); !why.empty()) {
                return why;
            }
            if (std::string why = BindMount(std::string("/dev/") + szNode, node); !why.empty()) {
                return why;
            }
        }
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string sock = dev + "/log";
        if (fd_ < 0 || sock.size() >= sizeof(addr.sun_path)) {
            return "socket for " + sock;
        }
        memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            return Errno("bind " + sock);
        }
        chmod(sock.c_str(), 0666);  // users switched to are heard too
        if (mount(dev.c_str(), "/dev", nullptr, MS_MOVE, nullptr) != 0) {
            return Errno("move " + dev + " to /dev");
        }
        closelog();  // a connection to the host's log would be kept
        return "";
    }

    // Every line received so far, as "<priority>message".
    const std::vector<std::string> &Lines()
    {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT)) > 0) {
            lines_.push_back(Simplify(std::string(buf, static_cast<size_t>(n))));
        }
        return lines_;
    }

    // "" when a line with this priority and text was logged, else the
    // lines; "%d" in text stands for any decimal number (a source line).
    std::string Expect(int priority, const std::string &text)
    {
        std::string wanted = "<" + std::to_string(priority) + ">" + text;
        std::string all;
        for (const std::string &line : Lines()) {
            if (MatchesWithNumbers(line, wanted)) {
                return "";
            }
            all += "\n  " + line;
        }
        return "no log line \"" + wanted + "\" among:" + all;
    }

private:
    // "<11>Jan  1 00:00:00 ident: text" -> "<11>text"
    static std::string Simplify(const std::string &line)
    {
        constexpr size_t kStampLength = 16;
        size_t end = line.find('>');
        size_t colon = end == std::string::npos ? end : line.find(": ", end + 1 + kStampLength);
        if (colon == std::string::npos) {
            return line;
        }
        return line.substr(0, end + 1) + line.substr(colon + 2);
    }

    int fd_ = -1;
    std::vector<std::string> lines_;
};

}  // namespace vela::test
