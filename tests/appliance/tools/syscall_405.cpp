// Preloaded into a program that the emulated appliance runs under a
// user-mode emulator. There, system call 405 (the flash driver's buffer:
// argument 1 reserves it, 0 gives it back) is clock_adjtime64, which the
// emulator answers by itself without asking the kernel, so the sandbox's
// seccomp filter can never reach it. This `syscall` answers 405 as that
// filter does: with the errno of APPLIANCE_405_ARG1 or APPLIANCE_405_ARG0
// for the argument 1 or 0 (0: the call succeeds), and otherwise with
// ENOSYS, as this machine's kernel does for the number. Every other number
// passes on unchanged. The two variables are taken out of the environment
// at load time, so the program and its children never see them.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

constexpr long kFlashBufferSyscall = 405;
constexpr int kUnset = -1;

int gErrnoArg1 = kUnset;
int gErrnoArg0 = kUnset;

int TakeErrno(const char *szName)
{
    int value = kUnset;
    if (const char *szValue = getenv(szName)) {
        char *pEnd = nullptr;
        const long parsed = strtol(szValue, &pEnd, 10);
        if (pEnd != szValue && *pEnd == '\0' && parsed >= 0 && parsed < 4096) {
            value = int(parsed);
        }
        unsetenv(szName);
    }
    return value;
}

__attribute__((constructor)) void TakeSettings()
{
    gErrnoArg1 = TakeErrno("APPLIANCE_405_ARG1");
    gErrnoArg0 = TakeErrno("APPLIANCE_405_ARG0");
}

long Answer(int error)
{
    if (error == 0) {
        return 0;
    }
    errno = error;
    return -1;
}

using SyscallFn = long (*)(long, ...);

}  // namespace

extern "C" long syscall(long number, ...) __THROW
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &arg : a) {
        arg = va_arg(args, long);
    }
    va_end(args);
    if (number == kFlashBufferSyscall) {
        if (a[0] == 1 && gErrnoArg1 != kUnset) {
            return Answer(gErrnoArg1);
        }
        if (a[0] == 0 && gErrnoArg0 != kUnset) {
            return Answer(gErrnoArg0);
        }
        return Answer(ENOSYS);
    }
    static const auto next = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
    return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
