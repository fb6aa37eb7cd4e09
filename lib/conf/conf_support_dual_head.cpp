#include <cstdint>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

// Anyone may put a name in "/tmp": only what this system makes there, an
// empty file of this program's user with no other name, tells the verdict
// of an earlier run. A second name of another file tells nothing, even
// once that file's first name has gone and left it root's own with one
// name (the old progress record a run replaced): such a file is not empty.
bool MarkerStands(const char *szPath)
{
    struct stat st;
    return lstat(szPath, &st) == 0 && vela::IsOwnSoleFile(st) && st.st_size == 0;
}

// Leaves the marker of the settings' verdict. What stands at its name told
// nothing, so it goes, never followed, and the touch makes the marker anew
// without following a link. A name planted again in between keeps the
// marker from being made, and is said so.
bool LeaveMarker(const char *szPath)
{
    (void)unlink(szPath);
    return VLIBCFileTouch(szPath) == 0 && MarkerStands(szPath);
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
        if (!LeaveMarker(SZF_DUAL_HEAD_MARKER)) {
            syslog(LOG_ERR, "%s:%d Failed to touch '%s'", kSourceName, kYesMarkerLine, SZF_DUAL_HEAD_MARKER);
        }
        return 1;
    }
    if (!LeaveMarker(SZF_NOT_DUAL_HEAD_MARKER)) {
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
