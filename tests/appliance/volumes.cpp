/*
 * Builds the emulated appliance's storage: image files in a private temporary directory, left
 * zero-filled or formatted by mkfs.ext4, plus tmpfs volumes and a partition table kept as text.
 * Attach copies this configuration into a sandbox setup hook. When the sandbox starts, the hook
 * mounts the tmpfs volumes, binds each image to a loop device, makes its block node and mounts
 * ext4 images from inside the root. CutPower later unmounts inside the appliance, puts back each
 * image's bytes as read before the unmount, drops the device cache and mounts again. A failure is
 * kept in error_, and calls that check it return early from then on.
 */
#include "appliance/volumes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "appliance/loop_device.h"
#include "core/scoped.h"
#include "support/files.h"

namespace vela::appliance {
namespace {

std::string Why(const std::string &what)
{
    // Reads errno when called, so each caller calls it straight after the failing call, before
    // anything else can overwrite errno.
    return what + ": " + strerror(errno);
}

// Runs argv with /usr/sbin on the path; true on exit status 0.
bool RunTool(const std::vector<std::string> &args)
{
    // posix_spawnp takes non-const pointers; they point into args, which outlives the spawn.
    std::vector<char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The child's environment holds only this PATH.
    char szPath[] = "PATH=/usr/sbin:/sbin:/usr/bin:/bin";
    char *envp[] = {szPath, nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp) != 0) {
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal and a nonzero exit both count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteWhole(const std::string &path, const std::string &text)
{
    FILE *pFile = fopen(path.c_str(), "w");
    if (pFile == nullptr) {
        return false;
    }
    bool fOk = fwrite(text.data(), 1, text.size(), pFile) == text.size();
    // fclose flushes the buffered text, so its result counts as well as that of fwrite.
    return fclose(pFile) == 0 && fOk;
}

// Mounts from inside the appliance's root, so that the mount table names
// the device by its appliance path.
void MountInsideRoot(const std::string &root, const std::string &node, const std::string &path, bool fReadOnly)
{
    // The mount point is made through the host view of the root, before the child changes its
    // root.
    std::filesystem::create_directories(root + path);
    // The chroot happens in a forked child, so this process keeps its own root.
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(Why("fork"));
    }
    if (pid == 0) {
        if (chroot(root.c_str()) != 0 || chdir("/") != 0 ||
            mount(node.c_str(), path.c_str(), "ext4", fReadOnly ? MS_RDONLY : 0, nullptr) != 0) {
            // Passes errno up through the exit status for the parent to report; a zero errno
            // becomes 1 so that a failure never reads as success.
            _exit(errno == 0 ? 1 : errno);
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Puts the child's errno back so that Why prints its text; a child that did not exit
        // reports EINTR.
        errno = WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
        throw std::runtime_error(Why("mount " + node + " on " + path));
    }
}

// Where the device node is mounted, in the order of the mount table; run
// in the appliance, whose table names the node by its appliance path.
std::vector<std::string> MountsOf(const std::string &node)
{
    std::vector<std::string> paths;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device;
        std::string path;
        // The first two fields of each line are the device and the mount point, and the device
        // must match exactly.
        if (fields >> device >> path && device == node) {
            paths.push_back(path);
        }
    }
    return paths;
}

}  // namespace

Storage::Storage()
{
    char szTemplate[] = "/tmp/vela-storage-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure error_ is set and later calls that check it
    // stop early.
    if (mkdtemp(szTemplate) != nullptr) {
        dir_ = szTemplate;
    } else {
        error_ = Why("mkdtemp");
    }
}

Storage::~Storage()
{
    std::error_code ec;
    if (!dir_.empty()) {
        // The error_code overload keeps the destructor from throwing; this removes the images and
        // the file trees.
        std::filesystem::remove_all(dir_, ec);
    }
}

bool Storage::MakeImage(const std::string &name, uint64_t cbSize, const std::string &populateDir, bool fExt4)
{
    if (!error_.empty()) {
        return false;
    }
    std::string path = dir_ + "/" + name + ".img";
    // ftruncate makes a sparse file of cbSize bytes that reads as zeros, so 16 << 20 gives a 16
    // MiB image without writing it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(cbSize)) != 0) {
        error_ = Why("image " + path);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    close(fd);
    if (fExt4) {
        // -F lets mkfs work on a regular file, and -d copies populateDir into the new file system.
        std::vector<std::string> args = {"mkfs.ext4", "-q", "-F"};
        if (!populateDir.empty()) {
            args.insert(args.end(), {"-d", populateDir});
        }
        args.push_back(path);
        if (!RunTool(args)) {
            error_ = "mkfs.ext4 of " + path + " failed";
            return false;
        }
    }
    // No mount path yet; AddExt4Volume and AddSystemOnDisk fill it in through images_.back().
    images_.push_back({path, "/dev/" + name, "", false});
    return true;
}

void Storage::AddExt4Volume(const std::string &sandboxPath, uint64_t cbSize, bool fReadOnly,
                            const std::string &device, const std::string &populateDir)
{
    // "/volume1" with no device gives "volume1", thus the node "/dev/volume1".
    std::string name = device.empty() ? std::filesystem::path(sandboxPath).filename().string() : device;
    // On failure no image is appended, so back() is touched only on success.
    if (MakeImage(name, cbSize, populateDir, true)) {
        images_.back().mountPath = sandboxPath;
        images_.back().fReadOnly = fReadOnly;
    }
}

Storage &Storage::AddVolume(const std::string &sandboxPath, uint64_t cbSize, VolumeKind kind, bool fReadOnly,
                            const std::string &device)
{
    if (kind == VolumeKind::Tmpfs) {
        // Only recorded here, and without a check of error_; Attach's hook mounts it.
        tmpfsVolumes_.push_back({sandboxPath, cbSize, fReadOnly});
        return *this;
    }
    AddExt4Volume(sandboxPath, cbSize, fReadOnly, device, "");
    return *this;
}

Storage &Storage::AddFilledVolume(const std::string &sandboxPath, uint64_t cbSize,
                                  const std::vector<std::pair<std::string, std::string>> &files,
                                  const std::string &device)
{
    if (!error_.empty()) {
        return *this;
    }
    // Named by the current image count, so two filled volumes get separate trees, "0.tree" and
    // "1.tree".
    const std::string tree = dir_ + "/" + std::to_string(images_.size()) + ".tree";
    for (const auto &[name, content] : files) {
        const std::filesystem::path path = tree + "/" + name;
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        // Executable, so that a program among the files runs from the disk.
        if (ec || !test::WriteFile(path, content, 0755)) {
            error_ = Why("volume tree " + path.string());
            return *this;
        }
    }
    AddExt4Volume(sandboxPath, cbSize, false, device, tree);
    return *this;
}

Storage &Storage::AddBlockDevice(const std::string &name, uint64_t cbSize)
{
    // The result is ignored; a failure shows in error_.
    MakeImage(name, cbSize, "", false);
    return *this;
}

Storage &Storage::AddSystemOnDisk(const std::string &name, const std::string &version,
                                  const std::string &velainfo, uint64_t cbSize, const std::string &heldAt)
{
    if (!error_.empty()) {
        return *this;
    }
    std::string tree = dir_ + "/" + name + ".tree";
    std::error_code ec;
    // The directory exists even when both texts are empty, so the image always holds
    // "/etc.defaults".
    std::filesystem::create_directories(tree + "/etc.defaults", ec);
    if (ec || (!version.empty() && !WriteWhole(tree + "/etc.defaults/VERSION", version)) ||
        (!velainfo.empty() && !WriteWhole(tree + "/etc.defaults/velainfo.conf", velainfo))) {
        error_ = Why("system tree " + tree);
        return *this;
    }
    // An empty heldAt leaves mountPath empty, so the hook only makes the node and does not mount
    // it.
    if (MakeImage(name, cbSize, tree, true)) {
        images_.back().mountPath = heldAt;
    }
    return *this;
}

bool Storage::CutPower(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    // Only images the Storage mounted take part; bare block devices and unheld systems keep their
    // contents.
    std::vector<Image> mounted;
    std::copy_if(images_.begin(), images_.end(), std::back_inserter(mounted),
                 [](const Image &image) { return !image.mountPath.empty(); });
    // Read before the unmount, which writes out what the caches hold.
    std::vector<std::string> held;
    for (const Image &image : mounted) {
        // The image as read now holds only what the file system already wrote; whatever the
        // unmount flushes later is thrown away when these bytes are written back.
        held.push_back(test::ReadFile(image.hostPath));
    }
    // A killed run's programs may still be on their way out, holding files
    // of a volume open: it is busy until they are gone.
    if (!OnEachInAppliance(sandbox, mounted, "unmount the volumes", [](const Image &image) {
            // Latest first: one may stand on another.
            const std::vector<std::string> paths = MountsOf(image.node);
            // Walks the mount table backwards so that a mount is undone before the one under it.
            return std::all_of(paths.rbegin(), paths.rend(), [](const std::string &path) {
                // Retries only while the mount is busy, up to 200 times 10 ms apart, about two
                // seconds.
                for (int attempt = 0; attempt < 200; ++attempt) {
                    if (umount(path.c_str()) == 0) {
                        return true;
                    }
                    if (errno != EBUSY) {
                        return false;
                    }
                    usleep(10000);
                }
                return false;
            });
        })) {
        return false;
    }
    // In place: the loop devices keep the files they were given.
    for (size_t i = 0; i < mounted.size(); ++i) {
        if (!test::WriteFile(mounted[i].hostPath, held[i], 0600)) {
            error_ = Why("rewrite " + mounted[i].hostPath);
            return false;
        }
    }
    return OnEachInAppliance(sandbox, mounted, "mount the volumes again", [](const Image &image) {
        // The device's cache still holds what the unmount wrote.
        UniqueFd device(open(image.node.c_str(), O_RDONLY | O_CLOEXEC));
        return device.valid() && ioctl(device.get(), BLKFLSBUF, 0) == 0 &&
               mount(image.node.c_str(), image.mountPath.c_str(), "ext4", image.fReadOnly ? MS_RDONLY : 0,
                     nullptr) == 0;
    });
}

bool Storage::OnEachInAppliance(Sandbox &sandbox, const std::vector<Image> &images, const std::string &what,
                                const std::function<bool(const Image &)> &step)
{
    // Runs inside the sandbox; the first failing step prints the node with perror and stops with
    // status 1, so later images are not touched.
    const RunResult r = sandbox.RunFunction([&images, &step] {
        for (const Image &image : images) {
            if (!step(image)) {
                perror(image.node.c_str());
                return 1;
            }
        }
        return 0;
    });
    if (r.exitStatus != 0) {
        error_ = "cannot " + what + ": " + r.err;
        return false;
    }
    return true;
}

std::string Storage::SfdiskLine(const SfdiskPartition &p)
{
    char szLine[256];
    // The last sector is inclusive: a start of 2048 and 1000 sectors give 3047.
    int64_t last = static_cast<int64_t>(p.startSector) + p.cSectors - 1;
    // With the defaults this prints "/dev/sda1 2048 3047 1000 83 Linux"; the type is printed in
    // hex.
    snprintf(szLine, sizeof(szLine), "/dev/%s%d %" PRIu64 " %" PRId64 " %" PRId64 " %x Linux", p.disk.c_str(),
             p.number, p.startSector, last, p.cSectors, p.type);
    return szLine;
}

Storage &Storage::AddPartition(const SfdiskPartition &partition)
{
    return AddPartitionLine(partition.disk, partition.number, SfdiskLine(partition));
}

Storage &Storage::AddPartitionLine(const std::string &disk, int number, const std::string &line)
{
    sfdiskTable_ += disk + "\t" + std::to_string(number) + "\t" + line + "\n";
    return *this;
}

bool Storage::Attach(Sandbox &sandbox)
{
    if (!error_.empty()) {
        return false;
    }
    if (!sfdiskTable_.empty()) {
        sandbox.AddFile(kSfdiskTablePath, sfdiskTable_);
        sandbox.InstallProgram(VELA_SFDISK_STANDIN, "/sbin/sfdisk");
    }
    // The hook runs later, at start, so it gets copies as of this call and holds no reference to
    // the Storage.
    std::vector<TmpfsVolume> tmpfsVolumes = tmpfsVolumes_;
    std::vector<Image> images = images_;
    sandbox.AddSetupHook([tmpfsVolumes, images](SetupContext &context) {
        for (const TmpfsVolume &volume : tmpfsVolumes) {
            std::string options = "size=" + std::to_string(volume.cbSize) + ",mode=0755";
            context.MountTmpfs(volume.path, options);
            // tmpfs is mounted writable first, then remounted read-only with the same options.
            if (volume.fReadOnly &&
                mount(nullptr, context.HostPath(volume.path).c_str(), nullptr,
                      MS_REMOUNT | MS_RDONLY | MS_NOSUID, options.c_str()) != 0) {
                throw std::runtime_error(Why("read-only " + volume.path));
            }
        }
        for (const Image &image : images) {
            dev_t dev = 0;
            int loop = AttachLoopDevice(image.hostPath, &dev);
            // The loop descriptor stays open until the sandbox shuts down.
            context.OnShutdown([loop] { close(loop); });
            context.MakeNode(image.node, S_IFBLK | 0660, dev);
            if (!image.mountPath.empty()) {
                MountInsideRoot(context.root(), image.node, image.mountPath, image.fReadOnly);
            }
        }
    });
    return true;
}

}  // namespace vela::appliance
