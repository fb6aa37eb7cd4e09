/*
 * Switches the process to the credentials of a user found by name or as the owner of a file. Each
 * public call first takes root back as effective ids, then sets the user's supplementary groups,
 * then either only the effective ids, so root can be taken back later, or all real, effective and
 * saved ids for good. The Impl calls skip that first step and need a caller that already holds the
 * privilege; the Str calls only pass a std::string's text on.
 */
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_cred.h"

namespace {

// The group of an executable that asks for an effective-only switch in
// ResetCredentialsByExecutable.
constexpr gid_t kEffectiveOnlyGroup = 1;
constexpr long kDefaultLookupBufferSize = 16384;
// A record longer than this is not a user of this appliance.
constexpr long kMaxLookupBufferSize = 1024 * 1024;
constexpr size_t kErrorTextSize = 8192;
constexpr uid_t kUnchangedUid = static_cast<uid_t>(-1);
constexpr gid_t kUnchangedGid = static_cast<gid_t>(-1);

using ErrorText = std::array<char, kErrorTextSize>;

// strerror_r here returns the text to print, which may be the caller's buffer or a fixed string of
// the library.
const char *DescribeError(int err, ErrorText &text)
{
    return strerror_r(err, text.data(), text.size());
}

// One reentrant user lookup with the buffer its record points into.
struct UserLookup {
    passwd pw{};
    passwd *pResult = nullptr;
    int err = 0;
    // The strings of pw point into this buffer, so it must outlive every use of pw.
    vela::UniqueMalloc<char> buf;
};

long InitialLookupBufferSize()
{
    long cb = sysconf(_SC_GETPW_R_SIZE_MAX);
    return cb == -1 ? kDefaultLookupBufferSize : cb;
}

// The size the platform suggests is only a hint: a record that does not fit
// is looked up again with a larger buffer rather than reported missing.
template <typename Lookup>
bool LookUpUser(UserLookup &lookup, Lookup call)
{
    // Each round frees the previous buffer and doubles the size: from 16384 the tries are 32768,
    // 65536 and so on up to 1048576, where an ERANGE is kept as the result.
    for (long cb = InitialLookupBufferSize();; cb *= 2) {
        lookup.buf.reset(static_cast<char *>(malloc(static_cast<size_t>(cb))));
        if (!lookup.buf) {
            ErrorText text;
            syslog(LOG_AUTH | LOG_ERR, "ERROR: malloc(%ld) [%s]", cb, DescribeError(errno, text));
            return false;
        }
        lookup.err = call(&lookup.pw, lookup.buf.get(), static_cast<size_t>(cb), &lookup.pResult);
        // true means the lookup ran: pResult is NULL when no record was found or err holds the
        // failure, ERANGE included at the size limit.
        if (lookup.err != ERANGE || cb >= kMaxLookupBufferSize) {
            return true;
        }
    }
}

int FullSwitch(uid_t uid, gid_t gid)
{
    // The group goes first: once the user ids leave root, changing the group ids would be refused.
    if (setresgid(gid, gid, gid) != 0) {
        return 0;
    }
    // With real, effective and saved ids all set, a non-root uid can no longer take root back.
    return setresuid(uid, uid, uid) == 0 ? 1 : 0;
}

// Takes the superuser's ids back as effective ids; logs the refusal of the
// named guarded function when that is impossible.
bool PassGuard(const char *szFunction)
{
    // Works only while the real or saved user id is still root, as after an effective-only switch.
    if (SetEffectiveIds(0, 0) != 1) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: You shall not pass by %s!", szFunction);
        return false;
    }
    return true;
}

}  // namespace

int InitGroupsForUser(const char *szName, gid_t gid)
{
    if (initgroups(szName, gid) == 0) {
        return 1;
    }
    ErrorText text;
    syslog(LOG_AUTH | LOG_ERR, "ERROR: initgroups(%s, %d) [%s]", szName, static_cast<int>(gid),
           DescribeError(errno, text));
    return 0;
}

int SetEffectiveIds(uid_t uid, gid_t gid)
{
    // Group before user, as in FullSwitch; only an id that differs is changed, and real and saved
    // ids stay (-1).
    if (getegid() != gid && setresgid(kUnchangedGid, gid, kUnchangedGid) != 0) {
        return 0;
    }
    if (geteuid() != uid && setresuid(kUnchangedUid, uid, kUnchangedUid) != 0) {
        return 0;
    }
    return 1;
}

int IsEffectiveOnlyGroup(gid_t gid)
{
    return gid == kEffectiveOnlyGroup ? 1 : 0;
}

int ResetCredentialsImpl(struct passwd pw, bool fEffectiveOnly)
{
    // initgroups changes the supplementary groups of the whole process and needs privilege, so it
    // runs before any id is given up.
    if (InitGroupsForUser(pw.pw_name, pw.pw_gid) == 0) {
        return 0;
    }
    if (fEffectiveOnly) {
        return SetEffectiveIds(pw.pw_uid, pw.pw_gid);
    }
    return FullSwitch(pw.pw_uid, pw.pw_gid);
}

int ResetCredentialsByNameImpl(const char *szName, bool fEffectiveOnly)
{
    if (szName == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", "(null)", "Name not found");
        return 0;
    }
    UserLookup lookup;
    auto byName = [szName](passwd *pw, char *buf, size_t cb, passwd **ppResult) {
        return getpwnam_r(szName, pw, buf, cb, ppResult);
    };
    if (!LookUpUser(lookup, byName)) {
        return 0;
    }
    if (lookup.pResult == nullptr) {
        ErrorText text;
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwnam(%s) [%s]", szName,
               lookup.err != 0 ? DescribeError(lookup.err, text) : "Name not found");
        return 0;
    }
    return ResetCredentialsImpl(lookup.pw, fEffectiveOnly);
}

int ResetCredentialsByExecutableImpl(const char *szPath, int fFollow)
{
    if (szPath == nullptr) {
        syslog(LOG_AUTH | LOG_ERR, "ERROR: path shall NOT be NULL");
        return 0;
    }
    struct stat st {};
    // With fFollow 0 a symbolic link's own owner and group decide, not those of its target.
    if ((fFollow != 0 ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        ErrorText text;
        syslog(LOG_AUTH | LOG_ERR, "ERROR: stat(%s) [%s]", szPath, DescribeError(errno, text));
        return 0;
    }
    UserLookup lookup;
    // Only the owner's uid is captured; the lookup gives that user's name, primary group and uid.
    auto byUid = [uid = st.st_uid](passwd *pw, char *buf, size_t cb, passwd **ppResult) {
        return getpwuid_r(uid, pw, buf, cb, ppResult);
    };
    if (!LookUpUser(lookup, byUid)) {
        return 0;
    }
    if (lookup.pResult == nullptr) {
        ErrorText text;
        syslog(LOG_AUTH | LOG_ERR, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               lookup.err != 0 ? DescribeError(lookup.err, text) : "UID not found");
        return 0;
    }
    // The file's group only chooses the kind of switch; the ids are the
    // owner's own.
    return ResetCredentialsImpl(lookup.pw, IsEffectiveOnlyGroup(st.st_gid) == 1);
}

int ResetCredentials(struct passwd pw, bool fEffectiveOnly)
{
    // Refused unless effective root is regained; then the ids and groups of pw are applied as in
    // the Impl call.
    if (!PassGuard("ResetCredentials")) {
        return 0;
    }
    return ResetCredentialsImpl(pw, fEffectiveOnly);
}

int ResetCredentialsByName(const char *szName, bool fEffectiveOnly)
{
    if (!PassGuard("ResetCredentialsByName")) {
        return 0;
    }
    return ResetCredentialsByNameImpl(szName, fEffectiveOnly);
}

int ResetCredentialsByExecutable(const char *szPath, int fFollow)
{
    if (!PassGuard("ResetCredentialsByExecutable")) {
        return 0;
    }
    return ResetCredentialsByExecutableImpl(szPath, fFollow);
}

int ResetCredentialsByNameImplStr(const std::string &strName, bool fEffectiveOnly)
{
    return ResetCredentialsByNameImpl(strName.c_str(), fEffectiveOnly);
}

int ResetCredentialsByExecutableImplStr(const std::string &strPath, int fFollow)
{
    return ResetCredentialsByExecutableImpl(strPath.c_str(), fFollow);
}

int ResetCredentialsByNameStr(const std::string &strName, bool fEffectiveOnly)
{
    return ResetCredentialsByName(strName.c_str(), fEffectiveOnly);
}

int ResetCredentialsByExecutableStr(const std::string &strPath, int fFollow)
{
    return ResetCredentialsByExecutable(strPath.c_str(), fFollow);
}
