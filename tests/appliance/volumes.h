// Storage of the emulated appliance: data volumes (size-limited tmpfs or
// loop-mounted ext4, read-write or read-only), block devices of chosen
// sizes backed by loop devices ("/dev/md0", "/dev/sda1"), a system on disk
// (an ext4 image holding "/etc.defaults/VERSION" and "velainfo.conf") that
// "/bin/mount" can put on "/tmpRoot", and a stand-in "/sbin/sfdisk" that
// lists the partitions the test describes.
//
// Configure a Storage, then Attach() it to a sandbox before Start(); the
// images live in a temporary directory of the Storage, the loop devices
// are set up by the sandbox's supervisor and go away with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "appliance/sandbox.h"

namespace vela::appliance {

// Where the sfdisk stand-in finds its partition table and records its calls.
inline constexpr const char kSfdiskTablePath[] = "/run/appliance/sfdisk.table";
inline constexpr const char kSfdiskCallsPath[] = "/run/appliance/sfdisk.calls";

enum class VolumeKind { Tmpfs, Ext4 };

struct SfdiskPartition {
    std::string disk = "sda";  // without "/dev/"
    int number = 1;
    uint64_t startSector = 0;
    int64_t cSectors = 0;
    uint32_t type = 0x83;
};

class Storage {
public:
    Storage();
    ~Storage();
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;

    // A data volume mounted at sandboxPath ("/volume1"). An ext4 volume is
    // mounted from the block node "/dev/<device>" (default: the path's last
    // component), so the mount table names it as the appliance would.
    Storage &AddVolume(const std::string &sandboxPath, uint64_t cbSize, VolumeKind kind = VolumeKind::Tmpfs,
                       bool fReadOnly = false, const std::string &device = "");
    // An ext4 volume as AddVolume makes it, that holds files (a path below
    // the volume, with its parent directories, and the content) from the
    // start, on its disk.
    Storage &AddFilledVolume(const std::string &sandboxPath, uint64_t cbSize,
                             const std::vector<std::pair<std::string, std::string>> &files,
                             const std::string &device = "");
    // A block node "/dev/<name>" of cbSize bytes (zero-filled).
    Storage &AddBlockDevice(const std::string &name, uint64_t cbSize);
    // A block node "/dev/<name>" holding an ext4 file system with the given
    // files below "/etc.defaults"; empty text: the file is left out. With
    // heldAt, the file system stays mounted there all along, as the running
    // system holds its root: a mount of it elsewhere ("/tmpRoot") is then
    // a second mount of the same file system, whose unmount writes nothing
    // out.
    Storage &AddSystemOnDisk(const std::string &name, const std::string &version,
                             const std::string &velainfo, uint64_t cbSize = 16 << 20,
                             const std::string &heldAt = "");
    // The partitions "/sbin/sfdisk -l -uS -N<n> /dev/<disk>" lists.
    Storage &AddPartition(const SfdiskPartition &partition);
    // A raw first line for one partition, for listings of odd shape.
    Storage &AddPartitionLine(const std::string &disk, int number, const std::string &line);

    // Hooks everything into the sandbox (and installs the sfdisk stand-in
    // when partitions were described). False with error() on failure.
    bool Attach(Sandbox &sandbox);
    const std::string &error() const { return error_; }

    // A power cut, after the sandbox's programs were killed: each ext4
    // volume, and a system on disk held mounted, is left with what its disk
    // holds (what its file system wrote to it, not what only the kernel's
    // caches held) and mounted again where the Storage mounted it, as the
    // next boot finds it; any other mount of it (a "/tmpRoot" that a killed
    // run left) is gone, as after a reboot. The tmpfs volumes are left as
    // they are. False with error() on failure.
    bool CutPower(Sandbox &sandbox);

    // The line the stand-in prints for a partition.
    static std::string SfdiskLine(const SfdiskPartition &partition);

private:
    struct Image {
        std::string hostPath;
        std::string node;       // "/dev/<name>" in the sandbox
        std::string mountPath;  // empty: not mounted by the sandbox
        bool fReadOnly = false;
    };
    struct TmpfsVolume {
        std::string path;
        uint64_t cbSize;
        bool fReadOnly;
    };

    bool MakeImage(const std::string &name, uint64_t cbSize, const std::string &populateDir, bool fExt4);
    void AddExt4Volume(const std::string &sandboxPath, uint64_t cbSize, bool fReadOnly, const std::string &device,
                       const std::string &populateDir);
    // Runs step for each image in the appliance; false with error() when
    // one fails.
    bool OnEachInAppliance(Sandbox &sandbox, const std::vector<Image> &images, const std::string &what,
                           const std::function<bool(const Image &)> &step);

    std::string dir_;
    std::string error_;
    std::vector<Image> images_;
    std::vector<TmpfsVolume> tmpfsVolumes_;
    std::string sfdiskTable_;
};

}  // namespace vela::appliance
