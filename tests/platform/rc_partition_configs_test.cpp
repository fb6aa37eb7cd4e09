// The partition query runs "/sbin/sfdisk"; here a script stands in for it
// inside a private root, recording its arguments and printing a chosen line.
#include <gtest/gtest.h>

#include <string>

#include "disk/vela_disk.h"
#include "support/child_sandbox.h"
#include "support/files.h"

namespace vela::test {
namespace {

// A stand-in that records "$*" and prints szOutput (nothing when NULL).
std::string InstallSfdisk(const char *szOutput)
{
    // Each run appends one line to /tmp/sfdisk.args, so the number of lines counts the runs and an
    // absent file proves the tool never ran.
    std::string script = "#!/bin/sh\necho \"$*\" >> /tmp/sfdisk.args\n";
    if (szOutput != nullptr) {
        if (std::string why = WriteText("/tmp/sfdisk.out", szOutput); !why.empty()) {
            return why;
        }
        script += "cat /tmp/sfdisk.out\n";
    }
    // Returns the error text of whichever write failed, or an empty string on success.
    return WriteFileWithParents(SZ_SFDISK_PATH, script, 0755);
}

struct QUERY {
    int64_t result;
    uint64_t start;
    uint32_t type;
};

QUERY Query(int32_t partNo, const char *szDisk)
{
    // start and type begin as 0xAAAA and 0xBBBB, so a failing call that writes them anyway shows
    // up.
    QUERY q{0, 0xAAAA, 0xBBBB};
    q.result = RCPartitionConfigs(partNo, szDisk, &q.start, &q.type);
    return q;
}

// Failures are concatenated, so an empty total means every check passed.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

class RCPartitionConfigsTest : public ::testing::Test {
protected:
    void RunInRoot(const std::function<std::string()> &body)
    {
        RunInSandbox(body, {.fMiniRoot = true});
    }
};

TEST_F(RCPartitionConfigsTest, DiskWithAndWithoutDevPrefixRunTheSameCommand)
{
    RunInRoot([] {
        if (std::string why = InstallSfdisk("/dev/sda3 100 299 200 fd Linux\n"); !why.empty()) {
            return why;
        }
        QUERY a = Query(3, "/dev/sda");
        QUERY b = Query(3, "sda");
        std::string args = ReadFile("/tmp/sfdisk.args");
        // From "/dev/sda3 100 299 200 fd Linux", the second field gives start 100, the fourth
        // gives the result 200, and the fifth is read as hex, 0xfd. Both disk spellings produce
        // the same argument line.
        return Expect(a.result == 200 && a.start == 100 && a.type == 0xfd, "with /dev/") +
               Expect(b.result == 200 && b.start == 100 && b.type == 0xfd, "without /dev/") +
               Expect(args == "-l -uS -N3 /dev/sda\n-l -uS -N3 /dev/sda\n", "arguments: " + args);
    });
}

TEST_F(RCPartitionConfigsTest, OnlyTheFirstLineCounts)
{
    RunInRoot([] {
        if (std::string why = InstallSfdisk("/dev/sda1 1 2 3 83\n/dev/sda1 100 299 200 fd Linux\n");
            !why.empty()) {
            return why;
        }
        QUERY q = Query(1, "sda");
        // The first line ends right after the type 83, but a field must follow the type. The valid
        // second line is never consulted, so the sentinels stay as they were.
        return Expect(q.result == -1 && q.start == 0xAAAA && q.type == 0xBBBB,
                      "a first line ending behind the type must fail");
    });
}

TEST_F(RCPartitionConfigsTest, NoOutputOrNoProgramFails)
{
    RunInRoot([] {
        std::string failures;
        QUERY missing = Query(1, "sda");
        failures += Expect(missing.result == -1 && missing.start == 0xAAAA, "without a program");
        if (std::string why = InstallSfdisk(nullptr); !why.empty()) {
            return why;
        }
        QUERY silent = Query(1, "sda");
        failures += Expect(silent.result == -1 && silent.type == 0xBBBB, "without output");
        return failures;
    });
}

TEST_F(RCPartitionConfigsTest, RefusedArgumentsRunNothing)
{
    RunInRoot([] {
        if (std::string why = InstallSfdisk("/dev/sda1 1 2 3 83 x\n"); !why.empty()) {
            return why;
        }
        uint64_t start = 0;
        uint32_t type = 0;
        std::string longDisk(59, 'd');  // "/dev/" + 59 characters do not fit 64 bytes
        std::string failures;
        failures += Expect(Query(0, "sda").result == -1, "partition 0");
        failures += Expect(Query(-1, "sda").result == -1, "partition -1");
        failures += Expect(Query(1, nullptr).result == -1, "NULL disk");
        failures += Expect(RCPartitionConfigs(1, "sda", nullptr, &type) == -1, "NULL start");
        failures += Expect(RCPartitionConfigs(1, "sda", &start, nullptr) == -1, "NULL type");
        failures += Expect(Query(1, longDisk.c_str()).result == -1, "cut disk name");
        // Checked before the last query, because that query is the one expected to run the tool.
        failures += Expect(access("/tmp/sfdisk.args", F_OK) != 0, "the tool ran");
        // 58 characters plus "/dev/" make 63, which leaves room for the terminator in 64 bytes.
        // The result 3 is the fourth field of the installed output.
        std::string fits(58, 'd');
        failures += Expect(Query(1, fits.c_str()).result == 3, "longest disk name");
        return failures;
    });
}

}  // namespace
}  // namespace vela::test
