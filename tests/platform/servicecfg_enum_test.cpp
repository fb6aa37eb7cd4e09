// Enumeration of services: valid base files are listed, invalid ones moved
// into the error directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/vlibc_error.h"
#include "platform/servicecfg_support.h"

namespace vela::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The base layer's directory, which both enumerations scan; the error directory sits inside it, so
// the later base listing includes "error".
constexpr const char kBaseDir[] = "/usr/vela/etc/velaservice.d";
constexpr const char kErrorDir[] = "/usr/vela/etc/velaservice.d/error";

// Puts two valid base files and two invalid .cfg files in the base layer: "bad" lacks the
// init_job_map that kMinimalBase carries, and "broken" is not JSON. It also adds a non-.cfg file,
// a ".cfg.bak" file and a directory named "dir.cfg", which must be neither listed nor moved.
void LayOutBaseDir()
{
    WriteLayer(SERVICE_CFG_TYPE_BASE, "a", kMinimalBase);
    WriteLayer(SERVICE_CFG_TYPE_BASE, "b", kMinimalBase);
    WriteLayer(SERVICE_CFG_TYPE_BASE, "bad", R"({"auto_start": "yes"})");
    WriteLayer(SERVICE_CFG_TYPE_BASE, "broken", "{");
    ASSERT_TRUE(WriteFile(std::string(kBaseDir) + "/notes.txt", "{"));
    ASSERT_TRUE(WriteFile(std::string(kBaseDir) + "/a.cfg.bak", "{"));
    std::filesystem::create_directories(std::string(kBaseDir) + "/dir.cfg");
}

TEST(ServiceCfgEnumTest, ListsValidFilesAndMovesInvalidOnesAside)
{
    RunWithServiceLayers([](ServiceSyslog &syslog) {
        LayOutBaseDir();
        // The list starts with one item so the test shows that enumeration appends to it rather
        // than replacing it.
        TestList list{"caller's"};
        ASSERT_EQ(VELAServiceCfgEnum(list.address()), 0);
        std::vector<std::string> items = list.Items();
        ASSERT_FALSE(items.empty());
        EXPECT_EQ(items[0], "caller's");
        items.erase(items.begin());
        // Only the set of found paths is checked, not their order; each is a full path.
        EXPECT_THAT(items, UnorderedElementsAre("/usr/vela/etc/velaservice.d/a.cfg", "/usr/vela/etc/velaservice.d/b.cfg"));

        // Only .cfg files that fail validation move, and they keep their names.
        EXPECT_THAT(DirNames(kErrorDir), ElementsAre("bad.cfg", "broken.cfg"));
        EXPECT_THAT(DirNames(kBaseDir), ElementsAre("a.cfg", "a.cfg.bak", "b.cfg", "dir.cfg", "error", "notes.txt"));
        struct stat st {};
        ASSERT_EQ(stat(kErrorDir, &st), 0);
        // The error directory is made with mode 0755.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        // The directory exists when the second invalid file moves, which is
        // logged, and the move still happens.
        EXPECT_THAT(Logged(syslog, "Failed to mkdir"),
                    ElementsAre(HasSubstr("Failed to mkdir [/usr/vela/etc/velaservice.d/error] errno=17/File exists")));

        // A later enumeration no longer sees the moved files.
        VLIBCListReset(list.get());
        // After the reset the list holds only this pass's results, and the moved files are not
        // seen again.
        ASSERT_EQ(VELAServiceCfgEnum(list.address()), 0);
        EXPECT_THAT(list.Items(), UnorderedElementsAre("/usr/vela/etc/velaservice.d/a.cfg",
                                                       "/usr/vela/etc/velaservice.d/b.cfg"));
        // Nothing is logged on the second pass because no invalid file is left to move.
        EXPECT_THAT(Logged(syslog, "servicecfg_enum:"), IsEmpty());
    });
}

TEST(ServiceCfgEnumTest, ServiceNamesAreTheFileNamesWithoutCfg)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        LayOutBaseDir();
        // 251 characters plus ".cfg" give 255, the longest file name a Linux file system accepts.
        const std::string longName(251, 'n');  // with ".cfg" the longest file name
        WriteLayer(SERVICE_CFG_TYPE_BASE, longName, kMinimalBase);
        TestList list;
        // This enumeration yields bare service names, with no directory and no ".cfg".
        ASSERT_EQ(VELAServiceEnum(list.address()), 0);
        EXPECT_THAT(list.Items(), UnorderedElementsAre("a", "b", longName));
        // It validates as well and moves the same two invalid files aside.
        EXPECT_THAT(DirNames(kErrorDir), ElementsAre("bad.cfg", "broken.cfg"));
    });
}

TEST(ServiceCfgEnumTest, FailsWithoutTheDirectoryOrAList)
{
    RunWithServiceLayers([](ServiceSyslog &) {
        TestList list;
        // The fresh tmpfs has no base directory, so opening it fails.
        EXPECT_EQ(VELAServiceCfgEnum(list.address()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_OPEN_FAILED);
        EXPECT_EQ(VELAServiceEnum(list.address()), -1);
        EXPECT_EQ(VLIBCErrorGetCode(), ERR_OPEN_FAILED);
        // A failed enumeration adds nothing to the list.
        EXPECT_THAT(list.Items(), IsEmpty());

        // A list address that holds no list is refused, so callers must create the list before
        // enumerating.
        STR_LIST *pNone = nullptr;
        for (auto *pEnum : {&VELAServiceCfgEnum, &VELAServiceEnum}) {
            EXPECT_EQ(pEnum(nullptr), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
            EXPECT_EQ(pEnum(&pNone), -1);
            EXPECT_EQ(VLIBCErrorGetCode(), ERR_BAD_PARAMETERS);
        }
    });
}

}  // namespace
}  // namespace vela::test
