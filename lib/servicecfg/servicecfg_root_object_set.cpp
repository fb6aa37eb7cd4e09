#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "fs/vela_fs.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_root_object_set";
constexpr int kPathSize = 4095;
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr uid_t kRootUid = 0;
constexpr gid_t kRootGid = 0;

// The temporary file beside the target, removed unless it was renamed.
class TempFile {
public:
    TempFile() = default;
    ~TempFile()
    {
        if (fOwned_) {
            unlink(szPath_);
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    // Creates "<target>.XXXXXX"; false when the name does not fit or the
    // file cannot be created.
    bool Create(const char *szTarget)
    {
        int cch = snprintf(szPath_, sizeof(szPath_), "%s.XXXXXX", szTarget);
        if (cch < 0 || cch >= static_cast<int>(sizeof(szPath_))) {
            return false;
        }
        vela::UniqueFd fd(mkstemp(szPath_));
        fOwned_ = fd.valid();
        return fOwned_;
    }
    const char *path() const { return szPath_; }
    void Keep() { fOwned_ = false; }

private:
    char szPath_[kPathSize] = {};
    bool fOwned_ = false;
};

// The new content reaches the disk before it takes the target's name, so a
// power cut leaves the old file or the whole new one.
bool SyncFile(const char *szPath)
{
    vela::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}

// The directory that names the file, once the rename has given it its
// name: until then a power cut may bring back the old file.
bool SyncParentDirectory(const char *szPath)
{
    vela::UniqueMalloc<char> copy(strdup(szPath));
    const char *szDir = copy ? dirname(copy.get()) : nullptr;
    vela::UniqueFd fd(szDir != nullptr ? open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    return fd.valid() && fsync(fd.get()) == 0;
}

int MakeParentDirectory(const char *szPath)
{
    vela::UniqueMalloc<char> copy(strdup(szPath));
    const char *szDir = copy ? dirname(copy.get()) : nullptr;
    if (szDir == nullptr || *szDir == '\0') {
        SERVICECFG_LOG("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (VELAFSMkdirP(szDir, nullptr, 1, kRootUid, kRootGid, kDirMode) != 0 && errno != EEXIST) {
        SERVICECFG_LOG("VELAFSMkdirP(%s) failed. " VLIBC_ERR_FMT " (%m)", szDir, VLIBC_ERR_ARGS);
        return -1;
    }
    return 0;
}
}  // namespace

int VELAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szPath");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pObj == nullptr) {
        SERVICECFG_LOG_INVALID("NULL != pObj");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (MakeParentDirectory(szPath) != 0) {
        return -1;
    }
    TempFile temp;
    if (!temp.Create(szPath)) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    if (json_object_to_file_ext(temp.path(), pObj, JSON_C_TO_STRING_PRETTY) != 0 || !SyncFile(temp.path())) {
        VLIBC_SET_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    // The mode is set before the rename so that the target never shows the
    // temporary file's private mode, and a failure leaves the target as it was.
    if (chmod(temp.path(), kFileMode) != 0) {
        SERVICECFG_LOG("Fail to chmod [%s]. errno=%m", temp.path());
        return -1;
    }
    if (rename(temp.path(), szPath) != 0) {
        VLIBC_SET_ERROR(ERR_RENAME_FAILED);
        return -1;
    }
    temp.Keep();
    if (!SyncParentDirectory(szPath)) {
        VLIBC_SET_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

int VELAServiceCfgRootObjectSet(const char *szServ, json_object *pObj, SERVICE_CFG_TYPE type)
{
    if (szServ == nullptr || pObj == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    char szPath[kPathSize];
    if (VELAServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0) {
        return -1;
    }
    return VELAServiceCfgRootObjectWrite(szPath, pObj);
}
