// What the emulated devices served by FUSE have in common: a low-level
// session that the sandbox's supervisor serves one request at a time, the
// setup that mounts it and links the device's fixed path to its file, and a
// record directory through which the supervisor hands what it saw to the
// test process.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "appliance/sandbox.h"

struct fuse_session;
struct fuse_buf;
struct fuse_lowlevel_ops;

namespace vela::appliance {

class FuseSession {
public:
    FuseSession();
    ~FuseSession();
    FuseSession(const FuseSession &) = delete;
    FuseSession &operator=(const FuseSession &) = delete;

    // Mounts a file system named fsName of the given subtype at mountpoint;
    // ops receive userdata. Throws std::system_error.
    void Mount(const std::string &mountpoint, const std::string &fsName, const std::string &subtype,
               const fuse_lowlevel_ops &ops, void *userdata);
    // -1 before Mount().
    int fd() const;
    // Serves one request; call when fd() is readable.
    void ServeOne();
    void Unmount();

private:
    fuse_session *pSession_ = nullptr;
    bool mounted_ = false;
    std::unique_ptr<fuse_buf> pBuf_;
};

// The attributes of the root directory (FUSE_ROOT_ID) or, for any other
// ino, of the one file of a one-file file system.
struct stat OneFileAttr(uint64_t ino, mode_t fileMode, off_t size = 0);

// Makes devicePath (a sandbox path) a symbolic link to target. Throws
// std::runtime_error.
void LinkDevice(SetupContext &context, const std::string &target, std::string_view devicePath);

// In a setup hook: mounts fs at fsDir (a sandbox path), links devicePath to
// its file fileName, and has the supervisor serve it until the sandbox ends,
// calling afterEach (if set) after each request. Fs has Mount(dir), fd(),
// ServeOne() and Unmount().
template <typename Fs>
void ServeDevice(SetupContext &context, std::shared_ptr<Fs> fs, std::string_view fsDir, std::string_view fileName,
                 std::string_view devicePath, std::function<void()> afterEach = {})
{
    const std::string mountDir = context.HostPath(fsDir);
    std::filesystem::create_directories(mountDir);
    fs->Mount(mountDir);
    LinkDevice(context, std::string(fsDir) + "/" + std::string(fileName), devicePath);
    context.Watch(fs->fd(), [fs, afterEach] {
        fs->ServeOne();
        if (afterEach) {
            afterEach();
        }
    });
    context.OnShutdown([fs] { fs->Unmount(); });
}

// A temporary directory of the host's /tmp, which the supervisor shares,
// removed with what it holds. error() tells why it could not be made.
class RecordDir {
public:
    // prefix: the start of its name, e.g. "vela-bios".
    explicit RecordDir(const std::string &prefix);
    ~RecordDir();
    RecordDir(const RecordDir &) = delete;
    RecordDir &operator=(const RecordDir &) = delete;

    const std::string &path() const { return path_; }
    const std::string &error() const { return error_; }

private:
    std::string path_;
    std::string error_;
};

// Bytes as hex digits, one line of a record, so that any byte survives.
std::string Hex(std::string_view data);
std::string Unhex(const std::string &text);

}  // namespace vela::appliance
