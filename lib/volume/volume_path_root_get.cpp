/*
 * Works out which volume root a path lies under and fills a VOLUME_ROOT_INFO with that root and
 * its type. VELAVolumePathRootGet tries the internal, Gluster and X patterns first, then the USB
 * patterns, then the SATA patterns, and stops at the first one that matches. Each matcher formats
 * the root through PrintRoot, which refuses any root too long for the field. The USB and SATA
 * matchers share one 4096-byte heap buffer for the share component they scan. A match returns 0; a
 * failure returns -1 and sets an error code, except when no pattern matches at all.
 */
#include <cstdio>
#include <cstring>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "volume/vela_volume.h"

namespace {
constexpr const char kSourceName[] = "volume_path_root_get";
constexpr char kVolume[] = "/volume";
constexpr char kVolumeGluster[] = "/volumeGluster";
constexpr char kVolumeX[] = "/volumeX";
constexpr char kVolumeUsb[] = "/volumeUSB";
constexpr char kVolumeSata[] = "/volumeSATA";
constexpr char kUsbShare[] = "usbshare";
constexpr char kSataShare[] = "satashare";

// Room for the second component of a share path, up to the next "/".
constexpr size_t kComponentSize = 4096;

// TooLong is kept apart from None so that the caller stops trying later patterns and reports a
// buffer error instead.
enum class RootMatch { None, Found, TooLong };

// Prints the root into its field; a root that does not fit names another
// directory, so it is refused rather than cut.
template <typename... Args>
RootMatch PrintRoot(VOLUME_ROOT_INFO *pRoot, int32_t type, const char *szFormat, Args... args)
{
    // The root is formatted into a local of the same size first, so pRoot->szRoot stays untouched
    // when the root does not fit.
    char szRoot[sizeof(pRoot->szRoot)];
    int cch = snprintf(szRoot, sizeof(szRoot), szFormat, args...);
    // snprintf returns the length it would have written, so a count equal to the buffer size means
    // the terminator was cut: a 16-byte field refuses a 16-character root.
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szRoot)) {
        return RootMatch::TooLong;
    }
    // Copying cch + 1 bytes carries the terminator as well.
    memcpy(pRoot->szRoot, szRoot, static_cast<size_t>(cch) + 1);
    pRoot->type = type;
    return RootMatch::Found;
}

RootMatch MatchInternal(const char *szPath, VOLUME_ROOT_INFO *pRoot)
{
    int volume = 0;
    int snapshot = 0;
    // This form must come before the plain one. sscanf counts conversions and not the literals
    // after them, so "/volume1.snap_2/a" also gives 1 for "/volume%d/" and would become
    // "/volume1". For the same reason the trailing "/" is never checked.
    if (sscanf(szPath, "/volume%d.snap_%d/", &volume, &snapshot) == 2) {
        return PrintRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%d.snap_%d", kVolume, volume, snapshot);
    }
    // After "/volume", the letters of "Gluster", "X", "USB" or "SATA" stop %d with no conversion,
    // so those paths fall through to their own patterns. For example, "/volume3/share" gives
    // "/volume3".
    if (sscanf(szPath, "/volume%d/", &volume) == 1) {
        return PrintRoot(pRoot, VOLUME_TYPE_INTERNAL, "%s%d", kVolume, volume);
    }
    if (sscanf(szPath, "/volumeGluster%d/", &volume) == 1) {
        return PrintRoot(pRoot, VOLUME_TYPE_GLUSTER, "%s%d", kVolumeGluster, volume);
    }
    if (sscanf(szPath, "/volumeX%d/", &volume) == 1) {
        return PrintRoot(pRoot, VOLUME_TYPE_X, "%s%d", kVolumeX, volume);
    }
    return RootMatch::None;
}

RootMatch MatchUsb(const char *szPath, VOLUME_ROOT_INFO *pRoot, char *szComponent)
{
    int volume = 0;
    int disk = 0;
    int partition = 0;
    // The numeric share form comes first: "/volumeUSB1/usbshare2-3/d" gives
    // "/volumeUSB1/usbshare2-3".
    if (sscanf(szPath, "/volumeUSB%d/usbshare%d-%d/", &volume, &disk, &partition) == 3) {
        return PrintRoot(pRoot, VOLUME_TYPE_USB, "%s%d/%s%d-%d", kVolumeUsb, volume, kUsbShare, disk,
                         partition);
    }
    // Otherwise the whole second component is kept as named, provided it starts with "usbshare":
    // "/volumeUSB1/usbshare2-x/d" gives "/volumeUSB1/usbshare2-x". The width 4095 leaves room for
    // the terminator.
    if (sscanf(szPath, "/volumeUSB%d/%4095[^/]", &volume, szComponent) == 2 &&
        strncmp(szComponent, kUsbShare, strlen(kUsbShare)) == 0) {
        return PrintRoot(pRoot, VOLUME_TYPE_USB, "%s%d/%s", kVolumeUsb, volume, szComponent);
    }
    return RootMatch::None;
}

RootMatch MatchSata(const char *szPath, VOLUME_ROOT_INFO *pRoot, char *szComponent)
{
    int volume = 0;
    int disk = 0;
    int partition = 0;
    if (sscanf(szPath, "/volumeSATA%d/satashare%d-%d/", &volume, &disk, &partition) == 3) {
        return PrintRoot(pRoot, VOLUME_TYPE_SATA, "%s%d/%s%d-%d", kVolumeSata, volume, kSataShare,
                         disk, partition);
    }
    // Unlike the USB case, the component must be exactly "satashare": "/volumeSATA1/satashare/x"
    // gives "/volumeSATA1/satashare".
    if (sscanf(szPath, "/volumeSATA%d/%4095[^/]", &volume, szComponent) == 2 &&
        strcmp(szComponent, kSataShare) == 0) {
        return PrintRoot(pRoot, VOLUME_TYPE_SATA, "%s%d/%s", kVolumeSata, volume, kSataShare);
    }
    // These are paths with no volume number. "/volumeSATA%d" converted nothing for them, because
    // %d stops at "/". For example, "/volumeSATA/satashare2-1/x" gives "/volumeSATA/satashare2-1".
    if (sscanf(szPath, "/volumeSATA/satashare%d-%d/", &disk, &partition) == 2) {
        return PrintRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s%d-%d", kVolumeSata, kSataShare, disk,
                         partition);
    }
    // This is only a prefix test, so "/volumeSATA/satashare2-x" gives "/volumeSATA/satashare".
    if (strncmp(szPath, "/volumeSATA/satashare", strlen("/volumeSATA/satashare")) == 0) {
        return PrintRoot(pRoot, VOLUME_TYPE_SATA, "%s/%s", kVolumeSata, kSataShare);
    }
    return RootMatch::None;
}
}  // namespace

int VELAVolumePathRootGet(const char *szPath, VOLUME_ROOT_INFO *pRoot)
{
    if (szPath == nullptr || pRoot == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // This ties the buffer size to the literal width %4095 in the scan formats of MatchUsb and
    // MatchSata.
    static_assert(kComponentSize == 4096, "the scan width above is this size less one");
    vela::UniqueMalloc<char> component(static_cast<char *>(malloc(kComponentSize)));
    if (!component) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    RootMatch match = MatchInternal(szPath, pRoot);
    if (match == RootMatch::None) {
        match = MatchUsb(szPath, pRoot, component.get());
    }
    if (match == RootMatch::None) {
        match = MatchSata(szPath, pRoot, component.get());
    }
    // A path that matches nothing returns -1 here without setting any error code.
    if (match == RootMatch::TooLong) {
        VLIBC_SET_ERROR(ERR_BUFFER_TOO_SMALL);
    }
    return match == RootMatch::Found ? 0 : -1;
}
