/*
 * Builds ext2 images from the files a test lays out and shows each one inside the sandbox as a
 * block node backed by a loop device. Ext2Device gathers the files and options. Attach writes the
 * files into a tree under its work directory and runs mkfs.ext2 on that tree to make the image. It
 * then registers a setup hook that runs when the sandbox starts. The hook may first copy the image
 * sparsely into a tmpfs store limited to the image's size. It then attaches a loop device, may
 * mark that device read-only, and makes the node. The hook captures copies of the settings, so all
 * configuration must come before Attach. FillStore and EmptyStore create or remove a single filler
 * file in the store.
 */
#include "appliance/block_devices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "appliance/loop_device.h"
#include "core/scoped.h"

namespace vela::appliance {
namespace {

// Runs a tool of the host with a fixed search path; true on exit status 0.
bool RunTool(std::vector<std::string> args)
{
    // The argument vector is taken by value, so the strings whose mutable data() pointers argv
    // holds stay alive until the spawn returns.
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The child's environment holds only this PATH.
    char szPath[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
    char *envp[] = {szPath, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The tool's standard output is discarded; its standard error is kept.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        return false;
    }
    int status = 0;
    // waitpid is retried when a signal interrupts it. Any other error counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    // A tool killed by a signal also counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A page of the store: what a tmpfs takes room for at a time.
constexpr size_t kCbStorePage = 4096;
constexpr char kStoreImage[] = "image.ext2";
constexpr char kStoreFiller[] = "filler";

// Copies the image into the store, leaving out its pages of zeros: those
// are holes there, which take room only once written.
void CopySparse(const std::string &from, const std::string &to)
{
    // O_EXCL makes the copy fail if the backing file already exists.
    UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    struct stat st;
    // Setting the full length first leaves every skipped page as a hole inside a file as long as
    // the image.
    if (!in.valid() || !out.valid() || fstat(in.get(), &st) != 0 || ftruncate(out.get(), st.st_size) != 0) {
        throw std::runtime_error("cannot copy " + from + " into " + to + ": " + strerror(errno));
    }
    const std::vector<char> zeros(kCbStorePage);
    std::vector<char> page(kCbStorePage);
    // The last page may be short. It is compared and written over its cb bytes only.
    for (off_t offset = 0; offset < st.st_size; offset += off_t(kCbStorePage)) {
        const ssize_t cb = pread(in.get(), page.data(), page.size(), offset);
        // A read that returns 0 before st_size counts as an error as well.
        if (cb <= 0) {
            throw std::runtime_error("cannot read " + from);
        }
        // An all-zero page is never written, so it stays a hole and takes no room in the store.
        if (memcmp(page.data(), zeros.data(), size_t(cb)) != 0 &&
            pwrite(out.get(), page.data(), size_t(cb), offset) != cb) {
            throw std::runtime_error("cannot write " + to + ": " + strerror(errno));
        }
    }
}

}  // namespace

// error_ is declared after work_, so it is initialized from a work_ that has already been
// constructed.
Ext2Device::Ext2Device(std::string name, uint64_t cbSize)
    : node_("/dev/" + name), cbSize_(cbSize), work_("vela-ext2"), error_(work_.error())
{
}

Ext2Device &Ext2Device::AddFile(const std::string &path, const std::string &content)
{
    files_[path] = content;
    return *this;
}

Ext2Device &Ext2Device::OnSparseStore(bool fFull)
{
    fSparseStore_ = true;
    fStoreFull_ = fFull;
    return *this;
}

Ext2Device &Ext2Device::ReadOnly()
{
    fReadOnly_ = true;
    return *this;
}

std::string Ext2Device::StorePath() const
{
    // For example, "/dev/velaboot2" gives "/run/appliance/velaboot2.store".
    return "/run/appliance/" + std::filesystem::path(node_).filename().string() + ".store";
}

bool Ext2Device::FillStore(const std::string &dir)
{
    // O_APPEND makes a later FillStore on the same store add to the filler file that already
    // exists.
    UniqueFd filler(open((dir + "/" + kStoreFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!filler.valid()) {
        return false;
    }
    // The 64 KiB chunks are nonzero bytes, so every byte takes real room in the tmpfs.
    const std::vector<char> chunk(16 * kCbStorePage, '\xA5');
    while (write(filler.get(), chunk.data(), chunk.size()) > 0) {
    }
    // Writing goes on until a write fails. The store counts as filled only when that failure was
    // ENOSPC.
    return errno == ENOSPC;
}

bool Ext2Device::EmptyStore(const std::string &dir)
{
    // A missing filler file counts as success, so EmptyStore may be called on a store that was
    // never filled.
    return unlink((dir + "/" + kStoreFiller).c_str()) == 0 || errno == ENOENT;
}

bool Ext2Device::Attach(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    std::string tree = work_.path() + "/tree";
    std::string image = work_.path() + "/image.ext2";
    std::error_code ec;
    // Errors from creating directories land in ec, which is checked together with the mkfs result
    // below.
    std::filesystem::create_directories(tree, ec);
    for (const auto &[path, content] : files_) {
        std::filesystem::path file = std::filesystem::path(tree) / path;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary);
        out << content;
        if (!out.good()) {
            error_ = "cannot write " + file.string();
            return false;
        }
    }
    // The size is given to mkfs.ext2 in 1024-byte units: the default of 4 MiB gives 4096.
    if (ec || !RunTool({"mkfs.ext2", "-q", "-F", "-d", tree, image, std::to_string(cbSize_ / 1024)})) {
        error_ = "mkfs.ext2 of " + image + " failed";
        return false;
    }
    // The hook captures these copies rather than the Ext2Device, so later calls on the object do
    // not change a hook that is already registered.
    const std::string node = node_;
    const std::string store = fSparseStore_ ? StorePath() : "";
    const uint64_t cbSize = cbSize_;
    const bool fFull = fStoreFull_;
    const bool fReadOnly = fReadOnly_;
    sandbox.AddSetupHook([image, node, store, cbSize, fFull, fReadOnly](SetupContext &context) {
        std::string backing = image;
        if (!store.empty()) {
            // Room for the image's pages, and no more once filled.
            context.MountTmpfs(store, "size=" + std::to_string(cbSize) + ",mode=0700");
            backing = context.HostPath(store) + "/" + kStoreImage;
            CopySparse(image, backing);
            // Filling right after the copy leaves room for no page beyond those the image already
            // holds.
            if (fFull && !FillStore(context.HostPath(store))) {
                throw std::runtime_error("cannot fill " + store);
            }
        }
        dev_t dev = 0;
        int loop = AttachLoopDevice(backing, &dev);
        // The loop device's descriptor is closed when the sandbox shuts down.
        context.OnShutdown([loop] { close(loop); });
        int one = 1;
        // BLKROSET on the loop device makes it refuse every write.
        if (fReadOnly && ioctl(loop, BLKROSET, &one) != 0) {
            throw std::runtime_error("cannot make " + node + " read-only: " + strerror(errno));
        }
        // The block node inside the appliance carries the loop device's number.
        context.MakeNode(node, S_IFBLK | 0660, dev);
    });
    return true;
}

}  // namespace vela::appliance
