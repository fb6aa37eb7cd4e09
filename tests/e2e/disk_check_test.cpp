// -d on the emulated appliance: the installer asks whether a package may be
// installed over the system on disk; the exit status is the answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/volumes.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;


// Builds the VERSION text of a system partition with minor version 0 and build phase 2.
// SystemVersion(6, 7000) appears in the update log as version 6.0.7000.
std::string SystemVersion(int major, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"0\"\nbuildphase=\"2\"\nbuildnumber=\"" +
           std::to_string(build) + "\"\nproductversion=\"" + std::to_string(major) + ".0\"\n";
}

// Builds the package's VERSION with build phase 1 and every extract size set to 1. An empty unique
// leaves the unique line out, which PackageWithoutUnique expects to end with 9.
std::string PackageVersion(int major, int build, const std::string &unique = "kvr_armada")
{
    std::string text = unique.empty() ? "" : "unique=\"" + unique + "\"\n";
    return text + "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"0\"\nbuildphase=\"1\"\n" +
           "productversion=\"" + std::to_string(major) + ".0\"\nbuildnumber=\"" + std::to_string(build) +
           "\"\nextractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n"
           "velahdpackimgextractsize=\"1\"\n";
}

// One row: what lies on disk and in the package, how the run is started, and what it must report.
struct DISK_CASE {
    const char *szName;
    bool fInstaller = true;
    bool fRaid = false;
    std::optional<std::string> diskVersion = {};     // unset: no system partition device
    std::optional<std::string> packageVersion = {};  // in /volume1/upd@te
    std::vector<std::string> extraArgs = {};
    int exitStatus = 0;
    std::string logged = {};   // a syslog message that must appear
    std::string logText = {};  // the update-log line after the start line
};

void PrintTo(const DISK_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

// Unset fields keep the defaults above, so a row runs in the installer, without RAID and without
// extra arguments, and expects exit 0.
const DISK_CASE kCases[] = {
    {.szName = "OutsideTheInstaller",
     .fInstaller = false,
     .diskVersion = SystemVersion(6, 7000),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 255,
     .logged = "Bad parameters: is network install: 0"},
    {.szName = "SystemPartitionNotMountable",
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 5,
     .logged = "fail to mount root partition at /tmpRoot"},
    {.szName = "NoReadableSystemOnDisk",
     .diskVersion = "majorversion=\"6\"\n",
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 0},
    {.szName = "PackageWithoutVersionFile", .diskVersion = SystemVersion(6, 7000), .exitStatus = 7},
    {.szName = "PackageWithoutUnique",
     .diskVersion = SystemVersion(6, 7000),
     .packageVersion = PackageVersion(6, 7300, ""),
     .exitStatus = 9},
    {.szName = "NewerPackage",
     .diskVersion = SystemVersion(6, 7000),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 0,
     .logText = "Upgrade from version 6.0.7000 to version 6.0.7300"},
    {.szName = "SameBuild",
     .diskVersion = SystemVersion(6, 7300),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 0,
     .logText = "Upgrade from version 6.0.7300 to version 6.0.7300"},
    {.szName = "OlderPackage",
     .diskVersion = SystemVersion(6, 7301),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 10,
     .logged = "orgBuildNumber = 7301, newBuildNumber=7300"},
    {.szName = "PackageMajorVersion1",
     .diskVersion = SystemVersion(6, 7000),
     .packageVersion = PackageVersion(1, 7300),
     .exitStatus = 13,
     .logged = "orgMajorVersion=6, patch version: 1"},
    // The installer does not apply the running system's minimum version to
    // the system on disk.
    {.szName = "VeryOldSystemOnDisk",
     .diskVersion = SystemVersion(4, 3000),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 0,
     .logText = "Upgrade from version 4.0.3000 to version 6.0.7300"},
    {.szName = "RaidSystemPartition",
     .fRaid = true,
     .diskVersion = SystemVersion(6, 7301),
     .packageVersion = PackageVersion(6, 7300),
     .exitStatus = 10},
    {.szName = "TakesPrecedenceOverThePatchCheck",
     .diskVersion = SystemVersion(6, 7000),
     .packageVersion = PackageVersion(6, 7300),
     .extraArgs = {"-a", "/"},
     .exitStatus = 0,
     .logText = "Upgrade from version 6.0.7000 to version 6.0.7300"},
};

class DiskCheckTest : public ApplianceTest, public ::testing::WithParamInterface<DISK_CASE> {
protected:
    Storage storage_;
};

TEST_P(DiskCheckTest, ExitStatusAnswers)
{
    const DISK_CASE &c = GetParam();
    // The running system stays at 6.0.7000 in every row; only the system on disk differs.
    // VeryOldSystemOnDisk still answers 0 with 4.0.3000 on disk.
    sandbox_.SetInstaller(c.fInstaller)
        .SetKernelFlag("vela_dyn_module", "0")
        .SetEtcDefault("VERSION", SystemVersion(6, 7000))
        .SetEtcDefault("velainfo.conf", c.fRaid ? "supportraid=\"yes\"\n" : "supportraid=\"no\"\n");
    if (c.packageVersion) {
        sandbox_.AddFile("/volume1/upd@te/VERSION", *c.packageVersion);
    }
    if (c.diskVersion) {
        // A RAID system partition sits on md0 and a plain one on sda1. Its unique line matches the
        // package's default "kvr_armada".
        storage_.AddSystemOnDisk(c.fRaid ? "md0" : "sda1", *c.diskVersion, "unique=\"kvr_armada\"\n");
    }
    // Without attached storage the run would test nothing, so the row stops here with the storage
    // error.
    ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    std::vector<std::string> args = {"-d", "/volume1/upd@te"};
    // Extra arguments follow "-d dir". With "-a /" the disk check still gives the answer, as
    // TakesPrecedenceOverThePatchCheck expects.
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());

    RunResult r = RunUpdater(args);
    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    if (!c.logged.empty()) {
        EXPECT_THAT(r.SyslogMessages(), Contains(HasSubstr(c.logged)));
    }
    // The mode reports through its exit status only.
    EXPECT_FALSE(r.progress.has_value()) << *r.progress;
    EXPECT_FALSE(r.message.has_value()) << *r.message;
    std::string log = r.updateLog.value_or("");
    // The first line of the update log is its start line. Without a newline, find returns npos and
    // npos + 1 wraps to 0, so the whole log is kept.
    size_t second = log.find('\n') + 1;
    std::string after = log.substr(second);
    // Whatever precedes the first tab of that line is dropped before the comparison. A row without
    // logText expects nothing after the start line, and an empty remainder compares as "".
    EXPECT_EQ(c.logText.empty() ? "" : c.logText + "\n", after.empty() ? "" : after.substr(after.find('\t') + 1));

    // Runs inside the appliance and exits 1 when any mount line has /tmpRoot as its mount point.
    // The blanks around the path keep a longer path from matching.
    RunResult mounts = RunInAppliance([] {
        std::ifstream in("/proc/mounts");
        for (std::string line; std::getline(in, line);) {
            if (line.find(" /tmpRoot ") != std::string::npos) {
                return 1;
            }
        }
        return 0;
    });
    // SystemPartitionNotMountable shows that the mode mounts the system partition at /tmpRoot, so
    // /tmpRoot must be unmounted again whatever the answer.
    EXPECT_EQ(0, mounts.exitStatus) << "/tmpRoot is still mounted";
}

// Names each instance after szName, the same name PrintTo gives in failure output.
INSTANTIATE_TEST_SUITE_P(DiskCheck, DiskCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::appliance
