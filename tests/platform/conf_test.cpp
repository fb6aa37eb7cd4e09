// The yes/no platform settings, each case in a fresh child process so that
// the per-process caches start empty.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "conf/vela_conf.h"
#include "support/child_sandbox.h"
#include "support/files.h"

namespace vela::test {
namespace {

std::string WriteSettings(const std::string &text)
{
    return WriteFileWithParents(SZF_VELAINFO_CONF, text);
}

std::string Expect(bool fOk, const std::string &what)
{
    return fOk ? "" : what + "\n";
}

class ConfTest : public ::testing::Test {
protected:
    void RunInRoot(const std::function<std::string()> &body)
    {
        RunInSandbox(body, {.fMiniRoot = true});
    }
};

struct SETTING_CASE {
    const char *szName;
    const char *szLine;  // of the settings file; NULL: no file
    int kestrelbox;      // VELAConfIsKestrelbox, from the key "kestrelbox"
    int uart2;           // VELAConfSupportUart2, from the key "supportuart2"
};

// The same value under both keys: the two queries differ in letter case
// and in the longest value they accept.
const SETTING_CASE kSettingCases[] = {
    {"LowerYes", "yes", 1, 1},
    {"UpperYes", "YES", 1, 0},
    {"MixedYes", "Yes", 1, 0},
    {"BlanksAroundAreTrimmed", "  yes\t", 1, 1},
    {"QuotesAreTrimmed", "\"yes\"", 1, 1},
    {"FourLettersStartingWithYes", "yess", 0, 0},
    {"FiveLettersTooLongForTheShortBuffer", "yesss", 0, 0},
    {"No", "no", 0, 0},
    {"EmptyAsWritten", "", 0, 0},
    {"BlankValue", " ", 0, 0},
};

class SettingTest : public ConfTest, public ::testing::WithParamInterface<SETTING_CASE> {};

TEST_P(SettingTest, AnswersFromTheSettingsFile)
{
    RunInRoot([] {
        const SETTING_CASE &c = GetParam();
        std::string line = c.szLine;
        if (std::string why = WriteSettings("kestrelbox=" + line + "\nsupportuart2=" + line +
                                            "\nsupport_emmc_boot=" + line + "\nsupportraid=" + line + "\n");
            !why.empty()) {
            return why;
        }
        return Expect(VELAConfIsKestrelbox() == c.kestrelbox, "kestrelbox") +
               Expect(VELAConfSupportCheck("support_emmc_boot") == c.kestrelbox, "support_emmc_boot") +
               Expect(VELAConfSupportRaid() == c.kestrelbox, "supportraid") +
               Expect(VELAConfSupportUart2() == c.uart2, "supportuart2");
    });
}

INSTANTIATE_TEST_SUITE_P(Values, SettingTest, ::testing::ValuesIn(kSettingCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(ConfTest, MissingFileOrKeyAnswersNo)
{
    RunInRoot([] {
        std::string failures = Expect(VELAConfSupportCheck("support_emmc_boot") == 0, "no file") +
                               Expect(VELAConfSupportCheck(nullptr) == 0, "NULL key");
        if (std::string why = WriteSettings("other=yes\n"); !why.empty()) {
            return why;
        }
        return failures + Expect(VELAConfSupportCheck("support_emmc_boot") == 0, "no key");
    });
}

TEST_F(ConfTest, GenericCheckReadsOnEveryCall)
{
    RunInRoot([] {
        std::string failures;
        if (std::string why = WriteSettings("support_emmc_boot=no\n"); !why.empty()) {
            return why;
        }
        failures += Expect(VELAConfSupportCheck("support_emmc_boot") == 0, "first call");
        if (std::string why = WriteSettings("support_emmc_boot=yes\n"); !why.empty()) {
            return why;
        }
        return failures + Expect(VELAConfSupportCheck("support_emmc_boot") == 1, "after the change");
    });
}

TEST_F(ConfTest, CachedQueriesReadOncePerProcess)
{
    RunInRoot([] {
        std::string failures;
        // Absent at the first call: no for the life of the process.
        failures += Expect(VELAConfSupportRaid() == 0, "raid before the file");
        if (std::string why = WriteSettings("kestrelbox=yes\nsupportraid=yes\nsupportuart2=yes\n"); !why.empty()) {
            return why;
        }
        failures += Expect(VELAConfSupportRaid() == 0, "raid after the file appeared");
        failures += Expect(VELAConfIsKestrelbox() == 1, "kestrelbox first");
        failures += Expect(VELAConfSupportUart2() == 1, "uart2 first");
        if (std::string why = WriteSettings("kestrelbox=no\nsupportraid=yes\nsupportuart2=no\n"); !why.empty()) {
            return why;
        }
        failures += Expect(VELAConfIsKestrelbox() == 1, "kestrelbox kept");
        failures += Expect(VELAConfSupportUart2() == 1, "uart2 kept");
        return failures;
    });
}

// What stands at a marker's name before the call.
enum class MARKER {
    None,
    Own,          // an empty file of this user's
    OtherUsers,   // an empty file of another user's
    Link,         // a symbolic link to an empty file of this user's
    DanglingLink, // a symbolic link to kPlantedTarget, which does not exist
    SecondName,   // a second name of an empty file of this user's
    // A file of this user's with one name and content: the old progress
    // record, of which another user made a second name before a run
    // replaced it.
    OwnWithContent,
};

constexpr const char kPlantedTarget[] = "/tmp/planted-target";
constexpr const char kPlantedFile[] = "/tmp/planted-file";

struct DUAL_HEAD_CASE {
    const char *szName;
    MARKER yesMarker;
    MARKER noMarker;
    const char *szSetting;  // NULL: no settings file
    int answer;
    bool fYesMarkerAfter;  // an empty file of this user's with no other name
    bool fNoMarkerAfter;
};

// Anyone may put a name in "/tmp": only a marker of this user's own, with
// no other name, tells an earlier verdict; anything else at the name of the
// marker that the settings call for is replaced by one.
const DUAL_HEAD_CASE kDualHeadCases[] = {
    {"YesMarkerWinsOverBoth", MARKER::Own, MARKER::Own, "no", 1, true, true},
    {"YesMarkerWithoutReadingSettings", MARKER::Own, MARKER::None, "no", 1, true, false},
    {"NoMarkerWithoutReadingSettings", MARKER::None, MARKER::Own, "yes", 0, false, true},
    {"SettingYesCreatesTheYesMarker", MARKER::None, MARKER::None, "YES", 1, true, false},
    {"SettingNoCreatesTheNoMarker", MARKER::None, MARKER::None, "no", 0, false, true},
    {"MissingKeyCountsAsNo", MARKER::None, MARKER::None, "", 0, false, true},
    {"MissingFileCountsAsNo", MARKER::None, MARKER::None, nullptr, 0, false, true},
    {"AnotherUsersYesMarkerTellsNothing", MARKER::OtherUsers, MARKER::None, "no", 0, false, true},
    {"ALinkedYesMarkerTellsNothing", MARKER::Link, MARKER::None, "no", 0, false, true},
    {"ASecondNameAsYesMarkerTellsNothing", MARKER::SecondName, MARKER::None, "no", 0, false, true},
    {"AnotherUsersNoMarkerIsReplaced", MARKER::None, MARKER::OtherUsers, "no", 0, false, true},
    {"ADanglingLinkAsNoMarkerIsReplaced", MARKER::None, MARKER::DanglingLink, "no", 0, false, true},
    {"ASecondNameAsYesMarkerIsReplaced", MARKER::SecondName, MARKER::None, "yes", 1, true, false},
    {"ALinkedNoMarkerTellsNothing", MARKER::None, MARKER::Link, "yes", 1, true, false},
    {"AYesMarkerWithContentTellsNothing", MARKER::OwnWithContent, MARKER::None, "no", 0, false, true},
    {"ANoMarkerWithContentIsReplaced", MARKER::None, MARKER::OwnWithContent, "no", 0, false, true},
};

std::string Plant(MARKER marker, const char *szPath)
{
    constexpr uid_t kOtherUser = 1000;
    const bool fAtTheName = marker == MARKER::Own || marker == MARKER::OtherUsers;
    const bool fBehind = marker == MARKER::Link || marker == MARKER::SecondName;
    if (std::string why = fAtTheName ? WriteText(szPath, "") : fBehind ? WriteText(kPlantedFile, "") : "";
        !why.empty()) {
        return why;
    }
    if (marker == MARKER::OwnWithContent) {
        return WriteText(szPath, "R:0:      ");
    }
    bool fOk = true;
    switch (marker) {
    case MARKER::OtherUsers:
        fOk = chown(szPath, kOtherUser, kOtherUser) == 0;
        break;
    case MARKER::Link:
        fOk = symlink(kPlantedFile, szPath) == 0;
        break;
    case MARKER::DanglingLink:
        fOk = symlink(kPlantedTarget, szPath) == 0;
        break;
    case MARKER::SecondName:
        fOk = link(kPlantedFile, szPath) == 0;
        break;
    default:
        break;
    }
    return fOk ? "" : Errno(std::string("plant at ") + szPath);
}

std::string LayOutDualHead(const DUAL_HEAD_CASE &c)
{
    std::string why = Plant(c.yesMarker, SZF_DUAL_HEAD_MARKER) + Plant(c.noMarker, SZF_NOT_DUAL_HEAD_MARKER);
    if (c.szSetting != nullptr) {
        std::string line = *c.szSetting != '\0' ? std::string("support_dual_head=") + c.szSetting : "x=1";
        why += WriteSettings(line + "\n");
    }
    return why;
}

bool OwnMarkerStands(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 &&
           st.st_size == 0;
}

class DualHeadTest : public ConfTest, public ::testing::WithParamInterface<DUAL_HEAD_CASE> {};

TEST_P(DualHeadTest, AnswersFromMarkersOrSettings)
{
    RunInRoot([] {
        const DUAL_HEAD_CASE &c = GetParam();
        if (std::string why = LayOutDualHead(c); !why.empty()) {
            return why;
        }
        int answer = VELAConfSupportDualHead();
        // Kept for the process even when the markers go.
        unlink(SZF_DUAL_HEAD_MARKER);
        unlink(SZF_NOT_DUAL_HEAD_MARKER);
        int again = VELAConfSupportDualHead();
        return Expect(answer == c.answer, "answer " + std::to_string(answer)) +
               Expect(again == c.answer, "second answer");
    });
}

// Nothing outside the markers' names changes: a link's target is never
// created, a file of which a marker was a second name keeps its content.
TEST_P(DualHeadTest, LeavesTheMarkersOfItsVerdict)
{
    RunInRoot([] {
        const DUAL_HEAD_CASE &c = GetParam();
        if (std::string why = LayOutDualHead(c); !why.empty()) {
            return why;
        }
        if (!WriteText(kPlantedFile, "precious").empty()) {
            return Errno("write " + std::string(kPlantedFile));
        }
        VELAConfSupportDualHead();
        return Expect(OwnMarkerStands(SZF_DUAL_HEAD_MARKER) == c.fYesMarkerAfter, "yes marker") +
               Expect(OwnMarkerStands(SZF_NOT_DUAL_HEAD_MARKER) == c.fNoMarkerAfter, "no marker") +
               Expect(access(kPlantedTarget, F_OK) != 0, "a link's target created") +
               Expect(ReadFile(kPlantedFile) == "precious", "a file behind a marker changed");
    });
}

INSTANTIATE_TEST_SUITE_P(Markers, DualHeadTest, ::testing::ValuesIn(kDualHeadCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(ConfTest, UncreatableMarkerIsLoggedAndTheAnswerStands)
{
    RunInRoot([] {
        SyslogCapture capture;
        if (std::string why = capture.Start("/run"); !why.empty()) {
            return why;
        }
        if (mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
            return Errno("read-only /tmp");
        }
        std::string failures = Expect(VELAConfSupportDualHead() == 0, "answer");
        failures += Expect(VELAConfSupportDualHead() == 0, "cached answer");
        return failures + capture.Expect(LOG_USER | LOG_ERR, "conf_support_dual_head:28 Failed to touch '/tmp/.not.dualhead'");
    });
}

}  // namespace
}  // namespace vela::test
