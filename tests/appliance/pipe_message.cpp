/*
 * Maps sandbox paths onto a host directory and moves framed messages over the supervisor's pipe.
 * WriteAll and ReadExact loop over partial transfers and EINTR. MessageReader builds on ReadExact
 * to read a byte, a 64-bit count in host byte order, or a string prefixed by its length, and it
 * throws when the pipe ends early.
 */
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "appliance/sandbox_internal.h"

namespace vela::appliance {

std::string JoinSandboxPath(const std::string &dir, std::string_view sandboxPath)
{
    // Only absolute paths are taken; the empty string is rejected too.
    if (sandboxPath.empty() || sandboxPath.front() != '/') {
        throw std::invalid_argument("sandbox path must be absolute: " + std::string(sandboxPath));
    }
    // A ".." would lead out of the appliance into the host.
    for (size_t at = 0; at != std::string_view::npos;) {
        // Each part between slashes is checked: "/a/../b" gives "a", "..", "b", and the second
        // part throws. Parts that are "." or empty pass.
        size_t next = sandboxPath.find('/', at + 1);
        std::string_view part = sandboxPath.substr(at + 1, next == std::string_view::npos ? next : next - at - 1);
        if (part == "..") {
            throw std::invalid_argument("sandbox path leaves the appliance: " + std::string(sandboxPath));
        }
        at = next;
    }
    // The root maps to dir itself; any other path is appended, e.g. dir "/tmp/x" with "/etc" gives
    // "/tmp/x/etc".
    return sandboxPath == "/" ? dir : dir + std::string(sandboxPath);
}

bool WriteAll(int fd, const void *pData, size_t cb)
{
    const char *p = static_cast<const char *>(pData);
    while (cb > 0) {
        ssize_t n = write(fd, p, cb);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of zero bytes counts as failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, void *pData, size_t cb)
{
    char *p = static_cast<char *>(pData);
    while (cb > 0) {
        ssize_t n = read(fd, p, cb);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means end of file: the other side closed before cb bytes came.
        if (n <= 0) {
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

bool Message::Send(int fd) const
{
    return WriteAll(fd, buf_.data(), buf_.size());
}

uint8_t MessageReader::U8()
{
    uint8_t v;
    if (!ReadExact(fd_, &v, sizeof(v))) {
        throw std::runtime_error("the sandbox's supervisor went away");
    }
    return v;
}

uint64_t MessageReader::U64()
{
    uint64_t v;
    if (!ReadExact(fd_, &v, sizeof(v))) {
        throw std::runtime_error("the sandbox's supervisor went away");
    }
    return v;
}

std::string MessageReader::String()
{
    // The length comes first; a zero length reads nothing more.
    std::string s(U64(), '\0');
    if (!ReadExact(fd_, s.data(), s.size())) {
        throw std::runtime_error("the sandbox's supervisor went away");
    }
    return s;
}

}  // namespace vela::appliance
