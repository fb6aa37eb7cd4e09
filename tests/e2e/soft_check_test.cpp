// -p on the emulated appliance: the verdict and the reason in the user's
// language that the user interface reads from /tmp/customized_reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/planting_loop.h"
#include "appliance/volumes.h"
#include "updater/checks/soft_check.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr const char kReasonPath[] = "/tmp/customized_reason";
constexpr int kSoftCheckTold = 62;

const char kEnglish[] = "not_enough_version=\"Please install %s first, then this update.\"\n"
                        "incompatible_desc=\"<b>These packages will stop working:</b>\"\n"
                        "never_support_desc=\"<b>These packages are no longer supported:</b>\"\n"
                        "full_volume_desc=\"There is not enough room on the volume.\"\n"
                        "confirm_continue=\"Do you want to continue?\"\n";

const char kGerman[] = "not_enough_version=\"Bitte installieren Sie zuerst %s.\"\n"
                       "incompatible_desc=\"<b>Diese Pakete funktionieren nicht mehr:</b>\"\n"
                       "never_support_desc=\"<b>Diese Pakete werden nicht mehr unterstützt:</b>\"\n"
                       "full_volume_desc=\"Auf dem Volume ist nicht genug Platz.\"\n"
                       "confirm_continue=\"Möchten Sie fortfahren?\"\n";

const char kItemOpen[] = "<li style=\"list-style-position: inside;\">";

std::string Item(const std::string &name)
{
    return kItemOpen + name + "</li>";
}

std::string SystemVersion(int major, int minor, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"0\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

const char kPackage[] = "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\nbuildphase=\"1\"\n"
                        "buildnumber=\"7300\"\nextractsize=\"4096\"\npackageextractsize=\"1024\"\n"
                        "indexdbextractsize=\"1\"\nvelahdpackimgextractsize=\"1\"\n";

// What another user plants at the verdict's name, in a loop, whenever
// nothing stands there: the check removes the name first, and a user's
// loop has it back long before the verdict is written.
enum class PLANTED_VERDICT {
    Nothing,
    Links,     // links to a file only root may reach
    Files,     // small files of the user's
    BigFiles,  // files of 64 MiB of the user's, one line each
};

struct SOFT_CASE {
    const char *szName;
    std::string language = "enu";
    std::optional<std::string> strings = kEnglish;  // texts/<language>/strings; unset: none
    std::string stringsLanguage = {};                // where the strings lie; "": the language's place
    bool fStringsLinked = false;                     // the strings lie beside, a link at their name
    std::string sysVersion = SystemVersion(5, 2, 7000);
    std::string osName = "KVR";
    std::optional<std::string> package = kPackage;
    std::vector<std::string> enabled = {};
    uint64_t cbVolume1 = 64 * kMiB;
    int exitStatus = 0;
    std::optional<std::string> canContinue = "yes";  // unset: no result file
    std::string reason = {};
    std::string logged = {};  // a syslog message that must appear
    PLANTED_VERDICT planted = PLANTED_VERDICT::Nothing;
};

void PrintTo(const SOFT_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

std::string Without(const std::string &strings, const std::string &key)
{
    size_t at = strings.find(key + "=");
    return at == std::string::npos ? strings : strings.substr(0, at) + strings.substr(strings.find('\n', at) + 1);
}

const std::string kSymformEnu = "<b>These packages will stop working:</b>" + Item("Symform") + "<br>";

const SOFT_CASE kCases[] = {
    {.szName = "NothingToTell"},
    {.szName = "NothingToTellInGerman", .language = "ger", .strings = kGerman},
    {.szName = "OldSystemBlocks",
     .sysVersion = SystemVersion(5, 0, 5564),
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .canContinue = "no",
     .reason = "Please install KVR 5.2-5565 first, then this update."},
    {.szName = "OldSystemBlocksInGerman",
     .language = "ger",
     .strings = kGerman,
     .sysVersion = SystemVersion(4, 3, 3000),
     .exitStatus = kSoftCheckTold,
     .canContinue = "no",
     .reason = "Bitte installieren Sie zuerst KVR 5.0."},
    {.szName = "VersionTextUsesTheSystemName",
     .sysVersion = SystemVersion(2, 0, 1000),
     .osName = "NAS",
     .exitStatus = kSoftCheckTold,
     .canContinue = "no",
     .reason = "Please install NAS 2.1 first, then this update."},
    // The template comes with the package: only its first "%s" is replaced,
    // every other mark stays as written.
    {.szName = "TemplateMarksAreNotInterpreted",
     .strings = "not_enough_version=\"%n%d 100% %s then %s %x\"\n",
     .sysVersion = SystemVersion(4, 2, 3000),
     .exitStatus = kSoftCheckTold,
     .canContinue = "no",
     .reason = "%n%d 100% KVR 4.3 then %s %x"},
    // Without its text the update is still blocked.
    {.szName = "OldSystemWithoutTemplateStillBlocks",
     .strings = Without(kEnglish, "not_enough_version"),
     .sysVersion = SystemVersion(5, 2, 5564),
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .canContinue = "no",
     .reason = "",
     .logged = "Failed to find key [0x2000 "},
    {.szName = "IncompatiblePackage",
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .reason = kSymformEnu + "<br>Do you want to continue?",
     .logged = "Inform user or block update flow"},
    {.szName = "IncompatiblePackageInGerman",
     .language = "ger",
     .strings = kGerman,
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .reason = "<b>Diese Pakete funktionieren nicht mehr:</b>" + Item("Symform") + "<br><br>Möchten Sie fortfahren?"},
    {.szName = "NeverSupportedPackages",
     .enabled = {"LoadBalancer", "Asterisk"},
     .exitStatus = kSoftCheckTold,
     .reason = "<b>These packages are no longer supported:</b>" + Item("Asterisk") + Item("LoadBalancer") +
               "<br><br>Do you want to continue?"},
    {.szName = "VolumeFull",
     .cbVolume1 = 1 * kMiB,
     .exitStatus = kSoftCheckTold,
     .reason = "There is not enough room on the volume.<br>Do you want to continue?"},
    {.szName = "VolumeFullWithoutItsText",
     .strings = Without(kEnglish, "full_volume_desc"),
     .cbVolume1 = 1 * kMiB,
     .exitStatus = kSoftCheckTold,
     .reason = "<br>Do you want to continue?"},
    {.szName = "EverythingToTellInGerman",
     .language = "ger",
     .strings = kGerman,
     .enabled = {"Asterisk", "Zarafa", "Symform"},
     .cbVolume1 = 1 * kMiB,
     .exitStatus = kSoftCheckTold,
     .reason = "<b>Diese Pakete funktionieren nicht mehr:</b>" + Item("Symform") + Item("Zarafa") +
               "<br><b>Diese Pakete werden nicht mehr unterstützt:</b>" + Item("Asterisk") +
               "<br>Auf dem Volume ist nicht genug Platz.<br>Möchten Sie fortfahren?"},
    // The soft check's own table spells this package its own way.
    {.szName = "MinimServerIsNotReported", .enabled = {"MinimServer"}},
    {.szName = "MinumServerIsReported",
     .enabled = {"MinumServer"},
     .exitStatus = kSoftCheckTold,
     .reason = "<b>These packages will stop working:</b>" + Item("MinumServer") + "<br><br>Do you want to continue?"},
    {.szName = "NewBuildsAreCheckedToo",
     .sysVersion = SystemVersion(6, 0, 9000),
     .enabled = {"Zarafa"},
     .exitStatus = kSoftCheckTold,
     .reason = "<b>These packages will stop working:</b>" + Item("Zarafa") + "<br><br>Do you want to continue?"},
    {.szName = "NoLanguageFile",
     .language = "fre",
     .stringsLanguage = "enu",
     .exitStatus = kSoftCheckTold,
     .canContinue = std::nullopt,
     .logged = "Failed to get strings! /upd@te/texts/fre/strings["},
    // Taken only as what it claims to be: the finder and the reader of the
    // texts agree that a link there is no language file.
    {.szName = "LinkedLanguageFile",
     .fStringsLinked = true,
     .exitStatus = kSoftCheckTold,
     .canContinue = std::nullopt,
     .logged = "Failed to get strings! /upd@te/texts/enu/strings["},
    {.szName = "NoRunningSystemRecord",
     .sysVersion = "majorversion=\"6\"\n",
     .exitStatus = kSoftCheckTold,
     .canContinue = std::nullopt},
    // The verdict is a file of root's with the check's text alone, whatever
    // the loop put at its name since the check removed it.
    {.szName = "LinkPlantedAgainAtTheVerdict",
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .reason = kSymformEnu + "<br>Do you want to continue?",
     .planted = PLANTED_VERDICT::Links},
    {.szName = "AnotherUsersFilePlantedAgainAtTheVerdict",
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .reason = kSymformEnu + "<br>Do you want to continue?",
     .planted = PLANTED_VERDICT::Files},
    {.szName = "BigFilePlantedAgainAtTheVerdict",
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .reason = kSymformEnu + "<br>Do you want to continue?",
     .planted = PLANTED_VERDICT::BigFiles},
    {.szName = "NoPackageRecord",
     .package = std::nullopt,
     .enabled = {"Symform"},
     .exitStatus = kSoftCheckTold,
     .canContinue = std::nullopt,
     .logged = "soft check failed"},
};

class SoftCheckTest : public ApplianceTest, public ::testing::WithParamInterface<SOFT_CASE> {
protected:
    void Lay(const SOFT_CASE &c)
    {
        sandbox_.SetKernelFlag("vela_dyn_module", "0")
            .SetEtcDefault("VERSION", c.sysVersion)
            .SetEtcDefault("velainfo.conf", "unique=\"kvr_armada\"\nos_name=\"" + c.osName + "\"\n");
        if (c.strings) {
            const std::string &dir = c.stringsLanguage.empty() ? c.language : c.stringsLanguage;
            const std::string path = "/upd@te/texts/" + dir + "/strings";
            sandbox_.AddFile(c.fStringsLinked ? path + ".real" : path, *c.strings);
            if (c.fStringsLinked) {
                sandbox_.AddSymlink("strings.real", path);
            }
        }
        if (c.package) {
            sandbox_.AddFile("/upd@te/VERSION", *c.package);
        }
        for (const std::string &package : c.enabled) {
            sandbox_.AddFile("/var/packages/" + package + "/enabled", "");
        }
        storage_.AddVolume("/volume1", c.cbVolume1);
        // An answer of an earlier check never survives this one.
        sandbox_.AddFile(kReasonPath, "can_continue=maybe\nreason=stale\n");
        sandbox_.AddDir("/etc/private", 0700).AddFile(kVictim, "can_continue=no\nsecret=precious\n");
    }

    // The loop of the case, planting from now on; none for Nothing.
    std::unique_ptr<NamePlanter> StartPlanting(PLANTED_VERDICT planted)
    {
        const std::string tmp = sandbox_.HostPath("/tmp");
        const std::string name = std::filesystem::path(kReasonPath).filename();
        switch (planted) {
        case PLANTED_VERDICT::Nothing:
            break;
        case PLANTED_VERDICT::Links:
            return std::make_unique<NamePlanter>(tmp, name, NamePlanter::Kind::Link, kVictim);
        case PLANTED_VERDICT::Files:
            return std::make_unique<NamePlanter>(tmp, name, NamePlanter::Kind::File,
                                                 "can_continue=no\nreason=theirs\nkept=theirs\n");
        case PLANTED_VERDICT::BigFiles:
            return std::make_unique<NamePlanter>(tmp, name, NamePlanter::Kind::File, std::string(64 << 20, 'x'));
        }
        return nullptr;
    }

    // Readable by everyone, but in a directory only root may enter.
    static constexpr const char kVictim[] = "/etc/private/victim";

    Storage storage_;
};

TEST_P(SoftCheckTest, VerdictAndReason)
{
    const SOFT_CASE &c = GetParam();
    Lay(c);
    ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    ASSERT_TRUE(StartAppliance());

    // Beside a loop, check after check: a loop may win only now and then.
    const int cRuns = c.planted == PLANTED_VERDICT::Nothing ? 1 : 10;
    for (int i = 0; i < cRuns && !HasFailure(); ++i) {
        SCOPED_TRACE("check " + std::to_string(i + 1));
        std::unique_ptr<NamePlanter> planter = StartPlanting(c.planted);
        RunResult r = RunUpdater({"-l", c.language, "-p"});
        planter.reset();

        EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
        std::optional<std::string> result = sandbox_.ReadFile(kReasonPath);
        if (!c.canContinue) {
            EXPECT_FALSE(result.has_value()) << *result;
        } else {
            // Cut, as a big file copied in would print for ever.
            EXPECT_EQ("can_continue=" + *c.canContinue + "\nreason=" + c.reason + "\n",
                      result.value_or("(none)").substr(0, 1000));
            struct stat st;
            ASSERT_EQ(0, lstat(sandbox_.HostPath(kReasonPath).c_str(), &st));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(0u, st.st_uid);
            EXPECT_EQ(1u, st.st_nlink);
        }
        EXPECT_FALSE(r.progress.has_value()) << *r.progress;
        if (!c.logged.empty()) {
            EXPECT_THAT(r.SyslogMessages(), Contains(HasSubstr(c.logged)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SoftCheck, SoftCheckTest, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.szName); });

class SoftCheckPlaceTest : public ApplianceTest {
protected:
    Storage storage_;
};

// A program started by a bare name finds its texts below the current
// directory.
TEST_F(SoftCheckPlaceTest, ProgramPathWithoutDirectory)
{
    sandbox_.SetKernelFlag("vela_dyn_module", "0")
        .SetEtcDefault("VERSION", SystemVersion(5, 2, 7000))
        .SetEtcDefault("velainfo.conf", "unique=\"kvr_armada\"\n")
        .AddFile("/upd@te/texts/enu/strings", kEnglish)
        .AddFile("/upd@te/VERSION", kPackage)
        .AddFile("/var/packages/Zarafa/enabled", "");
    storage_.AddVolume("/volume1", 64 * kMiB);
    ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    RunOptions options;
    options.cwd = "/upd@te";
    RunResult r = StartAppliance() ? sandbox_.Run({"updater", "-p"}, options) : RunResult{};
    EXPECT_EQ(kSoftCheckTold, r.exitStatus) << r.err;
    EXPECT_EQ("can_continue=yes\nreason=<b>These packages will stop working:</b>" + Item("Zarafa") +
                  "<br><br>Do you want to continue?\n",
              sandbox_.ReadFile(kReasonPath).value_or("(none)"));
}

TEST_F(SoftCheckPlaceTest, InstallerEnvironmentIgnoresTheOption)
{
    sandbox_.SetInstaller(true)
        .SetKernelFlag("vela_dyn_module", "0")
        .SetEtcDefault("VERSION", SystemVersion(5, 2, 7000))
        .SetEtcDefault("velainfo.conf", "unique=\"kvr_armada\"\n")
        .AddFile("/upd@te/texts/enu/strings", kEnglish)
        .AddFile("/upd@te/VERSION", kPackage);
    RunResult r = RunUpdater({"-p"});
    EXPECT_FALSE(sandbox_.ReadFile(kReasonPath).has_value());
    EXPECT_THAT(r.SyslogMessages(), Not(Contains(HasSubstr("Inform user"))));
}

// The texts come with the package and the verdict goes to "/tmp": a FIFO
// among the texts is not read (it would hold the check forever), and a
// link planted at the verdict's name is removed, not written through.
TEST_F(SoftCheckPlaceTest, FifoAmongTheTextsAndLinkAtTheVerdict)
{
    sandbox_.SetKernelFlag("vela_dyn_module", "0")
        .SetEtcDefault("VERSION", SystemVersion(5, 2, 7000))
        .SetEtcDefault("velainfo.conf", "unique=\"kvr_armada\"\n")
        .AddFile("/upd@te/VERSION", kPackage)
        .AddFile("/var/packages/Zarafa/enabled", "")
        .AddFile("/etc/victim", "precious\n")
        .AddSymlink("/etc/victim", kReasonPath)
        .AddSetupHook([](SetupContext &context) {
            context.MakeNode("/upd@te/texts/enu/strings", S_IFIFO | 0644, 0);
        });
    storage_.AddVolume("/volume1", 64 * kMiB);
    ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    RunOptions options;
    options.timeoutMs = 20000;
    RunResult r = StartAppliance() ? sandbox_.Run({kUpdaterPath, "-p"}, options) : RunResult{};
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(kSoftCheckTold, r.exitStatus) << r.err;
    EXPECT_EQ("precious\n", sandbox_.ReadFile("/etc/victim").value_or("(none)"));
    EXPECT_FALSE(sandbox_.ReadFile(kReasonPath).has_value());
    EXPECT_THAT(r.SyslogMessages(), Contains(HasSubstr("Failed to get strings! /upd@te/texts/enu/strings")));
}

// A language file whose path would not fit is not looked for under a cut
// name.
TEST_F(SoftCheckPlaceTest, LanguageFilePathTooLong)
{
    sandbox_.SetEtcDefault("VERSION", SystemVersion(5, 2, 7000))
        .SetEtcDefault("velainfo.conf", "unique=\"kvr_armada\"\n")
        .AddFile(kReasonPath, "can_continue=maybe\n");
    RunResult r = RunInAppliance([] {
        std::string program = "/" + std::string(1010, 'p') + "/updater";
        snprintf(gszProgramPath, sizeof(gszProgramPath), "%s", program.c_str());
        return UPDTSoftCheck();
    });
    EXPECT_EQ(kSoftCheckTold, r.exitStatus) << r.err;
    EXPECT_FALSE(sandbox_.ReadFile(kReasonPath).has_value());
    EXPECT_THAT(r.SyslogMessages(), Contains(HasSubstr("Path of the language file is too long")));
}

}  // namespace
}  // namespace vela::appliance
