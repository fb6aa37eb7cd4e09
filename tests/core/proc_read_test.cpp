/*
 * Checks VLIBCProcRead. A read interrupted by signals is retried, with three attempts in all, and
 * errno is left at the caller's value. Bad arguments are refused with an error record naming
 * proc_read, without any read. Short reads, end of file and failures come back as the underlying
 * read gives them. Interruption cases run through VELA_EXPECT_CHILD_OK with a timer that writes
 * four bytes into the pipe after the set number of interruptions.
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
// Write end of the current pipe; Feed puts "data" into it, so it must be set before the timer is
// created.
int gFeedFd = -1;

void Feed()
{
    ssize_t unused = write(gFeedFd, "data", 4);
    (void)unused;
}

// Data arrives after the n-th interruption: two interruptions still leave a
// third attempt, three do not.
TEST(ProcRead, RetriesInterruptedReadsThreeTimesAndKeepsErrno)
{
    const struct {
        int interruptions;
        ssize_t result;
    } cases[] = {{1, 4}, {2, 4}, {3, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interruptions);
        VELA_EXPECT_CHILD_OK([&] {
            int rgfd[2];
            if (pipe(rgfd) != 0) {
                return vela::test::Errno("pipe");
            }
            gFeedFd = rgfd[1];
            char buf[16];
            ssize_t result;
            {
                vela::test::InterruptingTimer timer(c.interruptions, Feed);
                errno = kCallerErrno;
                result = VLIBCProcRead(rgfd[0], buf, sizeof(buf));
            }
            // errno must keep the caller's value even in the case that fails with -1.
            if (errno != kCallerErrno) {
                return "errno became " + std::to_string(errno);
            }
            return result == c.result ? "" : "read returned " + std::to_string(result);
        });
    }
}

TEST(ProcRead, RefusesBadArgumentsWithoutCall)
{
    char buf[4];
    const struct {
        const char *szName;
        int fd;
        void *pBuf;
        size_t cb;
    } cases[] = {
        {"negative descriptor", -1, buf, sizeof(buf)},
        {"no buffer", 0, nullptr, sizeof(buf)},
        {"zero bytes", 0, buf, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        errno = kCallerErrno;
        EXPECT_EQ(-1, VLIBCProcRead(c.fd, c.pBuf, c.cb));
        EXPECT_EQ(kCallerErrno, errno);
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_STREQ("proc_read", VLIBCErrorGetFile());
    }
}

TEST(ProcRead, ShortReadAndEndOfFileComeBackUnchanged)
{
    int rgfd[2];
    ASSERT_EQ(0, pipe(rgfd));
    ASSERT_EQ(2, write(rgfd[1], "ab", 2));
    close(rgfd[1]);
    char buf[16];
    errno = EBADF;  // the caller's value, kept across success and failure
    EXPECT_EQ(2, VLIBCProcRead(rgfd[0], buf, sizeof(buf)));
    // The write end was closed above, so after the 2 bytes the next read sees end of file and
    // returns 0.
    EXPECT_EQ(0, VLIBCProcRead(rgfd[0], buf, sizeof(buf)));
    close(rgfd[0]);
    EXPECT_EQ(-1, VLIBCProcRead(rgfd[0], buf, sizeof(buf)));  // closed: fails at once
    EXPECT_EQ(EBADF, errno);
}

}  // namespace
