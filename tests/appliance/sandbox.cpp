#include "appliance/sandbox.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "appliance/progress_fs.h"
#include "appliance/sandbox_internal.h"
#include "appliance/tree_snapshot.h"
#include "core/scoped.h"
#include "support/files.h"

namespace vela::appliance {
namespace {

// The system call that reserves (argument 1) and returns (argument 0) the
// flash driver's buffer on the appliance; unassigned on this machine.
constexpr int kFlashBufferSyscall = 405;
constexpr int kExitSandboxFailure = 126;
// Where the emulator, the target's loader and libraries appear inside.
constexpr const char kEmulationDir[] = "/.appliance-emulation";
constexpr const char *kInheritedEnv[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"};

std::vector<std::string> DefaultEnv()
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    for (const char *szName : kInheritedEnv) {
        if (const char *szValue = getenv(szName)) {
            env.push_back(std::string(szName) + "=" + szValue);
        }
    }
    return env;
}

std::vector<char *> CArgv(const std::vector<std::string> &words)
{
    std::vector<char *> out;
    for (const std::string &w : words) {
        out.push_back(const_cast<char *>(w.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

std::string ReadWhole(int fd)
{
    std::string text;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf, sizeof(buf), at)) > 0) {
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// A sanitized program under a tracer cannot stop itself to look for leaks.
void WithoutLeakCheck(std::vector<std::string> &env)
{
    for (std::string &entry : env) {
        if (entry.starts_with("ASAN_OPTIONS=")) {
            entry += ":detect_leaks=0";
            return;
        }
    }
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
}

bool LoadSeccomp(const RunOptions &options)
{
    if (!options.errno405Arg1 && !options.errno405Arg0 && !options.fNoSleep) {
        return true;
    }
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        return false;
    }
    bool ok = true;
    if (options.fNoSleep) {
        for (int syscallNumber : {SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep)}) {
            ok = ok && seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(0), syscallNumber, 0) == 0;
        }
    }
    if (options.errno405Arg1) {
        ok = ok && seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(*options.errno405Arg1)),
                                          kFlashBufferSyscall, 1, SCMP_A0(SCMP_CMP_EQ, 1)) == 0;
    }
    if (options.errno405Arg0) {
        ok = ok && seccomp_rule_add_exact(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(*options.errno405Arg0)),
                                          kFlashBufferSyscall, 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0;
    }
    ok = ok && seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return ok;
}

// True when path is an ELF file for machine (e_machine, little-endian).
bool IsElfFor(const char *szPath, uint16_t machine)
{
    UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    unsigned char header[20];
    if (!fd.valid() || pread(fd.get(), header, sizeof(header), 0) != ssize_t(sizeof(header))) {
        return false;
    }
    return memcmp(header, "\x7f" "ELF", 4) == 0 && header[5] == 1 && (header[18] | header[19] << 8) == machine;
}

// The emulator's command line for argv: the target's loader runs the
// program with its libraries, the preloaded library and argv[0] as given.
std::vector<std::string> EmulatedArgv(const Emulation &emulation, const std::vector<std::string> &argv)
{
    std::string libraryPath;
    for (const std::string &dir : emulation.libraryDirs) {
        libraryPath += (libraryPath.empty() ? "" : ":") + dir;
    }
    // The loader looks a name without a slash up in PATH; execve takes it
    // from the working directory.
    const std::string program = argv[0].find('/') == std::string::npos ? "./" + argv[0] : argv[0];
    std::vector<std::string> words = {emulation.emulator, emulation.loader, "--library-path", libraryPath,
                                      "--preload", emulation.preload, "--argv0", argv[0], program};
    words.insert(words.end(), argv.begin() + 1, argv.end());
    return words;
}

// The preloaded library's settings: the errno for system call 405.
std::vector<std::string> EmulatedEnv(std::vector<std::string> env, const RunOptions &options)
{
    if (options.errno405Arg1) {
        env.push_back("APPLIANCE_405_ARG1=" + std::to_string(*options.errno405Arg1));
    }
    if (options.errno405Arg0) {
        env.push_back("APPLIANCE_405_ARG0=" + std::to_string(*options.errno405Arg0));
    }
    return env;
}

// Where a watching tracer leaves the programs it saw for the test process.
struct ProgramLog {
    uint32_t killed;
    uint32_t cb;
    char text[1 << 20];  // command lines, each ended by a newline
};

class SharedProgramLog {
public:
    SharedProgramLog()
    {
        void *p = mmap(nullptr, sizeof(ProgramLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("cannot share the program log");
        }
        p_ = new (p) ProgramLog{};
    }
    ~SharedProgramLog() { munmap(p_, sizeof(ProgramLog)); }
    SharedProgramLog(const SharedProgramLog &) = delete;
    SharedProgramLog &operator=(const SharedProgramLog &) = delete;
    ProgramLog *get() const { return p_; }

private:
    ProgramLog *p_;
};

void AppendProgram(ProgramLog *pLog, const std::string &commandLine)
{
    std::string line = commandLine + "\n";
    if (pLog->cb + line.size() <= sizeof(pLog->text)) {
        memcpy(pLog->text + pLog->cb, line.data(), line.size());
        pLog->cb += uint32_t(line.size());
    }
}

std::vector<std::string> ProgramsOf(const ProgramLog &log)
{
    std::vector<std::string> programs;
    std::string_view text(log.text, log.cb);
    for (size_t end; (end = text.find('\n')) != std::string_view::npos; text.remove_prefix(end + 1)) {
        programs.emplace_back(text.substr(0, end));
    }
    return programs;
}

std::string CommandLineOf(pid_t pid)
{
    std::string words = test::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    while (!words.empty() && words.back() == '\0') {
        words.pop_back();
    }
    std::replace(words.begin(), words.end(), '\0', ' ');
    return words;
}

// Ends the tracer as the program ended, so the test sees the program's
// own exit status or signal.
[[noreturn]] void EndAs(int status)
{
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kExitSandboxFailure);
}

// Runs the program under a tracer that follows it and every process it
// starts, and stops at each exec of a process other than the program
// itself: there it logs the new program, tells onProgram, and at the
// chosen number kills everything the run has started.
[[noreturn]] void RunWatched(char *const *argv, char *const *envp, const RunOptions &options, ProgramLog *pLog)
{
    pid_t program = fork();
    if (program < 0) {
        _exit(kExitSandboxFailure);
    }
    if (program == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            dprintf(2, "appliance: ptrace: %s\n", strerror(errno));
            _exit(kExitSandboxFailure);
        }
        raise(SIGSTOP);
        execve(argv[0], argv, envp);
        dprintf(2, "appliance: exec %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    if (waitpid(program, &status, 0) != program || !WIFSTOPPED(status) ||
        ptrace(PTRACE_SETOPTIONS, program, nullptr,
               PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC |
                   PTRACE_O_EXITKILL) != 0) {
        dprintf(2, "appliance: cannot follow the program: %s\n", strerror(errno));
        kill(program, SIGKILL);
        _exit(kExitSandboxFailure);
    }
    ptrace(PTRACE_CONT, program, nullptr, nullptr);
    std::set<pid_t> live = {program};
    bool fProgramStarted = false;
    int started = 0;
    for (;;) {
        pid_t pid = waitpid(-1, &status, __WALL);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            _exit(kExitSandboxFailure);
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            live.erase(pid);
            if (pid == program) {
                EndAs(status);
            }
            continue;
        }
        if (!WIFSTOPPED(status)) {
            continue;
        }
        live.insert(pid);
        const int stopSignal = WSTOPSIG(status);
        const int event = status >> 16;
        int inject = 0;
        if (event == PTRACE_EVENT_EXEC && pid == program && !fProgramStarted) {
            fProgramStarted = true;
        } else if (event == PTRACE_EVENT_EXEC) {
            const std::string commandLine = CommandLineOf(pid);
            AppendProgram(pLog, commandLine);
            ++started;
            if (options.onProgram) {
                options.onProgram(started, commandLine);
            }
            if (started == options.killAtProgram) {
                pLog->killed = 1;
                for (pid_t p : live) {
                    kill(p, SIGKILL);
                }
            }
        } else if (event == 0 && stopSignal != SIGSTOP && stopSignal != SIGTRAP) {
            // A signal on its way to the process, not a stop of the tracing.
            inject = stopSignal;
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(intptr_t(inject)));
    }
}

// A command to the supervisor, which may have ended already (as after a
// start it failed): the write fails then, rather than ending the test with
// SIGPIPE.
bool SendCommand(int fd, char cmd)
{
    sigset_t pipeSignal;
    sigset_t old;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
    const bool fSent = WriteAll(fd, &cmd, 1);
    const struct timespec now = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return fSent;
}

struct SyncReply {
    std::vector<std::string> datagrams;
    std::vector<ProgressEvent> events;
    bool progressExists = false;
    std::string progress;
};

}  // namespace

struct Sandbox::Impl {
    SandboxConfig config;
    pid_t supervisor = -1;
    UniqueFd commandFd;
    UniqueFd replyFd;
    UniqueFd mntNs;
    UniqueFd ipcNs;
    UniqueFd rootFd;
    std::string procRoot;  // "/proc/<supervisor>/root"
    std::string error;
    bool unavailable = false;
    bool started = false;

    void Fail(const std::string &text, bool fUnavailable)
    {
        error = text;
        unavailable = fUnavailable;
    }
    bool Start();
    void Stop();
    SyncReply Sync();
    TreeSnapshot Snapshot() const;
    RunResult Execute(const std::function<int()> *pFn, const std::vector<std::string> &argv,
                      const RunOptions &options);
    // The emulated command (argv and envp of the emulator) is taken when
    // argv[0] is a program for the emulated processor.
    struct Command {
        char *const *argv;
        char *const *envp;
        char *const *emulatedArgv;
        char *const *emulatedEnvp;
    };
    [[noreturn]] void ChildMain(const std::function<int()> *pFn, const Command &command, const RunOptions &options,
                                int devNull, int outFd, int errFd, ProgramLog *pLog) const;
    int Wait(pid_t pid, int timeoutMs, RunResult *pResult) const;
};

bool Sandbox::Impl::Start()
{
    if (geteuid() != 0) {
        Fail("the appliance needs root", true);
        return false;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "vela-appliance-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr || mkdir((tmpl + "/ns").c_str(), 0700) != 0) {
        Fail("cannot make a temporary directory: " + std::string(strerror(errno)), false);
        return false;
    }
    config.tempDir = tmpl;

    int command[2];
    int reply[2];
    if (pipe2(command, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
        Fail("pipe: " + std::string(strerror(errno)), false);
        return false;
    }
    fflush(nullptr);
    supervisor = fork();
    if (supervisor == 0) {
        close(command[1]);
        close(reply[0]);
        RunSupervisor(config, command[0], reply[1]);
    }
    close(command[0]);
    close(reply[1]);
    commandFd.reset(command[1]);
    replyFd.reset(reply[0]);
    if (supervisor < 0) {
        Fail("fork: " + std::string(strerror(errno)), false);
        return false;
    }

    try {
        MessageReader reader(replyFd.get());
        auto status = static_cast<SetupStatus>(reader.U8());
        std::string text = reader.String();
        if (status != SetupStatus::Ok) {
            Fail(text, status == SetupStatus::Unavailable);
            return false;
        }
    } catch (const std::exception &e) {
        Fail(e.what(), false);
        return false;
    }
    procRoot = "/proc/" + std::to_string(supervisor) + "/root";
    std::string ns = "/proc/" + std::to_string(supervisor) + "/ns/";
    mntNs.reset(open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
    ipcNs.reset(open((ns + "ipc").c_str(), O_RDONLY | O_CLOEXEC));
    rootFd.reset(open((procRoot + config.rootDir()).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!mntNs.valid() || !ipcNs.valid() || !rootFd.valid()) {
        Fail("cannot reach the sandbox's namespaces: " + std::string(strerror(errno)), false);
        return false;
    }
    started = true;
    return true;
}

void Sandbox::Impl::Stop()
{
    rootFd.reset();
    mntNs.reset();
    ipcNs.reset();
    if (supervisor > 0) {
        SendCommand(commandFd.get(), kCmdQuit);
        commandFd.reset();
        int status;
        // The supervisor only has to unmount; do not wait for ever.
        for (int i = 0; i < 500 && waitpid(supervisor, &status, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
        if (waitpid(supervisor, &status, WNOHANG) == 0) {
            kill(supervisor, SIGKILL);
            waitpid(supervisor, &status, 0);
        }
        supervisor = -1;
    }
    commandFd.reset();
    replyFd.reset();
    if (!config.tempDir.empty()) {
        // The supervisor's mounts died with its namespace: what is left is
        // the empty skeleton on the host.
        std::error_code ec;
        std::filesystem::remove_all(config.tempDir, ec);
        config.tempDir.clear();
    }
    started = false;
}

SyncReply Sandbox::Impl::Sync()
{
    if (!SendCommand(commandFd.get(), kCmdSync)) {
        throw std::runtime_error("the sandbox's supervisor went away");
    }
    MessageReader reader(replyFd.get());
    SyncReply reply;
    for (uint64_t n = reader.U64(); n > 0; --n) {
        reply.datagrams.push_back(reader.String());
    }
    for (uint64_t n = reader.U64(); n > 0; --n) {
        ProgressEvent e;
        e.kind = static_cast<char>(reader.U8());
        e.offset = reader.U64();
        e.data = reader.String();
        e.contentAfter = reader.String();
        reply.events.push_back(std::move(e));
    }
    reply.progressExists = reader.U8() != 0;
    reply.progress = reader.String();
    return reply;
}

TreeSnapshot Sandbox::Impl::Snapshot() const
{
    TreeSnapshot snapshot;
    SnapshotTree(procRoot + config.upperDir(), "/", &snapshot);
    for (const char *szDir : kFreshDirs) {
        SnapshotTree(procRoot + JoinSandboxPath(config.rootDir(), szDir), szDir, &snapshot);
    }
    return snapshot;
}

void Sandbox::Impl::ChildMain(const std::function<int()> *pFn, const Command &command, const RunOptions &options,
                              int devNull, int outFd, int errFd, ProgramLog *pLog) const
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A group of its own, so a timeout ends the program's children too.
    setpgid(0, 0);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(devNull, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) {
        _exit(kExitSandboxFailure);
    }
    // Joining a mount namespace needs a file-system context of one's own,
    // which a program with threads (such as qemu-user's) shares.
    if (unshare(CLONE_FS) != 0 || setns(ipcNs.get(), CLONE_NEWIPC) != 0 || setns(mntNs.get(), CLONE_NEWNS) != 0) {
        dprintf(2, "appliance: setns: %s\n", strerror(errno));
        _exit(kExitSandboxFailure);
    }
    if (chroot(config.rootDir().c_str()) != 0 || chdir(options.cwd.c_str()) != 0) {
        dprintf(2, "appliance: chroot: %s\n", strerror(errno));
        _exit(kExitSandboxFailure);
    }
    const bool fEmulated = pFn == nullptr && config.emulation && IsElfFor(command.argv[0], config.emulation->machine);
    if (!fEmulated && !LoadSeccomp(options)) {
        dprintf(2, "appliance: cannot load the seccomp filter\n");
        _exit(kExitSandboxFailure);
    }
    if (pFn != nullptr) {
        int rc = kExitSandboxFailure;
        try {
            rc = (*pFn)();
        } catch (const std::exception &e) {
            dprintf(2, "appliance: exception: %s\n", e.what());
        }
        fflush(nullptr);
        _exit(rc);
    }
    if (fEmulated) {
        // The emulator runs the program in its own process and starts the
        // programs it execs as the host's: following the emulator follows
        // them.
        if (pLog != nullptr) {
            RunWatched(command.emulatedArgv, command.emulatedEnvp, options, pLog);
        }
        execve(command.emulatedArgv[0], command.emulatedArgv, command.emulatedEnvp);
        dprintf(2, "appliance: exec %s: %s\n", command.emulatedArgv[0], strerror(errno));
        _exit(127);
    }
    if (pLog != nullptr) {
        RunWatched(command.argv, command.envp, options, pLog);
    }
    execve(command.argv[0], command.argv, command.envp);
    dprintf(2, "appliance: exec %s: %s\n", command.argv[0], strerror(errno));
    _exit(127);
}

int Sandbox::Impl::Wait(pid_t pid, int timeoutMs, RunResult *pResult) const
{
    UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidFd.valid()) {
        pollfd pfd = {pidFd.get(), POLLIN, 0};
        int n;
        while ((n = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (n == 0) {
            pResult->timedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

RunResult Sandbox::Impl::Execute(const std::function<int()> *pFn, const std::vector<std::string> &argv,
                                 const RunOptions &options)
{
    RunResult result;
    if (!started) {
        throw std::logic_error("the sandbox is not started: " + error);
    }
    if (pFn == nullptr && argv.empty()) {
        throw std::invalid_argument("nothing to run");
    }
    SyncReply before = Sync();
    TreeSnapshot snapshotBefore = Snapshot();

    UniqueFd out(memfd_create("appliance-stdout", MFD_CLOEXEC));
    UniqueFd err(memfd_create("appliance-stderr", MFD_CLOEXEC));
    UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!out.valid() || !err.valid() || !devNull.valid()) {
        throw std::runtime_error("cannot prepare the program's standard streams");
    }
    std::vector<std::string> env = options.env.empty() ? DefaultEnv() : options.env;
    std::optional<SharedProgramLog> programLog;
    if (options.watched()) {
        if (pFn != nullptr) {
            throw std::invalid_argument("only programs are watched");
        }
        programLog.emplace();
        WithoutLeakCheck(env);
    }
    std::vector<char *> cArgv = CArgv(argv);
    std::vector<char *> cEnv = CArgv(env);
    std::vector<std::string> emulatedArgv;
    std::vector<std::string> emulatedEnv;
    if (config.emulation && !argv.empty()) {
        emulatedArgv = EmulatedArgv(*config.emulation, argv);
        emulatedEnv = EmulatedEnv(env, options);
    }
    std::vector<char *> cEmulatedArgv = CArgv(emulatedArgv);
    std::vector<char *> cEmulatedEnv = CArgv(emulatedEnv);
    const Command command = {cArgv.data(), cEnv.data(), cEmulatedArgv.data(), cEmulatedEnv.data()};

    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    }
    if (pid == 0) {
        ChildMain(pFn, command, options, devNull.get(), out.get(), err.get(),
                  programLog ? programLog->get() : nullptr);
    }
    int status = Wait(pid, options.timeoutMs, &result);
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    result.out = ReadWhole(out.get());
    result.err = ReadWhole(err.get());
    if (programLog) {
        result.programs = ProgramsOf(*programLog->get());
        result.killedAtProgram = programLog->get()->killed != 0;
    }

    SyncReply after = Sync();
    for (const std::string &d : after.datagrams) {
        result.syslog.push_back(ParseSyslogDatagram(d));
    }
    char progressChange = 0;
    for (const ProgressEvent &e : after.events) {
        switch (e.kind) {
        case 'C':
            result.progressCreated = true;
            progressChange = 'A';
            break;
        case 'W':
            result.progressWrites.push_back({e.offset, e.data, e.contentAfter});
            progressChange = progressChange ? progressChange : 'M';
            break;
        case 'T':
            result.progressTruncated = true;
            progressChange = progressChange ? progressChange : 'M';
            break;
        case 'U':
            progressChange = before.progressExists || progressChange == 'M' ? 'D' : 0;
            break;
        }
    }
    if (after.progressExists) {
        result.progress = after.progress;
    }

    auto hostHasPath = [](const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    };
    result.changes = DiffTrees(snapshotBefore, Snapshot(), hostHasPath);
    std::erase_if(result.changes, [](const FileChange &c) { return c.path == kProgressPath; });
    if (progressChange) {
        result.changes.push_back({progressChange, kProgressPath});
    }
    std::sort(result.changes.begin(), result.changes.end(),
              [](const FileChange &a, const FileChange &b) { return a.path < b.path; });

    result.updateLog = ReadFileIn(rootFd.get(), kUpdateLogPath);
    result.message = ReadFileIn(rootFd.get(), kMessagePath);
    return result;
}

namespace {

// What openat2 does with RESOLVE_IN_ROOT, step by step, where it is missing
// (qemu-user answers ENOSYS): each symbolic link is read and followed inside
// the root, an absolute one from the root, and ".." stops at the root.
int OpenInRoot(int rootFd, std::string_view sandboxPath)
{
    constexpr int kMaxLinks = 40;
    std::vector<std::string> resolved;
    std::vector<std::string> pending;  // the next component last
    auto push = [&pending](std::string_view path) {
        std::vector<std::string> parts;
        for (size_t at = 0; at <= path.size();) {
            size_t slash = path.find('/', at);
            slash = slash == std::string_view::npos ? path.size() : slash;
            parts.emplace_back(path.substr(at, slash - at));
            at = slash + 1;
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    auto joined = [&resolved](const std::string &last) {
        std::string path = ".";
        for (const std::string &part : resolved) {
            path += "/" + part;
        }
        return last.empty() ? path : path + "/" + last;
    };
    push(sandboxPath);
    for (int links = 0; !pending.empty();) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!resolved.empty()) {
                resolved.pop_back();
            }
            continue;
        }
        struct stat st;
        const std::string path = joined(name);
        if (fstatat(rootFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            resolved.push_back(name);
            continue;
        }
        char target[4096];
        const ssize_t cb = readlinkat(rootFd, path.c_str(), target, sizeof(target));
        if (cb <= 0 || size_t(cb) == sizeof(target) || ++links > kMaxLinks) {
            errno = ELOOP;
            return -1;
        }
        if (target[0] == '/') {
            resolved.clear();
        }
        push(std::string_view(target, size_t(cb)));
    }
    return openat(rootFd, joined("").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

std::optional<std::string> ReadFileIn(int rootFd, std::string_view sandboxPath)
{
    // Absolute symbolic links inside the appliance point into the appliance.
    open_how how = {};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    std::string path(sandboxPath);
    UniqueFd fd(static_cast<int>(syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof(how))));
    if (!fd.valid() && errno == ENOSYS) {
        fd.reset(OpenInRoot(rootFd, sandboxPath));
    }
    if (!fd.valid()) {
        return std::nullopt;
    }
    return ReadWhole(fd.get());
}

// ---- Sandbox ----

Sandbox::Sandbox() : impl_(std::make_unique<Impl>()) {}

Sandbox::~Sandbox()
{
    Stop();
}

Sandbox &Sandbox::SetInstaller(bool fInstaller)
{
    impl_->config.installer = fInstaller;
    return *this;
}

Sandbox &Sandbox::SetKernelFlag(const std::string &name, const std::string &value)
{
    impl_->config.kernelFlags.emplace_back(name, value);
    return *this;
}

Sandbox &Sandbox::SetEtcDefault(const std::string &name, const std::string &content)
{
    impl_->config.etcDefaults.emplace_back(name, content);
    return *this;
}

Sandbox &Sandbox::AddDevice(const std::string &name, mode_t mode, dev_t dev)
{
    impl_->config.devices.push_back({name, mode, dev});
    return *this;
}

Sandbox &Sandbox::AddStandardDevices()
{
    AddDevice("null", S_IFCHR | 0666, makedev(1, 3));
    AddDevice("zero", S_IFCHR | 0666, makedev(1, 5));
    AddDevice("full", S_IFCHR | 0666, makedev(1, 7));
    return AddDevice("urandom", S_IFCHR | 0666, makedev(1, 9));
}

Sandbox &Sandbox::AddDir(const std::string &sandboxPath, mode_t mode)
{
    impl_->config.layout.push_back({LayoutItem::Kind::Dir, sandboxPath, {}, mode, true});
    return *this;
}

Sandbox &Sandbox::AddFile(const std::string &sandboxPath, const std::string &content, mode_t mode)
{
    impl_->config.layout.push_back({LayoutItem::Kind::File, sandboxPath, content, mode, true});
    return *this;
}

Sandbox &Sandbox::AddSymlink(const std::string &target, const std::string &sandboxPath)
{
    impl_->config.layout.push_back({LayoutItem::Kind::Symlink, sandboxPath, target, 0, true});
    return *this;
}

Sandbox &Sandbox::Bind(const std::string &hostPath, const std::string &sandboxPath, bool readOnly)
{
    impl_->config.layout.push_back({LayoutItem::Kind::Bind, sandboxPath, hostPath, 0, readOnly});
    return *this;
}

Sandbox &Sandbox::InstallProgram(const std::string &hostPath, const std::string &sandboxPath)
{
    return Bind(hostPath, sandboxPath, true);
}

Sandbox &Sandbox::SetProgress(std::optional<std::string> content)
{
    impl_->config.progress = std::move(content);
    return *this;
}

Sandbox &Sandbox::AddSetupHook(SetupHook hook)
{
    impl_->config.hooks.push_back(std::move(hook));
    return *this;
}

Sandbox &Sandbox::SetEmulation(const Emulation &emulation)
{
    const std::string dir = kEmulationDir;
    Emulation inside = emulation;
    inside.emulator = dir + "/emulator";
    inside.loader = dir + "/loader";
    inside.preload = dir + "/preload.so";
    Bind(emulation.emulator, inside.emulator);
    Bind(emulation.loader, inside.loader);
    Bind(emulation.preload, inside.preload);
    for (size_t i = 0; i < emulation.libraryDirs.size(); ++i) {
        inside.libraryDirs[i] = dir + "/lib" + std::to_string(i);
        Bind(emulation.libraryDirs[i], inside.libraryDirs[i]);
    }
    impl_->config.emulation = std::move(inside);
    return *this;
}

bool Sandbox::Start()
{
    if (impl_->started) {
        return true;
    }
    if (!impl_->Start()) {
        std::string error = impl_->error;
        bool unavailable = impl_->unavailable;
        impl_->Stop();
        impl_->Fail(error, unavailable);
        return false;
    }
    return true;
}

const std::string &Sandbox::error() const
{
    return impl_->error;
}

bool Sandbox::unavailable() const
{
    return impl_->unavailable;
}

bool Sandbox::started() const
{
    return impl_->started;
}

RunResult Sandbox::Run(const std::vector<std::string> &argv, const RunOptions &options)
{
    return impl_->Execute(nullptr, argv, options);
}

RunResult Sandbox::RunFunction(const std::function<int()> &fn, const RunOptions &options)
{
    return impl_->Execute(&fn, {}, options);
}

std::string Sandbox::HostPath(std::string_view sandboxPath) const
{
    if (!impl_->started) {
        throw std::logic_error("the sandbox is not started");
    }
    return impl_->procRoot + JoinSandboxPath(impl_->config.rootDir(), sandboxPath);
}

std::optional<std::string> Sandbox::ReadFile(std::string_view sandboxPath) const
{
    if (!impl_->started) {
        throw std::logic_error("the sandbox is not started");
    }
    return ReadFileIn(impl_->rootFd.get(), sandboxPath);
}

std::string Sandbox::ProgressHostPath() const
{
    return HostPath(std::string(kProgressDir) + "/" + kProgressName);
}

void Sandbox::Stop()
{
    impl_->Stop();
}

// ---- RunResult ----

std::vector<std::string> RunResult::ProgressRecords() const
{
    std::vector<std::string> records;
    for (const ProgressWrite &w : progressWrites) {
        records.push_back(w.contentAfter);
    }
    return records;
}

std::vector<std::string> RunResult::SyslogMessages() const
{
    std::vector<std::string> messages;
    for (const SyslogLine &line : syslog) {
        messages.push_back(line.message);
    }
    return messages;
}

bool RunResult::Changed(std::string_view path) const
{
    return std::any_of(changes.begin(), changes.end(), [&](const FileChange &c) { return c.path == path; });
}

// "<PRI>Mmm dd hh:mm:ss TAG: MESSAGE", as the system library's client sends.
SyslogLine ParseSyslogDatagram(std::string_view datagram)
{
    SyslogLine line;
    line.raw = std::string(datagram);
    std::string_view rest = datagram;
    if (rest.starts_with('<')) {
        size_t close = rest.find('>');
        if (close != std::string_view::npos) {
            line.priority = atoi(std::string(rest.substr(1, close - 1)).c_str());
            rest.remove_prefix(close + 1);
        }
    }
    constexpr size_t kStampLength = 16;  // "Mmm dd hh:mm:ss "
    if (rest.size() > kStampLength && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':') {
        rest.remove_prefix(kStampLength);
    }
    size_t colon = rest.find(": ");
    if (colon != std::string_view::npos) {
        line.tag = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 2);
    }
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\0')) {
        rest.remove_suffix(1);
    }
    line.message = std::string(rest);
    return line;
}

}  // namespace vela::appliance
