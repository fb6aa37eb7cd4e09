#define FUSE_USE_VERSION 35
#include "appliance/progress_fs.h"

#include <fuse_lowlevel.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <poll.h>
#include <sys/mount.h>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <sys/stat.h>

#include <utility>

namespace vela::appliance {
namespace {

constexpr fuse_ino_t kFileIno = 2;

ProgressFs &Fs(fuse_req_t req)
{
    return *static_cast<ProgressFs *>(fuse_req_userdata(req));
}

struct stat Attr(const ProgressFs &fs, fuse_ino_t ino)
{
    return OneFileAttr(ino, 0644, static_cast<off_t>(fs.content().size()));
}

// Timeouts of 0: every lookup and stat comes back here, so a file created
// or removed by one process is seen by the next at once.
fuse_entry_param Entry(const ProgressFs &fs)
{
    fuse_entry_param e = {};
    e.ino = kFileIno;
    e.attr = Attr(fs, kFileIno);
    return e;
}

bool IsOurFile(const ProgressFs &fs, fuse_ino_t parent, const char *szName)
{
    return parent == FUSE_ROOT_ID && fs.name() == szName;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *szName)
{
    ProgressFs &fs = Fs(req);
    if (!IsOurFile(fs, parent, szName) || !(fs.exists() || fs.binding())) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e = Entry(fs);
    fuse_reply_entry(req, &e);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    ProgressFs &fs = Fs(req);
    if (ino != FUSE_ROOT_ID && !(fs.exists() || fs.binding())) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st = Attr(fs, ino);
    fuse_reply_attr(req, &st, 0);
}

void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *pAttr, int toSet, fuse_file_info *)
{
    ProgressFs &fs = Fs(req);
    if (ino == kFileIno && (toSet & FUSE_SET_ATTR_SIZE)) {
        fs.Resize(static_cast<uint64_t>(pAttr->st_size));
    }
    struct stat st = Attr(fs, ino);
    fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *pInfo)
{
    ProgressFs &fs = Fs(req);
    if (ino != kFileIno) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    // A file bound at its name keeps that name while it is missing; the
    // kernel then hands O_CREAT no further, so an open for writing only
    // (as a create opens) stands for the create, any other for a missing file.
    if (!fs.exists()) {
        if ((pInfo->flags & O_ACCMODE) != O_WRONLY) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fs.Create();
    } else if (pInfo->flags & O_TRUNC) {
        fs.Resize(0);
    }
    // Every write reaches the file system as the program issued it.
    pInfo->direct_io = 1;
    fuse_reply_open(req, pInfo);
}

void OnCreate(fuse_req_t req, fuse_ino_t parent, const char *szName, mode_t, fuse_file_info *pInfo)
{
    ProgressFs &fs = Fs(req);
    if (!IsOurFile(fs, parent, szName)) {
        fuse_reply_err(req, EACCES);
        return;
    }
    if (!fs.exists()) {
        fs.Create();
    } else if (pInfo->flags & O_TRUNC) {
        fs.Resize(0);
    }
    pInfo->direct_io = 1;
    fuse_entry_param e = Entry(fs);
    fuse_reply_create(req, &e, pInfo);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t cb, off_t offset, fuse_file_info *)
{
    const std::string &content = Fs(req).content();
    size_t from = std::min(static_cast<size_t>(offset), content.size());
    size_t n = std::min(cb, content.size() - from);
    fuse_reply_buf(req, content.data() + from, n);
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *pData, size_t cb, off_t offset, fuse_file_info *)
{
    Fs(req).Write(static_cast<uint64_t>(offset), pData, cb);
    fuse_reply_write(req, cb);
}

void OnUnlink(fuse_req_t req, fuse_ino_t parent, const char *szName)
{
    ProgressFs &fs = Fs(req);
    if (!IsOurFile(fs, parent, szName) || !fs.exists()) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fs.Remove();
    fuse_reply_err(req, 0);
}

void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t cb, off_t offset, fuse_file_info *)
{
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    ProgressFs &fs = Fs(req);
    std::string listing;
    auto add = [&](const char *szName, fuse_ino_t entryIno, mode_t mode) {
        struct stat st = {};
        st.st_ino = entryIno;
        st.st_mode = mode;
        size_t cbEntry = fuse_add_direntry(req, nullptr, 0, szName, nullptr, 0);
        size_t at = listing.size();
        listing.resize(at + cbEntry);
        fuse_add_direntry(req, listing.data() + at, cbEntry, szName, &st, static_cast<off_t>(at + cbEntry));
    };
    add(".", FUSE_ROOT_ID, S_IFDIR);
    add("..", FUSE_ROOT_ID, S_IFDIR);
    if (fs.exists()) {
        add(fs.name().c_str(), kFileIno, S_IFREG);
    }
    size_t from = std::min(static_cast<size_t>(offset), listing.size());
    fuse_reply_buf(req, listing.data() + from, std::min(cb, listing.size() - from));
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops = {};
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.create = OnCreate;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.unlink = OnUnlink;
    ops.readdir = OnReaddir;
    return ops;
}();

}  // namespace

ProgressFs::ProgressFs(std::optional<std::string> initial, std::string name)
    : name_(std::move(name)), exists_(initial.has_value()), content_(initial.value_or(""))
{
}

void ProgressFs::Mount(const std::string &mountpoint)
{
    session_.Mount(mountpoint, "appliance-progress", "progress", kOps, this);
}

void ProgressFs::BindFile(const std::string &mountpoint, const std::string &target)
{
    // The bind looks the file up through this file system, so its requests
    // are served here while another thread waits in mount(2).
    binding_ = true;
    std::atomic<bool> fDone = false;
    int error = 0;
    const std::string source = mountpoint + "/" + name_;
    std::thread binder([&] {
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = errno;
        }
        fDone = true;
    });
    while (!fDone) {
        pollfd pfd = {fd(), POLLIN, 0};
        if (poll(&pfd, 1, 10) > 0) {
            ServeOne();
        }
    }
    binder.join();
    binding_ = false;
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot bind " + source + " at " + target);
    }
}

int ProgressFs::fd() const
{
    return session_.fd();
}

void ProgressFs::ServeOne()
{
    session_.ServeOne();
}

void ProgressFs::Unmount()
{
    session_.Unmount();
}

std::vector<ProgressEvent> ProgressFs::TakeEvents()
{
    return std::exchange(events_, {});
}

void ProgressFs::Create()
{
    exists_ = true;
    content_.clear();
    events_.push_back({'C', 0, {}, content_});
}

void ProgressFs::Write(uint64_t offset, const char *pData, size_t cb)
{
    if (content_.size() < offset + cb) {
        content_.resize(offset + cb, '\0');
    }
    content_.replace(offset, cb, pData, cb);
    events_.push_back({'W', offset, std::string(pData, cb), content_});
}

void ProgressFs::Resize(uint64_t size)
{
    bool shorter = size < content_.size();
    content_.resize(size, '\0');
    if (shorter) {
        events_.push_back({'T', size, {}, content_});
    }
}

void ProgressFs::Remove()
{
    exists_ = false;
    content_.clear();
    events_.push_back({'U', 0, {}, {}});
}

}  // namespace vela::appliance
