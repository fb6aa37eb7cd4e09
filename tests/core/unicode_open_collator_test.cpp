#include <gtest/gtest.h>

#include <cstdlib>
#include <unicode/uclean.h>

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
// the process, so the scenario runs in a freshly started copy of this test
// program (the "threadsafe" death-test style re-executes it) where only this
// test runs.
TEST(UnicodeOpenCollator, TriedAgainAfterFailedOpenThenKept)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(_exit(RunCollatorRetry()), ::testing::ExitedWithCode(kAllHeld), "");
}

}  // namespace
