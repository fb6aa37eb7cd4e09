// What the command line stores in the run state, read inside the appliance
// from a fresh process per case (getopt keeps its position between calls).
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "updater/run/command_line.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

const std::string k31 = "/volume1/" + std::string(22, 'v');  // the longest that fits

struct ValueCase {
    const char *name;
    std::vector<std::string> args;
    std::string expected;  // as State() prints it
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.name;
}

// volume|language|program path|group|small|extract|S|soft|pre|post|disk|patch|patch root
std::string State(const UPDT_RUN_FLAGS &f)
{
    char sz[1200];
    snprintf(sz, sizeof(sz), "%s|%s|%s|%d|%d|%d|%d|%d|%d|%d|%d|%d|%s", gszVolume, gszLanguage, gszProgramPath,
             gfGroupUpdate, f.fSmallUpdate, f.fExtract, f.fFinalLetterS, f.fSoftCheck, f.fPreHooks, f.fPostHooks,
             f.fCheckDiskSystem, f.fCheckRecoverPatch, f.szRecoverRoot);
    return sz;
}

const ValueCase kValues[] = {
    {"Defaults", {}, "/volume1|enu||0|0|0|0|0|0|0|0|0|"},
    {"VolumeOf31StaysWhole", {"-v", k31}, k31 + "|enu||0|0|0|0|0|0|0|0|0|"},
    {"LaterVolumeWins", {"-v", "/volume2", "-v", "/volume3"}, "/volume3|enu||0|0|0|0|0|0|0|0|0|"},
    {"SmallUpdateStoresItsVolume", {"-r", k31}, k31 + "|enu||0|1|0|0|0|0|0|0|0|"},
    {"DiskCheckStoresItsDirectory", {"-d", "/volume2/upd@te"}, "/volume2/upd@te|enu||0|0|0|0|0|0|0|1|0|"},
    {"PatchRootOf31StaysWhole", {"-a", k31}, "/volume1|enu||0|0|0|0|0|0|0|0|1|" + k31},
    {"LanguageOf7StaysWhole", {"-l", "abcdefg"}, "/volume1|abcdefg||0|0|0|0|0|0|0|0|0|"},
    {"LanguageOf8LosesItsLast", {"-l", "abcdefgh"}, "/volume1|abcdefg||0|0|0|0|0|0|0|0|0|"},
    {"EmptyLanguageKeepsEnu", {"-l", ""}, "/volume1|enu||0|0|0|0|0|0|0|0|0|"},
    {"EmptyLanguageKeepsAnEarlierOne", {"-l", "ger", "-l", ""}, "/volume1|ger||0|0|0|0|0|0|0|0|0|"},
    {"SoftCheckKeepsTheProgramPath", {"-p"}, "/volume1|enu|/upd@te/updater|0|0|0|0|1|0|0|0|0|"},
    // Not an eMMC model: -g leaves the volume alone.
    {"GroupUpdate", {"-g", "-x", "-s"}, "/volume1|enu||1|0|1|1|0|0|0|0|0|"},
    // Both hook flags are kept; the mode choice takes the pre hooks first.
    {"PreThenPostHooks", {"-k", "pre", "-k", "post"}, "/volume1|enu||0|0|0|0|0|1|1|0|0|"},
};

class CommandLineValueTest : public ApplianceTest, public ::testing::WithParamInterface<ValueCase> {
protected:
    // Runs the start of the program with these arguments in a fresh process
    // of the appliance and prints the run state it leaves.
    RunResult RunStart(const std::vector<std::string> &args);
};

RunResult CommandLineValueTest::RunStart(const std::vector<std::string> &args)
{
    std::vector<std::string> words = {kUpdaterPath};
    words.insert(words.end(), args.begin(), args.end());
    return RunInAppliance([&] {
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        UPDT_RUN_FLAGS flags = {};
        int exitStatus = -1;
        if (UPDTStart(static_cast<int>(words.size()), argv.data(), &flags, &exitStatus)) {
            return 2;
        }
        fputs(State(flags).c_str(), stdout);
        return 0;
    });
}

TEST_P(CommandLineValueTest, StoresTheArgumentsInTheirFields)
{
    RunResult r = RunStart(GetParam().args);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(GetParam().expected, r.out);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, CommandLineValueTest, ::testing::ValuesIn(kValues),
                         [](const auto &info) { return std::string(info.param.name); });

// On an eMMC model -g points the volume at "/tmp" where it stands on the
// command line, so a later -v still wins.
const ValueCase kEmmcValues[] = {
    {"GroupThenVolume", {"-g", "-v", "/volume2"}, "/volume2|enu||1|0|0|0|0|0|0|0|0|"},
    {"VolumeThenGroup", {"-v", "/volume2", "-g"}, "/tmp|enu||1|0|0|0|0|0|0|0|0|"},
};

class EmmcCommandLineValueTest : public CommandLineValueTest {};

TEST_P(EmmcCommandLineValueTest, GroupUpdateUsesTmpWhereItStands)
{
    sandbox_.SetEtcDefault("velainfo.conf", "support_emmc_boot=\"yes\"\n");
    RunResult r = RunStart(GetParam().args);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ(GetParam().expected, r.out);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, EmmcCommandLineValueTest, ::testing::ValuesIn(kEmmcValues),
                         [](const auto &info) { return std::string(info.param.name); });

struct EnvironmentCase {
    const char *name;
    bool installer;
    int expected;
};

void PrintTo(const EnvironmentCase &c, std::ostream *os)
{
    *os << c.name;
}

class InstallerEnvironmentTest : public ApplianceTest, public ::testing::WithParamInterface<EnvironmentCase> {};

TEST_P(InstallerEnvironmentTest, FollowsTheAbsenceOfInitrd)
{
    sandbox_.SetInstaller(GetParam().installer);
    RunResult r = RunInAppliance([] {
        char szProgram[] = "/upd@te/updater";
        char *argv[] = {szProgram, nullptr};
        UPDT_RUN_FLAGS flags = {};
        int exitStatus = -1;
        return UPDTStart(1, argv, &flags, &exitStatus) == 0 ? 10 + gfInstallerEnv : 2;
    });
    EXPECT_EQ(10 + GetParam().expected, r.exitStatus) << r.err;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, InstallerEnvironmentTest,
                         ::testing::Values(EnvironmentCase{"NormalSystem", false, 0},
                                           EnvironmentCase{"InstallerEnvironment", true, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::appliance
