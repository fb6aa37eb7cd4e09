/*
 * Checks VLIBCProcWrite. A write blocked on a full pipe and interrupted by signals is retried,
 * with three attempts in all, and errno is kept at the caller's value. Bad arguments are refused
 * with an error record naming proc_write. A write that fails for another reason returns -1 at once
 * and leaves the cleared record at 0.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/interrupting_timer.h"

namespace {

constexpr int kCallerErrno = 1234;
// Read end of the full pipe; Drain empties it to make room for the pending write.
int gDrainFd = -1;

void Drain()
{
    char buf[4096];
    // The read end stays non-blocking, since only the write end's flags are reset below, so this
    // loop stops when the pipe is empty instead of waiting.
    while (read(gDrainFd, buf, sizeof(buf)) > 0) {
    }
}

// The pipe is full; room appears after the n-th interruption.
TEST(ProcWrite, RetriesInterruptedWritesThreeTimesAndKeepsErrno)
{
    const struct {
        int interruptions;
        ssize_t result;
    } cases[] = {{2, 1}, {3, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interruptions);
        VELA_EXPECT_CHILD_OK([&] {
            int rgfd[2];
            if (pipe2(rgfd, O_NONBLOCK) != 0) {
                return vela::test::Errno("pipe");
            }
            char block[4096] = {};
            // Whole blocks until one no longer fits, then single bytes until even one fails, so no
            // room is left at all.
            while (write(rgfd[1], block, sizeof(block)) > 0 || write(rgfd[1], block, 1) > 0) {
            }
            // Back to blocking, so the write under test waits until it is interrupted or room
            // appears.
            fcntl(rgfd[1], F_SETFL, 0);
            gDrainFd = rgfd[0];
            ssize_t result;
            {
                vela::test::InterruptingTimer timer(c.interruptions, Drain);
                errno = kCallerErrno;
                result = VLIBCProcWrite(rgfd[1], "x", 1);
            }
            if (errno != kCallerErrno) {
                return "errno became " + std::to_string(errno);
            }
            return result == c.result ? "" : "write returned " + std::to_string(result);
        });
    }
}

TEST(ProcWrite, RefusesBadArgumentsAndKeepsErrnoOfFailedCall)
{
    errno = kCallerErrno;
    EXPECT_EQ(-1, VLIBCProcWrite(1, "x", 0));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    EXPECT_STREQ("proc_write", VLIBCErrorGetFile());
    EXPECT_EQ(-1, VLIBCProcWrite(-1, "x", 1));
    EXPECT_EQ(-1, VLIBCProcWrite(1, nullptr, 1));
    VLIBCErrorSet(0, nullptr, 0);
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(-1, VLIBCProcWrite(fd, "x", 1));  // EBADF: no retry, no record
    EXPECT_EQ(0, VLIBCErrorGetCode());
    EXPECT_EQ(kCallerErrno, errno);
    close(fd);
}

}  // namespace
