// Pre- and post-update hooks: small actions compiled into the program for
// running systems up to a build, each run in a child process of its own.
#pragma once

#include <cstdint>

using UPDT_HOOK_ACTION = int (*)();

struct UPDT_HOOK {
    int32_t version;          // highest build the hook applies to; 0: every build
    UPDT_HOOK_ACTION action;  // 0 success, else the failure status; NULL ends a table
    int32_t type;             // kHookTypeHard, or soft
};

// A failing pre-hook of this type stops the pre-hook run.
inline constexpr int32_t kHookTypeHard = 2;

// Pre-hooks (fPre 1) or post-hooks (any other value) of the running
// system's build. Pre: 0 or the status of the first failing hard pre-hook;
// post: 0.
int UPDTRunHooks(int fPre);

// The rows of rgHooks up to the first without an action, run as
// UPDTRunHooks runs its tables, against build.
int UPDTRunHookTable(const UPDT_HOOK *rgHooks, int fPre, int32_t build);

// 0 when the hook succeeded or does not apply to build; the action's
// status when it failed; -1 for a NULL row.
int UPDTExecHook(const UPDT_HOOK *pHook, int32_t build);

// Runs the action in a child: the child's exit status (0 to 255), 128 plus
// the signal that ended it, or -1 when no child could be started or waited
// for.
int UPDTRunHookAction(UPDT_HOOK_ACTION action);

// The action that does nothing: 0.
int UPDTHookNop();
