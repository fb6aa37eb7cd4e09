// Collects what the code under test sends to syslog. glibc's syslog talks
// to the datagram socket /dev/log, so inside a private mount namespace this
// puts a tmpfs over /dev holding that socket (and the few device nodes
// tests need). Never use it outside such a namespace.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace vela::test {

struct SyslogLine {
    int priority = 0;  // LOG_ERR and its kin, facility removed
    std::string text;  // as the program formatted it, trailing newline kept
};

class DevLogSyslogCapture {
public:
    DevLogSyslogCapture() = default;
    ~DevLogSyslogCapture()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    DevLogSyslogCapture(const DevLogSyslogCapture &) = delete;
    DevLogSyslogCapture &operator=(const DevLogSyslogCapture &) = delete;

    // False when the socket cannot be set up.
    bool Start()
    {
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755,size=1m") != 0) {
            return false;
        }
        mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3));
        mknod("/dev/zero", S_IFCHR | 0666, makedev(1, 5));
        mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "/dev/log");
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }

    // Everything received since the last call.
    std::vector<SyslogLine> Take()
    {
        std::vector<SyslogLine> lines;
        char buffer[4096];
        for (;;) {
            const ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got < 0) {
                break;
            }
            lines.push_back(Parse(std::string(buffer, size_t(got))));
        }
        return lines;
    }

    // The texts of Take().
    std::vector<std::string> TakeTexts()
    {
        std::vector<std::string> texts;
        for (SyslogLine &line : Take()) {
            texts.push_back(std::move(line.text));
        }
        return texts;
    }

private:
    // "<PRI>Mmm dd hh:mm:ss ident: text" as glibc sends it.
    static SyslogLine Parse(const std::string &datagram)
    {
        SyslogLine line;
        size_t close = datagram.find('>');
        if (datagram.empty() || datagram[0] != '<' || close == std::string::npos) {
            line.text = datagram;
            return line;
        }
        line.priority = std::stoi(datagram.substr(1, close - 1)) & LOG_PRIMASK;
        const size_t afterStamp = close + 1 + 16;
        const size_t colon = datagram.find(": ", afterStamp);
        line.text = colon == std::string::npos ? datagram.substr(std::min(afterStamp, datagram.size()))
                                               : datagram.substr(colon + 2);
        return line;
    }

    int fd_ = -1;
};

}  // namespace vela::test
