// Writing a layer: directories made on the way, the file's mode, and a
// failed write that leaves the target and its directory as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc_error.h"
#include "platform/servicecfg_support.h"

namespace vela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr SERVICE_CFG_TYPE kOverride = SERVICE_CFG_TYPE_OVERRIDE;
constexpr SERVICE_CFG_TYPE kRun = SERVICE_CFG_TYPE_RUN;

// Records a failed stat as a non-fatal failure that names the path, and then returns a zeroed
// struct.
struct stat StatOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(ServiceCfgRootObjectWriteTest, CreatesTheRunDirectoriesAndAFileOfMode0644)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        // With umask 077, default creation would give 0600 files and 0700 directories, so the 0644
        // and 0755 checks below only pass if the code sets these modes itself.
        umask(077);
        Json value = ParseJson(R"({"custom": ["a", "b"], "n": {"x": null}})");
        // Set builds the run-layer path from the service name and creates both missing directories
        // on the way.
        ASSERT_EQ(VELAServiceCfgRootObjectSet("svc", value.get(), kRun), 0);

        for (const char *szDir : {"/run/velaservice", "/run/velaservice/service"}) {
            struct stat st = StatOf(szDir);
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << szDir;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << szDir;
            // The created directories are owned by root.
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
        }
        EXPECT_EQ(StatOf(LayerPath(kRun, "svc")).st_mode & 07777, 0644u);
        EXPECT_TRUE(JsonEqual(ReadLayer(kRun, "svc").get(), R"({"custom": ["a", "b"], "n": {"x": null}})"));
        // Only the target is left, so no temporary file remains after a successful write.
        EXPECT_THAT(DirNames("/run/velaservice/service"), ElementsAre("svc.cfg"));
    });
}

TEST(ServiceCfgRootObjectWriteTest, ReplacesAFileInTheWayAndAnOldLayer)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        // A regular file stands where the override directory belongs; Set replaces it with a
        // directory, as the next check shows.
        ASSERT_TRUE(WriteFile("/usr/vela/etc/velaservice.override", "not a directory"));
        Json first = ParseJson(R"({"a": 1})");
        ASSERT_EQ(VELAServiceCfgRootObjectSet("svc", first.get(), kOverride), 0);
        EXPECT_TRUE(S_ISDIR(StatOf("/usr/vela/etc/velaservice.override").st_mode));

        Json second = ParseJson(R"({"b": [2]})");
        // Write takes a full path instead of a service and type, and replaces the old content
        // whole, so {"a": 1} is gone.
        ASSERT_EQ(VELAServiceCfgRootObjectWrite(LayerPath(kOverride, "svc").c_str(), second.get()), 0);
        EXPECT_TRUE(JsonEqual(ReadLayer(kOverride, "svc").get(), R"({"b": [2]})"));
        EXPECT_THAT(DirNames("/usr/vela/etc/velaservice.override"), ElementsAre("svc.cfg"));
    });
}

// Each failure leaves the old file and nothing beside it.
TEST(ServiceCfgRootObjectWriteTest, FailureLeavesTheTargetAndNoTemporaryFile)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        const std::string dir = "/run/velaservice/service";
        const std::string target = LayerPath(kRun, "svc");
        WriteLayer(kRun, "svc", R"({"old": true})");

        // No room for the new content.
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k"), 0);
        // The tmpfs mount hides the file written before it, so the old layer is written again
        // inside the 64 KiB mount.
        WriteLayer(kRun, "svc", R"({"old": true})");
        // The 60 KiB filler leaves about 4 KiB free, too little for the 32 KiB blob, so the write
        // runs out of space.
        ASSERT_TRUE(WriteFile(dir + "/filler", std::string(60 * 1024, 'x')));
        Json big(json_object_new_object());
        json_object_object_add(big.get(), "blob", json_object_new_string(std::string(32 * 1024, 'y').c_str()));
        // The failed write reports ERR_WRITE_FAILED, keeps the old content and leaves no temporary
        // file.
        EXPECT_EQ(VELAServiceCfgRootObjectWrite(target.c_str(), big.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_WRITE_FAILED);
        EXPECT_TRUE(JsonEqual(ReadLayer(kRun, "svc").get(), R"({"old": true})"));
        EXPECT_THAT(DirNames(dir), ElementsAre("filler", "svc.cfg"));
        // Unmounting brings back the directory as it was before the mount, with svc.cfg and no
        // filler.
        ASSERT_EQ(umount(dir.c_str()), 0);

        // The target is a directory: the rename fails.
        Json small = ParseJson(R"({"new": 1})");
        const std::string blocked = dir + "/blocked.cfg";
        // A non-empty directory at the target path makes renaming a file onto it fail.
        ASSERT_TRUE(std::filesystem::create_directories(blocked + "/inner"));
        EXPECT_EQ(VELAServiceCfgRootObjectWrite(blocked.c_str(), small.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_RENAME_FAILED);
        // The temporary file is removed after the rename fails.
        EXPECT_THAT(DirNames(dir), ElementsAre("blocked.cfg", "svc.cfg"));

        // A read-only directory: no temporary file can be made.
        ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        // On the read-only file system the temporary file cannot be opened, so the call fails with
        // ERR_OPEN_FAILED.
        EXPECT_EQ(VELAServiceCfgRootObjectWrite(target.c_str(), small.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_OPEN_FAILED);

        // ... nor a missing directory.
        syslog.TakeTexts();
        // The parent directory is missing, so Write tries to make it with VELAFSMkdirP. That fails
        // on the read-only file system, the call logs the failure with the errno text and reports
        // ERR_MKDIR_FAILED.
        EXPECT_EQ(VELAServiceCfgRootObjectWrite("/run/velaservice/other/x.cfg", small.get()), -1);
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(MatchesRegex("servicecfg_root_object_set:[0-9]+ VELAFSMkdirP\\(/run/velaservice/other\\) "
                                             "failed\\. \\[0x3C00 [a-z_]+:[0-9]+\\] \\(Read-only file system\\)")));
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_MKDIR_FAILED);
        // None of the failures changed the old layer or added an entry beside it.
        EXPECT_TRUE(JsonEqual(ReadLayer(kRun, "svc").get(), R"({"old": true})"));
        EXPECT_THAT(DirNames(dir), ElementsAre("blocked.cfg", "svc.cfg"));
    });
}

TEST(ServiceCfgRootObjectWriteTest, RefusesBadArguments)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        Json value = ParseJson("{}");
        EXPECT_EQ(VELAServiceCfgRootObjectWrite(nullptr, value.get()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(VELAServiceCfgRootObjectWrite("/run/x.cfg", nullptr), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        // Write logs the failed check expression once for each refused argument.
        EXPECT_THAT(syslog.TakeTexts(),
                    ElementsAre(HasSubstr(" Invaild Argument (((void *)0) != szPath)=[0]\n"),
                                HasSubstr(" Invaild Argument (NULL != pObj)=[0]\n")));

        EXPECT_EQ(VELAServiceCfgRootObjectSet(nullptr, value.get(), kRun), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        EXPECT_EQ(VELAServiceCfgRootObjectSet("svc", nullptr, kRun), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        // 7 is none of the three layer types.
        EXPECT_EQ(VELAServiceCfgRootObjectSet("svc", value.get(), static_cast<SERVICE_CFG_TYPE>(7)), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        // Set refuses its bad arguments without logging anything, unlike Write.
        EXPECT_THAT(syslog.TakeTexts(), IsEmpty());
        // Nothing is created under /run, so the arguments are checked before any directory is
        // made.
        EXPECT_THAT(DirNames("/run"), IsEmpty());
    });
}

}  // namespace
}  // namespace vela::test
