#include <cstdint>
#include <sys/stat.h>
#include <syslog.h>

#include "conf/vela_conf.h"
#include "core/own_file.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "conf_support_dual_head";
constexpr int32_t kUnknown = -1;

// The lines that support staff know these messages by.
constexpr int kYesMarkerLine = 23;
constexpr int kNoMarkerLine = 28;

int32_t gDualHead = kUnknown;

// Anyone may put a name in "/tmp": only a marker that this program's user
// made, a file with no other name, tells the verdict of an earlier run.
bool MarkerStands(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && vela::IsOwnSoleFile(st);
}

// The verdict of an earlier run; the yes marker wins when both exist.
int32_t AnswerFromMarkers()
{
    if (MarkerStands(SZF_DUAL_HEAD_MARKER)) {
        return 1;
    }
    if (MarkerStands(SZF_NOT_DUAL_HEAD_MARKER)) {
        return 0;
    }
    return kUnknown;
}

int32_t AnswerFromSettings()
{
    if (VLIBCFileCheckKeyValue(SZF_VELAINFO_CONF, "support_dual_head", "yes", 0) == 1) {
        if (VLIBCFileTouch(SZF_DUAL_HEAD_MARKER) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to touch '%s'", kSourceName, kYesMarkerLine, SZF_DUAL_HEAD_MARKER);
        }
        return 1;
    }
    if (VLIBCFileTouch(SZF_NOT_DUAL_HEAD_MARKER) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to touch '%s'", kSourceName, kNoMarkerLine, SZF_NOT_DUAL_HEAD_MARKER);
    }
    return 0;
}
}  // namespace

int VELAConfSupportDualHead()
{
    if (gDualHead != kUnknown) {
        return gDualHead;
    }
    int32_t answer = AnswerFromMarkers();
    if (answer == kUnknown) {
        answer = AnswerFromSettings();
    }
    gDualHead = answer;
    return gDualHead;
}
