// Serves a NorFlash as a FUSE file system from a forked child: each path "/mtdN" maps to device N,
// and getattr, open, truncate, read, write, ioctl and getxattr are forwarded to the model, which
// every callback reaches through the FUSE context's private data. Start forks the child, whose
// Serve mounts and then writes one byte on a pipe; the parent returns only after reading that
// byte, so the files are visible when Start returns. Stop sends SIGTERM and reaps the child, while
// Release gives up the pid and leaves the child to end with its parent. MountFlashInto combines
// Start and Release with device links in a sandbox's /dev.
#define FUSE_USE_VERSION 35

#include "flash_server.h"

#include "flash_request_seam.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace vela::appliance {

namespace {

// sizeof counts the terminating NUL, so it equals the length of "/mtdN" with its single digit;
// DeviceOfPath relies on that.
constexpr const char kDevicePrefix[] = "/mtd";

NorFlash &FlashOf()
{
    // private_data is the NorFlash handed to fuse_new in Serve and passed back by Init.
    return *static_cast<NorFlash *>(fuse_get_context()->private_data);
}

// "/mtdN" -> N, anything else -> -1.
int DeviceOfPath(const char *path)
{
    std::string_view name(path);
    // "/mtd3" has 5 characters and passes; "/mtd10" has 6 and fails, so only devices 0 to 9 can be
    // named at all.
    if (name.size() != sizeof(kDevicePrefix) || name.substr(0, sizeof(kDevicePrefix) - 1) != kDevicePrefix) {
        return -1;
    }
    // A non-digit last character gives a value outside 0..9, which the range check against the
    // model's device count rejects.
    const int device = name.back() - '0';
    return device >= 0 && device < FlashOf().deviceCount() ? device : -1;
}

void *Init(fuse_conn_info *, fuse_config *config)
{
    // An erase made by ioctl must be seen by the next read, and a moved
    // window by the next stat: nothing may be cached.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    // What init returns becomes private_data for every later callback, so returning it unchanged
    // keeps FlashOf working.
    return fuse_get_context()->private_data;
}

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    std::memset(st, 0, sizeof(*st));
    if (std::string_view(path) == "/") {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int device = DeviceOfPath(path);
    if (device < 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    // The size follows the device's current window, so a placement request is seen by the next
    // stat.
    st->st_size = FlashOf().Window(device).size;
    st->st_blksize = 4096;
    return 0;
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::string_view(path) != "/") {
        return -ENOTDIR;
    }
    // The offset argument is ignored and every entry goes in one call with offset 0.
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (int i = 0; i < FlashOf().deviceCount(); ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "mtd%d", i);
        fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
    }
    return 0;
}

int Open(const char *path, fuse_file_info *fi)
{
    const int device = DeviceOfPath(path);
    if (device < 0) {
        return -ENOENT;
    }
    // A fault armed on the model's open reaches the opener as the negative errno returned here.
    const int result = FlashOf().Open(device, fi->flags);
    if (result == 0) {
        // The device number is kept as the file handle, so Read, Write and Ioctl never parse the
        // path again.
        fi->fh = uint64_t(device);
        fi->direct_io = 1;
        fi->keep_cache = 0;
    }
    return result;
}

int Truncate(const char *path, off_t size, fuse_file_info *)
{
    const int device = DeviceOfPath(path);
    // The model only logs a truncation and leaves bytes and window as they are.
    return device < 0 ? -ENOENT : FlashOf().Truncate(device, uint64_t(size));
}

int Read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    auto *bytes = reinterpret_cast<uint8_t *>(buffer);
    // The model clips the read to the window and returns 0 at or past its end, which the reader
    // sees as end of file.
    return int(FlashOf().Read(int(fi->fh), uint64_t(offset), std::span<uint8_t>(bytes, size)));
}

int Write(const char *, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(buffer);
    // The pid of the process behind this request is the one a stop firing on this write kills.
    FlashOf().SetCaller(fuse_get_context()->pid);
    return int(FlashOf().Write(int(fi->fh), uint64_t(offset), std::span<const uint8_t>(bytes, size)));
}

int Ioctl(const char *, unsigned int request, void *, fuse_file_info *fi, unsigned int, void *data)
{
    // A stop armed on the flash kills the program that asked for the change.
    FlashOf().SetCaller(fuse_get_context()->pid);
    // data points at the argument bytes FUSE carried for the request, as many as its number
    // encodes, and the model writes any answer back into them.
    return FlashOf().Ioctl(int(fi->fh), request, data);
}

// Names the model and device behind a file, for a test program whose
// requests cannot travel through the kernel (flash_request_seam.h).
int GetXattr(const char *path, const char *name, char *value, size_t size)
{
    const int device = DeviceOfPath(path);
    if (device < 0 || std::string_view(name) != kModelAttribute) {
        return -ENODATA;
    }
    const FlashModelRef ref = {uint64_t(reinterpret_cast<uintptr_t>(&FlashOf())), uint32_t(device), kModelRefMagic};
    // A size of 0 asks only for the value's length, as getxattr callers do before allocating.
    if (size == 0) {
        return int(sizeof(ref));
    }
    if (size < sizeof(ref)) {
        return -ERANGE;
    }
    std::memcpy(value, &ref, sizeof(ref));
    return int(sizeof(ref));
}

int Nothing(const char *, fuse_file_info *)
{
    return 0;
}

int NothingSync(const char *, int, fuse_file_info *)
{
    return 0;
}

fuse_operations Operations()
{
    // Value-initialized, so every operation not set below stays null and libfuse treats it as not
    // implemented.
    fuse_operations ops{};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readdir = ReadDir;
    ops.open = Open;
    ops.truncate = Truncate;
    ops.read = Read;
    ops.write = Write;
    ops.ioctl = Ioctl;
    ops.getxattr = GetXattr;
    ops.flush = Nothing;
    ops.release = Nothing;
    ops.fsync = NothingSync;
    return ops;
}

// Runs in the server child: mounts, reports readiness on readyFd, serves
// until unmounted or told to stop. The exit status of the child.
int Serve(NorFlash &flash, const std::string &mountPoint, int readyFd)
{
    char arg0[] = "velaflash";
    char optFlag[] = "-o";
    char options[] = "allow_other,fsname=velaflash,subtype=velaflash";
    // fuse_args takes mutable strings, hence the local arrays; allow_other lets processes of other
    // users, such as sandboxed programs, open the files.
    char *argv[] = {arg0, optFlag, options, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_operations ops = Operations();
    fuse *server = fuse_new(&args, &ops, sizeof(ops), &flash);
    if (server == nullptr) {
        // Exit statuses 2, 3 and 4 tell the failing step apart in the message Start builds.
        return 2;
    }
    if (fuse_mount(server, mountPoint.c_str()) != 0) {
        fuse_destroy(server);
        return 3;
    }
    fuse_session *session = fuse_get_session(server);
    // With the handlers installed, SIGTERM from Stop or from the parent's death ends fuse_loop, so
    // the unmount below still runs.
    fuse_set_signal_handlers(session);
    const char ready = 1;
    // The byte is sent only after the mount succeeded; if the parent is gone and the write fails,
    // the loop is ended at once.
    if (write(readyFd, &ready, 1) != 1) {
        fuse_exit(server);
    }
    close(readyFd);
    const int result = fuse_loop(server);
    fuse_remove_signal_handlers(session);
    fuse_unmount(server);
    fuse_destroy(server);
    // The loop reports the signal that ended it; that is a clean stop.
    return result == 0 || result == SIGTERM ? 0 : 4;
}

}  // namespace

FlashServer FlashServer::Start(NorFlash &flash, const std::string &mountPoint, std::string *error)
{
    auto fail = [error](std::string why) {
        if (error != nullptr) {
            *error = std::move(why);
        }
        return FlashServer();
    };
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of any program later exec'd by either process.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail(std::string("pipe: ") + std::strerror(errno));
    }
    // Taken before the fork for the child's check that its parent is still this process.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return fail(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        close(pipeFds[0]);
        // The server must not outlive the process that started it, even
        // when that process replaces itself with the program under test.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Had the parent died between fork and prctl, no death signal would ever come; the parent
        // pid then differs and the child leaves.
        if (getppid() != parent) {
            _exit(1);
        }
        _exit(Serve(flash, mountPoint, pipeFds[1]));
    }
    // With its own write end closed, the parent's read returns 0 instead of blocking if the child
    // dies before reporting readiness.
    close(pipeFds[1]);
    char ready = 0;
    ssize_t got;
    do {
        got = read(pipeFds[0], &ready, 1);
    } while (got < 0 && errno == EINTR);
    close(pipeFds[0]);
    // No byte means the child ended or failed; it is reaped and its exit status, or -1 when it did
    // not exit normally, goes into the message.
    if (got != 1) {
        int status = 0;
        waitpid(pid, &status, 0);
        return fail("the flash server did not mount " + mountPoint + " (exit status " +
                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
    }
    return FlashServer(pid);
}

FlashServer::~FlashServer()
{
    Stop();
}

// The moved-from object keeps -1, so its destructor stops nothing.
FlashServer::FlashServer(FlashServer &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

FlashServer &FlashServer::operator=(FlashServer &&other) noexcept
{
    if (this != &other) {
        // The server this object held is stopped before it takes over the other one.
        Stop();
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

bool FlashServer::Stop()
{
    if (pid_ <= 0) {
        return true;
    }
    // The pid is cleared before signalling, so a later Stop or the destructor sends nothing again.
    const pid_t pid = std::exchange(pid_, -1);
    kill(pid, SIGTERM);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // Serve turns an end by SIGTERM into exit status 0, so a normal stop yields true.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t FlashServer::Release()
{
    return std::exchange(pid_, -1);
}

pid_t MountFlashInto(const std::string &sandboxRoot, NorFlash &flash)
{
    const std::string dev = sandboxRoot + "/dev";
    const std::string mountPoint = dev + "/.flash";
    // Only the last directory is made: <sandboxRoot>/dev must exist already, and an existing mount
    // point is reused.
    if (mkdir(mountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "MountFlashInto: mkdir %s: %s\n", mountPoint.c_str(), std::strerror(errno));
        return -1;
    }
    std::string error;
    // Until Release below the server is owned here, so a failed link makes its destructor stop the
    // server before -1 is returned.
    FlashServer server = FlashServer::Start(flash, mountPoint, &error);
    if (!server.running()) {
        std::fprintf(stderr, "MountFlashInto: %s\n", error.c_str());
        return -1;
    }
    for (int i = 0; i < flash.deviceCount(); ++i) {
        const std::string link = dev + "/mtd" + std::to_string(i);
        // The target is absolute within the sandbox, so it resolves only once the root has been
        // changed to sandboxRoot.
        const std::string target = "/dev/.flash/mtd" + std::to_string(i);
        // A stale link or file is removed first; a missing one is fine.
        if ((unlink(link.c_str()) != 0 && errno != ENOENT) || symlink(target.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "MountFlashInto: link %s: %s\n", link.c_str(), std::strerror(errno));
            return -1;
        }
    }
    return server.Release();
}

}  // namespace vela::appliance
