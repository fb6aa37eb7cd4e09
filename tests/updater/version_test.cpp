/*
 * Checks UPDTGetPatchVersion and UPDTGetSysVersion. The first reads a patch's VERSION file. The
 * second reads an installed system's velainfo.conf and VERSION below a root directory.
 * Table-driven cases write the files into a fresh TempDir and run the reader in a child through
 * RunLogged, so that its syslog lines can be captured. They then compare the return value, the
 * code written through the third argument, and the whole log. Direct tests check the filled record
 * fields, number conversion, what a failed read leaves in the record, unusable files, null
 * arguments and directories too long for the readers' paths.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>

#include "support/child_sandbox.h"
#include "support/log_pattern.h"
#include "support/temp_dir.h"
#include "updater/common/version.h"

namespace vela::test {
namespace {

// Stored in the code before each call; finding it afterwards shows the reader wrote no code, as on
// success or on null arguments.
constexpr int kUntouched = -77;

// A complete patch VERSION from which every case below is built by editing one line;
// velahdpackimgextractsize is above INT32_MAX, so reading it back intact shows that field holds 64
// bits.
const char kGoodPatch[] = "unique=\"kvr_ds_arm\"\n"
                          "majorversion=\"6\"\n"
                          "minorversion=\"2\"\n"
                          "buildphase=\"3\"\n"
                          "productversion=\"6.2.3\"\n"
                          "buildnumber=\"25556\"\n"
                          "extractsize=\"4194304\"\n"
                          "packageextractsize=\"1024\"\n"
                          "indexdbextractsize=\"2048\"\n"
                          "velahdpackimgextractsize=\"99999999999\"\n";

// Only the first occurrence of from is replaced; when from is absent the text comes back
// unchanged, so a case whose from does not match kGoodPatch exactly would test the good file.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What a call left: its result, code, and the updater_util lines it logged.
struct OUTCOME {
    int result = 0;
    int code = kUntouched;
    std::string log;
};

// Runs call in a child whose syslog is recorded; the lines come back
// joined by "|" after the result and code.
template <typename Call>
OUTCOME RunLogged(Call call)
{
    // Everything the child learns comes back as one string: "<result> <code> " and then each
    // captured line followed by "|", e.g. "-1 7 <11>updater_util:42 Fail to get patch size|".
    std::string text = RunInChild([&]() -> std::string {
        // A non-empty string from setup is a failure reason; it is returned in place of the
        // numbers, and the parent recognises it by the missing integers.
        if (std::string why = EnterPrivateMounts(); !why.empty()) {
            return why;
        }
        TempDir capDir;
        SyslogCapture capture;
        if (std::string why = capture.Start(capDir.path()); !why.empty()) {
            return why;
        }
        int code = kUntouched;
        // The code starts at kUntouched, so a case expecting kUntouched proves the reader did not
        // write it.
        int result = call(&code);
        std::string out = std::to_string(result) + " " + std::to_string(code) + " ";
        for (const std::string &line : capture.Lines()) {
            out += line + "|";
        }
        return out;
    });
    OUTCOME outcome;
    // Setup text lacks two leading integers; it is kept in log after "child: " and result becomes
    // 99, which no case expects, so the test fails and prints the reason.
    if (sscanf(text.c_str(), "%d %d ", &outcome.result, &outcome.code) != 2) {
        outcome.log = "child: " + text;
        outcome.result = 99;
        return outcome;
    }
    // Finds the space that ends the code; with no log lines the text is "0 -77 " and log becomes
    // empty.
    size_t at = text.find(' ', text.find(' ') + 1);
    outcome.log = text.substr(at + 1);
    return outcome;
}

// One parameterised case for UPDTGetPatchVersion: the VERSION content and the expected return
// value, code and log.
struct PATCH_CASE {
    const char *szName;
    std::string content;  // of VERSION
    int result;
    int code;
    // Expand fills only %s; the %d that follows updater_util is left in the pattern for
    // MatchesWithNumbers.
    std::string log;  // the whole log, "<11>" lines joined by "|"; %s: the VERSION path
};

// A missing or value-less unique fails with code 9 and logs nothing, while a blank " " value
// counts as read. A five-character major fails like a missing one. A missing productversion is
// accepted silently, and a 33-character one is logged but still succeeds. An empty or digitless
// buildnumber and a 0.99 version pass the reads but fail validation, which logs the values it saw.
const PATCH_CASE kPatchCases[] = {
    {"Good", kGoodPatch, 0, kUntouched, ""},
    {"MissingUniqueIsSilent", Replace(kGoodPatch, "unique=\"kvr_ds_arm\"\n", ""), -1, 9, ""},
    {"EmptyUniqueAsWrittenIsAbsent", Replace(kGoodPatch, "unique=\"kvr_ds_arm\"", "unique="), -1, 9, ""},
    {"BlankUniqueIsRead", Replace(kGoodPatch, "unique=\"kvr_ds_arm\"", "unique= "), 0, kUntouched, ""},
    {"MissingMajor", Replace(kGoodPatch, "majorversion=\"6\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to read new major version|"},
    {"MajorOfFiveCharactersFailsTheRead", Replace(kGoodPatch, "majorversion=\"6\"", "majorversion=10000"), -1,
     7, "<11>updater_util:%d Fail to read new major version|"},
    {"MissingMinor", Replace(kGoodPatch, "minorversion=\"2\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to read new minor version|"},
    {"MissingBuildPhase", Replace(kGoodPatch, "buildphase=\"3\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to read new build phase|"},
    {"MissingProductVersionIsSilent", Replace(kGoodPatch, "productversion=\"6.2.3\"\n", ""), 0, kUntouched,
     ""},
    {"LongProductVersionIsLogged",
     Replace(kGoodPatch, "productversion=\"6.2.3\"", "productversion=" + std::string(33, 'p')), 0, kUntouched,
     "<11>updater_util:%d Fail to read new product version|"},
    {"MissingBuildNumber", Replace(kGoodPatch, "buildnumber=\"25556\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to read new build number|"},
    {"MissingExtractSize", Replace(kGoodPatch, "extractsize=\"4194304\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to get patch size|"},
    {"MissingPackageSize", Replace(kGoodPatch, "packageextractsize=\"1024\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to get package size|"},
    {"MissingIndexdbSize", Replace(kGoodPatch, "indexdbextractsize=\"2048\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to get indexdb size|"},
    {"MissingVelahdpackSize", Replace(kGoodPatch, "velahdpackimgextractsize=\"99999999999\"\n", ""), -1, 7,
     "<11>updater_util:%d Fail to get velahdpack size|"},
    {"EmptyBuildNumberFailsTheValidation", Replace(kGoodPatch, "buildnumber=\"25556\"", "buildnumber= "), -1, 7,
     "<11>updater_util:%d bad buildnumber or version of patch in [%s]: , 6, 2|"},
    {"BuildNumberWithoutDigits", Replace(kGoodPatch, "buildnumber=\"25556\"", "buildnumber=abc"), -1, 7,
     "<11>updater_util:%d bad buildnumber or version of patch in [%s]: abc, 6, 2|"},
    {"Version99FailsTheValidation",
     Replace(Replace(kGoodPatch, "majorversion=\"6\"", "majorversion=0"), "minorversion=\"2\"", "minorversion=99"),
     -1, 7, "<11>updater_util:%d bad buildnumber or version of patch in [%s]: 25556, 0, 99|"},
};

class PatchVersionTest : public ::testing::TestWithParam<PATCH_CASE> {
protected:
    TempDir temp_;
};

// Only the first %s is replaced, which suffices because each expected log holds at most one.
std::string Expand(std::string pattern, const std::string &path)
{
    return Replace(std::move(pattern), "%s", path);
}

TEST_P(PatchVersionTest, ReadsTheRecordOrGivesTheCode)
{
    const PATCH_CASE &c = GetParam();
    // The fixture gives every parameter its own TempDir, so no case sees another case's VERSION.
    ASSERT_EQ("", WriteText(temp_.path() + "/VERSION", c.content));
    std::string dir = temp_.path();
    // The record lives and dies in the child; only the return value, code and log reach the
    // assertions.
    OUTCOME outcome = RunLogged([&](int *pCode) {
        PATCH_VERSION_INFO info{};
        return UPDTGetPatchVersion(dir.c_str(), &info, pCode);
    });
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.code, outcome.code);
    // The log must match in full, so an extra logged line fails a case just as a missing one does.
    EXPECT_TRUE(vela::test::MatchesWithNumbers(outcome.log, Expand(c.log, dir + "/VERSION"))) << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(Keys, PatchVersionTest, ::testing::ValuesIn(kPatchCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// Runs in-process without log capture, to inspect the record itself.
TEST(PatchVersionRecordTest, FillsEveryField)
{
    TempDir temp;
    ASSERT_EQ("", WriteText(temp.path() + "/VERSION", kGoodPatch));
    PATCH_VERSION_INFO info{};
    int code = kUntouched;
    ASSERT_EQ(0, UPDTGetPatchVersion(temp.path().c_str(), &info, &code));
    EXPECT_EQ(kUntouched, code);
    EXPECT_STREQ("kvr_ds_arm", info.unique);
    EXPECT_STREQ("6.2.3", info.productversion);
    EXPECT_EQ(6, info.major);
    EXPECT_EQ(2, info.minor);
    EXPECT_EQ(3, info.buildphase);
    EXPECT_EQ(25556, info.buildnumber);
    EXPECT_EQ(602, info.version);
    EXPECT_EQ(4194304, info.extractsize);
    EXPECT_EQ(1024, info.packageextractsize);
    EXPECT_EQ(2048, info.indexdbextractsize);
    EXPECT_EQ(INT64_C(99999999999), info.velahdpackimgextractsize);
}

struct NUMBER_CASE {
    const char *szMajor;
    const char *szMinor;
    const char *szBuild;
    int32_t major;
    int32_t minor;
    int32_t version;
    int32_t buildnumber;
};

TEST(PatchVersionRecordTest, NumbersConvertAsOn32BitSystems)
{
    // The expectations match atoi-style parsing: leading blanks, a plus sign and trailing junk are
    // accepted, so " 5", "+2x" and "42abc" give 5, 2 and 42. Versions fit major * 100 + minor %
    // 100 with C's truncating remainder: 6 and 123 give 623, and 6 and -1 give 599. Negative and
    // eight-digit build numbers still pass.
    const NUMBER_CASE kCases[] = {
        {"6", "0", "1", 6, 0, 600, 1},
        {"6", "123", "1", 6, 123, 623, 1},
        {"6", "-1", "1", 6, -1, 599, 1},
        {" 5", "+2x", "42abc", 5, 2, 502, 42},
        {"6", "0", "99999999", 6, 0, 600, 99999999},
        {"6", "0", "-9999999", 6, 0, 600, -9999999},
    };
    for (const NUMBER_CASE &c : kCases) {
        TempDir temp;
        // Each iteration also writes out-of-range sizes. -5 stays as it is. Twenty nines clamp to
        // INT64_MAX and INT64_MIN, as strtoll would. An empty quoted value gives 0 while the read
        // still succeeds.
        std::string text = std::string("unique=u\nmajorversion=") + c.szMajor + "\nminorversion=" + c.szMinor +
                           "\nbuildphase=0\nbuildnumber=" + c.szBuild +
                           "\nextractsize=-5\npackageextractsize=99999999999999999999\n"
                           "indexdbextractsize=-99999999999999999999\nvelahdpackimgextractsize=\"\"\n";
        ASSERT_EQ("", WriteText(temp.path() + "/VERSION", text));
        PATCH_VERSION_INFO info{};
        int code = kUntouched;
        ASSERT_EQ(0, UPDTGetPatchVersion(temp.path().c_str(), &info, &code)) << text;
        EXPECT_EQ(c.major, info.major) << text;
        EXPECT_EQ(c.minor, info.minor) << text;
        EXPECT_EQ(c.version, info.version) << text;
        EXPECT_EQ(c.buildnumber, info.buildnumber) << text;
        EXPECT_EQ(-5, info.extractsize);
        EXPECT_EQ(INT64_MAX, info.packageextractsize);
        EXPECT_EQ(INT64_MIN, info.indexdbextractsize);
        EXPECT_EQ(0, info.velahdpackimgextractsize);
    }
}

// Filling the record with 0x5A bytes shows that a failed read copies nothing into it, while a
// validation failure has already filled every field before returning -1.
TEST(PatchVersionRecordTest, ReadFailureLeavesTheRecordValidationFailureFillsIt)
{
    TempDir temp;
    PATCH_VERSION_INFO info{};
    memset(&info, 0x5A, sizeof(info));
    int code = kUntouched;
    // A missing extractsize fails a read, so major keeps its 0x5A5A5A5A pattern.
    ASSERT_EQ("", WriteText(temp.path() + "/VERSION", Replace(kGoodPatch, "extractsize=\"4194304\"\n", "")));
    EXPECT_EQ(-1, UPDTGetPatchVersion(temp.path().c_str(), &info, &code));
    EXPECT_EQ(0x5A5A5A5A, info.major);
    // buildnumber=0 passes every read but fails validation; the code is 7 and the record holds the
    // values read.
    ASSERT_EQ("", WriteText(temp.path() + "/VERSION", Replace(kGoodPatch, "buildnumber=\"25556\"", "buildnumber=0")));
    EXPECT_EQ(-1, UPDTGetPatchVersion(temp.path().c_str(), &info, &code));
    EXPECT_EQ(7, code);
    EXPECT_EQ(6, info.major);
    EXPECT_EQ(0, info.buildnumber);
    EXPECT_EQ(4194304, info.extractsize);
}

struct FILE_CASE {
    const char *szName;
    int kind;  // 0 missing, 1 empty file, 2 directory, 3 file without the owner-read bit
};

class PatchVersionFileTest : public ::testing::TestWithParam<FILE_CASE> {
protected:
    TempDir temp_;
};

// All four kinds must give the same "the file [...]" line and code 7, so the log does not tell
// which condition rejected the file.
TEST_P(PatchVersionFileTest, UnusableVersionFileGivesCode7)
{
    std::string path = temp_.path() + "/VERSION";
    switch (GetParam().kind) {
    case 1: ASSERT_EQ("", WriteText(path, "")); break;
    case 2: ASSERT_EQ(0, mkdir(path.c_str(), 0755)); break;
    case 3:
        ASSERT_EQ("", WriteText(path, kGoodPatch));
        ASSERT_EQ(0, chmod(path.c_str(), 0044));
        break;
    default: break;
    }
    std::string dir = temp_.path();
    OUTCOME outcome = RunLogged([&](int *pCode) {
        PATCH_VERSION_INFO info{};
        return UPDTGetPatchVersion(dir.c_str(), &info, pCode);
    });
    EXPECT_EQ(-1, outcome.result);
    EXPECT_EQ(7, outcome.code);
    EXPECT_TRUE(vela::test::MatchesWithNumbers(outcome.log, "<11>updater_util:%d the file [" + path + "]|"))
        << outcome.log;
}

const FILE_CASE kFileCases[] = {
    {"Missing", 0}, {"Empty", 1}, {"Directory", 2}, {"NotOwnerReadable", 3}};
INSTANTIATE_TEST_SUITE_P(Files, PatchVersionFileTest, ::testing::ValuesIn(kFileCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// Each null argument returns -1 without writing a code, so code keeps kUntouched across all three
// calls.
TEST(PatchVersionArgumentTest, NullArgumentsGiveNoCode)
{
    PATCH_VERSION_INFO info{};
    int code = kUntouched;
    EXPECT_EQ(-1, UPDTGetPatchVersion(nullptr, &info, &code));
    EXPECT_EQ(-1, UPDTGetPatchVersion("/", nullptr, &code));
    EXPECT_EQ(-1, UPDTGetPatchVersion("/", &info, nullptr));
    EXPECT_EQ(kUntouched, code);
}

TEST(PatchVersionArgumentTest, DirectoryTooLongForThePathFails)
{
    // A 511-character directory; with "/VERSION" appended the path is 519 characters, and unlike
    // null arguments this failure does write code 7.
    std::string dir = "/" + std::string(510, 'd');
    PATCH_VERSION_INFO info{};
    int code = kUntouched;
    EXPECT_EQ(-1, UPDTGetPatchVersion(dir.c_str(), &info, &code));
    EXPECT_EQ(7, code);
}

// The installed system: settings and VERSION below a root directory.
const char kGoodSettings[] = "unique=\"kvr_ds_arm\"\nos_name=\"KVR\"\n";
// The installed-system VERSION; unique and os_name come from velainfo.conf instead.
const char kGoodSysVersion[] = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"1\"\n"
                               "productversion=\"6.2.1\"\nbuildnumber=\"23824\"\n";

// One case for UPDTGetSysVersion; settings and version are written below root/etc.defaults unless
// they are "-".
struct SYS_CASE {
    const char *szName;
    std::string settings;  // "-": no file
    std::string version;   // "-": no file
    int result;
    int code;
    std::string log;  // %s: the root
};

// Settings are read first, so a missing unique gives code 8 even when VERSION is absent too, while
// every VERSION failure gives code 6. A 40-character productversion is only logged, a zero
// buildnumber fails validation, and a nine-character os_name does not fail the call. The expected
// paths carry two slashes after the root.
const SYS_CASE kSysCases[] = {
    {"Good", kGoodSettings, kGoodSysVersion, 0, kUntouched, ""},
    {"NoUniqueFailsBeforeVersionIsOpened", "os_name=KVR\n", "-", -1, 8,
     "<11>updater_util:%d fail to read company in %s//etc.defaults/velainfo.conf|"},
    {"NoSettingsFile", "-", kGoodSysVersion, -1, 8,
     "<11>updater_util:%d fail to read company in %s//etc.defaults/velainfo.conf|"},
    {"NoVersionFile", kGoodSettings, "-", -1, 6,
     "<11>updater_util:%d fail to read major version in %s//etc.defaults/VERSION|"},
    {"MissingMinor", kGoodSettings, Replace(kGoodSysVersion, "minorversion=\"2\"\n", ""), -1, 6,
     "<11>updater_util:%d fail to read minor version in %s//etc.defaults/VERSION|"},
    {"MissingBuildPhase", kGoodSettings, Replace(kGoodSysVersion, "buildphase=\"1\"\n", ""), -1, 6,
     "<11>updater_util:%d fail to read buildphase in %s//etc.defaults/VERSION|"},
    {"MissingBuildNumber", kGoodSettings, Replace(kGoodSysVersion, "buildnumber=\"23824\"\n", ""), -1, 6,
     "<11>updater_util:%d fail to read buildnumber in %s//etc.defaults/VERSION|"},
    {"LongProductVersionIsLogged", kGoodSettings,
     Replace(kGoodSysVersion, "productversion=\"6.2.1\"", "productversion=" + std::string(40, 'p')), 0,
     kUntouched, "<11>updater_util:%d fail to read porduct version in %s//etc.defaults/VERSION|"},
    {"ZeroBuildNumber", kGoodSettings, Replace(kGoodSysVersion, "buildnumber=\"23824\"", "buildnumber=0"), -1, 6,
     "<11>updater_util:%d bad buildnumber or version of system in [%s]: 0, 6, 2|"},
    {"LongOsNameIsTheDefault", "unique=u\nos_name=123456789\n", kGoodSysVersion, 0, kUntouched, ""},
};

class SysVersionTest : public ::testing::TestWithParam<SYS_CASE> {
protected:
    TempDir temp_;
};

TEST_P(SysVersionTest, ReadsTheRecordOrGivesTheCode)
{
    const SYS_CASE &c = GetParam();
    std::string root = temp_.path();
    // The directory is created in every case, even those with neither file, so only the files'
    // presence varies.
    ASSERT_EQ(0, mkdir((root + "/etc.defaults").c_str(), 0755));
    if (c.settings != "-") {
        ASSERT_EQ("", WriteText(root + "/etc.defaults/velainfo.conf", c.settings));
    }
    if (c.version != "-") {
        ASSERT_EQ("", WriteText(root + "/etc.defaults/VERSION", c.version));
    }
    OUTCOME outcome = RunLogged([&](int *pCode) {
        SYS_VERSION_INFO info{};
        return UPDTGetSysVersion(root.c_str(), &info, pCode);
    });
    EXPECT_EQ(c.result, outcome.result);
    EXPECT_EQ(c.code, outcome.code);
    EXPECT_TRUE(vela::test::MatchesWithNumbers(outcome.log, Expand(c.log, root))) << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(Keys, SysVersionTest, ::testing::ValuesIn(kSysCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// This velainfo.conf has no os_name, so the "KVR" expected below is the value the reader supplies
// for a missing key.
TEST(SysVersionRecordTest, FillsEveryFieldAndDefaultsTheOsName)
{
    TempDir temp;
    std::string root = temp.path();
    ASSERT_EQ(0, mkdir((root + "/etc.defaults").c_str(), 0755));
    ASSERT_EQ("", WriteText(root + "/etc.defaults/velainfo.conf", "unique=\"kvr_ds_arm\"\n"));
    ASSERT_EQ("", WriteText(root + "/etc.defaults/VERSION", kGoodSysVersion));
    SYS_VERSION_INFO info{};
    int code = kUntouched;
    ASSERT_EQ(0, UPDTGetSysVersion(root.c_str(), &info, &code));
    EXPECT_EQ(6, info.major);
    EXPECT_EQ(2, info.minor);
    EXPECT_EQ(602, info.version);
    EXPECT_EQ(23824, info.buildnumber);
    EXPECT_EQ(1, info.buildphase);
    EXPECT_STREQ("6.2.1", info.productversion);
    EXPECT_STREQ("kvr_ds_arm", info.unique);
    EXPECT_STREQ("KVR", info.os_name);
    EXPECT_EQ(kUntouched, code);
}

TEST(SysVersionArgumentTest, NullArgumentsAndLongRoots)
{
    SYS_VERSION_INFO info{};
    int code = kUntouched;
    EXPECT_EQ(-1, UPDTGetSysVersion(nullptr, &info, &code));
    EXPECT_EQ(-1, UPDTGetSysVersion("/", nullptr, &code));
    EXPECT_EQ(-1, UPDTGetSysVersion("/", &info, nullptr));
    EXPECT_EQ(kUntouched, code);
    std::string root = "/" + std::string(100, 'r');  // the settings path no longer fits 128 bytes
    // With "//etc.defaults/velainfo.conf" appended the path is 129 characters, and the failure
    // carries the settings code 8.
    EXPECT_EQ(-1, UPDTGetSysVersion(root.c_str(), &info, &code));
    EXPECT_EQ(8, code);
}

}  // namespace
}  // namespace vela::test
