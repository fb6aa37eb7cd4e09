/*
 * Runs in the supervisor process. It builds the emulated appliance inside new mount and IPC
 * namespaces, reports how that went to the test process, then serves it until told to quit.
 * RunSupervisor drives one Supervisor through Setup, sends one status message, then calls Serve
 * and Shutdown and leaves with _exit. Setup layers an overlay of the host root on a private tmpfs,
 * then mounts /proc, a tmpfs /proc/sys/kernel, a /dev with a syslog socket, the fresh tmpfs
 * directories, the progress file system and the layout over it, and finally runs the test's hooks,
 * which get the Supervisor as their SetupContext. Serve polls the command pipe, the syslog socket,
 * the progress file system and the hooks' descriptors, and answers each Sync with what has
 * gathered since the last one.
 */
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "appliance/progress_fs.h"
#include "appliance/sandbox_internal.h"
#include "core/scoped.h"

namespace vela::appliance {
namespace {

// Thrown by the setup steps; it is not derived from std::exception, so it passes through handlers
// for std::exception and reaches RunSupervisor with its status intact.
struct SetupError {
    SetupStatus status;
    std::string text;
};

// errno is saved first because building the message may change it. Only when the caller asks does
// an errno in the listed set become Unavailable; anything else is Failed.
[[noreturn]] void Fail(const std::string &what, bool unavailableWhenNotSupported = false)
{
    int err = errno;
    bool unavailable = unavailableWhenNotSupported && (err == EPERM || err == ENODEV || err == ENOSYS ||
                                                       err == ENOENT || err == EACCES || err == EINVAL);
    throw SetupError{unavailable ? SetupStatus::Unavailable : SetupStatus::Failed,
                     what + ": " + strerror(err)};
}

void Mount(const char *szSource, const std::string &target, const char *szType, unsigned long flags,
           const std::string &options, bool unavailableWhenNotSupported = false)
{
    // Empty options pass no data pointer at all.
    if (mount(szSource, target.c_str(), szType, flags, options.empty() ? nullptr : options.c_str()) != 0) {
        Fail(std::string("mount ") + (szType ? szType : "") + " at " + target, unavailableWhenNotSupported);
    }
}

void MakeDirs(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        // Copies the error code into errno so Fail reports it like a failed system call.
        errno = ec.value();
        Fail("mkdir " + path);
    }
}

void WriteFile(const std::string &path, const std::string &content, mode_t mode)
{
    // O_NOFOLLOW refuses a symbolic link at the final name, so content never lands on a link's
    // target; O_TRUNC drops any earlier content.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.valid() || !WriteAll(fd.get(), content.data(), content.size())) {
        Fail("write " + path);
    }
    // fchmod sets the exact mode, because open's mode is reduced by the umask and ignored for a
    // file that already exists.
    if (fchmod(fd.get(), mode) != 0) {
        Fail("chmod " + path);
    }
}

// Hooks get *this as their SetupContext, so they share the root, watches and shutdown list that
// the built-in steps use. root_ stays empty until EnterNamespace sets it, so HostPath only works
// after that; config_ is a reference and must outlive the object.
class Supervisor final : public SetupContext {
public:
    Supervisor(const SandboxConfig &config) : config_(config), progress_(config.progress) {}

    const std::string &root() const override { return root_; }
    std::string HostPath(std::string_view sandboxPath) const override
    {
        return JoinSandboxPath(root_, sandboxPath);
    }
    void MakeNode(std::string_view sandboxPath, mode_t mode, dev_t dev) const override
    {
        std::string path = HostPath(sandboxPath);
        // Creates parent directories first, so a node can go into a directory the appliance lacks.
        MakeDirs(std::filesystem::path(path).parent_path());
        if (mknod(path.c_str(), mode, dev) != 0) {
            Fail("mknod " + path);
        }
    }
    void Bind(const std::string &hostPath, std::string_view sandboxPath, bool readOnly) const override
    {
        std::string target = HostPath(sandboxPath);
        struct stat st;
        if (stat(hostPath.c_str(), &st) != 0) {
            Fail("stat " + hostPath);
        }
        // A bind needs a mount point of the same kind: a directory for a directory, an empty file
        // for anything else.
        if (S_ISDIR(st.st_mode)) {
            MakeDirs(target);
        } else {
            MakeDirs(std::filesystem::path(target).parent_path());
            UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            if (!fd.valid()) {
                Fail("create mount point " + target);
            }
        }
        // MS_REC also carries over the mounts below hostPath.
        Mount(hostPath.c_str(), target, nullptr, MS_BIND | MS_REC, "");
        if (readOnly) {
            // MS_RDONLY is ignored on the initial bind, so read-only needs this separate remount.
            Mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, "");
        }
    }
    void MountTmpfs(std::string_view sandboxPath, const std::string &options) const override
    {
        std::string target = HostPath(sandboxPath);
        MakeDirs(target);
        Mount("tmpfs", target, "tmpfs", MS_NOSUID, options);
    }
    void Watch(int fd, std::function<void()> onReadable) override
    {
        // Serve starts polling the descriptor in its next round.
        watches_.push_back({fd, std::move(onReadable)});
    }
    void OnShutdown(std::function<void()> fn) override { shutdown_.push_back(std::move(fn)); }

    void Setup();
    void Serve(int commandFd, int replyFd);
    void Shutdown();

private:
    void EnterNamespace();
    void MountRoot();
    void MountKernelFiles();
    void MakeDev();
    void MountFreshDirs();
    void WriteEtcDefaults();
    void PlaceInitrd();
    void MountProgress();
    void ApplyLayout();
    void DrainSyslog();
    bool SendEvents(int replyFd);

    struct WatchEntry {
        int fd;
        std::function<void()> onReadable;
    };

    const SandboxConfig &config_;
    std::string root_;
    ProgressFs progress_;
    UniqueFd syslog_;
    // Syslog datagrams received since the last Sync reply.
    std::vector<std::string> datagrams_;
    std::vector<WatchEntry> watches_;
    std::vector<std::function<void()>> shutdown_;
};

void Supervisor::EnterNamespace()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        // A refusal here marks the sandbox as unavailable rather than failed.
        Fail("unshare", true);
    }
    // Nothing mounted from here on may propagate back to the host.
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, "");
    // Everything the namespace builds sits on this tmpfs; mode 0700 keeps other users of the host
    // out of it.
    Mount("tmpfs", config_.nsDir(), "tmpfs", 0, "mode=0700");
    for (const std::string &dir : {config_.upperDir(), config_.workDir(), config_.rootDir()}) {
        MakeDirs(dir);
    }
    root_ = config_.rootDir();
}

void Supervisor::MountRoot()
{
    std::string options = "lowerdir=/,upperdir=" + config_.upperDir() + ",workdir=" + config_.workDir();
    // The host root is the read-only lower layer, so every write in the appliance lands in
    // upperDir; if the overlay mount is refused, the sandbox is reported unavailable.
    Mount("overlay", root_, "overlay", 0, options, true);
}

void Supervisor::MountKernelFiles()
{
    std::string proc = HostPath("/proc");
    MakeDirs(proc);
    Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    // The appliance's kernel has flag files this kernel lacks.
    std::string kernel = HostPath("/proc/sys/kernel");
    // The tmpfs hides every host file under /proc/sys/kernel and leaves only the configured flags;
    // each name goes through JoinSandboxPath, so ".." is rejected.
    Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555");
    for (const auto &[name, value] : config_.kernelFlags) {
        WriteFile(JoinSandboxPath(kernel, "/" + name), value, 0644);
    }
}

void Supervisor::MakeDev()
{
    // A tmpfs over /dev hides the host's devices, leaving the configured nodes, the log socket and
    // whatever hooks add.
    MountTmpfs("/dev", "mode=0755");
    for (const DeviceNode &node : config_.devices) {
        MakeNode("/dev/" + node.name, node.mode, node.dev);
    }
    // Non-blocking, so DrainSyslog can read until the queue is empty without stalling.
    syslog_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = HostPath("/dev/log");
    // sun_path needs room for the terminating nul, so a path of sizeof(sun_path) characters or
    // more is refused.
    if (!syslog_.valid() || path.size() >= sizeof(addr.sun_path)) {
        Fail("syslog socket " + path);
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Mode 0666 lets any user inside the appliance send to the log.
    if (bind(syslog_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        chmod(path.c_str(), 0666) != 0) {
        Fail("bind " + path);
    }
    // Asks for a 4 MiB receive buffer so bursts of messages can wait for the next drain; the
    // result is unchecked, so the default buffer stays if forcing is not permitted.
    int cbBuf = 4 << 20;
    setsockopt(syslog_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &cbBuf, sizeof(cbBuf));
}

void Supervisor::MountFreshDirs()
{
    // The same three directories as kFreshDirs; /tmp gets the sticky, world-writable mode 1777.
    MountTmpfs("/tmp", "mode=1777");
    MountTmpfs("/run", "mode=0755");
    MountTmpfs("/var/log", "mode=0755");
}

void Supervisor::WriteEtcDefaults()
{
    MakeDirs(HostPath("/etc.defaults"));
    for (const auto &[name, content] : config_.etcDefaults) {
        WriteFile(HostPath("/etc.defaults/" + name), content, 0644);
    }
}

void Supervisor::PlaceInitrd()
{
    std::string initrd = HostPath("/initrd");
    std::error_code ec;
    // Removing a path that does not exist is not an error; in the overlay, removal only hides the
    // host's copy.
    if (config_.installer) {
        std::filesystem::remove_all(initrd, ec);
    } else {
        std::filesystem::create_directories(initrd, ec);
    }
    if (ec) {
        errno = ec.value();
        Fail("place " + initrd);
    }
}

void Supervisor::MountProgress()
{
    // Must run after MountFreshDirs, because those tmpfs mounts would otherwise hide both the
    // directory under /run and the file under /tmp.
    std::string dir = HostPath(kProgressDir);
    MakeDirs(dir);
    progress_.Mount(dir);
    // A bound file rather than a link: the updater never writes through a
    // link at this name.
    const std::string target = HostPath(kProgressPath);
    // The empty file is the mount point for the bind.
    WriteFile(target, "", 0644);
    progress_.BindFile(dir, target);
}

void Supervisor::ApplyLayout()
{
    // Items are applied in order, so an item can rely on directories or mounts made by an earlier
    // one.
    for (const LayoutItem &item : config_.layout) {
        std::string path = HostPath(item.path);
        switch (item.kind) {
        case LayoutItem::Kind::Dir:
            MakeDirs(path);
            if (chmod(path.c_str(), item.mode) != 0) {
                Fail("chmod " + path);
            }
            break;
        case LayoutItem::Kind::File:
            MakeDirs(std::filesystem::path(path).parent_path());
            WriteFile(path, item.text, item.mode);
            break;
        case LayoutItem::Kind::Symlink:
            MakeDirs(std::filesystem::path(path).parent_path());
            if (symlink(item.text.c_str(), path.c_str()) != 0) {
                Fail("symlink " + path);
            }
            break;
        case LayoutItem::Kind::Bind:
            // For Bind, text holds the host path and path holds the sandbox path.
            Bind(item.text, item.path, item.readOnly);
            break;
        }
    }
}

void Supervisor::Setup()
{
    // Order matters: every step works inside the overlay root made before it, and the fresh tmpfs
    // mounts must come before anything placed under /tmp or /run. Hooks run last and see the
    // complete tree.
    EnterNamespace();
    MountRoot();
    MountKernelFiles();
    MakeDev();
    MountFreshDirs();
    WriteEtcDefaults();
    PlaceInitrd();
    try {
        MountProgress();
    } catch (const std::system_error &e) {
        // Restores errno from the error so Fail can report missing FUSE support as Unavailable.
        errno = e.code().value();
        Fail(e.what(), true);
    }
    ApplyLayout();
    for (const SetupHook &hook : config_.hooks) {
        try {
            hook(*this);
        } catch (const std::exception &e) {
            // A hook's own exception is treated as a fault of the test's setup, hence Failed; a
            // SetupError from a SetupContext method passes through unchanged.
            throw SetupError{SetupStatus::Failed, std::string("setup hook: ") + e.what()};
        }
    }
}

void Supervisor::DrainSyslog()
{
    char buf[8192];
    ssize_t n;
    // The non-blocking socket makes recv return -1 once the queue is empty, ending the loop; a
    // datagram longer than 8192 bytes is cut short.
    while ((n = recv(syslog_.get(), buf, sizeof(buf), 0)) >= 0) {
        datagrams_.emplace_back(buf, static_cast<size_t>(n));
    }
}

bool Supervisor::SendEvents(int replyFd)
{
    // Draining first means the reply also includes datagrams still queued.
    DrainSyslog();
    Message msg;
    // The reader must follow this order: the datagram count and each datagram, then the event
    // count and, per event, kind, offset, data and content after, then whether the progress file
    // exists and its content.
    msg.PutU64(datagrams_.size());
    for (const std::string &d : datagrams_) {
        msg.PutString(d);
    }
    datagrams_.clear();
    std::vector<ProgressEvent> events = progress_.TakeEvents();
    msg.PutU64(events.size());
    for (const ProgressEvent &e : events) {
        msg.PutU8(static_cast<uint8_t>(e.kind));
        msg.PutU64(e.offset);
        msg.PutString(e.data);
        msg.PutString(e.contentAfter);
    }
    msg.PutU8(progress_.exists() ? 1 : 0);
    msg.PutString(progress_.content());
    return msg.Send(replyFd);
}

void Supervisor::Serve(int commandFd, int replyFd)
{
    for (;;) {
        // Rebuilt every round because watches_ may have shrunk; indices 0 to 2 are fixed, and hook
        // watches start at 3.
        std::vector<pollfd> fds = {{commandFd, POLLIN, 0}, {syslog_.get(), POLLIN, 0}, {progress_.fd(), POLLIN, 0}};
        for (const WatchEntry &w : watches_) {
            fds.push_back({w.fd, POLLIN, 0});
        }
        // With no timeout, the loop wakes only for activity; any error other than EINTR ends
        // serving.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents) {
            DrainSyslog();
        }
        // An error or hangup on the progress file system's descriptor ends serving.
        if (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            return;
        }
        if (fds[2].revents) {
            progress_.ServeOne();
        }
        // A descriptor that hung up gets one last call, then is dropped, so
        // a finished server cannot make the loop spin.
        std::vector<WatchEntry> live;
        for (size_t i = 0; i < watches_.size(); ++i) {
            short revents = fds[3 + i].revents;
            if (revents) {
                watches_[i].onReadable();
            }
            if (!(revents & (POLLERR | POLLHUP | POLLNVAL))) {
                live.push_back(std::move(watches_[i]));
            }
        }
        watches_ = std::move(live);
        // Commands are read last in a round, so a Sync reply covers datagrams and progress
        // requests handled in the same round.
        if (fds[0].revents) {
            char cmd = kCmdQuit;
            // A failed read or end of file, as when the test process closes its end, ends serving
            // like Quit; an unknown byte is ignored.
            if (read(commandFd, &cmd, 1) != 1 || cmd == kCmdQuit) {
                return;
            }
            // Failing to send the reply also ends serving.
            if (cmd == kCmdSync && !SendEvents(replyFd)) {
                return;
            }
        }
    }
}

void Supervisor::Shutdown()
{
    // Hook shutdown functions run in reverse order of registration, before the progress file
    // system is unmounted.
    for (auto it = shutdown_.rbegin(); it != shutdown_.rend(); ++it) {
        (*it)();
    }
    progress_.Unmount();
}

}  // namespace

void RunSupervisor(const SandboxConfig &config, int commandFd, int replyFd)
{
    // Killed when the test process dies, so the supervisor cannot outlive it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A write to a closed pipe then fails with EPIPE instead of killing the supervisor.
    signal(SIGPIPE, SIG_IGN);
    Supervisor supervisor(config);
    Message setup;
    try {
        supervisor.Setup();
        setup.PutU8(static_cast<uint8_t>(SetupStatus::Ok));
        setup.PutString("");
    } catch (const SetupError &e) {
        setup.PutU8(static_cast<uint8_t>(e.status));
        setup.PutString(e.text);
    } catch (const std::exception &e) {
        setup.PutU8(static_cast<uint8_t>(SetupStatus::Failed));
        setup.PutString(e.what());
    }
    // The status is the first byte of the message.
    bool ok = setup.bytes()[0] == static_cast<char>(SetupStatus::Ok);
    // Serves only after an Ok report was sent; a failed setup still reaches Shutdown, so any
    // cleanup that hooks registered still runs.
    if (setup.Send(replyFd) && ok) {
        supervisor.Serve(commandFd, replyFd);
    }
    supervisor.Shutdown();
    // _exit skips the atexit handlers and stdio flushing inherited from the forked test process.
    _exit(0);
}

}  // namespace vela::appliance
