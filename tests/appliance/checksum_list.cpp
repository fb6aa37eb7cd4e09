#include "appliance/checksum_list.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/scoped.h"
#include "system/vela_system.h"

namespace vela::appliance {
namespace {

std::runtime_error Failure(const std::string &what)
{
    // Reads errno, so it must be built right after the failing call, before anything else can
    // change errno.
    return std::runtime_error(what + ": " + strerror(errno));
}

// The stand-in's output line for szName, run from within dir as a writer of
// the list runs it, without its newline.
std::string CksumOutput(const std::string &dir, const std::string &name)
{
    int fds[2];
    // With O_CLOEXEC the child keeps only its dup2'd stdout across exec, so the pipe closes once
    // the child exits.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw Failure("pipe");
    }
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    pid_t pid = fork();
    if (pid < 0) {
        throw Failure("fork");
    }
    if (pid == 0) {
        if (dup2(writeEnd.get(), STDOUT_FILENO) < 0 || chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        // Inside the appliance the build tree may be hidden (a fresh /tmp
        // covers a tree below /tmp); the stand-in is installed there too.
        const char *szCksum = access(VELA_CKSUM_STANDIN, X_OK) == 0 ? VELA_CKSUM_STANDIN : "/usr/bin/cksum";
        execl(szCksum, szCksum, "-o", "3", name.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent must drop its own write end, or the read loop below never sees end of file.
    writeEnd.reset();
    std::string output;
    char buf[256];
    ssize_t cb;
    // An EINTR appends nothing and goes round again; end of file or any other error ends the loop.
    while ((cb = read(readEnd.get(), buf, sizeof(buf))) > 0 || (cb < 0 && errno == EINTR)) {
        output.append(buf, cb > 0 ? static_cast<size_t>(cb) : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that fails before or at exec exits with 127 and ends up here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.empty()) {
        throw std::runtime_error("cksum of " + name + " failed");
    }
    // Without a newline, find gives npos and the whole output is kept.
    return output.substr(0, output.find('\n'));
}

}  // namespace

void InstallCksum(Sandbox &sandbox)
{
    sandbox.InstallProgram(VELA_CKSUM_STANDIN, "/usr/bin/cksum");
}

std::string BuildChecksumList(const std::vector<std::pair<std::string, std::string>> &files)
{
    char szTemplate[] = "/tmp/vela-cksum-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) {
        throw Failure("mkdtemp");
    }
    std::string dir = szTemplate;
    struct RemoveDir {
        std::string path;
        ~RemoveDir()
        {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } cleanup{dir};
    std::string list;
    for (const auto &[name, content] : files) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        int64_t position = -1;
        int32_t sum = 0;
        int64_t size = 0;
        if (VELAChecksumSample(path.c_str(), &position, &sum, &size) != 0) {
            throw std::runtime_error("cannot sample " + path);
        }
        list += CksumOutput(dir, name) + " " + std::to_string(position + size) + " " + std::to_string(sum) + "\n";
    }
    return list;
}

}  // namespace vela::appliance
