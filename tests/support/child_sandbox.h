// Running a test body in a forked child, optionally inside a private mount
// namespace, so that root-only tests change nothing on the host: mounts,
// credentials, signal actions and environment all end with the child.
#pragma once

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "support/log_pattern.h"

namespace vela::test {

// What a child body hands back: "" for success, "skip: why" when the
// machine cannot run it (e.g. under qemu-user), else what went wrong.
using ChildBody = std::function<std::string()>;

inline std::string Errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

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
        std::string result = body();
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

inline std::string MountTmpfs(const std::string &target)
{
    if (mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755") != 0) {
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
