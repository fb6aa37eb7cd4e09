/*
 * Checks that VLIBCProcFgets reads a line from a stream and retries a read interrupted by signals
 * only a limited number of times. It also checks that the caller's errno survives the call, and
 * that bad arguments are refused with an error record naming proc_fgets. Each interruption case
 * runs through VELA_EXPECT_CHILD_OK, whose returned text is empty on success or names the failure,
 * with a timer that feeds a line into a pipe after the set number of interruptions.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/interrupting_timer.h"

namespace {

constexpr int kCallerErrno = 1234;
// Write end of the pipe the current case reads from; FeedLine writes to it, so it must be set
// before the timer is created.
int gFeedFd = -1;

void FeedLine()
{
    ssize_t unused = write(gFeedFd, "line\n", 5);
    (void)unused;
}

TEST(ProcFgets, RetriesInterruptedLineReadsThreeTimesAndKeepsErrno)
{
    const struct {
        int interruptions;
        bool fLine;
    } cases[] = {{2, true}, {3, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.interruptions);
        VELA_EXPECT_CHILD_OK([&] {
            int rgfd[2];
            if (pipe(rgfd) != 0) {
                return vela::test::Errno("pipe");
            }
            gFeedFd = rgfd[1];
            FILE *pStream = fdopen(rgfd[0], "r");
            char buf[16] = "";
            char *szResult;
            {
                // The timer lives only inside this block, so it has ended before errno and the
                // result are examined.
                vela::test::InterruptingTimer timer(c.interruptions, FeedLine);
                errno = kCallerErrno;
                szResult = VLIBCProcFgets(buf, sizeof(buf), pStream);
            }
            if (errno != kCallerErrno) {
                return "errno became " + std::to_string(errno);
            }
            bool fLine = szResult == buf && std::string(buf) == "line\n";
            // Passes when whether a line arrived matches the case and, when none did, the result
            // is null rather than some other pointer.
            return fLine == c.fLine && (fLine || szResult == nullptr) ? "" : "got \"" + std::string(buf) + "\"";
        });
    }
}

TEST(ProcFgets, RefusesBadArguments)
{
    char buf[8];
    const struct {
        const char *szName;
        char *szBuf;
        int cb;
        FILE *pStream;
    } cases[] = {
        {"no buffer", nullptr, 8, stdin},
        {"zero size", buf, 0, stdin},
        {"negative size", buf, -1, stdin},
        {"no stream", buf, 8, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.szName);
        // A value no call produces, so any change shows the function touched errno.
        errno = kCallerErrno;
        EXPECT_EQ(nullptr, VLIBCProcFgets(c.szBuf, c.cb, c.pStream));
        EXPECT_EQ(kCallerErrno, errno);
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_STREQ("proc_fgets", VLIBCErrorGetFile());
    }
}

}  // namespace
