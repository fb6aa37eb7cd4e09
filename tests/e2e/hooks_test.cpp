// Pre- and post-update hooks on the emulated appliance: the -k mode of the
// real program with the tables it carries, and the table run on tables of
// the test, with actions that record that they ran.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "updater/hooks/hooks.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The record of runs inside the appliance. Each action appends its letter, so the file lists the
// actions in the order they ran, e.g. "3B".
constexpr const char kRanPath[] = "/tmp/ran";
// The hook type of soft rows. A failing soft pre-hook is only logged and later rows still run, as
// SoftPreHookFailureIsOnlyLogged shows.
constexpr int32_t kSoft = 1;

// What each action leaves behind: its letter in the record of runs.
void MarkRan(char letter)
{
    // O_APPEND keeps every letter at the end even when each action runs in a process of its own.
    // If the open fails the letter is lost, and the row's ran check then fails.
    int fd = open(kRanPath, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t unused = write(fd, &letter, 1);
        close(fd);
    }
}

int ActionA()
{
    MarkRan('A');
    return 0;
}
int ActionB()
{
    MarkRan('B');
    return 0;
}
int ActionFails3()
{
    MarkRan('3');
    return 3;
}
// Returns 256, whose low eight bits are 0. As an exit status it reads as success, so this hard row
// does not stop the table.
int Action256()
{
    MarkRan('X');
    return 256;
}
// Ends its own process with SIGKILL before it can return. The table reports this as 128 + 9 = 137.
int ActionKilled()
{
    MarkRan('K');
    kill(getpid(), SIGKILL);
    return 0;
}

// "%s:%d " of the hook source, line number not pinned.
std::string HookLog(const std::string &text)
{
    // MatchesRegex must match a whole syslog message, so any text around the hook's words needs
    // its own ".*".
    return "updater_hook:[0-9]+ " + text;
}

class HooksTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        // A skipped test has no appliance to configure.
        if (!IsSkipped()) {
            sandbox_.SetKernelFlag("vela_dyn_module", "0");
        }
    }
};

struct MODE_CASE {
    const char *szName;
    std::vector<std::string> args;
    std::optional<std::string> version;  // /etc.defaults/VERSION; unset: missing
    int exitStatus;
    std::vector<std::string> logged;     // patterns that must appear
    std::vector<std::string> notLogged;  // patterns that must not
};

void PrintTo(const MODE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

// PostHasNoHooks forbids every hook message. The cases without VERSION or without a build number
// still exit 0 and only log the missing build number.
const MODE_CASE kModeCases[] = {
    {"PreRunsTheNopHook", {"-k", "pre"}, "buildnumber=\"7135\"\n", 0, {},
     {HookLog(".*interruptted.*"), HookLog("failed to execute action.*"), HookLog("execute hook action.*")}},
    {"PostHasNoHooks", {"-k", "post"}, "buildnumber=\"7135\"\n", 0, {}, {HookLog(".*")}},
    {"PreWithoutVersionFile", {"-k", "pre"}, std::nullopt, 0,
     {HookLog("Failed to get buildnum from /etc.defaults/VERSION")}, {HookLog(".*interruptted.*")}},
    {"PreWithoutBuildNumber", {"-k", "pre"}, "majorversion=\"6\"\n", 0, {},
     {HookLog("Failed to get buildnum.*")}},
    {"PostWithoutVersionFile", {"-k", "post"}, std::nullopt, 0,
     {HookLog("Failed to get buildnum from /etc.defaults/VERSION")}, {}},
};

class HookModeTest : public HooksTest, public ::testing::WithParamInterface<MODE_CASE> {};

TEST_P(HookModeTest, ExitsWithTheHookResult)
{
    const MODE_CASE &c = GetParam();
    // Without a version the file is absent, which is the case the "Failed to get buildnum" message
    // reports.
    if (c.version) {
        sandbox_.SetEtcDefault("VERSION", *c.version);
    }

    RunResult r = RunUpdater(c.args);

    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    for (const std::string &pattern : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(::testing::MatchesRegex(pattern)));
    }
    for (const std::string &pattern : c.notLogged) {
        EXPECT_THAT(r.SyslogMessages(), Not(Contains(::testing::MatchesRegex(pattern))));
    }
    // The hooks are no update: no progress record.
    EXPECT_FALSE(r.progress.has_value()) << *r.progress;
}

INSTANTIATE_TEST_SUITE_P(Hooks, HookModeTest, ::testing::ValuesIn(kModeCases),
                         [](const auto &info) { return std::string(info.param.szName); });

// The exit status is not checked here, only that no hook message at all is logged.
TEST_F(HooksTest, InTheInstallerEnvironmentTheOptionIsIgnored)
{
    sandbox_.SetInstaller(true).SetEtcDefault("VERSION", "buildnumber=\"7135\"\n");

    RunResult r = RunUpdater({"-k", "pre"});

    EXPECT_THAT(r.SyslogMessages(), Not(Contains(::testing::MatchesRegex(HookLog(".*")))));
}

struct TABLE_CASE {
    const char *szName;
    std::vector<UPDT_HOOK> rows;  // without the end row
    // 1 runs the table as pre-hooks. 0, and any other value such as 2, runs it as post-hooks.
    int fPre;
    // A row applies when its version is 0, when the build is 0, or when the build is no larger
    // than its version. So version 7000 runs on builds 6999 and 7000 but not on 7135.
    int32_t build;
    int result;
    std::string ran;                 // letters of the actions that ran, in order
    std::vector<std::string> logged;  // patterns that must appear
    std::vector<std::string> notLogged;
};

void PrintTo(const TABLE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const TABLE_CASE kTableCases[] = {
    {"Version7000RunsOnBuild6999", {{7000, ActionA, kSoft}}, 1, 6999, 0, "A",
     {HookLog("execute hook action for version: 7000")}, {}},
    {"Version7000RunsOnBuild7000", {{7000, ActionA, kSoft}}, 1, 7000, 0, "A",
     {HookLog("execute hook action for version: 7000")}, {}},
    {"Version7000IsSkippedOnBuild7135", {{7000, ActionA, kSoft}}, 1, 7135, 0, "", {},
     {HookLog(".*")}},
    {"Version0RunsOnEveryBuildQuietly", {{0, ActionA, kSoft}, {0, ActionB, kHookTypeHard}}, 1, 99999, 0, "AB",
     {}, {HookLog(".*")}},
    // Build 0 (no build number) lets every row apply.
    {"BuildZeroRunsEveryRow", {{1, ActionA, kSoft}, {7000, ActionB, kSoft}}, 1, 0, 0, "AB", {}, {}},
    {"HardPreHookFailureEndsTheRun", {{0, ActionA, kSoft}, {0, ActionFails3, kHookTypeHard}, {0, ActionB, kSoft}},
     1, 7135, 3, "A3",
     {HookLog("failed to execute action: 0"), HookLog("upgrade flow is interruptted by hard type pre-hook, err=3")},
     {}},
    {"SoftPreHookFailureIsOnlyLogged", {{0, ActionFails3, kSoft}, {0, ActionB, kHookTypeHard}}, 1, 7135, 0, "3B",
     {HookLog("failed to execute action: 0")}, {HookLog(".*interruptted.*")}},
    {"ActionReturning256Succeeds", {{0, Action256, kHookTypeHard}, {0, ActionB, kSoft}}, 1, 7135, 0, "XB", {},
     {HookLog(".*")}},
    // An action that never returned has not done its work.
    {"ActionEndedBySignalFails", {{0, ActionKilled, kHookTypeHard}, {0, ActionB, kSoft}}, 1, 7135,
     128 + SIGKILL, "K", {HookLog("upgrade flow is interruptted by hard type pre-hook, err=137")}, {}},
    {"PostHookFailureGoesOn", {{8000, ActionFails3, kHookTypeHard}, {0, ActionB, kSoft}}, 0, 7135, 0, "3B",
     {HookLog("execute hook action for version: 8000"), HookLog("failed to execute action: 8000"),
      HookLog("post-hook of version 8000 failed, err=3")},
     {HookLog(".*interruptted.*")}},
    {"AnyOtherArgumentRunsPostHooks", {{0, ActionFails3, kHookTypeHard}, {0, ActionB, kSoft}}, 2, 7135, 0, "3B",
     {HookLog("post-hook of version 0 failed, err=3")}, {}},
};

class HookTableTest : public HooksTest, public ::testing::WithParamInterface<TABLE_CASE> {};

TEST_P(HookTableTest, RunsTheApplicableRowsInOrder)
{
    const TABLE_CASE &c = GetParam();
    std::vector<UPDT_HOOK> table = c.rows;
    // The table ends with a row whose action is null, which the case's rows leave out.
    table.push_back({0, nullptr, 0});

    // The table's result becomes the process's exit status. A hard pre-hook failure returns the
    // action's 3, while a post-hook failure still returns 0.
    RunResult r = RunInAppliance([&] { return UPDTRunHookTable(table.data(), c.fPre, c.build); });

    EXPECT_EQ(c.result, r.exitStatus) << r.err;
    // No file means that no action ran, and it compares as "".
    EXPECT_EQ(c.ran, sandbox_.ReadFile(kRanPath).value_or(""));
    for (const std::string &pattern : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(::testing::MatchesRegex(pattern)));
    }
    for (const std::string &pattern : c.notLogged) {
        EXPECT_THAT(r.SyslogMessages(), Not(Contains(::testing::MatchesRegex(pattern))));
    }
}

INSTANTIATE_TEST_SUITE_P(Hooks, HookTableTest, ::testing::ValuesIn(kTableCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(HooksTest, ANullRowIsABadParameter)
{
    // Maps the expected -1 to exit 0, so any other return value shows as 1.
    RunResult r = RunInAppliance([] { return UPDTExecHook(nullptr, 7135) == -1 ? 0 : 1; });

    EXPECT_EQ(0, r.exitStatus);
    // Exactly one syslog message may appear, and it must be the "bad parameter" line.
    EXPECT_THAT(r.SyslogMessages(), ElementsAreArray({::testing::MatchesRegex(HookLog("bad parameter"))}));
}

TEST_F(HooksTest, TheActionRunsInAChildWithoutStandardStreams)
{
    // The child's output goes to /dev/null, so nothing reaches the program's own.
    RunResult r = RunInAppliance([] {
        // The action's 5 becomes the child's exit status, which UPDTRunHookAction returns.
        return UPDTRunHookAction([] {
            printf("from the action\n");
            fflush(stdout);
            return 5;
        });
    });

    EXPECT_EQ(5, r.exitStatus) << "the action's result is the child's exit status";
    EXPECT_EQ("", r.out);
}

}  // namespace
}  // namespace vela::appliance
