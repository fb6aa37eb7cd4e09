/*
 * Tests VLIBCProcAlive. It answers 1 for a running process and 0 for a child that has exited and
 * been reaped. It also answers 1 for a root-owned process checked from a child that has dropped to
 * another user.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"

namespace {

TEST(ProcAlive, TellsRunningFromEndedProcesses)
{
    EXPECT_EQ(1, VLIBCProcAlive(getpid()));
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the test framework's exit handlers and stream flushing in the forked copy.
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Reaped here, so the pid no longer names a process when it is checked below.
    ASSERT_EQ(pid, waitpid(pid, nullptr, 0));
    EXPECT_EQ(0, VLIBCProcAlive(pid));
}

TEST(ProcAlive, ProcessOfAnotherUserCounts)
{
    VELA_EXPECT_CHILD_OK([] {
        // The lambda answers an empty string on success, a text starting "skip:" when a
        // precondition is missing, and any other text on failure.
        if (geteuid() != 0) {
            return std::string("skip: needs root to become another user");
        }
        pid_t parent = getppid();  // runs as root
        // Setting all three user ids leaves no way back to root. From here this process lacks
        // permission over its parent, which must still be reported alive.
        if (setresuid(65534, 65534, 65534) != 0) {
            return vela::test::Errno("skip: setresuid");
        }
        return VLIBCProcAlive(parent) == 1 ? "" : std::string("root's process not seen");
    });
}

}  // namespace
