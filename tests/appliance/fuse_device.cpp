// Wraps a libfuse low-level session for the emulated devices and adds small helpers they share.
// Mount builds a three-word command line that carries fsname and subtype, then creates the session
// and mounts it. The caller then calls ServeOne each time fd() is readable: it reads one request
// into the buffer and dispatches it to the ops. Unmount, which the destructor also calls, unmounts
// only after a successful mount, destroys the session and may run more than once. The free
// functions build stat results for a one-file file system, link device paths, make temporary
// record directories and convert bytes to and from hex.
#define FUSE_USE_VERSION 35
#include "appliance/fuse_device.h"

#include <fuse_lowlevel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace vela::appliance {

// Zeroed so that mem starts null, which makes the destructor's free harmless when no request was
// ever received.
FuseSession::FuseSession() : pBuf_(std::make_unique<fuse_buf>())
{
    *pBuf_ = {};
}

FuseSession::~FuseSession()
{
    // The session is torn down before the buffer it read into is freed.
    Unmount();
    free(pBuf_->mem);
}

void FuseSession::Mount(const std::string &mountpoint, const std::string &fsName, const std::string &subtype,
                        const fuse_lowlevel_ops &ops, void *userdata)
{
    std::string options = "fsname=" + fsName + ",subtype=" + subtype;
    std::string arg0 = fsName;
    std::string optionFlag = "-o";
    // argv points into the local strings, which outlive fuse_session_new; e.g. fsName "flag" and
    // subtype "proc" give {"flag", "-o", "fsname=flag,subtype=proc"}.
    char *argv[] = {arg0.data(), optionFlag.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    pSession_ = fuse_session_new(&args, &ops, sizeof(ops), userdata);
    if (pSession_ == nullptr) {
        throw std::system_error(ENODEV, std::generic_category(), "fuse_session_new failed");
    }
    // Cleared so that a failure which leaves errno untouched reports ENODEV rather than a stale
    // value.
    errno = 0;
    // If the mount fails, pSession_ stays set with mounted_ false, so a later Unmount destroys the
    // session without unmounting it.
    if (fuse_session_mount(pSession_, mountpoint.c_str()) != 0) {
        throw std::system_error(errno != 0 ? errno : ENODEV, std::generic_category(),
                                "cannot mount FUSE at " + mountpoint);
    }
    mounted_ = true;
}

int FuseSession::fd() const
{
    return pSession_ != nullptr ? fuse_session_fd(pSession_) : -1;
}

void FuseSession::ServeOne()
{
    // Only a positive byte count is processed; zero or a negative error processes nothing until
    // the descriptor is readable again.
    if (fuse_session_receive_buf(pSession_, pBuf_.get()) > 0) {
        fuse_session_process_buf(pSession_, pBuf_.get());
    }
}

void FuseSession::Unmount()
{
    // Returns at once when the session was never made or is already destroyed, so a second call is
    // harmless.
    if (pSession_ == nullptr) {
        return;
    }
    if (mounted_) {
        fuse_session_unmount(pSession_);
        mounted_ = false;
    }
    fuse_session_destroy(pSession_);
    pSession_ = nullptr;
}

struct stat OneFileAttr(uint64_t ino, mode_t fileMode, off_t size)
{
    struct stat st = {};
    st.st_ino = ino;
    // The root inode is always the directory, with nlink 2 since it has no subdirectories; every
    // other ino is taken to be the one file, with the caller's permission bits and size.
    if (ino == FUSE_ROOT_ID) {
        st.st_mode = S_IFDIR | 0755;
        st.st_nlink = 2;
    } else {
        st.st_mode = S_IFREG | fileMode;
        st.st_nlink = 1;
        st.st_size = size;
    }
    return st;
}

void LinkDevice(SetupContext &context, const std::string &target, std::string_view devicePath)
{
    if (symlink(target.c_str(), context.HostPath(devicePath).c_str()) != 0) {
        throw std::runtime_error("symlink " + std::string(devicePath) + ": " + strerror(errno));
    }
}

RecordDir::RecordDir(const std::string &prefix)
{
    // mkdtemp fills in the six X's in place, e.g. prefix "vela-flag" gives a name like
    // /tmp/vela-flag-a1B2c3.
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        // path_ stays empty on failure, so the destructor removes nothing and callers must check
        // error().
        error_ = std::string("mkdtemp: ") + strerror(errno);
        return;
    }
    path_ = name;
}

RecordDir::~RecordDir()
{
    std::error_code ec;
    if (!path_.empty()) {
        // The error_code overload keeps the destructor from throwing.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string Hex(std::string_view data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : data) {
        // The high nibble comes first, so byte 0x3a gives "3a".
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::string Unhex(const std::string &text)
{
    std::string data;
    // Pairs of digits are read, and a trailing odd digit is ignored: "3a4" gives one byte, 0x3a.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        data += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return data;
}

}  // namespace vela::appliance
