/*
 * Decides whether the package unpacked in gszPatchDir may be installed. UPDTAnalyze runs
 * AnalyzeSteps, which stops at the first refusal: it reads the package version, checks room on the
 * system partition, then checks the running system's version and model identifier, and, for builds
 * up to 7277, room for add-on packages. In the installer environment it also mounts the system on
 * disk at kTmpRoot and checks that too, and UPDTAnalyze unmounts it afterwards. UPDTCheckVersion
 * and CheckPackageSize hold rules shared with other checks, and refusals reach the user through
 * UPDTWriteMessage.
 */
#include "updater/checks/analysis.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <strings.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "disk/vela_disk.h"
#include "fs/vela_fs.h"
#include "updater/checks/room.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/shell.h"
#include "volume/vela_volume.h"

namespace {

constexpr const char kSourceName[] = "updater";

constexpr int32_t kMinSupportedBuild = 5565;
// Builds from kMinSupportedBuild up to this one must pass the add-on package check and the volume
// room check.
constexpr int32_t kLastBuildWithOldPackages = 7277;
// Both the system and the package need a major version of at least this value.
constexpr int32_t kMinMajor = 2;
constexpr size_t kUniqueCompareLength = 128;

constexpr const char kNoSysRoomText[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";
constexpr const char kCapacityFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.";

// The release that a running system too old for this package must install
// first, by the highest `version` each band covers.
struct VERSION_BAND {
    int32_t maxVersion;
    const char *szRelease;
};

// The bands are searched in order, and the first with version <= maxVersion wins. For example,
// version 300 gives "4.3", and version 600 falls into the last band, "5.2-5565".
constexpr VERSION_BAND kVersionBands[] = {
    {200, "2.1"},
    {402, "4.3"},
    {499, "5.0"},
    {INT32_MAX, "5.2-5565"},
};

constexpr const char kUpgradeFirstFormat[] = "Please upgrade to KVR %s first.";

struct ADDON_PACKAGE {
    const char *szDir;
    const char *szDisplay;
};

// Add-on packages that must be disabled before builds 5565 to 7277 are
// updated, in the order the user sees them.
constexpr ADDON_PACKAGE kIncompatiblePackages[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};

constexpr const char kIncompatibleHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KVR 6.0. You must "
    "uninstall/disable the packages below before upgrading to KVR 6.0.</span><br><br>";
// The list is written right after the header, leaving 1024 - 176 = 848 bytes for the display names
// and their "<br>" separators.
static_assert(sizeof(kIncompatibleHeader) - 1 == 176);
constexpr size_t kIncompatibleTextSize = 1024;
constexpr const char kPackageEnabledFormat[] = "/var/packages/%s/enabled";

// Enumeration covers paths below "/volume", restricted by FS_PATH_ENUM_RW.
constexpr FS_PATH_ENUM_FILTER kVolumeFilter = {"/volume", FS_PATH_ENUM_RW};

// Lists the display names of the enabled incompatible packages and, when
// there are any, tells the user which ones to remove. True when none.
bool CheckAddonPackages(STR_LIST **ppList)
{
    // A failed append is only logged, so that package is then missing from the message and does
    // not count toward the refusal.
    for (const ADDON_PACKAGE &package : kIncompatiblePackages) {
        if (UPDTIsPackageEnabled(package.szDir) && VLIBCListAppend(ppList, package.szDisplay) < 0) {
            UPDT_LOG("Failed to append %s to list", package.szDisplay);
        }
    }
    // *ppList must already be allocated; UPDTCheckVersion checks this before any rule runs.
    if ((*ppList)->count == 0) {
        return true;
    }
    char szText[kIncompatibleTextSize] = {};
    // The header is copied without its terminator, but szText is zero-filled, so the text stays
    // terminated.
    memcpy(szText, kIncompatibleHeader, sizeof(kIncompatibleHeader) - 1);
    constexpr size_t cchHeader = sizeof(kIncompatibleHeader) - 1;
    if (VLIBCListDump2Str(*ppList, "<br>", szText + cchHeader, static_cast<int>(sizeof(szText) - cchHeader)) < 0) {
        UPDT_LOG("Failed to dump list to string");
    }
    UPDTWriteMessage(szText);
    return false;
}

void LogUpgrade(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch)
{
    char szLine[1024];
    // When productversion is empty, the four numeric fields stand in for it.
    if (pSys->productversion[0] != '\0') {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", pSys->productversion,
                 pSys->buildnumber, pPatch->productversion, pPatch->buildnumber);
    } else {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d", pSys->major,
                 pSys->minor, pSys->buildphase, pSys->buildnumber, pPatch->productversion, pPatch->buildnumber);
    }
    UPDTLog(szLine);
}

// The rules of the running system that hold outside the installer
// environment: UPDT_RESULT_OK, or the refusing result code.
UPDT_RESULT CheckRunningSystemRules(const SYS_VERSION_INFO *pSys, STR_LIST **ppList)
{
    // For example, build 5000 is refused here with "Please upgrade to KVR ... first.", and the
    // release name comes from the version band.
    if (pSys->buildnumber < kMinSupportedBuild) {
        UPDT_LOG("orgKVRVersion=%d", pSys->version);
        char szText[64];
        snprintf(szText, sizeof(szText), kUpgradeFirstFormat, UPDTVersionBandText(pSys->version));
        UPDTWriteMessage(szText);
        return UPDT_RESULT_REFUSED;
    }
    // Builds 5565 to 7277 are refused while any listed add-on package is enabled.
    if (pSys->buildnumber <= kLastBuildWithOldPackages && !CheckAddonPackages(ppList)) {
        return UPDT_RESULT_REFUSED;
    }
    return UPDT_RESULT_OK;
}

// Twice the declared size, in KB. A size that would not double within 64
// bits, or a negative one, can never be satisfied.
uint64_t PackageRoomNeedKB(int64_t cbPackageKB)
{
    if (cbPackageKB < 0 || static_cast<uint64_t>(cbPackageKB) > UINT64_MAX / 2) {
        return UINT64_MAX;
    }
    return 2 * static_cast<uint64_t>(cbPackageKB);
}

void WriteCapacityText(uint64_t needKB)
{
    char szText[256];
    // The division is done in integers before the cast, and one MB is added. For example, needKB
    // 3000 gives 3000 / 1024 + 1 = 3, shown as "3.00 MB".
    snprintf(szText, sizeof(szText), kCapacityFormat, static_cast<double>(needKB / 1024 + 1));
    UPDTWriteMessage(szText);
}

struct VOLUME_WALK {
    int cExternal = 0;
    bool fRoom = false;
};

// This counts the non-internal volumes and stops at the first internal volume whose free KB
// strictly exceeds needKB. After a stop, cExternal counts only the volumes seen before it, but
// fRoom is then true.
VOLUME_WALK WalkVolumes(STR_LIST *pList, uint64_t needKB)
{
    VOLUME_WALK walk;
    for (int i = 0; i < pList->count; ++i) {
        const char *szPath = VLIBCListGet(pList, i);
        VOLUME_PATH_INFO info = {};
        (void)VELAVolumePathParse(szPath, &info);
        if (info.type != VOLUME_TYPE_INTERNAL) {
            ++walk.cExternal;
            continue;
        }
        if (needKB < VELAFSGetFSAvailSize(szPath) / 1024) {
            walk.fRoom = true;
            break;
        }
    }
    return walk;
}

// The installer may not put an older build over the system on the disk.
UPDT_RESULT CheckSystemOnDisk(int fInstaller, const PATCH_VERSION_INFO *pPatch)
{
    char szDevice[32] = {};
    (void)VELADiskSysDevicePathGet(szDevice, sizeof(szDevice));
    // The mount stays in place after this returns; UPDTAnalyze unmounts it in the installer
    // environment.
    if (UPDTMountRoot(szDevice) != 0) {
        UPDT_LOG("fail to mount root partition at %s", kTmpRoot);
        return UPDT_RESULT_MOUNT_ROOT;
    }
    SYS_VERSION_INFO disk = {};
    int result = 0;
    if (UPDTGetSysVersion(kTmpRoot, &disk, &result) < 0) {
        return UPDT_RESULT_OK;  // nothing readable installed on the disk
    }
    // fSameBuild is 1 here, so the package may carry the same build as the system on disk.
    return UPDTCheckVersion(&disk, pPatch, fInstaller, 1, &result) < 0 ? static_cast<UPDT_RESULT>(result)
                                                                       : UPDT_RESULT_OK;
}

UPDT_RESULT AnalyzeSteps(int fInstaller, PATCH_VERSION_INFO *pPatch)
{
    int result = 0;
    *pPatch = {};
    if (UPDTGetPatchVersion(gszPatchDir, pPatch, &result) < 0) {
        return static_cast<UPDT_RESULT>(result);
    }
    if (!UPDTCheckSysPartitionSize(pPatch->extractsize)) {
        UPDTWriteMessage(kNoSysRoomText);
        return UPDT_RESULT_NO_ROOM;
    }
    SYS_VERSION_INFO sys = {};
    // fSameBuild is 0 here, so outside the installer only a strictly newer build passes.
    if (UPDTGetSysVersion("/", &sys, &result) < 0 || UPDTCheckVersion(&sys, pPatch, fInstaller, 0, &result) < 0) {
        return static_cast<UPDT_RESULT>(result);
    }
    if (!UPDTUniqueMatches(sys.unique, pPatch->unique)) {
        return UPDT_RESULT_UNIQUE;
    }
    if (sys.buildnumber <= kLastBuildWithOldPackages &&
        CheckPackageSize(pPatch, "CheckPackageSize", 1) != 0) {
        return UPDT_RESULT_NO_ROOM;
    }
    return fInstaller ? CheckSystemOnDisk(fInstaller, pPatch) : UPDT_RESULT_OK;
}

// Only the first 31 characters of a version text take part in a comparison.
constexpr size_t kVersionTextLength = 31;

// One dot-separated piece of a version text and what follows it.
struct VERSION_COMPONENT {
    std::string_view text;
    bool fDot = false;         // a "." follows, so a further component exists
    std::string_view rest;     // the text after that "."

    // A following component counts only when it is non-empty and does not start with another dot.
    // For example, in "1..2" nothing counts after "1", and neither does anything after the "1" of
    // "1.".
    bool HasNonEmptyNext() const { return fDot && !rest.empty() && rest.front() != '.'; }
};

VERSION_COMPONENT NextComponent(std::string_view text)
{
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return {text, false, {}};
    }
    return {text.substr(0, dot), true, text.substr(dot + 1)};
}

// A component's weight: its decimal value, or below zero for the
// pre-release words that convert to nothing.
long long ComponentValue(std::string_view component)
{
    char sz[kVersionTextLength + 1] = {};
    component.copy(sz, kVersionTextLength);
    // strtoll reads only leading digits, so "12rc" weighs 12. Any word other than the three
    // listed, and also "0", weighs 0.
    long long value = strtoll(sz, nullptr, 10);
    if (value != 0) {
        return value;
    }
    if (strcasecmp(sz, "alpha") == 0) {
        return -30;
    }
    if (strcasecmp(sz, "beta") == 0) {
        return -20;
    }
    return strcasecmp(sz, "rc") == 0 ? -10 : 0;
}

std::string_view VersionText(const char *sz)
{
    return std::string_view(sz, strnlen(sz, kVersionTextLength));
}

}  // namespace

bool UPDTUniqueMatches(const char *szSys, const char *szPatch)
{
    if (strncasecmp(szSys, szPatch, kUniqueCompareLength) != 0) {
        UPDT_LOG("Org Unique = [%s], New Unique=[%s]", szSys, szPatch);
        return false;
    }
    return true;
}

bool UPDTIsPackageEnabled(const char *szDir)
{
    char szPath[256];
    int cch = snprintf(szPath, sizeof(szPath), kPackageEnabledFormat, szDir);
    // A path cut off at 256 bytes, or an snprintf error, counts as not enabled.
    return cch > 0 && static_cast<size_t>(cch) < sizeof(szPath) && VLIBCFileExist(szPath) == 1;
}

const char *UPDTVersionBandText(int32_t version)
{
    for (const VERSION_BAND &band : kVersionBands) {
        if (version <= band.maxVersion) {
            return band.szRelease;
        }
    }
    // This line is reached only if no band matches; because the last band reaches INT32_MAX, every
    // version matches one.
    return kVersionBands[std::size(kVersionBands) - 1].szRelease;
}

int UPDTCompareVersionString(const char *szA, const char *szB)
{
    if (szA == nullptr || szB == nullptr) {
        return 0;
    }
    std::string_view a = VersionText(szA);
    std::string_view b = VersionText(szB);
    if (a.empty() || b.empty()) {
        // An empty text is older than a non-empty one, and two empty texts are equal.
        return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    }
    for (;;) {
        VERSION_COMPONENT ca = NextComponent(a);
        VERSION_COMPONENT cb = NextComponent(b);
        long long va = ComponentValue(ca.text);
        long long vb = ComponentValue(cb.text);
        // For example, "2.beta" against "2.rc" compares -20 with -10 and gives -1.
        if (va != vb) {
            return va > vb ? 1 : -1;
        }
        // Here the components are equal. A side with a further component beats a side with no dot
        // at all. For example, "1.2.0" against "1.2" gives 1, while "1." against "1" gives 0.
        if (ca.HasNonEmptyNext()) {
            if (!cb.fDot) {
                return 1;
            }
        } else if (!cb.HasNonEmptyNext()) {
            return 0;
        } else if (!ca.fDot) {
            return -1;
        }
        a = ca.rest;
        b = cb.rest;
    }
}

int UPDTAnalyze(int fInstaller, PATCH_VERSION_INFO *pPatch)
{
    const UPDT_RESULT result = AnalyzeSteps(fInstaller, pPatch);
    // Whatever mounted /tmpRoot before (an earlier run, another tool), the
    // installer must not leave the disk's system mounted behind it.
    if (fInstaller) {
        (void)UPDTUmount(kTmpRoot);
    }
    return result;
}

int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int fInstaller,
                     int fSameBuild, int *pResult)
{
    if (pSys == nullptr || pPatch == nullptr || pResult == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    // The list is needed only for CheckAddonPackages, but its allocation failure refuses every
    // check with UPDT_RESULT_VERSION.
    vela::UniqueList list;
    if (!list) {
        UPDT_LOG("Failed to allocate list");
        *pResult = UPDT_RESULT_VERSION;
        return -1;
    }
    if (pSys->major < kMinMajor || pPatch->major < kMinMajor) {
        UPDT_LOG("orgMajorVersion=%d, patch version: %d", pSys->major, pPatch->major);
        *pResult = UPDT_RESULT_VERSION;
        return -1;
    }
    // The running-system rules are skipped in the installer environment, which covers both the "/"
    // check and the on-disk check there.
    if (!fInstaller) {
        if (const UPDT_RESULT code = CheckRunningSystemRules(pSys, list.address()); code != UPDT_RESULT_OK) {
            *pResult = code;
            return -1;
        }
    }
    UPDT_LOG("orgBuildNumber = %d, newBuildNumber=%d", pSys->buildnumber, pPatch->buildnumber);
    // For example, system build 7000 against package build 7000 passes only when fInstaller or
    // fSameBuild is set.
    bool fNewer = (fInstaller || fSameBuild) ? pPatch->buildnumber >= pSys->buildnumber
                                             : pPatch->buildnumber > pSys->buildnumber;
    if (!fNewer) {
        *pResult = UPDT_RESULT_BUILD_ORDER;
        return -1;
    }
    LogUpgrade(pSys, pPatch);
    return 0;
}

int CheckPackageSize(const PATCH_VERSION_INFO *pPatch, const char *szName, int fCapacityText)
{
    vela::UniqueList list;
    if (!list) {
        // The fixed -1 is part of the message: see log.h.
        UPDT_LOG("%s, err=%d", szName, -1);
        return -1;
    }
    // For example, packageextractsize 500 asks for 1000 KB.
    uint64_t needKB = PackageRoomNeedKB(pPatch->packageextractsize);
    if (VELAFSPathEnum(&kVolumeFilter, list.address()) < 0) {
        UPDT_LOG("Failed to enumerate file system path, errno=%d \n", VLIBCErrorGetCode());
        // The fixed -1 is part of the message: see log.h.
        UPDT_LOG("%s, err=%d", szName, -1);
        return -1;
    }
    VOLUME_WALK walk = WalkVolumes(list.get(), needKB);
    int result = 0;
    // When every enumerated path is external, or none is found, the check passes with result 0.
    if (walk.cExternal != list.count()) {
        UPDT_LOG("[%s] Find [%d] internal volume, external volume count= [%d]", szName, list.count(),
                 walk.cExternal);
        if (!walk.fRoom) {
            if (fCapacityText) {
                WriteCapacityText(needKB);
            }
            result = -1;
        }
    }
    UPDT_LOG("%s, err=%d", szName, result);
    return result;
}
