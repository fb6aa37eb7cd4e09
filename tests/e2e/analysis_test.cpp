// The package analysis on the emulated appliance: each result code with
// the message the user sees in /tmp/update.message and the update-log line
// of a package that may be installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/volumes.h"
#include "updater/checks/analysis.h"
#include "updater/common/shell.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char kPackageDir[] = "/upd@te";
// The system partition sda1 gets this many sectors, and the extract-size cases are judged against
// it.
constexpr int64_t kSystemPartitionSectors = 4000000;  // 2000000 KB

// Text of a system's VERSION file. The productversion line is written only when a product is
// given; without it, the update log spells the version with its build phase, as 5.2.4.7000 instead
// of 5.2.7000.
std::string SystemVersion(int major, int minor, int build, const std::string &product = "")
{
    std::string text = "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
                       "\"\nbuildphase=\"4\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
    return product.empty() ? text : text + "productversion=\"" + product + "\"\n";
}

// Text of velainfo.conf; an empty unique leaves the unique line out, which the analysis refuses
// with code 8.
std::string Settings(const std::string &unique)
{
    std::string text = "supportraid=\"no\"\nos_name=\"KVR\"\n";
    return unique.empty() ? text : text + "unique=\"" + unique + "\"\n";
}

// Fields of the package's VERSION file. The sizes in KB are strings, so a case can write values no
// int holds, such as the largest 64-bit number.
struct PACKAGE_SPEC {
    std::string unique = "kvr_armada";
    int major = 6;
    int minor = 0;
    int build = 7300;
    std::string product = "6.0";
    std::string extractKB = "4096";
    std::string packageKB = "1024";
};

std::string PackageVersion(const PACKAGE_SPEC &p)
{
    // An empty unique leaves the line out, which is refused with code 9.
    std::string text = p.unique.empty() ? "" : "unique=\"" + p.unique + "\"\n";
    return text + "majorversion=\"" + std::to_string(p.major) + "\"\nminorversion=\"" + std::to_string(p.minor) +
           "\"\nbuildphase=\"1\"\nproductversion=\"" + p.product + "\"\nbuildnumber=\"" + std::to_string(p.build) +
           "\"\nextractsize=\"" + p.extractKB + "\"\npackageextractsize=\"" + p.packageKB +
           "\"\nindexdbextractsize=\"10\"\nvelahdpackimgextractsize=\"10\"\n";
}

// One analysis scenario. The defaults describe a 5.2-7000 system given a 6.0-7300 package that
// passes with code 0, so each case sets only what it changes, in member order as designated
// initialisers require.
struct ANALYSIS_CASE {
    const char *szName;
    bool fInstaller = false;
    std::string sysVersion = SystemVersion(5, 2, 7000, "5.2");
    std::string settings = Settings("kvr_armada");
    std::optional<std::string> packageVersion = PackageVersion({});
    std::vector<std::string> enabled = {};
    uint64_t cbVolume1 = 64 * kMiB;  // 0: no data volume
    std::optional<std::string> diskVersion = {};  // installer: the system on disk; unset: no disk
    bool fPremount = false;                  // the disk's system is on /tmpRoot before the analysis
    int code = 0;
    std::string message = {};                // "extramsg", "" when none is written
    std::vector<std::string> logTexts = {};  // update-log lines, without time stamps
};

// Lets googletest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const ANALYSIS_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const char kFrom7000[] = "Upgrade from version 5.2.7000 to version 6.0.7300";
const char kHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KVR 6.0. You must "
    "uninstall/disable the packages below before upgrading to KVR 6.0.</span><br><br>";
const char kNoSysRoom[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

// Each With helper changes one field of the default package.
PACKAGE_SPEC WithUnique(const std::string &unique)
{
    PACKAGE_SPEC p;
    p.unique = unique;
    return p;
}

PACKAGE_SPEC WithMajor(int major)
{
    PACKAGE_SPEC p;
    p.major = major;
    return p;
}

PACKAGE_SPEC WithSizes(const std::string &extractKB, const std::string &packageKB)
{
    PACKAGE_SPEC p;
    p.extractKB = extractKB;
    p.packageKB = packageKB;
    return p;
}

std::vector<ANALYSIS_CASE> Cases()
{
    std::vector<ANALYSIS_CASE> cases;
    auto add = [&](ANALYSIS_CASE c) { cases.push_back(std::move(c)); };
    add({.szName = "Passes", .logTexts = {kFrom7000}});
    // The unique is matched regardless of case.
    add({.szName = "UniqueDiffersOnlyInCase",
         .packageVersion = PackageVersion(WithUnique("KVR_Armada")),
         .logTexts = {kFrom7000}});
    add({.szName = "WithoutProductVersion",
         .sysVersion = SystemVersion(5, 2, 7000),
         .logTexts = {"Upgrade from version 5.2.4.7000 to version 6.0.7300"}});
    // From build 7278 the enabled-package and data-volume checks are skipped: a Zarafa package
    // that is refused at 7277 passes here, as does a 1 MiB volume.
    add({.szName = "AfterBuild7277NeitherPackagesNorVolumes",
         .sysVersion = SystemVersion(5, 2, 7278, "5.2"),
         .enabled = {"Zarafa"},
         .cbVolume1 = 1 * kMiB,
         .logTexts = {"Upgrade from version 5.2.7278 to version 6.0.7300"}});
    add({.szName = "NoDataVolumeAtAll", .cbVolume1 = 0, .logTexts = {kFrom7000}});
    // A sda1 partition without a system on it cannot be mounted by the installer, yet the running
    // system's log line is still written.
    add({.szName = "InstallerSystemPartitionNotMountable", .fInstaller = true, .code = 5, .logTexts = {kFrom7000}});
    add({.szName = "RunningSystemWithoutBuildNumber",
         .sysVersion = "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"4\"\n",
         .code = 6});
    add({.szName = "PackageWithoutVersionFile", .packageVersion = std::nullopt, .code = 7});
    add({.szName = "RunningSystemWithoutUnique", .settings = Settings(""), .code = 8});
    add({.szName = "PackageWithoutUnique", .packageVersion = PackageVersion(WithUnique("")), .code = 9});
    // A package of the running system's own build is refused, unlike the same build on disk in the
    // installer.
    add({.szName = "EqualBuild", .sysVersion = SystemVersion(6, 0, 7300, "6.0"), .code = 10});
    add({.szName = "OlderPackageInInstaller",
         .fInstaller = true,
         .sysVersion = SystemVersion(6, 0, 7301, "6.0"),
         .code = 10});
    add({.szName = "UniqueDiffers", .packageVersion = PackageVersion(WithUnique("kvr_x86")), .code = 12,
         .logTexts = {kFrom7000}});
    add({.szName = "PackageMajorVersion1", .packageVersion = PackageVersion(WithMajor(1)), .code = 13});
    add({.szName = "SystemPartitionTooSmall",
         .packageVersion = PackageVersion(WithSizes("1989761", "1024")),
         .code = 16,
         .message = kNoSysRoom});
    add({.szName = "LargestExtractSizeFromThePackage",
         .packageVersion = PackageVersion(WithSizes("9223372036854775807", "1024")),
         .code = 16,
         .message = kNoSysRoom});
    // A build that alone would get code 20 still reports the system partition, so that check comes
    // first.
    add({.szName = "TooOldAndTooLargeReportsTheSystemPartition",
         .sysVersion = SystemVersion(5, 2, 5564),
         .packageVersion = PackageVersion(WithSizes("1989761", "1024")),
         .code = 16,
         .message = kNoSysRoom});
    add({.szName = "NoRoomOnTheDataVolume",
         .cbVolume1 = 1 * kMiB,
         .code = 16,
         .message = "Insufficient capacity for update. Please make sure the volume has at least 3.00 MB available.",
         .logTexts = {kFrom7000}});
    add({.szName = "LargestPackageSizeFromThePackage",
         .packageVersion = PackageVersion(WithSizes("4096", "9223372036854775807")),
         .code = 16,
         .message = "Insufficient capacity for update. Please make sure the volume has at least 18014398509481984.00 "
                    "MB available.",
         .logTexts = {kFrom7000}});
    add({.szName = "Build5564", .sysVersion = SystemVersion(5, 2, 5564), .code = 20,
         .message = "Please upgrade to KVR 5.2-5565 first."});
    add({.szName = "Version403", .sysVersion = SystemVersion(4, 3, 3000), .code = 20,
         .message = "Please upgrade to KVR 5.0 first."});
    // The message lists Symform before Zarafa, whatever order they were laid out in.
    add({.szName = "IncompatiblePackagesEnabled",
         .sysVersion = SystemVersion(5, 2, 7277, "5.2"),
         .enabled = {"Zarafa", "Symform"},
         .code = 20,
         .message = std::string(kHeader) + "Symform<br>Zarafa"});
    // The installer environment ignores the running system's age and
    // packages, and checks the system on disk instead.
    add({.szName = "InstallerIgnoresRunningSystemRules",
         .fInstaller = true,
         .sysVersion = SystemVersion(5, 0, 5000),
         .enabled = {"Zarafa"},
         .diskVersion = SystemVersion(5, 2, 7000, "5.2"),
         .logTexts = {"Upgrade from version 5.0.4.5000 to version 6.0.7300", kFrom7000}});
    add({.szName = "InstallerSameBuildOnDisk",
         .fInstaller = true,
         .diskVersion = SystemVersion(6, 0, 7300, "6.0"),
         .logTexts = {kFrom7000, "Upgrade from version 6.0.7300 to version 6.0.7300"}});
    add({.szName = "InstallerNewerSystemOnDisk",
         .fInstaller = true,
         .diskVersion = SystemVersion(6, 0, 7301, "6.0"),
         .code = 10,
         .logTexts = {kFrom7000}});
    add({.szName = "InstallerDiskMajorVersion1",
         .fInstaller = true,
         .diskVersion = SystemVersion(1, 0, 7000),
         .code = 13,
         .logTexts = {kFrom7000}});
    // A disk VERSION without build numbers is no system to check: the analysis passes with only
    // the running system's log line.
    add({.szName = "InstallerDiskWithoutReadableSystem",
         .fInstaller = true,
         .diskVersion = "majorversion=\"6\"\n",
         .logTexts = {kFrom7000}});
    // Whoever mounted the system on disk, the installer leaves it unmounted.
    add({.szName = "InstallerUnmountsWhatItDidNotMount",
         .fInstaller = true,
         .packageVersion = std::nullopt,
         .diskVersion = SystemVersion(5, 2, 7000, "5.2"),
         .fPremount = true,
         .code = 7});
    return cases;
}

// Drops everything up to the first tab of each update-log line, which is its time stamp; a line
// without a tab is kept whole, and a missing log gives no lines.
std::vector<std::string> LogTexts(const std::optional<std::string> &log)
{
    std::vector<std::string> texts;
    std::istringstream in(log.value_or(""));
    for (std::string line; std::getline(in, line);) {
        size_t tab = line.find('\t');
        texts.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return texts;
}

bool TmpRootMounted()
{
    std::ifstream in("/proc/mounts");
    for (std::string line; std::getline(in, line);) {
        // Spaces on both sides match the mount-point field exactly, so a path that only starts
        // with /tmpRoot does not count.
        if (line.find(" /tmpRoot ") != std::string::npos) {
            return true;
        }
    }
    return false;
}

class AnalysisTest : public ApplianceTest, public ::testing::WithParamInterface<ANALYSIS_CASE> {
protected:
    void LayOut(const ANALYSIS_CASE &c);

    Storage storage_;
};

// Lays out the running system, the package and the disk before the run: sda1 of type 0x83 as the
// system partition, and sda3 of type 0xfd. The final ASSERT aborts only this helper, hence
// ASSERT_NO_FATAL_FAILURE at the callers.
void AnalysisTest::LayOut(const ANALYSIS_CASE &c)
{
    sandbox_.SetInstaller(c.fInstaller)
        .SetEtcDefault("VERSION", c.sysVersion)
        .SetEtcDefault("velainfo.conf", c.settings);
    // Without a VERSION file in the package directory, the analysis refuses with code 7.
    if (c.packageVersion) {
        sandbox_.AddFile(std::string(kPackageDir) + "/VERSION", *c.packageVersion);
    }
    for (const std::string &package : c.enabled) {
        sandbox_.AddFile("/var/packages/" + package + "/enabled", "");
    }
    storage_.AddPartition({"sda", 1, 63, kSystemPartitionSectors, 0x83})
        .AddPartition({"sda", 3, 8000000, 1000000, 0xfd});
    if (c.cbVolume1 != 0) {
        storage_.AddVolume("/volume1", c.cbVolume1);
    }
    // Only the installer cases put a system on sda1, with a matching unique.
    if (c.diskVersion) {
        storage_.AddSystemOnDisk("sda1", *c.diskVersion, Settings("kvr_armada"));
    }
    ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
}

TEST_P(AnalysisTest, ResultMessageAndUpdateLog)
{
    const ANALYSIS_CASE &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(LayOut(c));

    // Plain flags are captured by value, so the lambda carries no reference into the parameter
    // when it runs in the appliance.
    const bool fInstaller = c.fInstaller;
    const bool fPremount = c.fPremount;
    RunResult r = RunInAppliance([fInstaller, fPremount] {
        // The analysis reads these globals: the installer flag and the package directory.
        gfInstallerEnv = fInstaller ? 1 : 0;
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPackageDir);
        // Code 100 matches no case, so a failed premount fails the test rather than passing as a
        // result.
        if (fPremount && (UPDTMountRoot("/dev/sda1") != 0 || !TmpRootMounted())) {
            return 100;
        }
        PATCH_VERSION_INFO patch = {};
        int result = UPDTAnalyze(gfInstallerEnv, &patch);
        // Printing makes r.out non-empty, which the empty-output check below turns into a failure.
        if (TmpRootMounted()) {
            printf("/tmpRoot left mounted\n");
        }
        return result;
    });
    EXPECT_EQ(c.code, r.exitStatus) << r.err;
    EXPECT_EQ("", r.out);
    // Cases without a message expect no message file at all, not an empty one.
    if (c.message.empty()) {
        EXPECT_FALSE(r.message.has_value()) << *r.message;
    } else {
        EXPECT_EQ("extramsg=\"" + c.message + "\"\n", r.message.value_or("(none)"));
    }
    EXPECT_EQ(c.logTexts, LogTexts(r.updateLog));
}

// Test names come from szName, which must stay unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Analysis, AnalysisTest, ::testing::ValuesIn(Cases()),
                         [](const auto &info) { return std::string(info.param.szName); });

// The same refusals seen from outside: the updater itself, run on the
// package, stops after the analysis with its result code as exit status
// and in the progress record, and says so in the update log.
class AnalysisRunTest : public AnalysisTest {};

// Only refused cases are kept, since the updater stops after a failing analysis. The premount case
// is left out, as this test has no step that mounts /tmpRoot first.
std::vector<ANALYSIS_CASE> RefusedCases()
{
    std::vector<ANALYSIS_CASE> cases;
    for (const ANALYSIS_CASE &c : Cases()) {
        if (c.code != 0 && !c.fPremount) {
            cases.push_back(c);
        }
    }
    return cases;
}

TEST_P(AnalysisRunTest, TheUpdaterEndsWithTheResultCode)
{
    const ANALYSIS_CASE &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(LayOut(c));

    RunResult r = RunUpdater({});

    EXPECT_EQ(c.code, r.exitStatus) << r.err;
    std::vector<std::string> records;
    for (const ProgressWrite &w : r.progressWrites) {
        // Trailing spaces are cut at the last non-space; an all-blank record becomes empty, since
        // npos plus one wraps to 0.
        records.push_back(w.data.substr(0, w.data.find_last_not_of(' ') + 1));
    }
    // Exactly one progress record is expected: A: followed by the negated result code, as A:-16:
    // for code 16.
    EXPECT_EQ(std::vector<std::string>{"A:-" + std::to_string(c.code) + ":"}, records);
    if (c.message.empty()) {
        EXPECT_FALSE(r.message.has_value()) << *r.message;
    } else {
        EXPECT_EQ("extramsg=\"" + c.message + "\"\n", r.message.value_or("(none)"));
    }
    // The updater frames the analysis's own lines with its start line and a failure line naming
    // the code.
    std::vector<std::string> logTexts = {"Start of the update..."};
    logTexts.insert(logTexts.end(), c.logTexts.begin(), c.logTexts.end());
    logTexts.push_back("Failed to accomplish the update! (errno = " + std::to_string(c.code) + ")");
    EXPECT_EQ(logTexts, LogTexts(r.updateLog));
}

INSTANTIATE_TEST_SUITE_P(Analysis, AnalysisRunTest, ::testing::ValuesIn(RefusedCases()),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::appliance
