/*
 * Reads the key-value version files of an installed system and of an update package into
 * SYS_VERSION_INFO and PATCH_VERSION_INFO records. Each public reader builds the file's path,
 * reads the keys in a fixed order into the fixed-size text buffers of VERSION_TEXTS, and stops at
 * the first missing required key with that reader's own result code. Only when every required key
 * is read are the texts converted into the caller's record; the filled record is then accepted
 * only with a nonzero build number and a combined version above 99. The optional keys (os_name,
 * productversion) never fail a read.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/stat.h>
#include <syslog.h>

#include "conf/vela_conf.h"
#include "core/saturated_int32.h"
#include "core/vlibc_file.h"
#include "updater/common/log.h"
#include "updater/common/result_codes.h"
#include "updater/common/version.h"

namespace {
constexpr const char kSourceName[] = "updater_util";

constexpr const char kDefaultOsName[] = "KVR";
constexpr size_t kSysPathSize = 128;
constexpr size_t kPatchPathSize = 512;
// A regular file that its owner may read.
constexpr mode_t kReadableFileMask = 0xF100;
// The mask keeps the file-type bits and the owner-read bit, so the type must be regular and owner
// read must be set, while all other permission bits are ignored.
constexpr mode_t kReadableFile = 0x8100;

// Buffers for the longest value each key may hold, plus its terminator.
struct VERSION_TEXTS {
    // Where a record has a matching text field (unique 129, productversion 33, os_name 9), the
    // buffer has the same size, so CopyText never cuts a value that was read.
    char unique[129];
    char osName[9];
    char major[5];
    char minor[5];
    char buildphase[17];
    char productversion[33];
    char buildnumber[9];
    char extractsize[128];
    char packageextractsize[128];
    char indexdbextractsize[128];
    char velahdpackimgextractsize[128];
};

// One key that must be read, with the line logged when it is not.
struct REQUIRED_KEY {
    const char *szKey;
    char *szValue;
    // Byte size of szValue, as given to the key reader.
    int cbValue;
    const char *szFailure;  // takes the file's path, when it prints one
};

template <size_t N>
REQUIRED_KEY Required(const char *szKey, char (&szValue)[N], const char *szFailure)
{
    // N comes from the buffer's array type, so cbValue always matches the buffer it describes.
    return {szKey, szValue, static_cast<int>(N), szFailure};
}

// Present with a value that fits; an empty value as written is absent.
bool ReadValue(const char *szPath, const char *szKey, char *szValue, int cbValue)
{
    return VLIBCFileGetKeyValue(szPath, szKey, szValue, cbValue, 0) > 0;
}

// The first key of the list that cannot be read, logged; nullptr when all were.
const REQUIRED_KEY *ReadRequired(const char *szPath, const REQUIRED_KEY *pFirst, const REQUIRED_KEY *pEnd)
{
    for (const REQUIRED_KEY *pKey = pFirst; pKey != pEnd; ++pKey) {
        if (!ReadValue(szPath, pKey->szKey, pKey->szValue, pKey->cbValue)) {
            // szFailure is the format; the path passed after __LINE__ is simply unused by formats
            // that do not print it, and __LINE__ is this line, not the caller's.
            syslog(LOG_ERR, pKey->szFailure, kSourceName, __LINE__, szPath);
            return pKey;
        }
    }
    return nullptr;
}

// "productversion" is optional: absent is silent, unreadable is logged,
// and both leave the text empty.
bool ReadProductVersion(const char *szPath, char (&szValue)[33])
{
    // Only a negative result counts as unreadable; zero, as for an absent or empty key, returns
    // true, so the callers log nothing.
    if (VLIBCFileGetKeyValue(szPath, "productversion", szValue, sizeof(szValue), 0) < 0) {
        szValue[0] = '\0';
        return false;
    }
    return true;
}

int64_t ToInt64(const char *szText)
{
    // Base 10; text with no leading digits gives 0, and values beyond the range of long long are
    // clamped by strtoll.
    return strtoll(szText, nullptr, 10);
}

int32_t CombinedVersion(int32_t major, int32_t minor)
{
    // Worked in 64 bits so major * 100 cannot overflow; minor adds only its last two digits: major
    // 7 with minor 2 gives 702, with minor 123 gives 723.
    int64_t version = static_cast<int64_t>(major) * 100 + minor % 100;
    if (version > INT32_MAX) {
        return INT32_MAX;
    }
    if (version < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(version);
}

template <size_t N>
void CopyText(char (&szField)[N], const char *szText)
{
    // snprintf always terminates the field and cuts text longer than N - 1 bytes.
    snprintf(szField, N, "%s", szText);
}

bool IsValid(int32_t buildnumber, int32_t version)
{
    // For a minor of 0 to 99, a version above 99 needs a major of at least 1: major 1, minor 0
    // gives 100 and passes; major 0, minor 99 gives 99 and fails.
    return buildnumber != 0 && version > 99;
}

// "%s/%s" in cb bytes; false when it does not fit, so that no other file
// is read in its place.
bool BuildPath(char *szPath, size_t cb, const char *szDir, const char *szName)
{
    int cch = snprintf(szPath, cb, "%s/%s", szDir, szName);
    // A negative result or a count of cb or more (the text was cut) both reject the path.
    return cch >= 0 && static_cast<size_t>(cch) < cb;
}

bool IsReadableVersionFile(const char *szPath)
{
    // The package's own file: a link is not followed to a file elsewhere.
    struct stat st {};
    // lstat describes the name itself, so a symbolic link fails the type check; a file of zero
    // bytes is rejected as well.
    return lstat(szPath, &st) == 0 && st.st_size > 0 && (st.st_mode & kReadableFileMask) == kReadableFile;
}

int Fail(int *pResult, UPDT_RESULT code)
{
    *pResult = code;
    // Stores the code for the caller and gives the -1 that both public readers return.
    return -1;
}

void FillSysRecord(const VERSION_TEXTS &texts, SYS_VERSION_INFO *pInfo)
{
    pInfo->major = vela::SaturatedInt32(texts.major);
    pInfo->minor = vela::SaturatedInt32(texts.minor);
    // Derived from the fields just converted, so it is major * 100 + minor % 100 of the stored
    // values.
    pInfo->version = CombinedVersion(pInfo->major, pInfo->minor);
    pInfo->buildnumber = vela::SaturatedInt32(texts.buildnumber);
    pInfo->buildphase = vela::SaturatedInt32(texts.buildphase);
    CopyText(pInfo->productversion, texts.productversion);
    CopyText(pInfo->unique, texts.unique);
    CopyText(pInfo->os_name, texts.osName);
}

void FillPatchRecord(const VERSION_TEXTS &texts, PATCH_VERSION_INFO *pInfo)
{
    CopyText(pInfo->unique, texts.unique);
    CopyText(pInfo->productversion, texts.productversion);
    pInfo->major = vela::SaturatedInt32(texts.major);
    pInfo->minor = vela::SaturatedInt32(texts.minor);
    pInfo->buildphase = vela::SaturatedInt32(texts.buildphase);
    pInfo->buildnumber = vela::SaturatedInt32(texts.buildnumber);
    pInfo->version = CombinedVersion(pInfo->major, pInfo->minor);
    // The four sizes are stored as parsed, with no range check beyond strtoll's.
    pInfo->extractsize = ToInt64(texts.extractsize);
    pInfo->packageextractsize = ToInt64(texts.packageextractsize);
    pInfo->indexdbextractsize = ToInt64(texts.indexdbextractsize);
    pInfo->velahdpackimgextractsize = ToInt64(texts.velahdpackimgextractsize);
}
}  // namespace

int UPDTGetSysVersion(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pResult)
{
    // No result code is set here because pResult itself may be NULL.
    if (szRoot == nullptr || pInfo == nullptr || pResult == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    VERSION_TEXTS texts{};
    char szSettings[kSysPathSize];
    // The settings file is read first, so a missing "unique" reports UPDT_RESULT_SYS_UNIQUE before
    // any version key is tried.
    bool fSettingsFits = BuildPath(szSettings, sizeof(szSettings), szRoot, SZF_VELAINFO_CONF);
    if (!fSettingsFits || !ReadValue(szSettings, "unique", texts.unique, sizeof(texts.unique))) {
        UPDT_LOG("fail to read company in %s", szSettings);
        return Fail(pResult, UPDT_RESULT_SYS_UNIQUE);
    }
    // os_name is optional: when absent or empty it takes kDefaultOsName.
    if (!ReadValue(szSettings, "os_name", texts.osName, sizeof(texts.osName))) {
        CopyText(texts.osName, kDefaultOsName);
    }

    char szVersion[kSysPathSize];
    if (!BuildPath(szVersion, sizeof(szVersion), szRoot, kSysVersionFile)) {
        UPDT_LOG("fail to read major version in %s", szVersion);
        return Fail(pResult, UPDT_RESULT_SYS_VERSION);
    }
    const REQUIRED_KEY rgVersionKeys[] = {
        Required("majorversion", texts.major, "%s:%d fail to read major version in %s"),
        Required("minorversion", texts.minor, "%s:%d fail to read minor version in %s"),
        Required("buildphase", texts.buildphase, "%s:%d fail to read buildphase in %s"),
    };
    // Stops at the first unreadable key; the keys read before it stay only in texts and nothing
    // reaches pInfo.
    if (ReadRequired(szVersion, std::begin(rgVersionKeys), std::end(rgVersionKeys)) != nullptr) {
        return Fail(pResult, UPDT_RESULT_SYS_VERSION);
    }
    if (!ReadProductVersion(szVersion, texts.productversion)) {
        UPDT_LOG("fail to read porduct version in %s", szVersion);
    }
    // buildnumber is required like the three keys above but read on its own, after the optional
    // productversion.
    if (!ReadValue(szVersion, "buildnumber", texts.buildnumber, sizeof(texts.buildnumber))) {
        UPDT_LOG("fail to read buildnumber in %s", szVersion);
        return Fail(pResult, UPDT_RESULT_SYS_VERSION);
    }

    // pInfo is filled before the check, so a rejected record still leaves its converted values in
    // the caller's struct.
    FillSysRecord(texts, pInfo);
    if (!IsValid(pInfo->buildnumber, pInfo->version)) {
        UPDT_LOG("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, texts.buildnumber,
                 texts.major, texts.minor);
        return Fail(pResult, UPDT_RESULT_SYS_VERSION);
    }
    return 0;
}

int UPDTGetPatchVersion(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pResult)
{
    if (szDir == nullptr || pInfo == nullptr || pResult == nullptr) {
        UPDT_LOG("bad parameters");
        return -1;
    }
    char szPath[kPatchPathSize];
    // The file is checked with lstat before any key is read from it, so a link or a non-regular
    // file is never read.
    if (!BuildPath(szPath, sizeof(szPath), szDir, kPatchVersionFile) || !IsReadableVersionFile(szPath)) {
        UPDT_LOG("the file [%s]", szPath);
        return Fail(pResult, UPDT_RESULT_PATCH_VERSION);
    }
    VERSION_TEXTS texts{};
    // A missing "unique" returns its own code without a log line.
    if (!ReadValue(szPath, "unique", texts.unique, sizeof(texts.unique))) {
        return Fail(pResult, UPDT_RESULT_PATCH_UNIQUE);
    }
    const REQUIRED_KEY rgVersionKeys[] = {
        Required("majorversion", texts.major, "%s:%d Fail to read new major version"),
        Required("minorversion", texts.minor, "%s:%d Fail to read new minor version"),
        Required("buildphase", texts.buildphase, "%s:%d Fail to read new build phase"),
    };
    if (ReadRequired(szPath, std::begin(rgVersionKeys), std::end(rgVersionKeys)) != nullptr) {
        return Fail(pResult, UPDT_RESULT_PATCH_VERSION);
    }
    if (!ReadProductVersion(szPath, texts.productversion)) {
        UPDT_LOG("Fail to read new product version");
    }
    // The build number and all four extract sizes are required for a package, unlike for an
    // installed system.
    const REQUIRED_KEY rgBuildKeys[] = {
        Required("buildnumber", texts.buildnumber, "%s:%d Fail to read new build number"),
        Required("extractsize", texts.extractsize, "%s:%d Fail to get patch size"),
        Required("packageextractsize", texts.packageextractsize, "%s:%d Fail to get package size"),
        Required("indexdbextractsize", texts.indexdbextractsize, "%s:%d Fail to get indexdb size"),
        Required("velahdpackimgextractsize", texts.velahdpackimgextractsize,
                 "%s:%d Fail to get velahdpack size"),
    };
    if (ReadRequired(szPath, std::begin(rgBuildKeys), std::end(rgBuildKeys)) != nullptr) {
        return Fail(pResult, UPDT_RESULT_PATCH_VERSION);
    }

    // Filled before the check, as in UPDTGetSysVersion, so a rejected record keeps its values in
    // pInfo.
    FillPatchRecord(texts, pInfo);
    if (!IsValid(pInfo->buildnumber, pInfo->version)) {
        UPDT_LOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, texts.buildnumber,
                 texts.major, texts.minor);
        return Fail(pResult, UPDT_RESULT_PATCH_VERSION);
    }
    return 0;
}
