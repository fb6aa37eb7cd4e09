/*
 * Tests two volume path helpers with tables of paths and expected results. VELAVolumePathParse
 * reads the /volume prefix into a type and a number, returning 1 on a match, 0 on no match and -1
 * on a null argument. VELAVolumePathRootGet copies the volume's root directory into a record
 * together with its type. For USB and SATA volumes, that root includes the share below the volume.
 * It returns 0 or -1. Sentinel fills show which fields a call left untouched, and VLIBCErrorSet
 * clears the error code before each call whose error code is checked.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vlibc_error.h"
#include "volume/vela_volume.h"

namespace {

struct PARSE_CASE {
    const char *szPath;
    int result;
    int32_t number;
    int32_t type;
};

// For internal and X volumes, the number must be followed by the end of the path or a slash:
// "/volume1abc" and "/volumeXa" do not match. USB and SATA volumes accept trailing text, as
// "/volumeSATA3x" gives 3 and "/volumeUSBz" gives 0. A missing number reads as 0.
const PARSE_CASE kParseCases[] = {
    {"/volume1/share", 1, 1, VOLUME_TYPE_INTERNAL},
    {"/volume", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volume/x", 1, 0, VOLUME_TYPE_INTERNAL},
    {"/volume12", 1, 12, VOLUME_TYPE_INTERNAL},
    {"/volume1abc", 0, 0, 0},
    {"/volumes", 0, 0, 0},
    {"/volume1.snap_2/x", 0, 0, 0},
    {"/volumeX2", 1, 2, VOLUME_TYPE_X},
    {"/volumeX/y", 1, 0, VOLUME_TYPE_X},
    {"/volumeXa", 0, 0, 0},
    {"/volumeUSB1/usbshare", 1, 1, VOLUME_TYPE_USB},
    {"/volumeUSBz", 1, 0, VOLUME_TYPE_USB},
    {"/volumeSATA/satashare", 1, 0, VOLUME_TYPE_SATA},
    {"/volumeSATA3x", 1, 3, VOLUME_TYPE_SATA},
    {"/volumeGluster3/a", 1, 3, VOLUME_TYPE_GLUSTER},
    {"volume1", 0, 0, 0},
    {"", 0, 0, 0},
    {"/tmp", 0, 0, 0},
    // Numbers saturate at 32 bits on every build.
    {"/volume99999999999", 1, INT32_MAX, VOLUME_TYPE_INTERNAL},
    {"/volumeUSB-99999999999", 1, INT32_MIN, VOLUME_TYPE_USB},
};

TEST(VolumePathParseTest, Table)
{
    for (const PARSE_CASE &c : kParseCases) {
        // -7 is not a value that any matching case expects, so it shows whether a call that did
        // not match wrote to the record.
        VOLUME_PATH_INFO info{-7, -7};
        EXPECT_EQ(c.result, VELAVolumePathParse(c.szPath, &info)) << c.szPath;
        if (c.result == 1) {
            EXPECT_EQ(c.number, info.number) << c.szPath;
            EXPECT_EQ(c.type, info.type) << c.szPath;
        } else {
            EXPECT_EQ(-7, info.number) << c.szPath << ": untouched";
            EXPECT_EQ(-7, info.type) << c.szPath << ": untouched";
        }
    }
}

TEST(VolumePathParseTest, NullArguments)
{
    VOLUME_PATH_INFO info{};
    // The error code is reset to 0 first, so the check below proves that this call set
    // ERR_BAD_PARAMETERS.
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAVolumePathParse(nullptr, &info));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAVolumePathParse("/volume1", nullptr));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
}

struct ROOT_CASE {
    std::string path;
    int result;
    std::string root;
    int32_t type;
};

const std::string kLongShare = "usbshare" + std::string(200, 'x');

// RootGet is more lenient than Parse. "/volume1abc" gives root "/volume1", and a snapshot suffix
// such as ".snap_2" stays in the root. USB roots need a second component starting with "usbshare".
// A numbered SATA volume needs the "satashareN-M" form or a bare "satashare", so "satashare2"
// fails. On an unnumbered SATA volume, "satasharez" is cut back to "satashare". In the long cases,
// "/volumeUSB1/" is 12 characters, so 115 more give 127 and fit, while 116 fail.
const ROOT_CASE kRootCases[] = {
    {"/volume1.snap_2/x", 0, "/volume1.snap_2", VOLUME_TYPE_INTERNAL},
    {"/volume1/share/dir", 0, "/volume1", VOLUME_TYPE_INTERNAL},
    {"/volume1abc", 0, "/volume1", VOLUME_TYPE_INTERNAL},
    {"/volume1", 0, "/volume1", VOLUME_TYPE_INTERNAL},
    {"/volume", -1, "", 0},
    {"/volumeGluster3/a", 0, "/volumeGluster3", VOLUME_TYPE_GLUSTER},
    {"/volumeX4/a", 0, "/volumeX4", VOLUME_TYPE_X},
    {"/volumeUSB1/usbshare1-2/d", 0, "/volumeUSB1/usbshare1-2", VOLUME_TYPE_USB},
    {"/volumeUSB1/usbshare1/d", 0, "/volumeUSB1/usbshare1", VOLUME_TYPE_USB},
    {"/volumeUSB1/usbshare", 0, "/volumeUSB1/usbshare", VOLUME_TYPE_USB},
    {"/volumeUSB1/other/d", -1, "", 0},
    {"/volumeUSB1/", -1, "", 0},
    {"/volumeSATA2/satashare5-1/x", 0, "/volumeSATA2/satashare5-1", VOLUME_TYPE_SATA},
    {"/volumeSATA2/satashare/x", 0, "/volumeSATA2/satashare", VOLUME_TYPE_SATA},
    {"/volumeSATA2/satashare2/x", -1, "", 0},
    {"/volumeSATA2/other/x", -1, "", 0},
    {"/volumeSATA/satashare3-1/f", 0, "/volumeSATA/satashare3-1", VOLUME_TYPE_SATA},
    {"/volumeSATA/satashare", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
    {"/volumeSATA/satasharez", 0, "/volumeSATA/satashare", VOLUME_TYPE_SATA},
    {"/tmp/x", -1, "", 0},
    // The root field holds 127 characters.
    {"/volumeUSB1/" + kLongShare.substr(0, 115) + "/f", 0, "/volumeUSB1/" + kLongShare.substr(0, 115),
     VOLUME_TYPE_USB},
    {"/volumeUSB1/" + kLongShare.substr(0, 116) + "/f", -1, "", 0},
    {"/volumeUSB1/" + kLongShare + std::string(5000, 'y'), -1, "", 0},
};

TEST(VolumePathRootGetTest, Table)
{
    for (const ROOT_CASE &c : kRootCases) {
        VOLUME_ROOT_INFO root{};
        // The 0x5A fill means a root copied without its terminator would not compare equal.
        memset(&root, 0x5A, sizeof(root));
        EXPECT_EQ(c.result, VELAVolumePathRootGet(c.path.c_str(), &root)) << c.path;
        if (c.result == 0) {
            EXPECT_EQ(c.root, root.szRoot) << c.path;
            EXPECT_EQ(c.type, root.type) << c.path;
        }
    }
}

TEST(VolumePathRootGetTest, NullArgumentsAndLongRoots)
{
    VOLUME_ROOT_INFO root{};
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAVolumePathRootGet(nullptr, &root));
    EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
    // Only the return value is checked for a null record.
    EXPECT_EQ(-1, VELAVolumePathRootGet("/volume1", nullptr));
    // No match leaves the record alone.
    VLIBCErrorSet(0, "none", 0);
    EXPECT_EQ(-1, VELAVolumePathRootGet("/tmp", &root));
    // A path that matches no volume fails without setting an error code, unlike the root that is
    // too long below.
    EXPECT_EQ(0, VLIBCErrorGetCode());
    std::string tooLong = "/volumeUSB1/" + kLongShare + "/f";
    EXPECT_EQ(-1, VELAVolumePathRootGet(tooLong.c_str(), &root));
    EXPECT_EQ(ERR_BUFFER_TOO_SMALL, VLIBCErrorGetCode());
}

}  // namespace
