/*
 * Creates a directory and any missing parents one path component at a time, like mkdir -p. It can
 * optionally replace non-directories in the way and set ownership and mode. VELAFSMkdirP walks a
 * writable copy of the path, cuts it at each slash and hands each prefix to MakeComponent.
 * MakeComponent stats the prefix and calls CreateDirectory when needed. The settings are gathered
 * once in an MKDIR_REQUEST, and the umask is lifted for the whole walk when a mode is given.
 */
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "fs/vela_fs.h"

namespace {
constexpr const char kSourceName[] = "fs_mkdir_p";
constexpr mode_t kDefaultMode = 0777;
// An all-ones value in any of these three means the caller did not give that setting.
constexpr uid_t kNoUid = static_cast<uid_t>(-1);
constexpr gid_t kNoGid = static_cast<gid_t>(-1);
constexpr mode_t kNoMode = static_cast<mode_t>(-1);

// A mode given by the caller is applied exactly, so the umask is lifted for
// the call and put back on every return.
class UmaskLifted {
public:
    explicit UmaskLifted(bool fLift) : fLifted_(fLift)
    {
        if (fLifted_) {
            // umask returns the previous mask, which the destructor restores.
            saved_ = umask(0);
        }
    }
    ~UmaskLifted()
    {
        if (fLifted_) {
            umask(saved_);
        }
    }
    UmaskLifted(const UmaskLifted &) = delete;
    UmaskLifted &operator=(const UmaskLifted &) = delete;

private:
    bool fLifted_;
    mode_t saved_ = 0;
};

struct MKDIR_REQUEST {
    bool fReplace;
    bool fSetOwner;
    uid_t uid;
    gid_t gid;
    mode_t mode;
};

bool IsDirectory(const char *szPath)
{
    struct stat st {};
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

// errno is set last, so the caller sees err whatever VLIBCErrorSet does to errno.
int Fail(int code, int err, int line)
{
    VLIBCErrorSet(code, kSourceName, line);
    errno = err;
    return -1;
}

int CreateDirectory(const char *szPrefix, const MKDIR_REQUEST &request)
{
    if (mkdir(szPrefix, request.mode) == 0) {
        if (request.fSetOwner) {
            // chown's result is discarded, so a failed ownership change still counts as success.
            int unused = chown(szPrefix, request.uid, request.gid);
            (void)unused;
        }
        return 0;
    }
    // Made meanwhile by someone else: theirs, owner included.
    if (errno == EEXIST && IsDirectory(szPrefix)) {
        return 0;
    }
    return Fail(ERR_MKDIR_FAILED, errno, __LINE__);
}

int MakeComponent(const char *szPrefix, bool fLast, const MKDIR_REQUEST &request)
{
    struct stat st {};
    if (stat(szPrefix, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return 0;
        }
        if (!request.fReplace) {
            // Only the final component reports that it already exists; a file in the middle means
            // the path cannot pass through it.
            return fLast ? Fail(ERR_ALREADY_EXISTS, EEXIST, __LINE__)
                         : Fail(ERR_NOT_DIRECTORY, ENOTDIR, __LINE__);
        }
        // If the unlink fails, mkdir then fails with EEXIST, and CreateDirectory reports
        // ERR_MKDIR_FAILED.
        unlink(szPrefix);
    }
    return CreateDirectory(szPrefix, request);
}

MKDIR_REQUEST MakeRequest(int32_t fReplace, uid_t uid, gid_t gid, mode_t mode)
{
    MKDIR_REQUEST request{};
    request.fReplace = fReplace != 0;
    // Ownership changes only when a uid or a gid is given; the one not given falls back to the
    // effective id, so chown always gets both.
    request.fSetOwner = uid != kNoUid || gid != kNoGid;
    request.uid = uid != kNoUid ? uid : geteuid();
    request.gid = gid != kNoGid ? gid : getegid();
    request.mode = mode == kNoMode ? kDefaultMode : mode;
    return request;
}
}  // namespace

int VELAFSMkdirP(const char *szPath, const char **pszStop, int32_t fReplace, uid_t uid, gid_t gid,
                 mode_t mode)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSourceName, __LINE__,
               "((void *)0) != szPath", 0);
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (*szPath == '\0') {
        syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSourceName, __LINE__, "0 != *szPath", 0);
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vela::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    const MKDIR_REQUEST request = MakeRequest(fReplace, uid, gid, mode);
    // Set up before the walk, so the saved mask comes back on every return from here on.
    UmaskLifted umaskLifted(mode != kNoMode);

    char *szCopy = copy.get();
    // A leading slash is not a cut point, so "/a/b" first makes "/a" rather than an empty prefix.
    size_t iCut = szCopy[0] == '/' ? 1 : 0;
    int result = 0;
    for (;; ++iCut) {
        char ch = szCopy[iCut];
        if (ch != '/' && ch != '\0') {
            continue;
        }
        // A trailing slash ends the walk: for "a/b/", the cut at the last slash is the last
        // component, and "a/b" is made.
        bool fLast = ch == '\0' || szCopy[iCut + 1] == '\0';
        // The cut is undone right after the call, so the copy is whole again for the next step.
        szCopy[iCut] = '\0';
        result = MakeComponent(szCopy, fLast, request);
        szCopy[iCut] = ch;
        // The walk stops at the first failure, and iCut then marks the end of the component that
        // failed.
        if (result != 0 || fLast) {
            break;
        }
    }
    // Points into the caller's string at the separator or terminator after the last component
    // tried: if "x/y/z" fails at "x/y", it points at "/z".
    if (pszStop != nullptr) {
        *pszStop = szPath + iCut;
    }
    return result;
}
