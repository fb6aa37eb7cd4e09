// Boot partitions of the emulated appliance: loop-backed ext2 block nodes
// such as "/dev/velaboot2" (the USB boot device's boot partition) and
// "/dev/sda4" (the eMMC boot partition), made from the files a test lays
// out. Configure an Ext2Device, then Attach() it before the sandbox starts;
// the image lives in the device's own temporary directory, the loop device
// goes away with the sandbox.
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
    std::string error_;
};

}  // namespace vela::appliance
