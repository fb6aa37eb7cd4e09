// The updater's command line on the emulated appliance: option errors, -h,
// and the status files an invocation leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "core/scoped.h"
#include "support/files.h"

namespace vela::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

constexpr const char kBadOptionRecord[] = "A:-21:      ";
// Made by the first program that needs it, whether it takes the lock or
// only looks whether an updater holds it.
constexpr const char kRunLock[] = "/run/velaupdate.lock";
constexpr int kExitBadOption = 255;
// "%s:%d " of the updater's syslog lines, line number not pinned.
constexpr const char kLogPrefix[] = "updater:[0-9]+ ";
constexpr const char kStampedLine[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\t";

const std::vector<std::string> kUsage = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to VelaUpgrade.tar, default to mv hda1.tgz to VelaUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

std::string EscapeRegex(const std::string &text)
{
    static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, kSpecial, R"(\$&)");
}

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

bool FullMatch(const std::string &text, const std::string &pattern)
{
    return std::regex_match(text, std::regex(pattern));
}

// An appliance that is not a USB boot device, so the start is quiet.
class CommandLineTest : public ApplianceTest {
protected:
    void SetUp() override
    {
        ApplianceTest::SetUp();
        if (!IsSkipped()) {
            sandbox_.SetKernelFlag("vela_dyn_module", "0");
        }
    }

    static void ExpectStartLogged(const RunResult &r)
    {
        ASSERT_THAT(r.syslog, Not(IsEmpty()));
        EXPECT_EQ("updater", r.syslog[0].tag);
        EXPECT_EQ(LOG_ERR, r.syslog[0].severity());
        EXPECT_TRUE(FullMatch(r.syslog[0].message, std::string(kLogPrefix) + "Start of the updater\\.\\.\\."))
            << r.syslog[0].message;
        ASSERT_TRUE(r.updateLog.has_value());
        EXPECT_TRUE(FullMatch(*r.updateLog, std::string(kStampedLine) + "Start of the update\\.\\.\\.\n"))
            << *r.updateLog;
    }

    // A syslog line of the run is "updater:<line> " and then matches the
    // regular expression.
    static bool LoggedMatching(const RunResult &r, const std::string &pattern)
    {
        const std::vector<std::string> messages = r.SyslogMessages();
        return std::any_of(messages.begin(), messages.end(), [&pattern](const std::string &message) {
            return FullMatch(message, std::string(kLogPrefix) + pattern);
        });
    }

    // The run logged its start, cSyslog lines in all, and left nothing but
    // its line in the update log: no progress record, no message.
    static void ExpectNothingButTheStart(const RunResult &r, size_t cSyslog)
    {
        ExpectStartLogged(r);
        EXPECT_THAT(r.syslog, SizeIs(cSyslog));
        EXPECT_FALSE(r.progressCreated);
        EXPECT_THAT(r.progressWrites, IsEmpty());
        EXPECT_FALSE(r.message.has_value());
        EXPECT_THAT(r.changes, ElementsAre(FileChange{'A', kRunLock}, FileChange{'A', "/var/log/velaupdate.log"}));
    }
};

struct BadOptionCase {
    const char *name;
    std::vector<std::string> args;
    std::string logged;     // after "updater:NN "
    std::string diagnostic; // what getopt writes to standard error
    std::string program = kUpdaterPath;  // the program's own path, as started
};

void PrintTo(const BadOptionCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string k32 = "/volume1/" + std::string(23, 'v');  // one more than a path field holds

// The updater's own path, spelt with 1024 characters: one more than its
// field holds.
std::string ProgramPathPastItsField()
{
    std::string path = "/upd@te/";
    for (int i = 0; i < 504; ++i) {
        path += "./";
    }
    return path + "/updater";
}

const BadOptionCase kBadOptions[] = {
    {"FWithArgument", {"-f", "x"}, "updater: invalid option [f]", ""},
    {"BWithArgument", {"-b", "x"}, "updater: invalid option [b]", ""},
    {"UnknownLetter", {"-z"}, "updater: invalid option [?]", "invalid option -- 'z'"},
    {"LoneFMissesItsArgument", {"-f"}, "updater: invalid option [?]", "option requires an argument -- 'f'"},
    {"VolumeMissesItsArgument", {"-g", "-v"}, "updater: invalid option [?]", "option requires an argument -- 'v'"},
    {"HookTypeInCapitals", {"-k", "PRE"}, "updater: invalid option for -k [pre/post]", ""},
    {"HookTypeWithSuffix", {"-k", "prefix"}, "updater: invalid option for -k [pre/post]", ""},
    {"EmptyHookType", {"-k", ""}, "updater: invalid option for -k [pre/post]", ""},
    {"AfterValidOptions", {"-g", "-x", "-v", "/volume2", "-l", "ger", "-b", "x"}, "updater: invalid option [b]", ""},
    // Parsing ends at the first bad option: neither the usage nor a second
    // message follows.
    {"BeforeHelp", {"-f", "x", "-h"}, "updater: invalid option [f]", ""},
    {"BeforeAnotherBadOption", {"-z", "-b", "x"}, "updater: invalid option [?]", "invalid option -- 'z'"},
    // A path one character longer than its field is refused, never cut to
    // name another directory.
    {"VolumeTooLong", {"-v", k32}, "updater: invalid option [v]", ""},
    {"SmallUpdateVolumeTooLong", {"-r", k32}, "updater: invalid option [r]", ""},
    {"DiskPackageTooLong", {"-d", k32}, "updater: invalid option [d]", ""},
    {"PatchRootTooLong", {"-a", k32}, "updater: invalid option [a]", ""},
    // -p looks for the texts beside the program.
    {"ProgramPathTooLongForTheSoftCheck", {"-p"}, "updater: invalid option [p]", "", ProgramPathPastItsField()},
};

class BadOptionTest : public CommandLineTest, public ::testing::WithParamInterface<BadOptionCase> {};

TEST_P(BadOptionTest, EndsWithRecordAMinus21AndStatus255)
{
    const BadOptionCase &c = GetParam();
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_TRUE(StartAppliance());
    RunResult r = sandbox_.Run(argv);

    EXPECT_EQ(kExitBadOption, r.exitStatus);
    EXPECT_EQ("", r.out);
    if (c.diagnostic.empty()) {
        EXPECT_EQ("", r.err);
    } else {
        EXPECT_THAT(r.err, HasSubstr(c.diagnostic));
    }
    ExpectStartLogged(r);
    ASSERT_THAT(r.syslog, SizeIs(2));
    EXPECT_EQ(LOG_ERR, r.syslog[1].severity());
    EXPECT_TRUE(FullMatch(r.syslog[1].message, kLogPrefix + EscapeRegex(c.logged))) << r.syslog[1].message;

    // The missing progress file is created and gets exactly one record.
    EXPECT_TRUE(r.progressCreated);
    ASSERT_THAT(r.progressWrites, SizeIs(1));
    EXPECT_EQ(0u, r.progressWrites[0].offset);
    EXPECT_EQ(kBadOptionRecord, r.progressWrites[0].data);
    EXPECT_EQ(kBadOptionRecord, r.progress.value_or("missing"));

    // No message, and nothing else of the appliance touched.
    EXPECT_FALSE(r.message.has_value());
    EXPECT_THAT(r.changes, ElementsAre(FileChange{'A', kRunLock}, FileChange{'A', "/tmp/update.progress"},
                                       FileChange{'A', "/var/log/velaupdate.log"}));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, BadOptionTest, ::testing::ValuesIn(kBadOptions),
                         [](const auto &info) { return std::string(info.param.name); });

struct HelpCase {
    const char *name;
    std::vector<std::string> args;
};

void PrintTo(const HelpCase &c, std::ostream *os)
{
    *os << c.name;
}

const HelpCase kHelp[] = {
    {"Alone", {"-h"}},
    {"BeforeAnOptionThatNeedsAnArgument", {"-h", "-f", "x"}},
    {"BeforeAnUnknownLetter", {"-h", "-z"}},
    {"BeforeABadHookType", {"-h", "-k", "bogus"}},
    {"AfterValidOptions", {"-g", "-v", "/volume2", "-h"}},
};

class HelpTest : public CommandLineTest, public ::testing::WithParamInterface<HelpCase> {};

TEST_P(HelpTest, PrintsUsageWordForWordAndExitsZero)
{
    RunResult r = RunUpdater(GetParam().args);

    EXPECT_EQ(0, r.exitStatus);
    EXPECT_EQ("", r.err);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_THAT(lines, SizeIs(kUsage.size() + 1)) << r.out;
    EXPECT_FALSE(lines[0].empty()) << "banner line";
    EXPECT_EQ(kUsage, std::vector<std::string>(lines.begin() + 1, lines.end()));
    EXPECT_EQ('\n', r.out.back());

    ExpectNothingButTheStart(r, 1);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, HelpTest, ::testing::ValuesIn(kHelp),
                         [](const auto &info) { return std::string(info.param.name); });

// The record is written over the start of the file: what an earlier, longer
// record left behind stays, and the file is never shortened.
TEST_F(CommandLineTest, ProgressRecordIsRewrittenInPlace)
{
    constexpr const char kEarlier[] = "P:100:      trailing text of an earlier run";
    sandbox_.SetProgress(kEarlier);
    RunResult r = RunUpdater({"-b", "x"});

    EXPECT_EQ(kExitBadOption, r.exitStatus);
    EXPECT_FALSE(r.progressCreated);
    EXPECT_FALSE(r.progressTruncated);
    ASSERT_THAT(r.progressWrites, SizeIs(1));
    EXPECT_EQ(0u, r.progressWrites[0].offset);
    EXPECT_EQ(std::string(kBadOptionRecord) + "trailing text of an earlier run", r.progress.value_or(""));
    EXPECT_THAT(r.changes, ElementsAre(FileChange{'A', kRunLock}, FileChange{'M', "/tmp/update.progress"},
                                       FileChange{'A', "/var/log/velaupdate.log"}));
}

// Status files of an earlier run stay: the update log gets one more line,
// the message file is left as it was.
TEST_F(CommandLineTest, EarlierStatusFilesStay)
{
    constexpr const char kOldLog[] = "2020/01/02 03:04:05\tCongratulations!! The update has been completed!!\n";
    constexpr const char kOldMessage[] = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
    sandbox_.AddFile("/var/log/velaupdate.log", kOldLog).AddFile("/tmp/update.message", kOldMessage);
    RunResult r = RunUpdater({"-f", "x"});

    EXPECT_EQ(kExitBadOption, r.exitStatus);
    ASSERT_TRUE(r.updateLog.has_value());
    EXPECT_TRUE(FullMatch(*r.updateLog, EscapeRegex(kOldLog) + kStampedLine + "Start of the update\\.\\.\\.\n"))
        << *r.updateLog;
    EXPECT_EQ(kOldMessage, r.message.value_or(""));
    EXPECT_THAT(r.changes, ElementsAre(FileChange{'A', kRunLock}, FileChange{'A', "/tmp/update.progress"},
                                       FileChange{'M', "/var/log/velaupdate.log"}));
}

// The user interface reads the record under a shared lock; the updater never
// blocks on it. A reader that holds the lock past the writer's wait (a few
// seconds for a run's last record) cannot keep the record out: it is put in
// place whole, beside the file the reader holds, which keeps what it held.
TEST_F(CommandLineTest, RecordOutlastedByAReaderIsPutInPlaceBesideIt)
{
    // A file of its own at the name, not the appliance's bound one, which
    // cannot be replaced.
    sandbox_.AddSetupHook([](SetupContext &context) {
        const std::string progress = context.HostPath("/tmp/update.progress");
        if (umount2(progress.c_str(), MNT_DETACH) != 0 || unlink(progress.c_str()) != 0 ||
            !vela::test::WriteFile(progress, "P:40:      ")) {
            throw std::runtime_error("cannot free the progress record's name");
        }
    });
    ASSERT_TRUE(StartAppliance());
    const std::string path = sandbox_.HostPath("/tmp/update.progress");
    vela::UniqueFd held(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(0, flock(held.get(), LOCK_SH));
    RunResult r = RunUpdater({"-f", "x"});

    EXPECT_EQ(kExitBadOption, r.exitStatus);
    EXPECT_EQ(vela::test::ReadFile(path), kBadOptionRecord);
    char text[16] = {};
    EXPECT_GT(pread(held.get(), text, sizeof(text) - 1, 0), 0);
    EXPECT_STREQ("P:40:      ", text);
    ASSERT_THAT(r.syslog, SizeIs(2));
    EXPECT_THAT(r.syslog[1].message, HasSubstr("updater: invalid option [f]"));
}

// One run after the other in the same appliance: each record replaces the
// last at the start of the file.
TEST_F(CommandLineTest, SecondRunRewritesTheSameRecord)
{
    RunResult first = RunUpdater({"-k", "x"});
    RunResult second = RunUpdater({"-z"});
    EXPECT_TRUE(first.progressCreated);
    EXPECT_FALSE(second.progressCreated);
    EXPECT_THAT(second.ProgressRecords(), ElementsAre(kBadOptionRecord));
    ASSERT_TRUE(second.updateLog.has_value());
    EXPECT_THAT(Lines(*second.updateLog), SizeIs(2));
}

struct NcqCase {
    const char *name;
    bool installer;
    int scriptStatus;
    bool logged;
};

void PrintTo(const NcqCase &c, std::ostream *os)
{
    *os << c.name;
}

// The installer environment runs the appliance's NCQ script when present,
// and says so only when it succeeded; a normal system never runs it.
const NcqCase kNcq[] = {
    {"InstallerScriptSucceeds", true, 0, true},
    {"InstallerScriptFails", true, 1, false},
    {"NormalSystemLeavesItAlone", false, 0, false},
};

class DisableNcqTest : public CommandLineTest, public ::testing::WithParamInterface<NcqCase> {};

TEST_P(DisableNcqTest, RunsTheScriptOnlyInTheInstallerEnvironment)
{
    const NcqCase &c = GetParam();
    sandbox_.SetInstaller(c.installer)
        .AddFile("/usr/vela/etc/rc.d/J30DisableNCQ.sh",
                 "#!/bin/sh\ntouch /tmp/ncq-script-ran\nexit " + std::to_string(c.scriptStatus) + "\n", 0755);
    RunResult r = RunUpdater({"-a", "/"});

    EXPECT_EQ(c.installer, r.Changed("/tmp/ncq-script-ran"));
    EXPECT_EQ(c.logged, LoggedMatching(r, "Disable NCQ done"));
}

INSTANTIATE_TEST_SUITE_P(CommandLine, DisableNcqTest, ::testing::ValuesIn(kNcq),
                         [](const auto &info) { return std::string(info.param.name); });

constexpr int kExitBusy = 24;
constexpr const char kRefusal[] =
    "another updater is running (lock /run/velaupdate.lock is held): nothing was done";

struct LockedCase {
    const char *name;
    bool installer;
    std::vector<std::string> args;
    int exitStatus;
    std::string logged;  // a syslog line of the run after "updater:NN ", as a regular expression; "": none asked
};

void PrintTo(const LockedCase &c, std::ostream *os)
{
    *os << c.name;
}

// Every mode that may change something waits for no one and does nothing
// while another updater holds the lock; -h, -a, -p (outside the installer)
// and a bad option take no lock and go on, but leave the running update's
// files alone.
const LockedCase kLocked[] = {
    {"UpdateRun", false, {}, kExitBusy, ""},
    {"UpdateRunExtracting", false, {"-x", "-v", "/volume2"}, kExitBusy, ""},
    {"GroupUpdate", false, {"-g"}, kExitBusy, ""},
    {"SmallUpdate", false, {"-r", "/volume1"}, kExitBusy, ""},
    {"PreHooks", false, {"-k", "pre"}, kExitBusy, ""},
    {"PostHooks", false, {"-k", "post"}, kExitBusy, ""},
    {"DiskCheck", true, {"-d", "/upd@te"}, kExitBusy, ""},
    {"DiskCheckOutsideTheInstaller", false, {"-d", "/upd@te"}, kExitBusy, ""},
    {"DiskCheckBeforeThePatchCheck", true, {"-a", "/", "-d", "/upd@te"}, kExitBusy, ""},
    {"InstallerUpdateRun", true, {"-k", "post"}, kExitBusy, ""},
    {"InstallerSoftCheckRunsTheUpdate", true, {"-p"}, kExitBusy, ""},
    // The package has no language file: the check ends with 62.
    {"SoftCheck", false, {"-p"}, 62, ""},
    {"SoftCheckBeforeHooks", false, {"-k", "pre", "-p"}, 62, ""},
    {"RecoverPatchCheck", true, {"-a", "/"}, kExitBadOption, "fail to verify recover patch at //\\.vela/patch"},
    {"Help", false, {"-h"}, 0, ""},
    {"BadOption", false, {"-f", "x"}, kExitBadOption, "updater: invalid option \\[f\\]"},
    {"UnknownLetter", false, {"-z"}, kExitBadOption, "updater: invalid option \\[\\?\\]"},
    {"BadHookType", false, {"-k", "bad"}, kExitBadOption, "updater: invalid option for -k \\[pre/post\\]"},
    {"BadOptionAfterAnUpdateRunsOptions", false, {"-g", "-x", "-b", "x"}, kExitBadOption,
     "updater: invalid option \\[b\\]"},
};

class LockedTest : public CommandLineTest, public ::testing::WithParamInterface<LockedCase> {};

TEST_P(LockedTest, SecondUpdaterLeavesTheRunningUpdatesFilesAlone)
{
    const LockedCase &c = GetParam();
    // What the running update has written so far.
    constexpr const char kProgress[] = "P:40:      ";
    constexpr const char kLog[] = "2020/01/02 03:04:05\tStart of the update...\n";
    constexpr const char kMessage[] = "extramsg=\"Please reboot the system and upgrade immediately.\"\n";
    sandbox_.SetInstaller(c.installer)
        .SetProgress(kProgress)
        .AddFile("/var/log/velaupdate.log", kLog)
        .AddFile("/tmp/update.message", kMessage)
        .AddFile("/usr/vela/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\ntouch /tmp/ncq-script-ran\n", 0755);
    ASSERT_TRUE(StartAppliance());
    // The first updater, as far as the second can tell.
    const vela::UniqueFd held(open(sandbox_.HostPath(kRunLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(0, flock(held.get(), LOCK_EX));

    RunResult r = RunUpdater(c.args);

    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    if (!c.logged.empty()) {
        EXPECT_TRUE(LoggedMatching(r, c.logged));
    }
    EXPECT_THAT(r.progressWrites, IsEmpty());
    EXPECT_EQ(kProgress, r.progress.value_or(""));
    EXPECT_EQ(kLog, r.updateLog.value_or(""));
    EXPECT_EQ(kMessage, r.message.value_or(""));
    const bool fRefused = c.exitStatus == kExitBusy;
    EXPECT_EQ(fRefused, LoggedMatching(r, EscapeRegex(kRefusal)));
    if (fRefused) {
        // Its start and why it did nothing, and not a file changed: not
        // even the installer's script ran.
        EXPECT_THAT(r.syslog, SizeIs(2));
        EXPECT_THAT(r.err, HasSubstr(kRefusal));
        EXPECT_THAT(r.changes, IsEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, LockedTest, ::testing::ValuesIn(kLocked),
                         [](const auto &info) { return std::string(info.param.name); });

// A program that takes no lock holds it shared for a moment while it writes
// the update log; an update started then waits for it instead of giving up.
// Held shared for longer than the wait, the run ends with 24 and says who
// holds the lock: no other updater.
TEST_F(CommandLineTest, UpdateRunWaitsForSharedHolders)
{
    constexpr const char kSharedRefusal[] =
        "programs that take no lock held /run/velaupdate.lock longer than the updater waits (5 s): nothing was "
        "done";
    struct {
        const char *szName;
        std::chrono::milliseconds hold;
        int exitStatus;
    } const kHolds[] = {
        // The update run goes on, up to the package it does not find.
        {"a moment", std::chrono::milliseconds(300), 7},
        {"beyond the wait", std::chrono::milliseconds(7000), kExitBusy},
    };
    ASSERT_TRUE(StartAppliance());
    for (const auto &hold : kHolds) {
        SCOPED_TRACE(hold.szName);
        vela::UniqueFd shared(open(sandbox_.HostPath(kRunLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(shared.valid());
        ASSERT_EQ(0, flock(shared.get(), LOCK_SH));
        std::thread release([&shared, &hold] {
            std::this_thread::sleep_for(hold.hold);
            shared.reset();
        });

        RunResult r = RunUpdater({});
        release.join();

        EXPECT_EQ(hold.exitStatus, r.exitStatus) << r.err;
        EXPECT_FALSE(LoggedMatching(r, EscapeRegex(kRefusal)));
        if (hold.exitStatus == kExitBusy) {
            EXPECT_TRUE(LoggedMatching(r, EscapeRegex(kSharedRefusal)));
            EXPECT_THAT(r.err, HasSubstr(kSharedRefusal));
            EXPECT_THAT(r.progressWrites, IsEmpty());
            continue;
        }
        EXPECT_TRUE(r.updateLog.value_or("").find("\tStart of the update...\n") != std::string::npos)
            << r.updateLog.value_or("(no update log)");
    }
}

// Anyone may put a name at the progress record's in "/tmp" on this
// appliance, whose kernel does not protect links: a second name of root's
// password file, or a file of their own. The record never lands in another
// file: the name is replaced by a file of root's that holds the record alone.
TEST_F(CommandLineTest, TheProgressRecordNeverLandsInAnotherFile)
{
    constexpr const char kPasswd[] = "root:x:0:0:root:/root:/bin/bash\n";
    constexpr const char kProgress[] = "/tmp/update.progress";
    struct {
        const char *szName;
        std::function<void(const std::string &path, const std::string &passwd)> plant;
    } const kPlanted[] = {
        {"second name of root's password file",
         [](const std::string &path, const std::string &passwd) { ASSERT_EQ(0, link(passwd.c_str(), path.c_str())); }},
        {"file of another user",
         [](const std::string &path, const std::string &) {
             ASSERT_TRUE(test::WriteFile(path, "written by another user\n"));
             ASSERT_EQ(0, chown(path.c_str(), 1000, 1000));
         }},
    };
    // Beside the record, in the same file system, so that it can be linked.
    sandbox_.AddFile("/tmp/passwd", kPasswd);
    // The progress file is a bound file of the appliance; the planted name
    // takes its place.
    sandbox_.AddSetupHook([kProgress](SetupContext &context) {
        const std::string path = context.HostPath(kProgress);
        if (umount2(path.c_str(), MNT_DETACH) != 0 || unlink(path.c_str()) != 0) {
            throw std::runtime_error("cannot free the progress record's name");
        }
    });
    ASSERT_TRUE(StartAppliance());
    const std::string path = sandbox_.HostPath(kProgress);
    for (const auto &planted : kPlanted) {
        SCOPED_TRACE(planted.szName);
        unlink(path.c_str());
        planted.plant(path, sandbox_.HostPath("/tmp/passwd"));

        RunResult r = RunUpdater({"-z"});

        EXPECT_EQ(kExitBadOption, r.exitStatus);
        EXPECT_EQ(kPasswd, sandbox_.ReadFile("/tmp/passwd").value_or(""));
        EXPECT_EQ(kBadOptionRecord, sandbox_.ReadFile(kProgress).value_or(""));
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(1u, st.st_nlink);
    }
}

// Only root can make the lock file, and only root may open it: anything
// else at its name is removed, never followed or written, and a holder of
// such a file holds nothing. What cannot be removed stops every run that
// needs the lock; a program that needs none finds no updater there and
// writes its record, leaving the name as it was.
TEST_F(CommandLineTest, AnythingElseAtTheLocksNameIsReplaced)
{
    struct {
        const char *szName;
        std::function<void(const std::string &)> plant;
        bool fHeld;  // the test holds what it planted
        bool fReplaced = true;
    } const kPlanted[] = {
        {"directory", [](const std::string &path) { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }, false, false},
        {"link", [](const std::string &path) { ASSERT_EQ(0, symlink("/etc/victim", path.c_str())); }, false},
        {"FIFO", [](const std::string &path) { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, false},
        {"file of another user",
         [](const std::string &path) {
             ASSERT_EQ(0, close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)));
             ASSERT_EQ(0, chown(path.c_str(), 1000, 1000));
         },
         true},
        {"file others may open",
         [](const std::string &path) {
             ASSERT_EQ(0, close(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)));
             ASSERT_EQ(0, chmod(path.c_str(), 0644));
         },
         true},
    };
    sandbox_.AddFile("/etc/victim", "precious\n", 0600);
    ASSERT_TRUE(StartAppliance());
    const std::string path = sandbox_.HostPath(kRunLock);
    for (const auto &planted : kPlanted) {
        SCOPED_TRACE(planted.szName);
        unlink(path.c_str());
        rmdir(path.c_str());
        planted.plant(path);
        const vela::UniqueFd held(planted.fHeld ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
        ASSERT_TRUE(!planted.fHeld || (held.valid() && flock(held.get(), LOCK_EX) == 0));

        RunResult bad = RunUpdater({"-z"});
        EXPECT_EQ(kExitBadOption, bad.exitStatus);
        EXPECT_THAT(bad.ProgressRecords(), ElementsAre(kBadOptionRecord));
        EXPECT_FALSE(bad.Changed(kRunLock));

        // The update run goes on, up to the package it does not find.
        RunResult r = RunUpdater({});

        if (!planted.fReplaced) {
            EXPECT_EQ(kExitBusy, r.exitStatus) << r.err;
            EXPECT_TRUE(LoggedMatching(r, "cannot take the lock /run/velaupdate\\.lock \\[.*\\]: nothing was done"));
            EXPECT_FALSE(r.progressCreated);
            continue;
        }
        EXPECT_EQ(7, r.exitStatus) << r.err;
        struct stat st;
        ASSERT_EQ(0, lstat(path.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_mode & 077);
        EXPECT_EQ("precious\n", sandbox_.ReadFile("/etc/victim").value_or(""));
    }
}

}  // namespace
}  // namespace vela::appliance
