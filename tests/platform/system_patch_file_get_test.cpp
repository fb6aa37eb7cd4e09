/*
 * Tests VELASystemPatchFileGet, which fills an array of fixed slots of CB_PATCH_FILE_NAME bytes
 * with names from a directory and stores how many it wrote. Only regular files are listed. A fixed
 * set of lowercase names is left out, and case matters, since HDA1.TGZ is listed. The function
 * returns 0 on success, -7 when a name or the slot space runs out, -1 for a bad argument and -5
 * for a missing directory. Each test starts from a fresh TempDir. Names turns the filled slots
 * into a set, because the listing order is not asserted.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "system/vela_system.h"

namespace {

using Slot = char[CB_PATCH_FILE_NAME];

class PatchFileGetTest : public ::testing::Test {
protected:
    void AddFile(const std::string &name) { EXPECT_TRUE(vela::test::WriteFile(dir_.path() + "/" + name, "data")); }

    // Reads only the first count slots, since later slots may hold stale or fill bytes.
    std::set<std::string> Names(const Slot *rgSlots, int32_t count)
    {
        std::set<std::string> names;
        for (int32_t i = 0; i < count; ++i) {
            names.insert(rgSlots[i]);
        }
        return names;
    }

    vela::test::TempDir dir_;
};

TEST_F(PatchFileGetTest, ListsOnlyRegularFilesTheUpdaterDoesNotPlaceItself)
{
    for (const char *szName : {"hda1.tgz", "indexdb.txz", "velahdpack_img.txz", "checksum.vela", "RedBoot.msys",
                               "zImage", "rd.bin", "HDA1.TGZ"}) {
        AddFile(szName);
    }
    ASSERT_EQ(mkdir((dir_.path() + "/packages").c_str(), 0755), 0);
    ASSERT_EQ(symlink("zImage", (dir_.path() + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);

    // sizeof rgSlots is the size in bytes, 32 × CB_PATCH_FILE_NAME, and the call takes it as a
    // byte count, not a slot count.
    Slot rgSlots[32];
    int32_t count = -1;
    ASSERT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), rgSlots, sizeof rgSlots, &count), 0);
    // Five known names are excluded, as are the directory, the symlink and the FIFO, even though
    // the symlink points at the listed zImage.
    EXPECT_EQ(Names(rgSlots, count), (std::set<std::string>{"zImage", "rd.bin", "HDA1.TGZ"}));
}

TEST_F(PatchFileGetTest, EmptyDirectoryGivesNoNames)
{
    Slot rgSlots[2];
    int32_t count = -1;
    EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), rgSlots, sizeof rgSlots, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(PatchFileGetTest, NeverWritesPastTheCallersArray)
{
    AddFile("hda1.tgz");
    AddFile("checksum.vela");
    AddFile("zImage");
    AddFile("rd.bin");
    ASSERT_EQ(mkdir((dir_.path() + "/sub").c_str(), 0755), 0);
    struct {
        const char *szName;
        size_t cbGiven;
    } const kCases[] = {
        {"one slot", CB_PATCH_FILE_NAME},
        {"a slot and a part of another", CB_PATCH_FILE_NAME + 36},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.szName);
        Slot rgSlots[3];
        memset(rgSlots, 0xAA, sizeof rgSlots);
        int32_t count = -1;
        EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), rgSlots, c.cbGiven, &count), -7);
        ASSERT_EQ(count, 1);
        // Which of the two names comes first follows the directory's order, so either is accepted.
        EXPECT_TRUE(std::string(rgSlots[0]) == "zImage" || std::string(rgSlots[0]) == "rd.bin") << rgSlots[0];
        const unsigned char *pBytes = reinterpret_cast<const unsigned char *>(rgSlots);
        // Every byte past the first slot must keep its 0xAA fill, which proves nothing was written
        // beyond a whole slot.
        for (size_t i = CB_PATCH_FILE_NAME; i < sizeof rgSlots; ++i) {
            ASSERT_EQ(pBytes[i], 0xAA) << "byte " << i << " written";
        }
    }
}

TEST_F(PatchFileGetTest, NameThatDoesNotFitItsSlotIsReportedNotCut)
{
    // CB_PATCH_FILE_NAME - 1 characters plus the terminator fill a slot exactly, whereas
    // CB_PATCH_FILE_NAME characters, as used below, do not fit.
    const std::string fits(CB_PATCH_FILE_NAME - 1, 'a');
    AddFile(fits);
    Slot rgSlots[4];
    int32_t count = -1;
    ASSERT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), rgSlots, sizeof rgSlots, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(rgSlots[0]), fits);

    AddFile(std::string(CB_PATCH_FILE_NAME, 'b'));
    // The long name leads to -7 instead of being stored cut short. Whether the name that fits was
    // stored first depends on directory order, so count may be 0 or 1.
    EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), rgSlots, sizeof rgSlots, &count), -7);
    EXPECT_LE(count, 1);
    for (int32_t i = 0; i < count; ++i) {
        EXPECT_EQ(std::string(rgSlots[i]), fits);
    }
}

TEST_F(PatchFileGetTest, BadArgumentsAndMissingDirectoryLeaveTheCountAlone)
{
    Slot rgSlots[2];
    // The sentinel 42 must survive every failing call below.
    int32_t count = 42;
    const char *szDir = dir_.path().c_str();
    EXPECT_EQ(VELASystemPatchFileGet(nullptr, rgSlots, sizeof rgSlots, &count), -1);
    EXPECT_EQ(VELASystemPatchFileGet(szDir, nullptr, sizeof rgSlots, &count), -1);
    // A size of 0 is rejected as a bad argument, just like the null pointers.
    EXPECT_EQ(VELASystemPatchFileGet(szDir, rgSlots, 0, &count), -1);
    EXPECT_EQ(VELASystemPatchFileGet(szDir, rgSlots, sizeof rgSlots, nullptr), -1);
    EXPECT_EQ(VELASystemPatchFileGet((dir_.path() + "/missing").c_str(), rgSlots, sizeof rgSlots, &count), -5);
    EXPECT_EQ(count, 42);
}

}  // namespace
