#include "appliance/sample_package.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "appliance/checksum_list.h"
#include "flash_server.h"
#include "support/files.h"

extern char **environ;

namespace vela::appliance {
namespace {

namespace fs = std::filesystem;

bool RunTool(const std::vector<std::string> &argv)
{
    std::vector<char *> cArgv;
    for (const std::string &word : argv) {
        cArgv.push_back(const_cast<char *>(word.c_str()));
    }
    cArgv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, cArgv[0], nullptr, nullptr, cArgv.data(), environ) != 0) {
        return false;
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The system's files under tree: the random ones in usr/lib, the text ones
// eight to a directory usr/lib0, usr/lib1, ...
void WriteTree(const fs::path &tree, const ArchiveShape &shape)
{
    fs::create_directories(tree / "usr/lib");
    for (int i = 0; i < shape.randomFiles; ++i) {
        std::ofstream(tree / "usr/lib" / ("lib" + std::to_string(i) + ".so"), std::ios::binary)
            << RandomBytes(shape.cbRandomFile, 50 + unsigned(i));
    }
    std::mt19937 random(11);
    const char *words[] = {"volume", "share", "service", "daemon", "config", "index", "user", "group", "quota"};
    for (int i = 0; i < shape.textFiles; ++i) {
        const int dir = i / 8;
        const int file = i % 8;
        const fs::path sub = tree / "usr" / ("lib" + std::to_string(dir));
        fs::create_directories(sub);
        std::ofstream out(sub / ("part" + std::to_string(file) + ".txt"));
        for (int line = 0; line < shape.textLines; ++line) {
            out << "entry " << line << " of " << dir << "/" << file << ":";
            for (int w = 0; w < 8; ++w) {
                out << ' ' << words[random() % std::size(words)] << random() % 1000;
            }
            out << '\n';
        }
    }
}

bool MakeSystemArchive(const fs::path &work, const ArchiveShape &shape, Package *pPackage, std::string *pError)
{
    const fs::path tree = work / "hda1";
    WriteTree(tree, shape);
    const fs::path tar = work / "hda1.tar";
    if (!RunTool({"tar", "--owner=0", "--group=0", "-C", tree.string(), "-cf", tar.string(), "."})) {
        *pError = "tar failed";
        return false;
    }
    pPackage->cbArchiveExtracted = fs::file_size(tar);
    std::string level = "-";
    level.append(std::to_string(shape.xzLevel));
    if (!RunTool({"xz", level, "-T0", "-f", tar.string()})) {
        *pError = "xz failed";
        return false;
    }
    const std::string archive = test::ReadFile(work / "hda1.tar.xz");
    if (archive.empty()) {
        *pError = "xz made an empty archive";
        return false;
    }
    pPackage->files.emplace_back("hda1.tgz", archive);
    return true;
}

}  // namespace

const std::string &Package::File(const std::string &name) const
{
    static const std::string none;
    for (const auto &[fileName, content] : files) {
        if (fileName == name) {
            return content;
        }
    }
    return none;
}

std::string RandomBytes(size_t cb, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(cb, '\0');
    for (char &c : bytes) {
        c = char(random());
    }
    return bytes;
}

bool MakePackage(const std::vector<PackageImage> &images, const ArchiveShape &archive, const char *szUpdater,
                 Package *pPackage, std::string *pError)
{
    char szWork[] = "/tmp/sample-package.XXXXXX";
    if (mkdtemp(szWork) == nullptr) {
        *pError = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    const fs::path work = szWork;
    struct Remove {
        fs::path path;
        ~Remove() { fs::remove_all(path); }
    } removeWork{work};
    if (!MakeSystemArchive(work, archive, pPackage, pError)) {
        return false;
    }
    unsigned seed = 100;
    for (const PackageImage &image : images) {
        pPackage->files.emplace_back(image.szFile, RandomBytes(image.cbNew, seed++));
    }
    const uint64_t extractKiB = (pPackage->cbArchiveExtracted + 1023) / 1024;
    pPackage->files.emplace_back("VERSION", "unique=\"kvr_armada\"\nmajorversion=\"6\"\nminorversion=\"0\"\n"
                                            "buildphase=\"1\"\nproductversion=\"6.0\"\nbuildnumber=\"7300\"\n"
                                            "extractsize=\"" + std::to_string(extractKiB) + "\"\n"
                                            "packageextractsize=\"1024\"\nindexdbextractsize=\"10\"\n"
                                            "velahdpackimgextractsize=\"10\"\n");
    // The maker lists every file of the package, the updater itself too.
    std::vector<std::pair<std::string, std::string>> listed = pPackage->files;
    listed.emplace_back("updater", test::ReadFile(szUpdater));
    pPackage->files.emplace_back("checksum.vela", BuildChecksumList(listed));
    return true;
}

FlashLayout OldFlash(uint32_t cbBlock, const std::array<uint32_t, kFlashDevices> &partitionBlocks,
                     uint32_t spareBlocks, const std::vector<PackageImage> &images)
{
    return SeededSixPartitionLayout(cbBlock, partitionBlocks, spareBlocks, 1, [&images](const FisRecord &record) {
        uint32_t cb = record.name == "FIS Directory" ? 0 : record.size / 2;
        for (const PackageImage &image : images) {
            if (record.name == image.szPartition) {
                cb = image.cbOld;
            }
        }
        return cb;
    });
}

bool HoldsImage(const NorFlash &flash, const FisRecord &record, const std::string &bytes, bool fDataLength)
{
    if (bytes.size() > record.size) {
        return false;
    }
    const std::vector<uint8_t> now = flash.Bytes(record.flashBase, uint32_t(bytes.size()));
    return (!fDataLength || record.dataLength == bytes.size()) &&
           std::equal(now.begin(), now.end(), bytes.begin(), bytes.end(),
                      [](uint8_t a, char b) { return a == uint8_t(b); });
}

bool HoldsImages(const NorFlash &flash, const Package &package, const std::vector<PackageImage> &images,
                 bool fDataLength)
{
    const std::vector<FisRecord> directory = flash.Directory();
    // Each image in exactly one partition of its name.
    for (const PackageImage &image : images) {
        size_t cHeld = 0;
        for (const FisRecord &record : directory) {
            if (record.name == image.szPartition) {
                cHeld += HoldsImage(flash, record, package.File(image.szFile), fDataLength) ? 1 : 2;
            }
        }
        if (cHeld != 1) {
            return false;
        }
    }
    return true;
}

bool PrepareModel(Sandbox &sandbox, Storage &storage, NorFlash &flash, const Package &package, const char *szUpdater,
                  uint64_t cbVolume)
{
    InstallCksum(sandbox);
    sandbox.AddStandardDevices()
        .SetKernelFlag("vela_dyn_module", "0\n")
        .SetEtcDefault("velainfo.conf", kSettings)
        .SetEtcDefault("VERSION", kSystemVersion)
        .AddDir(kPackageDir)
        .InstallProgram(szUpdater, std::string(kPackageDir) + "/updater");
    for (const auto &[name, content] : package.files) {
        sandbox.AddFile(std::string(kPackageDir) + "/" + name, content);
    }
    sandbox.AddSetupHook(ServeFlashHook(flash));
    AddModelDisk(storage, cbVolume).AddSystemOnDisk("sda1", kSystemVersion, kSettings);
    return storage.Attach(sandbox) && sandbox.Start();
}

}  // namespace vela::appliance
