// Boot partitions of the emulated appliance: loop-backed ext2 block nodes
// such as "/dev/velaboot2" (the USB boot device's boot partition) and
// "/dev/sda4" (the eMMC boot partition), made from the files a test lays
// out. Configure an Ext2Device, then Attach() it before the sandbox starts;
// the image lives in the device's own temporary directory (or in a store of
// the appliance's, see OnSparseStore), the loop device goes away with the
// sandbox.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "appliance/fuse_device.h"
#include "appliance/sandbox.h"

namespace vela::appliance {

inline constexpr const char kUsbBootPartition[] = "velaboot2";
inline constexpr const char kEmmcBootPartition[] = "sda4";

class Ext2Device {
public:
    // name: the node's name below "/dev".
    explicit Ext2Device(std::string name, uint64_t cbSize = 4 << 20);
    Ext2Device(const Ext2Device &) = delete;
    Ext2Device &operator=(const Ext2Device &) = delete;

    // A file of the file system (path relative to its root).
    Ext2Device &AddFile(const std::string &path, const std::string &content);

    // A worn medium behind the kernel's cache: the device takes writes only
    // into blocks its image already holds. The kernel accepts a write of a
    // new block into its cache, reads it back from there as written, and
    // fails it at the device later, where it reads as zeros. The image is a
    // sparse file in a store of its own, a tmpfs of the appliance at
    // StorePath(), full from the start when fFull; FillStore() and
    // EmptyStore() fill it later or give it room again.
    Ext2Device &OnSparseStore(bool fFull);
    // The device refuses every write, as a worn part that turned read-only.
    Ext2Device &ReadOnly();

    // The store's path in the appliance ("/run/appliance/<name>.store").
    std::string StorePath() const;
    // Leave the store dir (a path that reaches it: the sandbox path inside
    // the appliance, a host path of it outside) without room, or give it
    // room again. False when that fails.
    static bool FillStore(const std::string &dir);
    static bool EmptyStore(const std::string &dir);

    // Makes the image and hooks the block node into the sandbox. False with
    // error() set on failure.
    bool Attach(Sandbox &sandbox);
    const std::string &error() const { return error_; }
    const std::string &node() const { return node_; }

private:
    std::string node_;
    uint64_t cbSize_;
    RecordDir work_;
    std::map<std::string, std::string> files_;
    bool fSparseStore_ = false;
    bool fStoreFull_ = false;
    bool fReadOnly_ = false;
    std::string error_;
};

}  // namespace vela::appliance
