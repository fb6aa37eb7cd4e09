// -a: the check of the recovery patch that an update left on the system
// partition, on the emulated appliance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/checksum_list.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::MatchesRegex;
using ::testing::Not;

using Files = std::vector<std::pair<std::string, std::string>>;

// The updater's exit status when the recovery patch fails to verify; every failure test expects
// it, including a root that holds no patch at all.
constexpr int kExitNotVerified = 255;

// The zImage is 2000 bytes long, so changing index 1000 in the failure test falls inside it and
// leaves the length unchanged.
const Files kPatchFiles = {{"zImage", std::string(2000, 'z')}, {"uboot_do_upd.sh", "#!/bin/sh\nexit 0\n"}};

class RecoverPatchCheckTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (!IsSkipped()) {
            InstallCksum(sandbox_);
        }
    }

    // The recovery patch below root; no list when list is unset.
    void LayOutPatch(const std::string &root, const Files &files, const std::optional<std::string> &list)
    {
        std::string dir = root + "/.vela/patch";
        sandbox_.AddDir(dir);
        for (const auto &[name, content] : files) {
            sandbox_.AddFile(dir + "/" + name, content);
        }
        // An empty string still writes an empty checksum.vela; only nullopt leaves the file out,
        // which separates "/empty-list" from "/no-list".
        if (list) {
            sandbox_.AddFile(dir + "/checksum.vela", *list);
        }
    }
};

TEST_F(RecoverPatchCheckTest, APatchThatVerifiesExitsWithZero)
{
    // The list is built from the same files that are laid out, so every checksum matches.
    LayOutPatch("/tmpRoot", kPatchFiles, BuildChecksumList(kPatchFiles));

    RunResult result = RunUpdater({"-a", "/tmpRoot"});

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.SyslogMessages(), Not(Contains(MatchesRegex(".*fail to verify recover patch.*"))));
}

TEST_F(RecoverPatchCheckTest, APatchThatDoesNotVerifyExitsWith255AndSaysWhere)
{
    struct Case {
        const char *root;
        Files files;                     // what lies in the patch directory
        std::optional<std::string> list;  // its checksum.vela
    };
    Files changed = kPatchFiles;
    // Changes one byte of the zImage copy only, so the list built from the unchanged files no
    // longer matches it.
    changed[0].second[1000] = 'Z';
    const std::string list = BuildChecksumList(kPatchFiles);
    // Each case carries exactly one defect: a changed file, a listed file that is missing, an
    // empty list, or no list.
    const Case kCases[] = {
        {"/changed-image", changed, list},
        {"/missing-file", {kPatchFiles[1]}, list},
        {"/empty-list", kPatchFiles, ""},
        {"/no-list", kPatchFiles, std::nullopt},
    };
    for (const Case &c : kCases) {
        LayOutPatch(c.root, c.files, c.list);
    }
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.root);
        RunResult result = RunUpdater({"-a", c.root});

        EXPECT_EQ(result.exitStatus, kExitNotVerified);
        // The message must name the patch directory below the root given to -a, for example
        // "/no-list/.vela/patch".
        std::string where = std::string(c.root) + "/.vela/patch";
        EXPECT_THAT(result.SyslogMessages(),
                    Contains(MatchesRegex("updater:[0-9]+ fail to verify recover patch at " + where)));
        EXPECT_EQ(result.progress, std::nullopt) << "the check writes no progress record";
    }
}

// With no patch directory at all, the check fails the same way as with a broken patch.
TEST_F(RecoverPatchCheckTest, ARootWithoutARecoveryPatchDoesNotVerify)
{
    RunResult result = RunUpdater({"-a", "/nowhere"});

    EXPECT_EQ(result.exitStatus, kExitNotVerified);
    EXPECT_THAT(result.SyslogMessages(),
                Contains(MatchesRegex("updater:[0-9]+ fail to verify recover patch at /nowhere/.vela/patch")));
}

}  // namespace
}  // namespace vela::appliance
