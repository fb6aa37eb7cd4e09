// An update package of an MTD model made on the spot (boot loader, kernel,
// ramdisk, system archive, VERSION and checksum.vela), the old flash it
// updates and the appliance it runs in: what the demo and the benchmark of
// a whole update share. The settings and system version are those of the
// model every update scenario starts from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "appliance/sandbox.h"
#include "appliance/volumes.h"
#include "nor_flash.h"

namespace vela::appliance {

inline constexpr const char kPackageDir[] = "/upd@te";
inline constexpr const char kVolume[] = "/volume1";
inline constexpr const char kSettings[] = "supportraid=\"no\"\nos_name=\"KVR\"\nunique=\"kvr_armada\"\n";
inline constexpr const char kSystemVersion[] =
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"4\"\nbuildnumber=\"7000\"\nproductversion=\"5.2\"\n";

// The system disk of the model: a system partition and a RAID member on
// "sda", and a data volume of cbVolume bytes at kVolume.
inline Storage &AddModelDisk(Storage &storage, uint64_t cbVolume, VolumeKind kind = VolumeKind::Tmpfs)
{
    return storage.AddPartition({"sda", 1, 63, 4000000, 0x83})
        .AddPartition({"sda", 3, 8000000, 1000000, 0xfd})
        .AddVolume(kVolume, cbVolume, kind);
}

// One boot image of the package and the partition it goes to.
struct PackageImage {
    const char *szPartition;
    const char *szFile;
    const char *szDevice;
    uint32_t cbOld;  // the image in flash before the update
    uint32_t cbNew;  // the package's image
};

// The files of the system archive: random bytes, which do not compress,
// and text, which does; compressed with xz at xzLevel.
struct ArchiveShape {
    int randomFiles = 0;
    uint64_t cbRandomFile = 0;
    int textFiles = 0;
    int textLines = 0;
    int xzLevel = 1;
};

struct Package {
    std::vector<std::pair<std::string, std::string>> files;  // name, content, in package order
    uint64_t cbArchiveExtracted = 0;

    // The content of the file name, empty when there is none.
    const std::string &File(const std::string &name) const;
};

std::string RandomBytes(size_t cb, unsigned seed);

// The package of these images and an archive of this shape, as a release
// carries it: the archive is a tar compressed with xz named "hda1.tgz", and
// the checksum list covers every file and the updater at szUpdater too.
// False with *pError when a tool fails.
bool MakePackage(const std::vector<PackageImage> &images, const ArchiveShape &archive, const char *szUpdater,
                 Package *pPackage, std::string *pError);

// The flash before the update, partitionBlocks erase blocks to a partition
// and spareBlocks unused: each image's partition holds an older image of
// cbOld bytes, the vendor and configuration partitions data over half
// their size.
FlashLayout OldFlash(uint32_t cbBlock, const std::array<uint32_t, kFlashDevices> &partitionBlocks,
                     uint32_t spareBlocks, const std::vector<PackageImage> &images);

// Whether the partition of record begins with bytes and, with fDataLength,
// its directory record gives their length (flashcp leaves it as it was).
bool HoldsImage(const NorFlash &flash, const FisRecord &record, const std::string &bytes, bool fDataLength = true);

// Whether every image's partition holds the package's image.
bool HoldsImages(const NorFlash &flash, const Package &package, const std::vector<PackageImage> &images,
                 bool fDataLength = true);

// The appliance of the model with flash served from this process, the
// package unpacked in kPackageDir with the updater at szUpdater installed
// as "updater" there, and a data volume of cbVolume bytes; started. False:
// storage.error() and sandbox.error() say why.
bool PrepareModel(Sandbox &sandbox, Storage &storage, NorFlash &flash, const Package &package, const char *szUpdater,
                  uint64_t cbVolume);

}  // namespace vela::appliance
