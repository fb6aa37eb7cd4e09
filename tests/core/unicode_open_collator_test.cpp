#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unicode/uclean.h>
#include <unistd.h>

#include "core/vlibc.h"

namespace {

TEST(UnicodeOpenCollator, OpenedOnceAndKept)
{
    UCollator *pCollator = VLIBCUnicodeOpenCollator();
    ASSERT_NE(nullptr, pCollator);
    EXPECT_EQ(pCollator, VLIBCUnicodeOpenCollator());
}

// ICU's allocator for the retry test: counts every request and fails them
// while gFailAllocations is set.
bool gFailAllocations = false;
int gAllocations = 0;

void *CountingAlloc(const void *, size_t cb)
{
    ++gAllocations;
    return gFailAllocations ? nullptr : malloc(cb);
}

void *CountingRealloc(const void *, void *p, size_t cb)
{
    ++gAllocations;
    return gFailAllocations ? nullptr : realloc(p, cb);
}

void PlainFree(const void *, void *p)
{
    free(p);
}

// Steps of the retry scenario; the child exits with the number of the
// first one that went wrong, 0 when all held.
enum RetryStep {
    kAllHeld = 0,
    kAllocatorRefused,
    kWarmUpFailed,
    kFailedOpenNotReported,
    kNotTriedAgain,
    kRetryFailed,
    kNotKept,
};

RetryStep RunCollatorRetry()
{
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, CountingAlloc, CountingRealloc, PlainFree, &status);
    if (U_FAILURE(status)) {
        return kAllocatorRefused;
    }
    // ICU loads its root collation data once per process and remembers a
    // failure of that load for good; the open is made to fail after it, where
    // a later attempt can succeed.
    UCollator *pWarm = ucol_open("", &status);
    if (pWarm == nullptr) {
        return kWarmUpFailed;
    }
    ucol_close(pWarm);

    gFailAllocations = true;
    int allocationsBefore = gAllocations;
    if (VLIBCUnicodeUtf8StrCaseCmp("a", "b") != -2 || VLIBCErrorGetCode() != ERR_OPEN_FAILED ||
        std::string("unicode_open_collator") != VLIBCErrorGetFile() ||
        gAllocations == allocationsBefore) {
        return kFailedOpenNotReported;
    }
    allocationsBefore = gAllocations;
    if (VLIBCUnicodeOpenCollator() != nullptr || gAllocations == allocationsBefore) {
        return kNotTriedAgain;
    }

    gFailAllocations = false;
    if (VLIBCUnicodeUtf8StrCaseCmp("a", "b") != -1) {
        return kRetryFailed;
    }
    UCollator *pCollator = VLIBCUnicodeOpenCollator();

    // Once open, the collator is reused: no new open asks ICU for memory.
    gFailAllocations = true;
    allocationsBefore = gAllocations;
    if (VLIBCUnicodeOpenCollator() != pCollator || VLIBCUnicodeUtf8StrCaseCmp("b", "A") != 1 ||
        gAllocations != allocationsBefore) {
        return kNotKept;
    }
    return kAllHeld;
}

// The allocator can only be replaced before ICU has allocated anything in
// the process. In this test program that holds only before main, when no
// test has run yet: the scenario runs in a child forked during static
// initialisation, and the test collects its verdict. (A re-executed copy of
// the program would need the kernel to run the binary again, which an
// emulated target may not offer.)
pid_t StartRetryChild()
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        _exit(RunCollatorRetry());
    }
    return pid;
}

const pid_t gRetryChild = StartRetryChild();

TEST(UnicodeOpenCollator, TriedAgainAfterFailedOpenThenKept)
{
    ASSERT_GT(gRetryChild, 0) << "fork failed";
    int status = 0;
    ASSERT_EQ(gRetryChild, waitpid(gRetryChild, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(kAllHeld, WEXITSTATUS(status)) << "first step that went wrong";
}

}  // namespace
