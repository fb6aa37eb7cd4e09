// Implements a high-level libfuse file system that forwards each path operation to the matching
// *at call on a descriptor of the directory it covers. Every file is reported under a fixed uid
// and gid through the library's set_uid and set_gid settings. The OwnerFs state is given to
// fuse_new as private data and fetched again in every callback through fuse_get_context. Open
// files keep their host descriptor, and open directories their DIR pointer, in fh, which the
// release callbacks close. ServeUnderOwner opens the directory, mounts over it, registers teardown
// and has the supervisor dispatch one request whenever the session's descriptor is readable.
#define FUSE_USE_VERSION 35
#include "appliance/owner_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace vela::appliance {
namespace {

// The directory served, and the owner its files are shown under.
struct OwnerFs {
    // An O_PATH descriptor of the covered directory; every callback resolves its paths against it.
    int backing = -1;
    uid_t uid = 0;
    gid_t gid = 0;
    // Relative to the directory served: its fsync fails; empty: none does.
    std::string failSyncOf;
    struct fuse *pFuse = nullptr;
    // Reused for every request; its mem is freed at shutdown.
    fuse_buf buf = {};
};

OwnerFs &Fs()
{
    // Valid only inside a callback. The private data is the OwnerFs passed to fuse_new, which Init
    // also returns.
    return *static_cast<OwnerFs *>(fuse_get_context()->private_data);
}

int Backing()
{
    return Fs().backing;
}

// The path of the file system relative to the directory served.
const char *Rel(const char *szPath)
{
    // Paths arrive absolute from the mount root: "/" becomes "." and "/a/b" becomes "a/b", so the
    // *at calls stay relative to backing.
    return szPath[1] == '\0' ? "." : szPath + 1;
}

int Result(int rc)
{
    // Turns the 0 or -1 of a system call into FUSE's 0 or negative errno.
    return rc < 0 ? -errno : 0;
}

void *Init(fuse_conn_info *, fuse_config *pCfg)
{
    OwnerFs &fs = Fs();
    // The inode numbers are the directory's, which records of inodes see.
    pCfg->use_ino = 1;
    pCfg->readdir_ino = 1;
    // hard_remove unlinks at once rather than hiding open files under other names. The zero
    // timeouts make the kernel ask again on every lookup, so changes made below the mount show at
    // once.
    pCfg->hard_remove = 1;
    pCfg->entry_timeout = 0;
    pCfg->attr_timeout = 0;
    pCfg->negative_timeout = 0;
    // The library overwrites the owner in every reported attribute with these ids.
    pCfg->set_uid = 1;
    pCfg->uid = fs.uid;
    pCfg->set_gid = 1;
    pCfg->gid = fs.gid;
    return &fs;
}

int GetAttr(const char *szPath, struct stat *pSt, fuse_file_info *pFi)
{
    // With an open file its descriptor is queried, so a file that was unlinked while open still
    // answers; otherwise the path is used without following a final symlink.
    return Result(pFi != nullptr ? fstat(int(pFi->fh), pSt) : fstatat(Backing(), Rel(szPath), pSt, AT_SYMLINK_NOFOLLOW));
}

int ReadLink(const char *szPath, char *pBuf, size_t cb)
{
    // One byte is kept for the terminator, so a longer target is cut to cb-1 bytes.
    const ssize_t cch = readlinkat(Backing(), Rel(szPath), pBuf, cb - 1);
    if (cch < 0) {
        return -errno;
    }
    pBuf[cch] = '\0';
    return 0;
}

int MkNod(const char *szPath, mode_t mode, dev_t dev)
{
    return Result(mknodat(Backing(), Rel(szPath), mode, dev));
}

int MkDir(const char *szPath, mode_t mode)
{
    return Result(mkdirat(Backing(), Rel(szPath), mode));
}

int Unlink(const char *szPath)
{
    return Result(unlinkat(Backing(), Rel(szPath), 0));
}

int RmDir(const char *szPath)
{
    return Result(unlinkat(Backing(), Rel(szPath), AT_REMOVEDIR));
}

int SymLink(const char *szTarget, const char *szPath)
{
    return Result(symlinkat(szTarget, Backing(), Rel(szPath)));
}

int Rename(const char *szFrom, const char *szTo, unsigned int flags)
{
    return Result(renameat2(Backing(), Rel(szFrom), Backing(), Rel(szTo), flags));
}

int Link(const char *szFrom, const char *szTo)
{
    return Result(linkat(Backing(), Rel(szFrom), Backing(), Rel(szTo), 0));
}

int ChMod(const char *szPath, mode_t mode, fuse_file_info *pFi)
{
    return Result(pFi != nullptr ? fchmod(int(pFi->fh), mode) : fchmodat(Backing(), Rel(szPath), mode, 0));
}

int ChOwn(const char *, uid_t, gid_t, fuse_file_info *)
{
    // Any change of owner is accepted and ignored.
    return 0;
}

int Truncate(const char *szPath, off_t size, fuse_file_info *pFi)
{
    if (pFi != nullptr) {
        return Result(ftruncate(int(pFi->fh), size));
    }
    // Without an open handle, the file is opened only to truncate it and is then closed.
    const int fd = openat(Backing(), Rel(szPath), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const int rc = Result(ftruncate(fd, size));
    close(fd);
    return rc;
}

int Open(const char *szPath, fuse_file_info *pFi)
{
    // The caller's open flags pass straight through, so the access mode, O_TRUNC and O_APPEND
    // apply to the backing file.
    const int fd = openat(Backing(), Rel(szPath), pFi->flags | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    pFi->fh = uint64_t(fd);
    return 0;
}

int Create(const char *szPath, mode_t mode, fuse_file_info *pFi)
{
    const int fd = openat(Backing(), Rel(szPath), pFi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return -errno;
    }
    pFi->fh = uint64_t(fd);
    return 0;
}

int Read(const char *, char *pBuf, size_t cb, off_t offset, fuse_file_info *pFi)
{
    const ssize_t got = pread(int(pFi->fh), pBuf, cb, offset);
    // Returns the byte count or a negative errno; a short read is passed on as it is.
    return got < 0 ? -errno : int(got);
}

int Write(const char *, const char *pData, size_t cb, off_t offset, fuse_file_info *pFi)
{
    const ssize_t put = pwrite(int(pFi->fh), pData, cb, offset);
    return put < 0 ? -errno : int(put);
}

int StatFs(const char *, struct statvfs *pSt)
{
    return Result(fstatvfs(Backing(), pSt));
}

int Release(const char *, fuse_file_info *pFi)
{
    // The descriptor from Open or Create is closed here.
    close(int(pFi->fh));
    return 0;
}

// A medium that cannot write back what its cache holds reports it here.
bool SyncFails(const char *szPath)
{
    // Compared with the relative form, so "." matches the root and "a/b" matches /a/b; a null path
    // never matches.
    return !Fs().failSyncOf.empty() && szPath != nullptr && Fs().failSyncOf == Rel(szPath);
}

int FSync(const char *szPath, int fDataOnly, fuse_file_info *pFi)
{
    if (SyncFails(szPath)) {
        return -EIO;
    }
    return Result(fDataOnly ? fdatasync(int(pFi->fh)) : fsync(int(pFi->fh)));
}

int OpenDir(const char *szPath, fuse_file_info *pFi)
{
    const int fd = openat(Backing(), Rel(szPath), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success fdopendir takes over fd. On failure errno is saved first, because close may
    // change it.
    DIR *pDir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (pDir == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        return -error;
    }
    // The DIR pointer is kept in the 64-bit handle, and DirOf turns it back.
    pFi->fh = reinterpret_cast<uintptr_t>(pDir);
    return 0;
}

DIR *DirOf(const fuse_file_info *pFi)
{
    return reinterpret_cast<DIR *>(uintptr_t(pFi->fh));
}

// The whole directory in one call: the library hands it out piecewise.
int ReadDir(const char *, void *pBuf, fuse_fill_dir_t fill, off_t, fuse_file_info *pFi, fuse_readdir_flags)
{
    DIR *pDir = DirOf(pFi);
    // Rewinding lists the directory from its start on every call and ignores the offset. Passing
    // offset 0 to fill makes the library buffer the whole listing.
    rewinddir(pDir);
    errno = 0;
    for (dirent *pEntry; (pEntry = readdir(pDir)) != nullptr;) {
        struct stat st = {};
        st.st_ino = pEntry->d_ino;
        // Only the inode and type are filled in; DTTOIF turns the dirent type into mode bits, e.g.
        // DT_DIR gives S_IFDIR.
        st.st_mode = mode_t(DTTOIF(pEntry->d_type));
        if (fill(pBuf, pEntry->d_name, &st, 0, fuse_fill_dir_flags(0)) != 0) {
            return -ENOMEM;
        }
    }
    // errno was zeroed before the loop, so the end of the directory returns 0 and a readdir error
    // returns its negative errno.
    return -errno;
}

int ReleaseDir(const char *, fuse_file_info *pFi)
{
    closedir(DirOf(pFi));
    return 0;
}

int FSyncDir(const char *szPath, int, fuse_file_info *pFi)
{
    if (SyncFails(szPath)) {
        return -EIO;
    }
    // Syncs the directory's own descriptor, taken from the DIR handle.
    return Result(fsync(dirfd(DirOf(pFi))));
}

int Access(const char *szPath, int mask)
{
    return Result(faccessat(Backing(), Rel(szPath), mask, AT_SYMLINK_NOFOLLOW));
}

int UTimeNs(const char *szPath, const timespec times[2], fuse_file_info *pFi)
{
    return Result(pFi != nullptr ? futimens(int(pFi->fh), times)
                                 : utimensat(Backing(), Rel(szPath), times, AT_SYMLINK_NOFOLLOW));
}

fuse_operations Operations()
{
    // Zero-initialised, so any callback not set below stays null.
    fuse_operations ops = {};
    ops.init = Init;
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.mknod = MkNod;
    ops.mkdir = MkDir;
    ops.unlink = Unlink;
    ops.rmdir = RmDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChMod;
    ops.chown = ChOwn;
    ops.truncate = Truncate;
    ops.open = Open;
    ops.create = Create;
    ops.read = Read;
    ops.write = Write;
    ops.statfs = StatFs;
    ops.release = Release;
    ops.fsync = FSync;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    ops.fsyncdir = FSyncDir;
    ops.access = Access;
    ops.utimens = UTimeNs;
    return ops;
}

std::runtime_error Failure(const std::string &what)
{
    // Reads errno when it is called, so it must be built straight after the failing call.
    return std::runtime_error(what + ": " + strerror(errno));
}

}  // namespace

void ServeUnderOwner(SetupContext &context, std::string_view sandboxPath, uid_t uid, gid_t gid,
                     std::string_view failSyncOf)
{
    const std::string mountDir = context.HostPath(sandboxPath);
    auto fs = std::make_shared<OwnerFs>();
    fs->uid = uid;
    fs->gid = gid;
    fs->failSyncOf = failSyncOf;
    // Opened before the mount covers it: what is below stays reachable.
    fs->backing = open(mountDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fs->backing < 0) {
        throw Failure("open " + mountDir);
    }
    // Registered before the mount is tried, so it covers the descriptor and any handle from
    // fuse_new; freeing a null mem is harmless when no request came.
    context.OnShutdown([fs] {
        if (fs->pFuse != nullptr) {
            fuse_unmount(fs->pFuse);
            fuse_destroy(fs->pFuse);
        }
        free(fs->buf.mem);
        close(fs->backing);
    });
    std::string name = "ownerfs";
    std::string flag = "-o";
    std::string options = "fsname=ownerfs,subtype=ownerfs";
    char *argv[] = {name.data(), flag.data(), options.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    const fuse_operations ops = Operations();
    // fs.get() becomes the private data; the shared_ptr captured by the lambdas keeps it alive
    // while callbacks can run.
    fs->pFuse = fuse_new(&args, &ops, sizeof(ops), fs.get());
    if (fs->pFuse == nullptr || fuse_mount(fs->pFuse, mountDir.c_str()) != 0) {
        throw Failure("mount the owner's file system at " + mountDir);
    }
    fuse_session *pSession = fuse_get_session(fs->pFuse);
    // One request is served per readable event, as in FuseSession::ServeOne, reusing fs->buf.
    context.Watch(fuse_session_fd(pSession), [fs, pSession] {
        if (fuse_session_receive_buf(pSession, &fs->buf) > 0) {
            fuse_session_process_buf(pSession, &fs->buf);
        }
    });
}

}  // namespace vela::appliance
