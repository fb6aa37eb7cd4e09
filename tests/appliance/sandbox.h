// The emulated appliance: runs the real updater (or a function of it) in a
// private mount and IPC namespace whose root is an overlay of the host root,
// and records what the run left behind, without touching the host.
//
// Life of a sandbox: configure it, Start() it (a supervisor process builds
// the appliance and then serves the recorded /dev/log and
// /tmp/update.progress), Run() or RunFunction() as often as needed, look at
// its files through HostPath(), and let the destructor tear it down.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vela::appliance {

// One datagram received on /dev/log.
struct SyslogLine {
    int priority = -1;    // facility | severity, as sent
    std::string tag;      // the program name before ": "
    std::string message;  // what follows the tag
    std::string raw;      // the whole datagram

    int severity() const { return priority & 7; }
};

// One write(2) that reached /tmp/update.progress.
struct ProgressWrite {
    uint64_t offset = 0;
    std::string data;
    std::string contentAfter;  // the whole file once the write landed
};

// A path of the sandbox that the run added ('A'), modified ('M') or
// deleted ('D').
struct FileChange {
    char kind = 'A';
    std::string path;

    bool operator==(const FileChange &) const = default;
};

struct RunResult {
    int exitStatus = -1;  // low 8 bits of the exit code, -1 when killed
    int termSignal = 0;
    bool timedOut = false;
    std::string out;  // standard output
    std::string err;  // standard error
    std::vector<SyslogLine> syslog;
    std::vector<ProgressWrite> progressWrites;
    bool progressCreated = false;    // the run created the progress file
    bool progressTruncated = false;  // the run shortened it
    std::optional<std::string> progress;   // progress file after the run
    std::optional<std::string> updateLog;  // /var/log/velaupdate.log
    std::optional<std::string> message;    // /tmp/update.message
    std::vector<FileChange> changes;       // sorted by path
    // With RunOptions::fWatchPrograms: the command line of each program that
    // the run and its children started, in order, and whether the run was
    // killed at RunOptions::killAtProgram.
    std::vector<std::string> programs;
    bool killedAtProgram = false;

    // The file's content after each write, in order.
    std::vector<std::string> ProgressRecords() const;
    // Messages of the syslog lines, in order.
    std::vector<std::string> SyslogMessages() const;
    bool Changed(std::string_view path) const;
};

struct RunOptions {
    // Environment of the program; empty: PATH and the sanitizer settings of
    // the test process.
    std::vector<std::string> env;
    std::string cwd = "/";
    // Errno that system call 405 fails with for its first argument 1
    // (reserve the flash driver buffer) and 0 (give it back); unset: the
    // call goes to the kernel (for an emulated program: ENOSYS, as this
    // machine's kernel answers).
    std::optional<int> errno405Arg1;
    std::optional<int> errno405Arg0;
    int timeoutMs = 30000;
    // Sleeps of the program and its children return at once, as if the
    // time had passed.
    bool fNoSleep = false;
    // Follows every program that the program and its children start
    // (their programs are numbered from 1 in the order they start); with
    // Run() only. Leak checks of a sanitized program are off then, since a
    // program can be followed by one tracer only.
    bool fWatchPrograms = false;
    // Called in the appliance just as each program starts, with its number
    // and command line (words joined by blanks), before it runs.
    std::function<void(int, const std::string &)> onProgram;
    // 1 or more: just as that program starts, the run and every program it
    // started are killed (SIGKILL), as by a sudden power cut; the program
    // itself never runs. Implies fWatchPrograms.
    int killAtProgram = 0;

    bool watched() const { return fWatchPrograms || killAtProgram > 0 || onProgram != nullptr; }
};

// Handed to setup hooks. Runs inside the sandbox's mount namespace in the
// supervisor, after the standard mounts and the test's layout, before any
// program is started; paths given as "sandbox paths" are absolute inside the
// appliance. Every method throws std::runtime_error on failure.
class SetupContext {
public:
    virtual ~SetupContext() = default;
    // Where the appliance's "/" is, seen from the supervisor.
    virtual const std::string &root() const = 0;
    virtual std::string HostPath(std::string_view sandboxPath) const = 0;
    virtual void MakeNode(std::string_view sandboxPath, mode_t mode, dev_t dev) const = 0;
    virtual void Bind(const std::string &hostPath, std::string_view sandboxPath, bool readOnly) const = 0;
    virtual void MountTmpfs(std::string_view sandboxPath, const std::string &options) const = 0;
    // The supervisor, one thread serving everything, calls onReadable
    // whenever fd can be read (e.g. a FUSE session's descriptor; a handler
    // must not block), once more when it hangs up, and the OnShutdown
    // functions, last registered first, when the sandbox ends.
    virtual void Watch(int fd, std::function<void()> onReadable) = 0;
    virtual void OnShutdown(std::function<void()> fn) = 0;
};

using SetupHook = std::function<void(SetupContext &)>;

// How the appliance runs a program built for another processor (the
// appliance's own): the sandbox starts the emulator on the target's dynamic
// loader, which loads the program with the target's libraries and the
// preloaded library first. Host paths; the sandbox makes each reachable
// inside. Only programs whose ELF header names `machine` are emulated.
struct Emulation {
    std::string emulator;                  // a user-mode emulator, e.g. qemu-arm-static
    std::string loader;                    // the target's dynamic loader
    std::vector<std::string> libraryDirs;  // searched in this order
    std::string preload;                   // answers system call 405 (tools/syscall_405.cpp)
    uint16_t machine = 0;                  // ELF e_machine of the programs to emulate
};

class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    // Configuration, before Start().
    Sandbox &SetInstaller(bool fInstaller);  // "/initrd" absent
    Sandbox &SetKernelFlag(const std::string &name, const std::string &value);
    Sandbox &SetEtcDefault(const std::string &name, const std::string &content);
    Sandbox &AddDevice(const std::string &name, mode_t mode, dev_t dev);
    Sandbox &AddStandardDevices();  // null, zero, full, urandom
    Sandbox &AddDir(const std::string &sandboxPath, mode_t mode = 0755);
    Sandbox &AddFile(const std::string &sandboxPath, const std::string &content, mode_t mode = 0644);
    Sandbox &AddSymlink(const std::string &target, const std::string &sandboxPath);
    Sandbox &Bind(const std::string &hostPath, const std::string &sandboxPath, bool readOnly = true);
    // Binds a program of the host read-only at sandboxPath.
    Sandbox &InstallProgram(const std::string &hostPath, const std::string &sandboxPath);
    // Content of /tmp/update.progress when the sandbox starts; unset: missing.
    Sandbox &SetProgress(std::optional<std::string> content);
    Sandbox &AddSetupHook(SetupHook hook);
    // Programs for emulation.machine run under the emulator; RunOptions'
    // answers to system call 405 then reach them through emulation.preload.
    Sandbox &SetEmulation(const Emulation &emulation);

    // Builds the appliance. False with error() set on failure; unavailable()
    // tells that the machine lacks what the sandbox needs (root, namespaces,
    // overlayfs, FUSE), so tests skip instead of failing.
    bool Start();
    const std::string &error() const;
    bool unavailable() const;
    bool started() const;

    // Runs argv (argv[0]: a sandbox path) inside the appliance.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &options = {});
    // Runs fn in a forked, chrooted process; its result is the exit status.
    RunResult RunFunction(const std::function<int()> &fn, const RunOptions &options = {});

    // A path of the host that reaches sandboxPath while the sandbox lives.
    std::string HostPath(std::string_view sandboxPath) const;
    std::optional<std::string> ReadFile(std::string_view sandboxPath) const;
    // The host path of the progress file itself (/tmp/update.progress is
    // bound from the progress file system), e.g. to hold a flock
    // on it as the appliance's user interface does.
    std::string ProgressHostPath() const;

    // Ends the supervisor and removes the temporary directory.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Parses a datagram of the system library's syslog client.
SyslogLine ParseSyslogDatagram(std::string_view datagram);

}  // namespace vela::appliance
