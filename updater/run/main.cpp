#include <csignal>

#include "updater/run/command_line.h"

namespace {

// Whatever starts the updater may hand down an ignored SIGCHLD, which
// survives exec: every wait for a child (the decompression, system(), the
// programs run with an argument vector) would then fail with ECHILD and a
// good update would be rolled back. Blocked signals would hold the waits
// of the extraction too.
void ResetSignals()
{
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    ResetSignals();
    UPDT_RUN_FLAGS flags = {};
    int exitStatus = 0;
    if (UPDTStart(argc, argv, &flags, &exitStatus)) {
        return exitStatus;
    }
    return UPDTDispatch(argc, argv, &flags);
}
