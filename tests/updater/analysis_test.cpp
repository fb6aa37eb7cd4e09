// Compatibility rules and the room test of the package analysis, in a
// private root where add-on packages are enabled, data volumes mounted and
// the message file and the update log written without touching the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "support/child_sandbox.h"
#include "support/files.h"
#include "updater/checks/analysis.h"

namespace vela::test {
namespace {

// Sentinel stored in the code argument before each call, so a case can tell "no code written"
// apart from any code the analysis sets.
constexpr int kUntouched = -77;
// Both paths lie inside the sandbox's private root and are read back after each call.
constexpr const char kMessagePath[] = "/tmp/update.message";
constexpr const char kUpdateLogPath[] = "/var/log/velaupdate.log";
// Prefix of the refusal message; the display names of the enabled packages follow it, joined by
// "<br>".
constexpr const char kHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KVR 6.0. You must "
    "uninstall/disable the packages below before upgrading to KVR 6.0.</span><br><br>";

// Gives "" when the check held and the description plus a newline otherwise; the sandbox lambdas
// concatenate these, so a result of "" means all checks held and a failing run reports every
// mismatch at once.
std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

// The message file as the analysis leaves it: "" when nothing was written.
std::string MessageLine(const std::string &text)
{
    // Wraps the expected text as the single extramsg line, so it can be compared with the file's
    // whole contents.
    return text.empty() ? "" : "extramsg=\"" + text + "\"\n";
}

// The text of the last update-log line, without its time stamp.
std::string LastLogText()
{
    // The log is unlinked before each call, so only this call's lines are present.
    std::string log = ReadFile(kUpdateLogPath);
    if (log.empty()) {
        return "";
    }
    // Drops the final newline, then takes the text after the last tab: "t1\tA\nt2\tB\n" gives "B".
    log.pop_back();
    size_t tab = log.rfind('\t');
    return tab == std::string::npos ? log : log.substr(tab + 1);
}

// One version as given to MakeSystem and MakePatch; an empty szProduct leaves productversion
// empty.
struct SYSTEM {
    int32_t major;
    int32_t minor;
    int32_t build;
    const char *szProduct;
};

SYS_VERSION_INFO MakeSystem(const SYSTEM &s)
{
    SYS_VERSION_INFO sys = {};
    sys.major = s.major;
    sys.minor = s.minor;
    // Two-digit packing of the version: {5, 2} gives 502, and {4, 99} gives 499.
    sys.version = s.major * 100 + s.minor % 100;
    sys.buildnumber = s.build;
    // The expected log texts show this phase: with no product version, the system reads
    // "5.2.4.5565", and a patch without one reads ".7300".
    sys.buildphase = 4;
    snprintf(sys.productversion, sizeof(sys.productversion), "%s", s.szProduct);
    snprintf(sys.unique, sizeof(sys.unique), "kvr_armada");
    snprintf(sys.os_name, sizeof(sys.os_name), "KVR");
    return sys;
}

PATCH_VERSION_INFO MakePatch(const SYSTEM &s)
{
    PATCH_VERSION_INFO patch = {};
    snprintf(patch.unique, sizeof(patch.unique), "kvr_armada");
    snprintf(patch.productversion, sizeof(patch.productversion), "%s", s.szProduct);
    patch.major = s.major;
    patch.minor = s.minor;
    patch.version = s.major * 100 + s.minor % 100;
    patch.buildnumber = s.build;
    patch.buildphase = 1;
    return patch;
}

// ---------------------------------------------------------------------------
// UPDTCheckVersion

struct VERSION_CASE {
    std::string name;
    SYSTEM sys;
    SYSTEM patch;
    // Passed unchanged as the third and fourth arguments of UPDTCheckVersion.
    int fInstaller = 0;
    int fSameBuild = 0;
    std::vector<std::string> enabled;  // below /var/packages
    // Expected return value; code must equal kUntouched when the call should leave it alone.
    int result = 0;
    int code = kUntouched;
    std::string message;  // "extramsg" written, "" none
    std::string logText;  // last update-log line, "" none
};

// Lets gtest print a failing parameter by its name only.
void PrintTo(const VERSION_CASE &c, std::ostream *os)
{
    *os << c.name;
}

// The package version that most cases upgrade to.
const SYSTEM kNew = {6, 0, 7300, "6.0"};

// A refusal by the running system's own rules: result -1, no enabled packages and no update-log
// line.
VERSION_CASE Refused(std::string name, SYSTEM sys, int code, std::string message)
{
    return {std::move(name), sys, kNew, 0, 0, {}, -1, code, std::move(message), ""};
}

// An accepted upgrade: result 0, code left at kUntouched, no message, and logText as the last log
// line.
VERSION_CASE Accepted(std::string name, SYSTEM sys, SYSTEM patch, int fInstaller, int fSameBuild,
                      std::string logText)
{
    return {std::move(name), sys, patch, fInstaller, fSameBuild, {}, 0, kUntouched, "", std::move(logText)};
}

struct PACKAGE {
    // Directory name under /var/packages; szDisplay is the name the message shows.
    const char *szDir;
    const char *szDisplay;
};

// The message lists packages in this table's order, not in the order they are enabled: Zarafa and
// Symform together give "Symform<br>Zarafa".
const PACKAGE kPackages[] = {
    {"Symform", "Symform"},         {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},           {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"}, {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},           {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},   {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"}, {"Asterisk", "Asterisk"},
};

std::vector<VERSION_CASE> VersionCases()
{
    const std::string kFrom7277 = "Upgrade from version 5.2.7277 to version 6.0.7300";
    // Codes in these cases: 20 for minimum-version and package refusals, 13 for a major version
    // below 2, and 10 when the running build is not older than the package's. The installer flag
    // lifts the minimum-version and package rules but not the others. fSameBuild lets an equal
    // build through, but not an older one. "MinumServer" matches no table entry, so only exact
    // directory names count.
    std::vector<VERSION_CASE> cases = {
        // Minimum-version bands: the text names the release to install first.
        Refused("Version200", {2, 0, 1000, ""}, 20, "Please upgrade to KVR 2.1 first."),
        Refused("Version201", {2, 1, 1000, ""}, 20, "Please upgrade to KVR 4.3 first."),
        Refused("Version402", {4, 2, 3000, ""}, 20, "Please upgrade to KVR 4.3 first."),
        Refused("Version403", {4, 3, 3000, ""}, 20, "Please upgrade to KVR 5.0 first."),
        Refused("Version499", {4, 99, 3000, ""}, 20, "Please upgrade to KVR 5.0 first."),
        Refused("Version500", {5, 0, 5000, ""}, 20, "Please upgrade to KVR 5.2-5565 first."),
        Refused("Build5564Version502", {5, 2, 5564, ""}, 20, "Please upgrade to KVR 5.2-5565 first."),
        Accepted("Build5565IsRecentEnough", {5, 2, 5565, ""}, kNew, 0, 0,
                 "Upgrade from version 5.2.4.5565 to version 6.0.7300"),
        // A major version below 2 on either side, whatever the environment.
        Refused("SystemMajor1", {1, 9, 6000, ""}, 13, ""),
        {"PackageMajor1", {5, 2, 6000, ""}, {1, 0, 9000, ""}, 0, 0, {}, -1, 13, "", ""},
        {"PackageMajor1InInstaller", {5, 2, 6000, ""}, {1, 0, 9000, ""}, 1, 0, {}, -1, 13, "", ""},
        // The installer environment does not apply the running system's rules.
        Accepted("OldBuildInInstaller", {5, 0, 5000, ""}, kNew, 1, 0,
                 "Upgrade from version 5.0.4.5000 to version 6.0.7300"),
        {"PackagesIgnoredInInstaller", {5, 2, 7277, "5.2"}, kNew, 1, 0, {"Zarafa"}, 0, kUntouched, "",
         kFrom7277},
        // Build order.
        Accepted("NewerBuild", {5, 2, 7299, "5.2"}, kNew, 0, 0, "Upgrade from version 5.2.7299 to version 6.0.7300"),
        {"EqualBuild", {6, 0, 7300, "6.0"}, kNew, 0, 0, {}, -1, 10, "", ""},
        {"OlderBuild", {6, 0, 7301, "6.0"}, kNew, 0, 0, {}, -1, 10, "", ""},
        Accepted("EqualBuildInInstaller", {6, 0, 7300, "6.0"}, kNew, 1, 0,
                 "Upgrade from version 6.0.7300 to version 6.0.7300"),
        {"OlderBuildInInstaller", {6, 0, 7301, "6.0"}, kNew, 1, 0, {}, -1, 10, "", ""},
        Accepted("EqualBuildOnDisk", {6, 0, 7300, "6.0"}, kNew, 0, 1,
                 "Upgrade from version 6.0.7300 to version 6.0.7300"),
        {"OlderBuildOnDisk", {6, 0, 7301, "6.0"}, kNew, 1, 1, {}, -1, 10, "", ""},
        // Packages are looked at from 5565 to 7277 only.
        {"Build7278SkipsPackages", {5, 2, 7278, "5.2"}, kNew, 0, 0, {"Zarafa", "Asterisk"}, 0, kUntouched, "",
         "Upgrade from version 5.2.7278 to version 6.0.7300"},
        {"TwoPackagesInTableOrder", {5, 2, 7277, "5.2"}, kNew, 0, 0, {"Zarafa", "Symform"}, -1, 20,
         std::string(kHeader) + "Symform<br>Zarafa", ""},
        {"SoftCheckSpellingIsNotThisTable", {5, 2, 7277, "5.2"}, kNew, 0, 0, {"MinumServer"}, 0, kUntouched, "",
         kFrom7277},
        Accepted("NoProductVersion", {5, 2, 7000, ""}, {6, 0, 7300, ""}, 0, 0,
                 "Upgrade from version 5.2.4.7000 to version .7300"),
    };
    // Every package is tried alone at both ends of the band (5565 and 7277), then all twelve
    // together at 6000.
    std::string all = kHeader;
    std::vector<std::string> allDirs;
    for (const PACKAGE &p : kPackages) {
        for (int32_t build : {5565, 7277}) {
            cases.push_back({std::string(p.szDir) + "At" + std::to_string(build), {5, 2, build, "5.2"}, kNew, 0, 0,
                             {p.szDir}, -1, 20, std::string(kHeader) + p.szDisplay, ""});
        }
        // allDirs is still empty on the first package, so "<br>" goes only between names.
        all += std::string(allDirs.empty() ? "" : "<br>") + p.szDisplay;
        allDirs.push_back(p.szDir);
    }
    cases.push_back({"AllTwelvePackages", {5, 2, 6000, "5.2"}, kNew, 0, 0, allDirs, -1, 20, all, ""});
    return cases;
}

class CheckVersionTest : public ::testing::TestWithParam<VERSION_CASE> {};

TEST_P(CheckVersionTest, Verdict)
{
    // The whole case runs in a private mini root, so files under /var and /tmp stay off the host.
    RunInSandbox([&]() -> std::string {
        const VERSION_CASE &c = GetParam();
        std::string why;
        for (const std::string &package : c.enabled) {
            why += WriteFileWithParents("/var/packages/" + package + "/enabled", "");
        }
        // Removes any earlier log, so LastLogText returns "" unless this call logged.
        unlink(kUpdateLogPath);
        // A setup failure is reported as the case's failure instead of running the analysis.
        if (!why.empty()) {
            return why;
        }
        SYS_VERSION_INFO sys = MakeSystem(c.sys);
        PATCH_VERSION_INFO patch = MakePatch(c.patch);
        int code = kUntouched;
        int result = UPDTCheckVersion(&sys, &patch, c.fInstaller, c.fSameBuild, &code);
        std::string message = ReadFile(kMessagePath);
        std::string logText = LastLogText();
        // All four outcomes are checked together, so one run shows every mismatch.
        return Expect(result == c.result, "result " + std::to_string(result)) +
               Expect(code == c.code, "code " + std::to_string(code)) +
               Expect(message == MessageLine(c.message), "message " + message) +
               Expect(logText == c.logText, "update log " + logText);
    }, {.fMiniRoot = true});
}

// Case names become the test names, so each must be unique and contain only letters and digits.
INSTANTIATE_TEST_SUITE_P(Systems, CheckVersionTest, ::testing::ValuesIn(VersionCases()),
                         [](const auto &info) { return info.param.name; });

// Any null argument gives -1, and a null record leaves the code untouched.
TEST(CheckVersionArguments, NullRecordsGiveNoCode)
{
    SYS_VERSION_INFO sys = MakeSystem({5, 2, 7000, ""});
    PATCH_VERSION_INFO patch = MakePatch(kNew);
    int code = kUntouched;
    EXPECT_EQ(-1, UPDTCheckVersion(nullptr, &patch, 0, 0, &code));
    EXPECT_EQ(-1, UPDTCheckVersion(&sys, nullptr, 0, 0, &code));
    EXPECT_EQ(kUntouched, code);
    EXPECT_EQ(-1, UPDTCheckVersion(&sys, &patch, 0, 0, nullptr));
}

// Writing a file beneath "enabled" makes "enabled" a directory; at build 7277, inside the package
// band, the upgrade is still accepted.
TEST(CheckVersionDirectory, DirectoryNamedEnabledDoesNotCount)
{
    RunInSandbox([&]() -> std::string {
        if (std::string why = WriteFileWithParents("/var/packages/Zarafa/enabled/x", ""); !why.empty()) {
            return why;
        }
        SYS_VERSION_INFO sys = MakeSystem({5, 2, 7277, "5.2"});
        PATCH_VERSION_INFO patch = MakePatch(kNew);
        int code = kUntouched;
        return Expect(UPDTCheckVersion(&sys, &patch, 0, 0, &code) == 0, "refused with " + std::to_string(code));
    }, {.fMiniRoot = true});
}

// ---------------------------------------------------------------------------
// CheckPackageSize

struct VOLUME {
    const char *szPath;
    // Passed as the tmpfs size= option.
    uint64_t cbSize;  // tmpfs size in bytes; 0: read-only
    // Mounts the tmpfs with MS_RDONLY.
    bool fReadOnly = false;
};

struct ROOM_CASE {
    const char *szName;
    std::vector<VOLUME> volumes;
    // Stored in packageextractsize; the need is twice this, in KB.
    int64_t packageKB;
    // Third argument of CheckPackageSize; with 0, no message is written, as the cases show.
    int fCapacityText;
    int result;
    std::string message;
    // When empty, no captured line may mention "internal volume".
    std::string findLine;  // the "Find" line, "" when none is logged
};

void PrintTo(const ROOM_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

constexpr uint64_t kMiB = 1024 * 1024;
const std::string kTwoMB =
    "Insufficient capacity for update. Please make sure the volume has at least 2.00 MB available.";

// Worked need: 512 KB doubles to 1024 KB, exactly a 1 MiB tmpfs, which is refused, while kMiB +
// 4096 passes. 511 KB needs 1022 KB, shown as "1.00 MB". INT64_MAX KB doubled is about 2^64 KB,
// shown as 2^54 MB. USB, SATA and read-only mounts are not counted; with no counted volume, the
// result is 0 and no Find line is logged.
const ROOM_CASE kRoomCases[] = {
    {"NoVolumeAtAll", {}, 512, 1, 0, "", ""},
    {"OnlyUsbAndSataVolumes", {{"/volumeUSB1", kMiB}, {"/volumeSATA1", kMiB}}, 512, 1, 0, "", ""},
    {"InternalWithRoom", {{"/volume1", kMiB + 4096}}, 512, 1, 0, "",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    // Exactly twice the package is not enough: the need must stay below.
    {"InternalExactlyTwiceFails", {{"/volume1", kMiB}}, 512, 1, -1, kTwoMB,
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"NeedBelowOneMegabyte", {{"/volume1", 64 * 1024}}, 511, 1, -1,
     "Insufficient capacity for update. Please make sure the volume has at least 1.00 MB available.",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"WithoutCapacityText", {{"/volume1", kMiB}}, 512, 0, -1, "",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"ExternalRoomDoesNotHelp", {{"/volumeUSB1", 8 * kMiB}, {"/volume1", kMiB}}, 512, 1, -1, kTwoMB,
     "[CheckPackageSize] Find [2] internal volume, external volume count= [1]"},
    {"SecondInternalHasRoom", {{"/volume1", kMiB}, {"/volume2", 8 * kMiB}}, 512, 1, 0, "",
     "[CheckPackageSize] Find [2] internal volume, external volume count= [0]"},
    {"ReadOnlyInternalIsNotConsidered", {{"/volume1", 8 * kMiB, true}}, 512, 1, 0, "", ""},
    {"ReadOnlyBesideAFullOne", {{"/volume2", 8 * kMiB, true}, {"/volume1", kMiB}}, 512, 1, -1, kTwoMB,
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    // Sizes at the edge of their range from the package never wrap round
    // to a small need.
    {"LargestSizeNeverFits", {{"/volume1", 8 * kMiB}}, INT64_MAX, 1, -1,
     "Insufficient capacity for update. Please make sure the volume has at least 18014398509481984.00 MB "
     "available.",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"SizeThatWrapsWhenDoubled", {{"/volume1", 8 * kMiB}}, INT64_MIN, 0, -1, "",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
    {"NegativeSizeNeverFits", {{"/volume1", 8 * kMiB}}, -1, 0, -1, "",
     "[CheckPackageSize] Find [1] internal volume, external volume count= [0]"},
};

std::string MountVolume(const VOLUME &v)
{
    // Each volume needs its own mount point; an existing directory fails the case.
    if (mkdir(v.szPath, 0755) != 0) {
        return Errno(std::string("mkdir ") + v.szPath);
    }
    // tmpfs takes the size in bytes, so cbSize is used as is.
    std::string options = "size=" + std::to_string(v.cbSize);
    unsigned long flags = v.fReadOnly ? MS_RDONLY : 0;
    if (mount("tmpfs", v.szPath, "tmpfs", flags, options.c_str()) != 0) {
        return Errno(std::string("tmpfs on ") + v.szPath);
    }
    return "";
}

class PackageRoomTest : public ::testing::TestWithParam<ROOM_CASE> {};

TEST_P(PackageRoomTest, FindsRoomOnAnInternalVolume)
{
    RunInSandbox([&]() -> std::string {
        const ROOM_CASE &c = GetParam();
        // Syslog capture starts under /run before any mount or call, so the analysis's lines are
        // caught.
        SyslogCapture capture;
        if (std::string why = capture.Start("/run"); !why.empty()) {
            return why;
        }
        for (const VOLUME &v : c.volumes) {
            if (std::string why = MountVolume(v); !why.empty()) {
                return why;
            }
        }
        PATCH_VERSION_INFO patch = {};
        patch.packageextractsize = c.packageKB;
        int result = CheckPackageSize(&patch, "CheckPackageSize", c.fCapacityText);
        std::string message = ReadFile(kMessagePath);
        std::string why = Expect(result == c.result, "result " + std::to_string(result)) +
                          Expect(message == MessageLine(c.message), "message " + message) +
                          capture.Expect(LOG_USER | LOG_ERR, "updater:%d CheckPackageSize, err=" + std::to_string(c.result));
        if (!c.findLine.empty()) {
            return why + capture.Expect(LOG_USER | LOG_ERR, "updater:%d " + c.findLine);
        }
        // Without an expected Find line, the check must not have logged any volume count.
        for (const std::string &line : capture.Lines()) {
            why += Expect(line.find("internal volume") == std::string::npos, "unexpected " + line);
        }
        return why;
    }, {.fMiniRoot = true});
}

// Names the instantiated tests after szName.
INSTANTIATE_TEST_SUITE_P(Volumes, PackageRoomTest, ::testing::ValuesIn(kRoomCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// ---------------------------------------------------------------------------
// UPDTCompareVersionString

struct COMPARE_CASE {
    const char *szA;
    const char *szB;
    int result;
};

TEST(CompareVersionString, Table)
{
    // k31 is "1." followed by 29 zeros, 31 characters in all.
    const std::string k31 = "1." + std::string(29, '0');
    // Differs from k31 only at character 32, so it compares equal.
    const std::string k31AndMore = k31 + "1";
    // Changes character 31 from '0' to '1', so it compares greater.
    const std::string k30AndOne = k31.substr(0, 30) + "1";
    // rc > beta > alpha, case-insensitively, and a pre-release word sorts below 0. A trailing dot
    // counts as a missing part. "" sorts below any version, and a null on either side gives 0.
    // Parts compare as numbers, so 10.0 > 9.9.
    const COMPARE_CASE kCases[] = {
        {"6.1", "6.0", 1},
        {"6.0", "6.1", -1},
        {"6.0", "6.0", 0},
        {"1.2", "1.2.0", -1},
        {"1.2.0", "1.2", 1},
        {"6.rc", "6.beta", 1},
        {"6.beta", "6.alpha", 1},
        {"6.RC", "6.Beta", 1},
        {"6.rc", "6.0", -1},
        {"6.rc1", "6.0", 0},  // only the whole word is a pre-release mark
        {"1.2.", "1.2", 0},
        {"1.2.", "1.2.3", -1},
        {"1.2", "1.2.", 0},
        {"10.0", "9.9", 1},
        {"", "", 0},
        {"", "1", -1},
        {"1", "", 1},
        {nullptr, "1", 0},
        {"1", nullptr, 0},
        // Only the first 31 characters count.
        {k31AndMore.c_str(), k31.c_str(), 0},
        {k30AndOne.c_str(), k31.c_str(), 1},
    };
    // Each mismatch prints both operands, with NULL for a null pointer.
    for (const COMPARE_CASE &c : kCases) {
        EXPECT_EQ(c.result, UPDTCompareVersionString(c.szA, c.szB))
            << (c.szA ? c.szA : "NULL") << " against " << (c.szB ? c.szB : "NULL");
    }
}

}  // namespace
}  // namespace vela::test
