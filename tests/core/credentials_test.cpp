/*
 * Checks the credential-switching calls and the exec helpers that run a program as its owner, each
 * inside a forked child so that changed ids never reach the test process. UserSandbox binds test
 * copies of passwd, group and nsswitch.conf over the system files in a private mount namespace and
 * captures syslog, so user lookups see only the users written here and failures can be read back
 * as auth-error lines. Ids renders the real, effective and saved ids plus the sorted supplementary
 * groups, and each test compares that text after a switch. The expected ids show two modes: a
 * program whose group is 1 moves only the effective ids, while other groups move all three.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace {

using vela::test::RunInChild;

// Facility and priority under which the failure lines are expected in the captured syslog.
constexpr int kAuthErr = LOG_AUTH | LOG_ERR;
constexpr uid_t kAlice = 1001;
constexpr uid_t kBob = 1002;
constexpr uid_t kLong = 1003;
// An owner with no passwd record, used to make lookups by id fail.
constexpr uid_t kNoUser = 4242;
constexpr gid_t kStaff = 2000;

// A record longer than any buffer size the platform suggests.
const std::string kLongComment(40000, 'g');

// In a child: test users and groups bind-mounted over the system's files
// in a private mount namespace, and a syslog that the test reads.
struct UserSandbox {
    vela::test::TempDir dir;
    vela::test::SyslogCapture log;

    std::string Start()
    {
        // Bind mounts must stay inside this child's namespace, so the private mounts are entered
        // before anything is mounted.
        if (std::string why = vela::test::EnterPrivateMounts(); !why.empty()) {
            return why;
        }
        // Switched users must still reach the programs inside the directory, so it is opened to
        // everyone.
        chmod(dir.path().c_str(), 0755);
        const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                                   "daemon:x:1:1:daemon:/:/bin/false\n"
                                   "alice:x:1001:1001:Alice:/:/bin/sh\n"
                                   "bob:x:1002:1002:Bob:/:/bin/sh\n"
                                   "long:x:1003:1003:" + kLongComment + ":/:/bin/sh\n";
        const std::string group = "root:x:0:\ndaemon:x:1:\nalice:x:1001:\nbob:x:1002:\n"
                                  "long:x:1003:\nstaff:x:2000:alice\n";
        const std::pair<const char *, std::string> files[] = {
            {"/etc/passwd", passwd},
            {"/etc/group", group},
            {"/etc/nsswitch.conf", "passwd: files\ngroup: files\n"},
        };
        for (const auto &[szTarget, text] : files) {
            // The copy keeps the target's base name, e.g. /etc/passwd becomes <dir>/passwd.
            std::string copy = dir.path() + "/" + (strrchr(szTarget, '/') + 1);
            if (std::string why = vela::test::WriteText(copy, text); !why.empty()) {
                return why;
            }
            if (std::string why = vela::test::BindMount(copy, szTarget); !why.empty()) {
                // A failed bind mount gives a "skip:" text, unlike a failed write, which is a
                // plain failure.
                return "skip: " + why;
            }
        }
        // No name service cache may answer in place of the files.
        if (std::string why = vela::test::MountTmpfs("/run"); !why.empty()) {
            return why;
        }
        if (std::string why = log.Start(dir.path()); !why.empty()) {
            return "skip: " + why;
        }
        // An empty text means the sandbox is ready; any other text is the reason to fail or skip.
        return "";
    }

    // A file owned by uid:gid; a script when text is given.
    std::string Program(const std::string &name, uid_t uid, gid_t gid,
                        const std::string &text = "#!/bin/sh\nexit 0\n")
    {
        // An empty path is returned if writing, chown or chmod fails.
        std::string path = dir.path() + "/" + name;
        if (vela::test::WriteText(path, text, 0755) != "" || chown(path.c_str(), uid, gid) != 0 ||
            chmod(path.c_str(), 0755) != 0) {
            return "";
        }
        return path;
    }
};

// "uid r/e/s gid r/e/s groups a,b" of the calling process.
std::string Ids()
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    // getgroups(0, nullptr) gives the count, which sizes the vector before the second call fills
    // it; with no supplementary groups the text ends in "groups".
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    getgroups(static_cast<int>(groups.size()), groups.data());
    // Sorted so the text does not depend on the order the kernel keeps the groups in.
    std::sort(groups.begin(), groups.end());
    std::string text = "uid " + std::to_string(ruid) + "/" + std::to_string(euid) + "/" +
                       std::to_string(suid) + " gid " + std::to_string(rgid) + "/" +
                       std::to_string(egid) + "/" + std::to_string(sgid) + " groups";
    for (size_t i = 0; i < groups.size(); ++i) {
        text += i == 0 ? " " : ",";
        text += std::to_string(groups[i]);
    }
    return text;
}

std::string ExpectIds(const std::string &wanted)
{
    std::string ids = Ids();
    // Empty when the ids match; otherwise both texts are returned so the failure shows what
    // differed.
    return ids == wanted ? "" : std::string("ids ").append(ids).append(", wanted ").append(wanted);
}

std::string ExpectResult(int wanted, int got, const char *szWhat)
{
    return wanted == got ? "" : std::string(szWhat) + " returned " + std::to_string(got);
}

// Runs the body in a child inside a fresh user sandbox, then checks the
// lines the body should have logged.
template <typename Body>
std::string InUserSandbox(Body body, const std::vector<std::string> &expectedLog = {})
{
    UserSandbox box;
    if (std::string why = box.Start(); !why.empty()) {
        return why;
    }
    // The body runs in a further child, so its switch is gone before the log is checked here.
    if (std::string why = RunInChild([&] { return body(box); }); !why.empty()) {
        return why;
    }
    for (const std::string &line : expectedLog) {
        // Each expected line must have been logged as an auth error; the first one missing ends
        // the check.
        if (std::string why = box.log.Expect(kAuthErr, line); !why.empty()) {
            return why;
        }
    }
    return "";
}

TEST(Credentials, ProgramOfGroupOneSwitchesOnlyTheEffectiveIds)
{
    VELA_EXPECT_CHILD_OK([] {
        return InUserSandbox([](UserSandbox &box) {
            // The program's group is 1, so only the effective ids move to alice while real and
            // saved stay 0; the gids come from alice's record (1001) and her staff membership
            // (2000), not from the file's group.
            std::string prog = box.Program("prog", kAlice, 1);
            if (std::string why = ExpectResult(1, ResetCredentialsByExecutableImpl(prog.c_str(), 1),
                                               "switch");
                !why.empty()) {
                return why;
            }
            if (std::string why = ExpectIds("uid 0/1001/0 gid 0/1001/0 groups 1001,2000");
                !why.empty()) {
                return why;
            }
            // The superuser can still be taken back.
            if (std::string why =
                    ExpectResult(1, ResetCredentialsByName("bob", false), "guarded switch");
                !why.empty()) {
                return why;
            }
            return ExpectIds("uid 1002/1002/1002 gid 1002/1002/1002 groups 1002");
        });
    });
}

TEST(Credentials, ProgramOfOtherGroupSwitchesFullyAndGuardsRefuseLater)
{
    // Each case names a guarded call, how to make it, and the refusal it must log once a full
    // switch has dropped root.
    struct Case {
        const char *szName;
        int (*guarded)(const std::string &prog);
        const char *szRefusal;
    } cases[] = {
        {"ResetCredentials",
         [](const std::string &) {
             // Only pw_name is filled in; the rest of the record stays zeroed.
             passwd root{};
             root.pw_name = const_cast<char *>("root");
             return ResetCredentials(root, false);
         },
         "ERROR: You shall not pass by ResetCredentials!"},
        {"ResetCredentialsByName", [](const std::string &) { return ResetCredentialsByName("root", true); },
         "ERROR: You shall not pass by ResetCredentialsByName!"},
        {"ResetCredentialsByExecutable",
         [](const std::string &prog) { return ResetCredentialsByExecutable(prog.c_str(), 1); },
         "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
    };
    // Every case gets its own child and sandbox, so each guarded call comes right after a fresh
    // full switch to alice.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] {
            return InUserSandbox(
                [&](UserSandbox &box) {
                    std::string prog = box.Program("prog", kAlice, kStaff);
                    if (ResetCredentialsByExecutableImpl(prog.c_str(), 1) != 1) {
                        return std::string("switch failed");
                    }
                    // The staff group is not 1, so all three uid and gid slots become alice's.
                    if (std::string why = ExpectIds("uid 1001/1001/1001 gid 1001/1001/1001 groups 1001,2000");
                        !why.empty()) {
                        return why;
                    }
                    // The guarded call must return 0 and log its refusal instead of switching.
                    return ExpectResult(0, c.guarded(prog), "guarded call");
                },
                {c.szRefusal});
        });
    }
}

TEST(Credentials, FollowFlagChoosesBetweenLinkAndTarget)
{
    VELA_EXPECT_CHILD_OK([] {
        return InUserSandbox([](UserSandbox &box) {
            std::string prog = box.Program("prog", kAlice, kStaff);
            std::string link = box.dir.path() + "/link";
            // The link itself is owned by bob with group 1 while its target belongs to alice with
            // staff, so the two flag values must give different ids.
            if (symlink(prog.c_str(), link.c_str()) != 0 || lchown(link.c_str(), kBob, 1) != 0) {
                return vela::test::Errno("link");
            }
            // Run in a further child so the effective-only switch to bob is gone before the target
            // is tried from root again.
            std::string viaLink = RunInChild([&] {
                return ResetCredentialsByExecutableImpl(link.c_str(), 0) == 1
                           ? ExpectIds("uid 0/1002/0 gid 0/1002/0 groups 1002")
                           : "switch by the link failed";
            });
            if (!viaLink.empty()) {
                return viaLink;
            }
            // Following the link uses the target's owner and group, which gives alice a full
            // switch.
            return ResetCredentialsByExecutableImpl(link.c_str(), 1) == 1
                       ? ExpectIds("uid 1001/1001/1001 gid 1001/1001/1001 groups 1001,2000")
                       : "switch by the target failed";
        });
    });
}

TEST(Credentials, FailuresAreLoggedAndLeaveTheIds)
{
    struct Case {
        const char *szName;
        // Returns an empty text when the call gave the expected 0, or a reason otherwise.
        std::string (*call)(UserSandbox &box);
        std::string logLine;
    } cases[] = {
        {"unknown user name",
         [](UserSandbox &) { return ExpectResult(0, ResetCredentialsByNameImpl("nosuchuser", false), "call"); },
         "ERROR: getpwnam(nosuchuser) [Name not found]"},
        {"owner without user record",
         [](UserSandbox &box) {
             std::string prog = box.Program("orphan", kNoUser, kStaff);
             return ExpectResult(0, ResetCredentialsByExecutableImpl(prog.c_str(), 1), "call");
         },
         "ERROR: getpwuid(4242) [UID not found]"},
        {"null path",
         [](UserSandbox &) { return ExpectResult(0, ResetCredentialsByExecutableImpl(nullptr, 1), "call"); },
         "ERROR: path shall NOT be NULL"},
        {"dangling link followed",
         [](UserSandbox &box) {
             std::string link = box.dir.path() + "/dangling";
             symlink("/nonexistent/prog", link.c_str());
             return ExpectResult(0, ResetCredentialsByExecutableImpl(link.c_str(), 1), "call");
         },
         "ERROR: stat(%s/dangling) [No such file or directory]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] {
            UserSandbox box;
            if (std::string why = box.Start(); !why.empty()) {
                return why;
            }
            // The call runs in a nested child that also checks the ids are still all root with no
            // supplementary groups after the failure.
            std::string result = RunInChild([&] {
                std::string why = c.call(box);
                return why.empty() ? ExpectIds("uid 0/0/0 gid 0/0/0 groups") : why;
            });
            if (!result.empty()) {
                return result;
            }
            std::string line = c.logLine;
            // The dangling link lives in the sandbox directory, whose path is only known at run
            // time, so the placeholder is filled in here.
            if (size_t at = line.find("%s"); at != std::string::npos) {
                line.replace(at, 2, box.dir.path());
            }
            return box.log.Expect(kAuthErr, line);
        });
    }
}

// The root of the sandbox has no supplementary groups: "groups" ends the
// text. Records that do not fit the suggested buffer are still found.
TEST(Credentials, LongUserRecordIsFoundByNameAndById)
{
    VELA_EXPECT_CHILD_OK([] {
        return InUserSandbox([](UserSandbox &box) {
            // By name with true moves only the effective ids, and this runs in its own child so
            // the lookup by id below starts from root.
            std::string byName = RunInChild([] {
                return ResetCredentialsByNameImpl("long", true) == 1
                           ? ExpectIds("uid 0/1003/0 gid 0/1003/0 groups 1003")
                           : "lookup by name failed";
            });
            if (!byName.empty()) {
                return byName;
            }
            // This lookup goes through the file's owner 1003, whose record carries the 40000-byte
            // comment; group staff gives a full switch, and long is in no other group.
            std::string prog = box.Program("longprog", kLong, kStaff);
            return ResetCredentialsByExecutableImpl(prog.c_str(), 1) == 1
                       ? ExpectIds("uid 1003/1003/1003 gid 1003/1003/1003 groups 1003")
                       : "lookup by id failed";
        });
    });
}

TEST(Credentials, StringFormsUseTheText)
{
    struct Case {
        const char *szName;
        int (*call)(const std::string &prog);
        const char *szIds;
    } cases[] = {
        {"by name impl", [](const std::string &) { return ResetCredentialsByNameImplStr("alice", true); },
         "uid 0/1001/0 gid 0/1001/0 groups 1001,2000"},
        {"by name guarded", [](const std::string &) { return ResetCredentialsByNameStr("alice", false); },
         "uid 1001/1001/1001 gid 1001/1001/1001 groups 1001,2000"},
        {"by executable impl",
         [](const std::string &prog) { return ResetCredentialsByExecutableImplStr(prog, 1); },
         "uid 1002/1002/1002 gid 1002/1002/1002 groups 1002"},
        {"by executable guarded",
         [](const std::string &prog) { return ResetCredentialsByExecutableStr(prog, 1); },
         "uid 1002/1002/1002 gid 1002/1002/1002 groups 1002"},
    };
    // The expected ids show the forms: a name with true gives an effective-only switch, a name
    // with false a full one, and bob's staff-group program a full switch for both executable
    // forms.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        VELA_EXPECT_CHILD_OK([&] {
            return InUserSandbox([&](UserSandbox &box) {
                std::string prog = box.Program("bobprog", kBob, kStaff);
                // Each case runs alone in its own sandbox, so the ids are compared against a
                // switch made from root.
                return c.call(prog) == 1 ? ExpectIds(c.szIds) : std::string("switch failed");
            });
        });
    }
}

TEST(Credentials, ExecChildrenTakeTheOwnerOfTheProgram)
{
    VELA_EXPECT_CHILD_OK([] {
        return InUserSandbox([](UserSandbox &box) {
            // The script exits 42 only when its real uid is alice's 1001 and 1 otherwise, so the
            // exit code tells which user ran it.
            const std::string script = "#!/bin/sh\n[ \"$(id -ru)\" = 1001 ] || exit 1\nexit 42\n";
            std::string prog = box.Program("asalice", kAlice, kStaff, script);
            std::string orphan = box.Program("orphan", kNoUser, kStaff, script);
            struct {
                int wanted;
                int got;
                const char *szWhat;
            } results[] = {
                {42, VLIBCProcExecl(prog.c_str(), PROC_FLAG_OWNER_CREDENTIALS, nullptr), "exec as owner"},
                {1, VLIBCProcExecl(prog.c_str(), 0, nullptr), "exec as caller"},
                {255, VLIBCProcExecl(orphan.c_str(), PROC_FLAG_OWNER_CREDENTIALS, nullptr), "exec as nobody"},
            };
            for (const auto &r : results) {
                if (std::string why = ExpectResult(r.wanted, r.got, r.szWhat); !why.empty()) {
                    return why;
                }
            }
            // The exec helpers change ids only in their children; the caller must still be root.
            if (geteuid() != 0) {
                return std::string("the caller's own ids changed");
            }
            std::string idProg = box.Program("id", kAlice, kStaff, "#!/bin/sh\nid -ru\n");
            // The program prints its real uid through the pipe, which must be alice's 1001.
            FILE *pStream = VLIBCProcPopen(idProg.c_str(), "rp", nullptr);
            char line[64] = "";
            bool fRead = pStream != nullptr && fgets(line, sizeof(line), pStream) != nullptr;
            int status = VLIBCProcPclose(pStream);
            if (!fRead || std::string(line) != "1001\n" || status != 0) {
                return "pipe as owner read \"" + std::string(line) + "\" status " + std::to_string(status);
            }
            pStream = VLIBCProcPopen(orphan.c_str(), "rp", nullptr);
            status = VLIBCProcPclose(pStream);
            // The orphan's child cannot take the owner's ids; pclose gives a wait status, so exit
            // code 127 shows as 127 << 8.
            return ExpectResult(127 << 8, status, "pipe as nobody");
        });
    });
}

}  // namespace
