/*
 * Decides whether a name in the downloaded package may be used, and opens it if so. A look with
 * fstatat that does not follow links comes first. The file is then opened without following links
 * and without blocking, the opened descriptor is checked again, and blocking is switched back on.
 * Text reads go through a directory descriptor opened the same way. The check functions reuse this
 * path and drop the descriptor.
 */
#include "updater/common/package_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/progress.h"

namespace {

constexpr const char kSourceName[] = "updater";

// Gives the words for a log line. Any mode not matched here is called "a regular file".
const char *KindOf(mode_t mode)
{
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a regular file";
}

UPDT_PACKAGE_FILE Refuse(const char *szPath, const char *szWhat, const char *szExpected)
{
    UPDT_LOG("refuse [%s] of the package: %s, not %s", szPath, szWhat, szExpected);
    return UPDT_PACKAGE_FILE::Refused;
}

UPDT_PACKAGE_FILE CheckType(int dirFd, const char *szName, const char *szPath, bool fDirectory)
{
    struct stat st;
    // A link is judged as itself, so a dangling link gives Refused here, not Absent.
    if (fstatat(dirFd, szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return UPDT_PACKAGE_FILE::Absent;
        }
        UPDT_LOG("refuse [%s] of the package: %s", szPath, strerror(errno));
        return UPDT_PACKAGE_FILE::Refused;
    }
    const bool fFits = fDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!fFits) {
        return Refuse(szPath, KindOf(st.st_mode), fDirectory ? "a directory" : "a regular file");
    }
    return UPDT_PACKAGE_FILE::Regular;
}

}  // namespace

vela::UniqueFd UPDTOpenPackageFileAt(int dirFd, const char *szName, const char *szPath, UPDT_PACKAGE_FILE *pState)
{
    // A look first, so that a device or FIFO is never even opened.
    *pState = CheckType(dirFd, szName, szPath, false);
    if (*pState != UPDT_PACKAGE_FILE::Regular) {
        return vela::UniqueFd();
    }
    // O_NONBLOCK keeps a FIFO swapped in after the look from stalling the open. O_NOFOLLOW makes a
    // link fail, and the check below then refuses it.
    vela::UniqueFd fd(openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        *pState = Refuse(szPath, strerror(errno), "a readable file");
        return vela::UniqueFd();
    }
    // What was opened decides: the name may have changed since the look.
    if (!S_ISREG(st.st_mode)) {
        *pState = Refuse(szPath, KindOf(st.st_mode), "a regular file");
        return vela::UniqueFd();
    }
    // Blocking comes back only once the descriptor is known to be a regular file, so callers read
    // as usual.
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *pState = Refuse(szPath, strerror(errno), "a readable file");
        return vela::UniqueFd();
    }
    return fd;
}

std::string UPDTReadPackageText(const char *szDir, const char *szName, size_t cbMax, UPDT_PACKAGE_FILE *pState)
{
    const std::string path = std::string(szDir) + "/" + szName;
    const vela::UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    *pState = dir.valid() || errno == ENOENT ? UPDT_PACKAGE_FILE::Absent : UPDT_PACKAGE_FILE::Refused;
    const vela::UniqueFd fd =
        dir.valid() ? UPDTOpenPackageFileAt(dir.get(), szName, path.c_str(), pState) : vela::UniqueFd();
    return fd.valid() ? UPDTReadText(fd.get(), cbMax) : std::string();
}

vela::UniqueFd UPDTOpenPackageFile(const char *szPath, UPDT_PACKAGE_FILE *pState)
{
    return UPDTOpenPackageFileAt(AT_FDCWD, szPath, szPath, pState);
}

UPDT_PACKAGE_FILE UPDTCheckPackageFile(const char *szPath)
{
    // The preset value is always overwritten. The descriptor is closed as soon as the statement
    // ends.
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    (void)UPDTOpenPackageFile(szPath, &state);
    return state;
}

UPDT_PACKAGE_FILE UPDTCheckPackageDir(const char *szPath)
{
    // Only looks at the name: a directory is never opened here.
    return CheckType(AT_FDCWD, szPath, szPath, true);
}

void UPDTTellPackageFileRefused(const char *szName, const CHECKSUM_NAME_RESULT &result)
{
    // A FILE fault blames szName, and a CHECK fault says it could not be checked. Any other fault
    // blames the checksum list itself.
    switch (result.fault) {
    case CHECKSUM_FAULT_FILE:
        UPDT_LOG("[%s] of the package: %s", szName, result.szReason);
        UPDTTellWhyNotStarted(kPackageFileDamagedText, szName);
        break;
    case CHECKSUM_FAULT_CHECK:
        UPDT_LOG("[%s] of the package could not be checked: %s", szName, result.szReason);
        UPDTTellWhyNotStarted(kPackageFileNotCheckedText, szName);
        break;
    default:
        UPDT_LOG("[%s] of the package: %s", SZ_CHECKSUM_FILE, result.szReason);
        UPDTTellWhyNotStarted(kPackageFileDamagedText, SZ_CHECKSUM_FILE);
        break;
    }
}
