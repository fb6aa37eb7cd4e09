/*
 * Runs the pre-update or post-update hook table against the running system's build number, which
 * is read from the system version file. Each row up to the first one without an action is filtered
 * by its version; when the row applies, its action runs in a forked child, and the child's exit
 * status or signal becomes the row's status. A failing hard pre-hook stops the pre-hook run and
 * its status is returned. Post-hook failures are only logged, and the post run returns 0.
 */
#include "updater/hooks/hooks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "core/saturated_int32.h"
#include "core/vlibc_file.h"
#include "core/vlibc_proc.h"
#include "updater/common/log.h"
#include "updater/common/version.h"

namespace {

constexpr const char kSourceName[] = "updater_hook";
constexpr int kCbBuildNumber = 16;
// A child ended by a signal is reported as the shell reports it.
constexpr int kSignalStatusBase = 128;

// The only pre-hook is a hard no-op for every build; the post table has no rows before its end
// marker.
constexpr UPDT_HOOK kPreHooks[] = {
    {0, UPDTHookNop, kHookTypeHard},
    {0, nullptr, 0},
};
constexpr UPDT_HOOK kPostHooks[] = {
    {0, nullptr, 0},
};

int32_t ReadBuildNumber()
{
    char szBuild[kCbBuildNumber] = {};
    if (VLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        UPDT_LOG("Failed to get buildnum from %s", kSysVersionFile);
        szBuild[0] = '\0';
    }
    // A missing key leaves an empty string, and the parse saturates, so a number that is too long
    // stays within int32.
    return vela::SaturatedInt32(szBuild);
}

int RunPreHooks(const UPDT_HOOK *rgHooks, int32_t build)
{
    for (const UPDT_HOOK *pHook = rgHooks; pHook->action != nullptr; ++pHook) {
        int status = UPDTExecHook(pHook, build);
        if (status != 0 && pHook->type == kHookTypeHard) {
            UPDT_LOG("upgrade flow is interruptted by hard type pre-hook, err=%d", status);
            return status;
        }
    }
    return 0;
}

int RunPostHooks(const UPDT_HOOK *rgHooks, int32_t build)
{
    for (const UPDT_HOOK *pHook = rgHooks; pHook->action != nullptr; ++pHook) {
        int status = UPDTExecHook(pHook, build);
        if (status != 0) {
            UPDT_LOG("post-hook of version %d failed, err=%d", pHook->version, status);
        }
    }
    return 0;
}

int RunAndReport(const UPDT_HOOK &hook)
{
    int status = UPDTRunHookAction(hook.action);
    if (status != 0) {
        UPDT_LOG("failed to execute action: %d", hook.version);
    }
    return status;
}

}  // namespace

int UPDTHookNop()
{
    return 0;
}

int UPDTRunHookAction(UPDT_HOOK_ACTION action)
{
    if (action == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    pid_t pid = VLIBCProcForkCloseIo();
    if (pid < 0) {
        UPDT_LOG("fork failed");
        return -1;
    }
    if (pid == 0) {
        // Nothing of the parent's state (exit handlers, stdio buffers) runs
        // in the child.
        _exit(action());
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it, so the child is still reaped and its status
    // read.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Without the child's status the action cannot count as done.
            UPDT_LOG("failed to wait for hook action [%m]");
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        // A child killed by signal 9 gives 137, which lies outside the 0 to 255 range of exit
        // statuses.
        return kSignalStatusBase + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UPDTExecHook(const UPDT_HOOK *pHook, int32_t build)
{
    if (pHook == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    if (pHook->version == 0) {
        return RunAndReport(*pHook);
    }
    // Both sides are compared as unsigned: version 5 with build 7 is skipped, and with build 5 it
    // runs; a negative build becomes a huge value and skips every versioned hook.
    if (static_cast<uint32_t>(pHook->version) < static_cast<uint32_t>(build)) {
        return 0;
    }
    UPDT_LOG("execute hook action for version: %d", pHook->version);
    return RunAndReport(*pHook);
}

int UPDTRunHookTable(const UPDT_HOOK *rgHooks, int fPre, int32_t build)
{
    if (rgHooks == nullptr) {
        UPDT_LOG("bad parameter");
        return -1;
    }
    // Only fPre equal to 1 applies the pre-hook rules; any other value runs the rows as
    // post-hooks.
    return fPre == 1 ? RunPreHooks(rgHooks, build) : RunPostHooks(rgHooks, build);
}

int UPDTRunHooks(int fPre)
{
    int32_t build = ReadBuildNumber();
    return UPDTRunHookTable(fPre == 1 ? kPreHooks : kPostHooks, fPre, build);
}
