// -p: tells the user interface, before an update, whether it must be
// blocked or confirmed, and why, in the user's language.
#include "updater/checks/soft_check.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <libgen.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "updater/checks/analysis.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"
#include "updater/common/progress.h"
#include "updater/common/result_codes.h"
#include "updater/common/run_state.h"
#include "updater/common/version.h"

namespace {

constexpr const char kSourceName[] = "updater_util";

constexpr const char kReasonFile[] = "/tmp/customized_reason";
constexpr const char kKeyCanContinue[] = "can_continue";
constexpr const char kKeyReason[] = "reason";
constexpr const char kStringsFormat[] = "%s/texts/%s/strings";

constexpr int32_t kMinSupportedBuild = 5565;
constexpr size_t kTextSize = 512;
constexpr size_t kItemSize = 1024;
constexpr size_t kItemsSize = 2048;
constexpr size_t kReasonSize = 4096;
constexpr size_t kVersionTextSize = 128;

struct ADDON_PACKAGE {
    const char *szDir;
    const char *szDisplay;
};

// What this check reports differs from what the analysis refuses: it
// warns, it names the never-supported packages apart, and its tenth row is
// spelled as the appliance's user interface has always spelled it.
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
    {"MinumServer", "MinumServer"},
};

constexpr ADDON_PACKAGE kNeverSupportedPackages[] = {
    {"Asterisk", "Asterisk"},
    {"LoadBalancer", "LoadBalancer"},
};

constexpr const char kListItemFormat[] = "<li style=\"list-style-position: inside;\">%s</li>";

// snprintf into a fixed buffer: longer texts are cut, as the appliance's
// user interface expects texts of bounded size.
template <size_t N>
void FormatCut(char (&sz)[N], const char *szFormat, const auto &...args)
{
    snprintf(sz, N, szFormat, args...);
}

// Directory of the program, as the package lies beside it.
std::string ProgramDir()
{
    vela::UniqueMalloc<char> copy(strdup(gszProgramPath));
    if (!copy) {
        UPDT_LOG("Failed to strdup, err=%m");
        return {};
    }
    return dirname(copy.get());
}

class LanguageTexts {
public:
    // A file of the package is taken only as what it claims to be: one
    // that is no regular file standing in the package (a link, or a FIFO
    // that would hold the check for ever) counts as missing, for the test
    // that finds the file and for the reader alike.
    explicit LanguageTexts(std::string path)
        : path_(std::move(path)), fFound_(UPDTCheckPackageFile(path_.c_str()) == UPDT_PACKAGE_FILE::Regular)
    {
    }

    const std::string &path() const { return path_; }
    bool found() const { return fFound_; }

    // A missing text is logged and left empty: the user still gets the rest.
    void Read(const char *szKey, char (&szValue)[kTextSize]) const
    {
        szValue[0] = '\0';
        if (!fFound_ || VLIBCFileGetKeyValue(path_.c_str(), szKey, szValue, sizeof(szValue), 0) <= 0) {
            szValue[0] = '\0';
            UPDT_LOG("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        }
    }

private:
    std::string path_;
    bool fFound_;
};

// Both keys in one file put in place at once: the user interface never
// reads a verdict without its reason, and no second name given to the file
// between two writes can keep the first key out of the second.
void WriteVerdict(const char *szCanContinue, const char *szReason)
{
    if (UPDTSetStatusKeyValues(kReasonFile, {{kKeyCanContinue, szCanContinue}, {kKeyReason, szReason}}, nullptr) < 0) {
        UPDT_LOG("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

// The template comes with the package: its one "%s" is replaced as plain
// text and nothing else in it is interpreted.
void FillTemplate(char (&szOut)[kReasonSize], std::string_view pattern, const char *szVersion)
{
    std::string text(pattern);
    if (size_t at = text.find("%s"); at != std::string::npos) {
        text.replace(at, 2, szVersion);
    }
    FormatCut(szOut, "%s", text.c_str());
}

// A running system too old for this package: the user must install an
// intermediate release first, so the update is blocked.
void ReportOldSystem(const LanguageTexts &texts, const SYS_VERSION_INFO &sys)
{
    UPDT_LOG("orgKVRVersion=%d", sys.version);
    char szTemplate[kTextSize];
    texts.Read("not_enough_version", szTemplate);
    char szVersion[kVersionTextSize];
    FormatCut(szVersion, "%s %s", sys.os_name, UPDTVersionBandText(sys.version));
    char szReason[kReasonSize];
    FillTemplate(szReason, szTemplate, szVersion);
    WriteVerdict("no", szReason);
}

template <size_t N>
void ListEnabled(const ADDON_PACKAGE (&table)[N], STR_LIST **ppList)
{
    for (const ADDON_PACKAGE &package : table) {
        if (!UPDTIsPackageEnabled(package.szDir)) {
            continue;
        }
        char szItem[kItemSize];
        FormatCut(szItem, kListItemFormat, package.szDisplay);
        if (VLIBCListAppend(ppList, szItem) < 0) {
            UPDT_LOG("Failed to append %s to list", szItem);
        }
    }
}

bool JoinItems(STR_LIST *pList, char (&szItems)[kItemsSize])
{
    return VLIBCListDump2Str(pList, "", szItems, sizeof(szItems)) >= 0;
}

// The section that names the enabled packages, empty when there are none.
void BuildPackageSection(const LanguageTexts &texts, STR_LIST *pIncompatible, STR_LIST *pNeverSupported,
                         char (&szSection)[kReasonSize])
{
    szSection[0] = '\0';
    if (pIncompatible->count == 0 && pNeverSupported->count == 0) {
        return;
    }
    char szIncompatibleDesc[kTextSize];
    char szNeverSupportDesc[kTextSize];
    texts.Read("incompatible_desc", szIncompatibleDesc);
    texts.Read("never_support_desc", szNeverSupportDesc);
    char szIncompatible[kItemsSize] = {};
    char szNeverSupported[kItemsSize] = {};
    if (!JoinItems(pIncompatible, szIncompatible)) {
        UPDT_LOG("Failed to dump incompatible list to string");
    }
    if (!JoinItems(pNeverSupported, szNeverSupported)) {
        UPDT_LOG("Failed to dump never_support list to string");
    }
    if (pNeverSupported->count == 0) {
        FormatCut(szSection, "%s%s<br>", szIncompatibleDesc, szIncompatible);
    } else if (pIncompatible->count == 0) {
        FormatCut(szSection, "%s%s<br>", szNeverSupportDesc, szNeverSupported);
    } else {
        FormatCut(szSection, "%s%s<br>%s%s<br>", szIncompatibleDesc, szIncompatible, szNeverSupportDesc,
                  szNeverSupported);
    }
}

// The package, its room and the add-on packages; the verdict is "yes"
// whatever is found, with the reason for the user.
UPDT_RESULT CheckPackages(const LanguageTexts &texts, const std::string &programDir)
{
    vela::UniqueList incompatible;
    if (!incompatible) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    vela::UniqueList neverSupported;
    if (!neverSupported) {
        UPDT_LOG("Failed to allocate list");
        UPDT_LOG("soft check failed");
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    ListEnabled(kIncompatiblePackages, incompatible.address());
    ListEnabled(kNeverSupportedPackages, neverSupported.address());
    char szSection[kReasonSize];
    BuildPackageSection(texts, incompatible.get(), neverSupported.get(), szSection);

    PATCH_VERSION_INFO patch = {};
    int result = 0;
    if (UPDTGetPatchVersion(programDir.c_str(), &patch, &result) < 0) {
        UPDT_LOG("Failed to get patch info, errorNum = %d", result);
        UPDT_LOG("soft check failed");
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    char szFullVolumeDesc[kTextSize] = {};
    char szFullVolume[kReasonSize] = {};
    if (CheckPackageSize(&patch, "CheckPackageSizeFullVolume", 0) != 0) {
        texts.Read("full_volume_desc", szFullVolumeDesc);
        FormatCut(szFullVolume, "%s<br>", szFullVolumeDesc);
    }
    char szReason[kReasonSize] = {};
    if (szSection[0] != '\0' || szFullVolume[0] != '\0') {
        char szConfirm[kTextSize];
        texts.Read("confirm_continue", szConfirm);
        FormatCut(szReason, "%s%s<br>%s", szSection, szFullVolumeDesc, szConfirm);
    }
    WriteVerdict("yes", szReason);
    if (szReason[0] == '\0') {
        return UPDT_RESULT_OK;
    }
    UPDT_LOG("Inform user or block update flow");
    return UPDT_RESULT_SOFT_CHECK_TELL;
}

}  // namespace

int UPDTSoftCheck()
{
    std::string programDir = ProgramDir();
    if (programDir.empty()) {
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    (void)unlink(kReasonFile);

    char szStrings[1024];
    int cch = snprintf(szStrings, sizeof(szStrings), kStringsFormat, programDir.c_str(), gszLanguage);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szStrings)) {
        UPDT_LOG("Path of the language file is too long: %s", szStrings);
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    LanguageTexts texts(szStrings);
    if (!texts.found()) {
        UPDT_LOG("Failed to get strings! %s" VLIBC_ERR_FMT, szStrings, VLIBC_ERR_ARGS);
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }

    SYS_VERSION_INFO sys = {};
    int result = 0;
    if (UPDTGetSysVersion("/", &sys, &result) < 0) {
        UPDT_LOG("Failed to get system info, errorNum = %d", result);
        UPDT_LOG("Failed to parse version to update");
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    // Below this build the update is blocked even when the package's texts
    // cannot say why: going on would replace the "no" with a "yes".
    if (sys.buildnumber < kMinSupportedBuild) {
        ReportOldSystem(texts, sys);
        UPDT_LOG("Version not enough");
        return UPDT_RESULT_SOFT_CHECK_TELL;
    }
    return CheckPackages(texts, programDir);
}
