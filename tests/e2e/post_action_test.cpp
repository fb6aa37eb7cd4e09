// The post-action on the emulated appliance: the recovery patch on the
// system partition, the system archive moved or extracted onto a volume
// with real free room, its line in the volume's "checksum.vela", the side
// archives, and what a failure leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/checksum_list.h"
#include "appliance/owner_fs.h"
#include "appliance/planting_loop.h"
#include "appliance/volumes.h"
#include "flash_server.h"
#include "nor_flash.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "system/vela_system.h"
#include "updater/common/backup_mark.h"
#include "updater/common/shell.h"
#include "updater/flash/flash_writer.h"
#include "updater/post/post_action.h"
#include "updater/common/run_state.h"

namespace vela::appliance {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::MatchesRegex;
using ::testing::Not;

using Files = std::vector<std::pair<std::string, std::string>>;

// Away from the program under test, which the fixture puts in "/upd@te".
constexpr const char kPackageDir[] = "/package";
constexpr const char kVolume[] = "/volume1";
constexpr const char kPatchDest[] = "/tmpRoot/.vela/patch";
// Where the running system holds the system partition mounted, in a whole run.
constexpr const char kSystemRoot[] = "/sysroot";
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeSize = 64 * kMiB;
constexpr int64_t kReserveKiB = 10240;
constexpr const char kLog[] = "updater:[0-9]+ ";
constexpr const char kSystemVersion[] =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"25000\"\n";

std::string Text(size_t cb, unsigned seed)
{
    std::mt19937 random(seed);
    std::string text(cb, '\0');
    for (char &c : text) {
        c = static_cast<char>('a' + random() % 26);
    }
    return text;
}

std::string Bytes(size_t cb, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(cb, '\0');
    for (char &c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

std::string XzCompress(const std::string &data)
{
    test::TempDir dir;
    std::string path = dir.path() + "/data";
    std::ofstream(path, std::ios::binary) << data;
    std::string command = "/usr/bin/xz -c " + path;
    FILE *pPipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    for (size_t cb; pPipe != nullptr && (cb = fread(buffer, 1, sizeof(buffer), pPipe)) > 0;) {
        out.append(buffer, cb);
    }
    if (pPipe == nullptr || pclose(pPipe) != 0) {
        throw std::runtime_error("xz failed");
    }
    return out;
}

const std::string kSystemImage = Text(300000, 1);

// Made on first use: test discovery runs the program too.
const std::string &Archive()
{
    static const std::string archive = XzCompress(kSystemImage);
    return archive;
}
std::string PackageArchive()
{
    return Archive();
}
std::string LargeRandomArchive()
{
    return Bytes(3 * kMiB, 2);
}
std::string NoXzStream()
{
    return "not compressed at all\n";
}
// Not zeros: xz would write those as a hole, taking no room.
std::string LargeExtractedArchive()
{
    return XzCompress(std::string(4 * kMiB, 'a'));
}

void Symlink(const char *szTarget, const char *szPath)
{
    if (symlink(szTarget, szPath) != 0) {
        perror(szPath);
    }
}

const Files kPatchFiles = {
    {"zImage", std::string(3000, 'z')},
    {"rd.bin", std::string(4000, 'r')},
    {"uboot_do_upd.sh", "#!/bin/sh\nexit 0\n"},
    // A name that a program would take for an option.
    {"-x", "named like an option\n"},
};

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::multiset<std::string> LineSet(const std::string &text)
{
    std::vector<std::string> lines = Lines(text);
    return {lines.begin(), lines.end()};
}

// A package maker's list; the cksum stand-in reads a leading "-" as an
// option, so such a name is listed under a stand-in name first (CRC, size
// and sample depend on the content only).
std::string ListOf(const Files &files)
{
    std::string list;
    for (const auto &[name, content] : files) {
        if (name[0] != '-') {
            list += BuildChecksumList({{name, content}});
            continue;
        }
        std::string line = BuildChecksumList({{"dash", content}});
        list += line.replace(line.find(" dash "), 6, " " + name + " ");
    }
    return list;
}

// The package's list: the patch files' lines, lines of names that only
// resemble them, and the archive's line.
std::string PackageList(const Files &patchFiles)
{
    return ListOf(patchFiles) +
           BuildChecksumList({{"zImage.old", "older kernel"}, {"ZIMAGE", "upper case"}, {"hda1.tgz", Archive()}});
}

// "C:70" of each progress record.
std::vector<std::string> Records(const RunResult &r)
{
    std::vector<std::string> records;
    for (const std::string &content : r.ProgressRecords()) {
        size_t second = content.find(':', 2);
        records.push_back(content.substr(0, second));
    }
    return records;
}

enum class Model { Plain, DualHead, Kestrelbox };

std::string VelainfoOf(Model model)
{
    std::string text = "unique=\"kvr_test\"\nsupportraid=\"no\"\n";
    if (model == Model::DualHead) {
        text += "support_dual_head=\"yes\"\n";
    }
    if (model == Model::Kestrelbox) {
        text += "kestrelbox=\"yes\"\n";
    }
    return text;
}

// What one call of the post-action is given.
struct RUN {
    PATCH_VERSION_INFO info = {};
    UPDT_RUN_FLAGS flags = {};
    int fGroup = 0;
    // Set: the extracted sizes are made to need the volume's free KiB,
    // measured just before the call, less 10 MiB, plus this.
    std::optional<int64_t> fitDeltaKiB;
    std::function<void()> before;  // in the appliance, before the call
};

PATCH_VERSION_INFO Sizes(int64_t extract, int64_t package = 1, int64_t indexdb = 1, int64_t hdpack = 1)
{
    PATCH_VERSION_INFO info = {};
    info.extractsize = extract;
    info.packageextractsize = package;
    info.indexdbextractsize = indexdb;
    info.velahdpackimgextractsize = hdpack;
    return info;
}

int64_t FreeKiB(const char *szPath)
{
    struct statfs fs;
    if (statfs(szPath, &fs) != 0) {
        return -1;
    }
    return static_cast<int64_t>(fs.f_bavail) * fs.f_bsize / 1024;
}

void WriteText(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class PostActionTest : public ApplianceTest {
protected:
    // The running system, the volume and (unless left out) the system on
    // disk at "/dev/sda1"; the package in kPackageDir.
    void LayOut(Model model, const Files &package, bool fSystemDisk = true, uint64_t cbVolume = kVolumeSize,
                bool fCksum = true, VolumeKind volumeKind = VolumeKind::Tmpfs)
    {
        if (fCksum) {
            InstallCksum(sandbox_);
        }
        sandbox_.SetKernelFlag("vela_dyn_module", "0")
            .SetEtcDefault("VERSION", kSystemVersion)
            .SetEtcDefault("velainfo.conf", VelainfoOf(model))
            .AddDir(kPackageDir);
        for (const auto &[name, content] : package) {
            std::string path = std::string(kPackageDir) + "/" + name;
            if (name.back() == '/') {
                sandbox_.AddDir(path);
            } else {
                sandbox_.AddFile(path, content);
            }
        }
        storage_.AddVolume(kVolume, cbVolume, volumeKind);
        if (fSystemDisk) {
            storage_.AddSystemOnDisk("sda1", kSystemVersion, VelainfoOf(model), cbSystemDisk_, systemHeldAt_);
        }
        ASSERT_TRUE(storage_.Attach(sandbox_)) << storage_.error();
    }

    RunResult RunPostAction(const RUN &run)
    {
        RunOptions options;
        options.cwd = kPackageDir;
        return RunInAppliance(
            [&run] {
                snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kPackageDir);
                snprintf(gszVolume, sizeof(gszVolume), "%s", kVolume);
                gfGroupUpdate = run.fGroup;
                if (run.before) {
                    run.before();
                }
                PATCH_VERSION_INFO info = run.info;
                if (run.fitDeltaKiB) {
                    info = Sizes(FreeKiB(kVolume) - kReserveKiB - 3 + *run.fitDeltaKiB);
                }
                return UPDTPostAction(&info, &run.flags);
            },
            options);
    }

    // Mounts the system partition on "/tmpRoot" for the test to look at;
    // says whether the post-action had left it mounted and whether the
    // recovery patch verifies.
    std::string InspectSystemPartition()
    {
        RunResult r = RunInAppliance([] {
            std::ifstream mounts("/proc/mounts");
            for (std::string line; std::getline(mounts, line);) {
                if (line.find(" /tmpRoot ") != std::string::npos) {
                    printf("left mounted ");
                }
            }
            if (UPDTMountRoot("/dev/sda1") != 0) {
                printf("not mountable");
                return 1;
            }
            printf("verify=%d", VELAChecksumFileVerify(kPatchDest));
            return 0;
        });
        return r.out;
    }

    std::set<std::string> Entries(const std::string &sandboxDir)
    {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto &entry : std::filesystem::directory_iterator(sandbox_.HostPath(sandboxDir), ec)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    std::string Read(const std::string &path) { return sandbox_.ReadFile(path).value_or("<missing>"); }
    bool Exists(const std::string &path) { return sandbox_.ReadFile(path).has_value(); }

    // The volume's list: exactly one line, naming szPlaced, that verifies.
    void ExpectVolumeListFor(const char *szPlaced)
    {
        std::vector<std::string> lines = Lines(Read(std::string(kVolume) + "/checksum.vela"));
        ASSERT_EQ(1u, lines.size());
        CHECKSUM_LINE fields;
        ASSERT_EQ(0, VELAChecksumLineParse(lines[0].c_str(), &fields));
        EXPECT_STREQ(szPlaced, fields.szName);
        RunResult r = RunInAppliance([] { return VELAChecksumFileVerify(kVolume) == 0 ? 0 : 1; });
        EXPECT_EQ(0, r.exitStatus) << "the volume's list verifies";
    }

    Storage storage_;
    // The system on disk: its size, and where the running system holds it
    // mounted (empty: nowhere).
    uint64_t cbSystemDisk_ = 16 * kMiB;
    std::string systemHeldAt_;
};

// Each list samples afresh, so a test that compares lines makes it once.
Files FullPackage(const Files &patchFiles = kPatchFiles, std::optional<std::string> list = std::nullopt)
{
    Files package = patchFiles;
    package.push_back({"checksum.vela", list ? *list : PackageList(patchFiles)});
    package.push_back({"hda1.tgz", Archive()});
    package.push_back({"packages/", ""});
    package.push_back({"packages/pkg.spk", "add-on package\n"});
    package.push_back({"indexdb.txz", "index db\n"});
    package.push_back({"velahdpack_img.txz", "hd pack\n"});
    return package;
}

TEST_F(PostActionTest, CopiesTheRecoveryPatchWithExactlyItsChecksumLinesAndPlacesTheArchive)
{
    const std::string list = PackageList(kPatchFiles);
    LayOut(Model::Plain, FullPackage(kPatchFiles, list));
    RUN run;
    run.info = Sizes(0, 0, 0, 0);
    run.before = [] {
        // An earlier recovery patch, and a link planted at the collection's name.
        UPDTMountRoot("/dev/sda1");
        std::filesystem::create_directories(kPatchDest);
        WriteText(std::string(kPatchDest) + "/stale", "from an earlier update\n");
        UPDTUmount("/tmpRoot");
        WriteText("/victim", "victim\n");
        Symlink("/victim", "/tmp/checksum.vela.recover");
    };

    RunResult r = RunPostAction(run);

    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAre("C:0", "C:70", "C:100"));
    EXPECT_THAT(r.SyslogMessages(),
                Contains(MatchesRegex(std::string(kLog) +
                                      "successfully backup image for System Migration in path \\(/tmpRoot/.vela/patch\\)\\.")));
    EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(std::string(kLog) + "==== Finish updater post-action ====")));
    EXPECT_EQ("victim\n", Read("/victim")) << "the collection is never written through a link";

    EXPECT_EQ("verify=0", InspectSystemPartition());
    EXPECT_EQ((std::set<std::string>{"-x", "checksum.vela", "rd.bin", "uboot_do_upd.sh", "zImage"}),
              Entries(kPatchDest));
    for (const auto &[name, content] : kPatchFiles) {
        EXPECT_EQ(content, Read(std::string(kPatchDest) + "/" + name)) << name;
    }
    std::multiset<std::string> expected;
    for (const std::string &line : Lines(list)) {
        CHECKSUM_LINE fields;
        if (VELAChecksumLineParse(line.c_str(), &fields) == 0 &&
            std::any_of(kPatchFiles.begin(), kPatchFiles.end(), [&](const auto &f) { return f.first == fields.szName; })) {
            expected.insert(line);
        }
    }
    EXPECT_EQ(expected, LineSet(Read(std::string(kPatchDest) + "/checksum.vela")));

    EXPECT_EQ(Archive(), Read("/volume1/VelaUpgrade.tar.gz"));
    EXPECT_FALSE(Exists("/package/hda1.tgz"));
    ExpectVolumeListFor("VelaUpgrade.tar.gz");
}

// The package of a whole run that leaves the flash alone
// ("noflashupdate"), unpacked where the fixture puts the updater: the
// patch files, which the recovery patch takes with their lines of the
// package's list (the program itself is one of them), and the archive.
// fFlash: a package that writes its kernel and ramdisk to the flash.
Files WholeRunPatchFiles(bool fFlash = false)
{
    Files patchFiles = kPatchFiles;
    if (!fFlash) {
        patchFiles.push_back({"noflashupdate", ""});
    }
    patchFiles.push_back({"VERSION", "unique=\"kvr_test\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                     "productversion=\"6.2\"\nbuildnumber=\"25100\"\nextractsize=\"300\"\n"
                                     "packageextractsize=\"1\"\nindexdbextractsize=\"1\"\nvelahdpackimgextractsize=\"1\"\n"});
    patchFiles.push_back({"updater", test::ReadFile(VELA_UPDATER_PATH)});
    return patchFiles;
}

class WholeRunTest : public PostActionTest {
protected:
    // fRdBinListed unset: the list has no line for "rd.bin", so the copy of
    // the recovery patch fails. The running system holds the system
    // partition mounted as its root. fFlash: the package writes the flash,
    // which the test serves.
    void LayOutWholeRun(const std::string &archive = Archive(), uint64_t cbVolume = kVolumeSize,
                        bool fRdBinListed = true, Model model = Model::Plain, bool fFlash = false)
    {
        systemHeldAt_ = kSystemRoot;
        const Files listed = WholeRunPatchFiles(fFlash);
        Files patchFiles(listed.begin(), listed.end() - 1);
        Files lines = listed;
        if (!fRdBinListed) {
            std::erase_if(lines, [](const auto &file) { return file.first == "rd.bin"; });
        }
        storage_.AddPartition({"sda", 1, 63, 4000000, 0x83}).AddPartition({"sda", 3, 8000000, 1000000, 0xfd});
        LayOut(model, {}, true, cbVolume);
        Files package = FullPackage(patchFiles, ListOf(lines) + BuildChecksumList({{"hda1.tgz", archive}}));
        for (auto &[name, content] : package) {
            if (name == "hda1.tgz") {
                content = archive;
            }
            if (name.back() == '/') {
                sandbox_.AddDir(std::string("/upd@te/") + name);
            } else {
                sandbox_.AddFile(std::string("/upd@te/") + name, content);
            }
        }
    }

    // The package as laid out, copied onto the volume, where its items are
    // moved by renames; false when it cannot be.
    bool PutPackageOnTheVolume()
    {
        return RunInAppliance([] {
                   std::error_code ec;
                   std::filesystem::copy("/upd@te", kPackageOnVolume, std::filesystem::copy_options::recursive, ec);
                   return ec ? 1 : 0;
               }).exitStatus == 0;
    }

    // The updater of the package in packageDir, run with args.
    RunResult RunPackage(const std::string &packageDir, const std::vector<std::string> &args = {})
    {
        std::vector<std::string> argv = {packageDir + "/updater"};
        argv.insert(argv.end(), args.begin(), args.end());
        return StartAppliance() ? sandbox_.Run(argv, {}) : RunResult{};
    }

    static constexpr char kPackageOnVolume[] = "/volume1/@upd@te";
};

// A whole run of the updater on a package that leaves the flash alone
// ("noflashupdate"): analysed, the flash skipped, then placed by the
// post-action as the calls above place it.
TEST_F(WholeRunTest, AWholeRunWithoutFlashPlacesThePackage)
{
    const Files listed = WholeRunPatchFiles();
    LayOutWholeRun();

    RunResult r = RunUpdater({});

    ASSERT_EQ(0, r.exitStatus) << r.err;
    std::vector<std::string> records = Records(r);
    ASSERT_GE(records.size(), 5u);
    EXPECT_EQ("C:0", records.front()) << "no analysis or flash record before the post-action's";
    EXPECT_THAT(std::vector<std::string>(records.end() - 4, records.end()), ElementsAre("C:70", "C:100", "R:0", "R:0"));
    std::vector<std::string> log;
    for (const std::string &line : Lines(r.updateLog.value_or(""))) {
        log.push_back(line.substr(line.find('\t') + 1));
    }
    EXPECT_THAT(log, ElementsAre("Start of the update...", "Upgrade from version 6.2.0.25000 to version 6.2.25100",
                                 "Congratulations!! The update has been completed!!"));
    EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(std::string(kLog) + "==== Skip flash update ====")));

    EXPECT_EQ("verify=0", InspectSystemPartition());
    for (const auto &[name, content] : listed) {
        EXPECT_TRUE(content == Read(std::string(kPatchDest) + "/" + name)) << name;
    }
    EXPECT_TRUE(Read("/volume1/VelaUpgrade.tar") == kSystemImage) << "the archive decompressed";
    ExpectVolumeListFor("VelaUpgrade.tar");
    EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
    EXPECT_EQ("index db\n", Read("/volume1/VelaUpgradeIndexdb.txz"));
    EXPECT_EQ("hd pack\n", Read("/volume1/VelaUpgradeVelahdpackImg.txz"));
    EXPECT_FALSE(Exists("/upd@te/b@ckup"));
}

// A run that cannot copy the recovery patch asks whether the model has two
// heads, and keeps the answer in a marker in "/tmp", where anyone may have
// planted a dangling link at its name: the link goes, its target is never
// created, and a marker of root's takes the name.
TEST_F(WholeRunTest, ADanglingLinkAtTheDualHeadMarkerIsReplacedNotFollowed)
{
    LayOutWholeRun(Archive(), kVolumeSize, false);
    sandbox_.AddSymlink("/etc/nologin", "/tmp/.not.dualhead");

    RunResult r = RunUpdater({});

    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("R:0", Records(r).back());
    EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(std::string(kLog) + "fail to back up image to /tmpRoot/.vela/patch")));
    EXPECT_FALSE(Exists("/etc/nologin")) << "the link's target was created";
    struct stat st;
    ASSERT_EQ(0, lstat(sandbox_.HostPath("/tmp/.not.dualhead").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_TRUE(Read("/volume1/VelaUpgrade.tar") == kSystemImage) << "the run placed the archive";
}

// A second volume, which the second run of some cases names with -v.
constexpr const char kOtherVolume[] = "/volume2";

struct RERUN_CASE {
    const char *szName;
    const char *szBetween;  // a shell command run in the appliance between the runs
    const char *szMissing;  // the item the second run tells the user is missing; none: it ends 0
    // The package lies on the volume, so that the first run moves its items
    // there by renames.
    bool fPackageOnVolume = false;
    std::vector<std::string> secondArgs = {};
    uint64_t cbOtherVolume = 0;  // of kOtherVolume; 0: none
};

void PrintTo(const RERUN_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

// What another package's run left on kOtherVolume: items of the kinds and
// sizes of the package's own.
constexpr const char kOtherPackagesItems[] =
    "mkdir /volume2/VelaUpgradePackages && echo 'another add-on' > /volume2/VelaUpgradePackages/other.spk && "
    "echo 'index DB' > /volume2/VelaUpgradeIndexdb.txz && echo 'hd PACK' > /volume2/VelaUpgradeVelahdpackImg.txz";

class RerunTest : public WholeRunTest, public ::testing::WithParamInterface<RERUN_CASE> {};

// The package run again after a run that placed it: what the first run
// moved out is on the volume, and the second run ends 0 without it. When
// the volume no longer holds such an item as it was moved (another
// package's run removed it, or placed its own under the name), the package
// cannot be placed whole: the second run is refused before any change.
TEST_P(RerunTest, EndsWellOnlyWhileTheVolumeHoldsWhatTheFirstRunMoved)
{
    const RERUN_CASE &c = GetParam();
    if (c.cbOtherVolume != 0) {
        storage_.AddVolume(kOtherVolume, c.cbOtherVolume);
    }
    LayOutWholeRun();
    const std::string packageDir = c.fPackageOnVolume ? kPackageOnVolume : "/upd@te";
    ASSERT_TRUE(!c.fPackageOnVolume || PutPackageOnTheVolume());
    RunResult first = RunPackage(packageDir);
    ASSERT_EQ(0, first.exitStatus) << first.err;
    ASSERT_EQ(0, RunInAppliance([&c] { return system(c.szBetween); }).exitStatus);
    std::vector<std::string> dirs = {kVolume, packageDir, packageDir + "/packages"};
    if (c.cbOtherVolume != 0) {
        dirs.insert(dirs.end(), {kOtherVolume, std::string(kOtherVolume) + "/VelaUpgradePackages"});
    }
    std::vector<std::set<std::string>> before;
    for (const std::string &dir : dirs) {
        before.push_back(Entries(dir));
    }

    RunResult r = RunPackage(packageDir, c.secondArgs);

    for (size_t i = 0; i < dirs.size(); ++i) {
        EXPECT_EQ(before[i], Entries(dirs[i])) << dirs[i];
    }
    if (c.szMissing == nullptr) {
        EXPECT_EQ(0, r.exitStatus) << r.err;
        EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
        EXPECT_EQ("index db\n", Read("/volume1/VelaUpgradeIndexdb.txz"));
        EXPECT_EQ("hd pack\n", Read("/volume1/VelaUpgradeVelahdpackImg.txz"));
        return;
    }
    const std::string sentence = std::string("The update was not started: the file ") + c.szMissing +
                                 " of the update package is missing. Download the update package again and try again.";
    EXPECT_EQ(26, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAre("A:-26"));
    EXPECT_EQ("extramsg=\"" + sentence + "\"\n", r.message.value_or(""));
    EXPECT_THAT(Lines(r.updateLog.value_or("")), Contains(HasSubstr("\t" + sentence)));
}

INSTANTIATE_TEST_SUITE_P(
    PostAction, RerunTest,
    ::testing::Values(RERUN_CASE{"VolumeAsTheFirstRunLeftIt", "true", nullptr},
                      RERUN_CASE{"PackagesGoneFromTheVolume", "rm -rf /volume1/VelaUpgradePackages", "packages"},
                      RERUN_CASE{"AnotherIndexUnderItsName",
                                 "echo other > /volume1/i && mv -f /volume1/i /volume1/VelaUpgradeIndexdb.txz",
                                 "indexdb.txz"},
                      // Its items moved by renames on "/volume1", the package
                      // is run again for "/volume2", where another package
                      // left items of the same kinds and sizes: they are not
                      // this package's, nor taken into it by a run that fails
                      // (an extraction that does not fit).
                      RERUN_CASE{"AnotherVolumeHoldsAnotherPackagesItems", kOtherPackagesItems, "packages", true,
                                 {"-v", kOtherVolume}, kVolumeSize},
                      RERUN_CASE{"AnotherVolumeHoldsAnotherPackagesItemsAndNoRoomToExtract", kOtherPackagesItems,
                                 "packages", true, {"-x", "-v", kOtherVolume}, 128 * 1024}),
    [](const auto &info) { return std::string(info.param.szName); });

// In the appliance: takes the volume's free blocks but cBlocksLeft.
bool FillVolume(uint64_t cBlocksLeft)
{
    struct statfs fs;
    const int fd = open("/volume1/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool fFilled = fd >= 0 && statfs(kVolume, &fs) == 0 && fs.f_bavail > cBlocksLeft &&
                         posix_fallocate(fd, 0, off_t(fs.f_bavail - cBlocksLeft) * off_t(fs.f_bsize)) == 0;
    return fd >= 0 && close(fd) == 0 && fFilled;
}

// A package on a volume that is nearly full: a rename takes no room, but
// each record of a move takes a block. The records are written before
// anything changes, so that no rename turns into a copy, which could not
// fit either, for want of one: with room for two records only, the run is
// refused before any change and tells why.
TEST_F(WholeRunTest, NoRoomForTheRecordsOfItsMovesRefusesBeforeAnyChange)
{
    LayOutWholeRun();
    ASSERT_TRUE(PutPackageOnTheVolume());
    ASSERT_EQ(0, RunInAppliance([] { return FillVolume(2) ? 0 : 1; }).exitStatus);
    const std::set<std::string> volume = Entries(kVolume);

    RunResult r = RunPackage(kPackageOnVolume);

    const std::string sentence = std::string("The update was not started: there is no free space left where the "
                                             "update package lies (") +
                                 kPackageOnVolume + "). Free some space there and try again.";
    EXPECT_EQ(26, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAre("A:-26"));
    EXPECT_EQ("extramsg=\"" + sentence + "\"\n", r.message.value_or(""));
    EXPECT_THAT(Lines(r.updateLog.value_or("")), Contains(HasSubstr("\t" + sentence)));
    EXPECT_EQ(volume, Entries(kVolume));
    EXPECT_EQ("add-on package\n", Read(std::string(kPackageOnVolume) + "/packages/pkg.spk"));
    for (const char *szName : {"hda1.tgz", "indexdb.txz", "velahdpack_img.txz"}) {
        EXPECT_TRUE(Exists(std::string(kPackageOnVolume) + "/" + szName)) << szName;
    }
    EXPECT_THAT(InspectSystemPartition(), Not(HasSubstr("verify=0"))) << "a recovery patch was made";
}

// The items the post-action takes out of the package, and the names it
// places on the volume.
const std::set<std::string> kMovableItems = {"hda1.tgz", "packages", "indexdb.txz", "velahdpack_img.txz"};
const std::set<std::string> kPlacedNames = {"VelaUpgrade.tar.gz", "VelaUpgrade.tar", "VelaUpgradePackages",
                                            "VelaUpgradeIndexdb.txz", "VelaUpgradeVelahdpackImg.txz"};

std::set<std::string> Among(const std::set<std::string> &names, const std::set<std::string> &of)
{
    std::set<std::string> found;
    std::set_intersection(names.begin(), names.end(), of.begin(), of.end(), std::inserter(found, found.end()));
    return found;
}

struct UNSYNCED_CASE {
    const char *szName;
    // The package lies on the volume, which is served with the fault, so
    // that its items are moved by renames; unset: on the appliance's root,
    // the package directory itself served with it.
    bool fPackageOnVolume;
    const char *szSyncFails;  // the name whose every fsync fails, relative to the directory served
    bool fArchive;            // the package holds "hda1.tgz"
    // A first run places the package, ending 0; the run under test follows.
    bool fPlacedBefore;
    bool fVolumeFull;  // before the run under test, the volume is filled up
    int exitStatus;
    std::set<std::string> package;  // the items the package holds after the run
    std::set<std::string> volume;   // the names placed on the volume after the run
};

void PrintTo(const UNSYNCED_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class UnsyncedMoveTest : public WholeRunTest, public ::testing::WithParamInterface<UNSYNCED_CASE> {};

// A medium whose directories cannot be written back (every fsync of one
// fails with EIO) while its files can: a rename of an item onto the volume
// that the disks did not take is no move, the item goes back into the
// package, for the system archive as its failure (26, rolled back), for a
// side archive as a failed move that is logged. An item given back by a
// copy leaves the volume's copy in place as long as the package's
// directory has not taken it. An earlier run of the package, stopped once
// it had made "m@ved", left it: the records of the moves go there and need
// no sync of the package's directory.
TEST_P(UnsyncedMoveTest, NoItemLeavesThePackageUnlessBothDirectoriesTookIt)
{
    const UNSYNCED_CASE &c = GetParam();
    // A volume that holds the package has room for it but not to extract
    // its archive: the archive is moved.
    LayOutWholeRun(Archive(), c.fPackageOnVolume ? std::filesystem::file_size(VELA_UPDATER_PATH) + 8 * kMiB
                                                 : kVolumeSize);
    sandbox_.AddDir("/upd@te/m@ved");
    sandbox_.AddSetupHook([&c](SetupContext &context) {
        ServeUnderOwner(context, c.fPackageOnVolume ? kVolume : "/upd@te", 0, 0, c.szSyncFails);
    });
    const std::string packageDir = c.fPackageOnVolume ? kPackageOnVolume : "/upd@te";
    ASSERT_TRUE(!c.fPackageOnVolume || PutPackageOnTheVolume());
    const std::string archive = packageDir + "/hda1.tgz";
    ASSERT_TRUE(c.fArchive || RunInAppliance([&archive] { return unlink(archive.c_str()); }).exitStatus == 0);
    if (c.fPlacedBefore) {
        const RunResult first = RunPackage(packageDir);
        ASSERT_EQ(0, first.exitStatus) << first.err;
    }
    if (c.fVolumeFull) {
        ASSERT_EQ(0, RunInAppliance([] { return FillVolume(0) ? 0 : 1; }).exitStatus);
    }

    RunResult r = RunPackage(packageDir);

    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    EXPECT_EQ(c.exitStatus == 0 ? "R:0" : "C:-26", Records(r).back());
    EXPECT_EQ(c.package, Among(Entries(packageDir), kMovableItems));
    EXPECT_EQ(c.volume, Among(Entries(kVolume), kPlacedNames));
    if (c.package.contains("hda1.tgz")) {
        EXPECT_TRUE(Archive() == Read(packageDir + "/hda1.tgz")) << "the archive back in the package";
    }
    if (c.package.contains("packages")) {
        EXPECT_EQ("add-on package\n", Read(packageDir + "/packages/pkg.spk"));
    }
    if (c.volume.contains("VelaUpgradePackages")) {
        EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    PostAction, UnsyncedMoveTest,
    ::testing::Values(
        // The package's directory cannot be synced after the archive's
        // rename: the archive goes back, and the run rolls back.
        UNSYNCED_CASE{"ArchiveRenamedWhereThePackagesDirectoryCannotBeSynced", true, "@upd@te", true, false, false,
                      26, kMovableItems, {}},
        // Without an archive, whose line in the volume's list would fail
        // first, before any move, on the volume's directory: the side
        // archives' renames are undone, and the run goes on without them.
        UNSYNCED_CASE{"SideArchivesRenamedWhereTheVolumesDirectoryCannotBeSynced", true, ".", false, false, false, 0,
                      {"packages", "indexdb.txz", "velahdpack_img.txz"}, {}},
        // The package elsewhere: the first run extracts the archive and
        // copies the side archives; the second finds the volume full, fails
        // and copies them back into the package, whose directory cannot be
        // synced: the volume keeps them too.
        UNSYNCED_CASE{"SideArchivesCopiedBackWhereThePackagesDirectoryCannotBeSynced", false, ".", true, true, true,
                      26, kMovableItems,
                      {"VelaUpgradePackages", "VelaUpgradeIndexdb.txz", "VelaUpgradeVelahdpackImg.txz"}}),
    [](const auto &info) { return std::string(info.param.szName); });

// The room on the system partition for the package's recovery patch.
enum class Room {
    Plenty,
    NewOnly,  // for the package's patch once the one in place is gone, not beside it
    Neither,  // for the package's patch neither beside the one in place nor without it
};

// The recovery patch a run leaves: the one in place before it (none when
// there was none), the package's, or none at all.
enum class Left { Old, New, None };

struct PATCH_ASIDE_CASE {
    const char *szName;
    bool fPatchBefore;
    bool fFails;  // the archive does not fit the volume
    Left left;
    Model model = Model::Plain;
    Room room = Room::Plenty;
    bool fRdBinListed = true;  // unset: the copy fails for want of a line
    std::vector<std::string> logged = {};
    std::vector<std::string> notLogged = {};
};

void PrintTo(const PATCH_ASIDE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

constexpr int64_t kCopyBlock = 4096;

int64_t WholeBlocks(int64_t cb)
{
    return (cb + kCopyBlock - 1) / kCopyBlock * kCopyBlock;
}

// The room the package's recovery patch takes on the partition: each file
// in whole blocks, a block for its list and one for its directory.
int64_t RecoveryPatchRoom()
{
    int64_t cb = 2 * kCopyBlock;
    for (const auto &[name, content] : WholeRunPatchFiles()) {
        cb += WholeBlocks(int64_t(content.size()));
    }
    return cb;
}

// Below szRoot, the system partition's root: the recovery patch of before
// the run, with a file of its own of cbOwn bytes (none when 0), and then a
// file that leaves cbLeft bytes free for root (none when negative), made
// durable.
bool LayOutOldPatch(const char *szRoot, const Files &patch, int64_t cbOwn, int64_t cbLeft)
{
    const std::string dir = std::string(szRoot) + "/.vela/patch";
    std::filesystem::create_directories(std::string(szRoot) + "/.vela");
    for (const auto &[name, content] : patch) {
        std::filesystem::create_directories(dir);
        WriteText(dir + "/" + name, content);
    }
    if (cbOwn > 0) {
        WriteText(dir + "/firmware", Text(size_t(cbOwn), 5));
    }
    sync();
    struct statfs fs;
    if (cbLeft < 0) {
        return true;
    }
    if (statfs(szRoot, &fs) != 0) {
        return false;
    }
    const int64_t cbFiller = int64_t(fs.f_bfree) * fs.f_bsize - cbLeft;
    const int fd = open((std::string(szRoot) + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool fFilled = fd >= 0 && cbFiller > 0 && fallocate(fd, 0, 0, cbFiller) == 0;
    if (fd >= 0) {
        close(fd);
    }
    sync();
    return fFilled;
}

class RecoveryPatchAsideTest : public WholeRunTest, public ::testing::WithParamInterface<PATCH_ASIDE_CASE> {};

// The recovery patch in place before a run is set aside until the run has
// finished: a run whose post-action fails leaves it as it was, a run that
// finishes leaves only the package's, and neither leaves the aside behind. Where the package's patch fits only once
// the one in place is gone, that one goes first, and a run that fails then
// cannot put it back; where it fits neither way, or cannot be copied, a
// model that goes on without it keeps the one in place.
TEST_P(RecoveryPatchAsideTest, ARunThatFailsLeavesTheRecoveryPatchAsItWas)
{
    const PATCH_ASIDE_CASE &c = GetParam();
    Files oldPatch = {{"zImage", "kernel of the recovery patch in place\n"}, {"vendor", "its vendor\n"}};
    const int64_t cbNeed = RecoveryPatchRoom();
    if (c.room != Room::Plenty) {
        cbSystemDisk_ = uint64_t(WholeBlocks(4 * cbNeed) + 8 * kMiB);
    }
    LayOutWholeRun(c.fFails ? LargeRandomArchive() : Archive(), c.fFails ? 2 * kMiB : kVolumeSize, c.fRdBinListed,
                   c.model);
    const bool fPatchBefore = c.fPatchBefore;
    const Room room = c.room;
    const RunResult laid = RunInAppliance([&oldPatch, fPatchBefore, room, cbNeed] {
        struct statfs fs;
        if (statfs(kSystemRoot, &fs) != 0) {
            return 1;
        }
        // Room for the package's patch once the one in place is gone, also
        // as the run sees it, which leaves root's reserve aside.
        const int64_t cbReserved = int64_t(fs.f_bfree - fs.f_bavail) * fs.f_bsize;
        const int64_t cbOwn = room == Room::NewOnly ? cbNeed / 2 + cbReserved : room == Room::Neither ? cbNeed / 4 : 0;
        const int64_t cbLeft = room == Room::NewOnly ? cbNeed * 7 / 8 : room == Room::Neither ? cbNeed / 4 : -1;
        printf("%lld", static_cast<long long>(cbOwn));
        return LayOutOldPatch(kSystemRoot, fPatchBefore ? oldPatch : Files{}, cbOwn, cbLeft) ? 0 : 1;
    });
    ASSERT_EQ(0, laid.exitStatus) << laid.err;
    if (const int64_t cbOwn = std::stoll(laid.out); cbOwn > 0) {
        oldPatch.push_back({"firmware", Text(size_t(cbOwn), 5)});
    }

    RunResult r = RunUpdater({});

    EXPECT_EQ(c.fFails ? 26 : 0, r.exitStatus) << r.err;
    for (const std::string &text : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(kLog + text))) << text;
    }
    for (const std::string &text : c.notLogged) {
        EXPECT_THAT(r.SyslogMessages(), Not(Contains(MatchesRegex(kLog + text)))) << text;
    }
    // What the system partition holds below ".vela", copied out for a look.
    ASSERT_EQ(0, RunInAppliance([] {
                     if (UPDTMountRoot("/dev/sda1") != 0) {
                         return 1;
                     }
                     std::filesystem::copy("/tmpRoot/.vela", "/tmp/vela", std::filesystem::copy_options::recursive);
                     return UPDTUmount("/tmpRoot");
                 }).exitStatus);
    Files expected = c.left == Left::New ? WholeRunPatchFiles() : c.left == Left::Old && c.fPatchBefore ? oldPatch
                                                                                                        : Files{};
    if (c.left == Left::New) {
        expected.push_back({"checksum.vela", Read("/tmp/vela/patch/checksum.vela")});
        EXPECT_EQ(WholeRunPatchFiles().size(), Lines(expected.back().second).size()) << "a line for each file";
    }
    std::set<std::string> names;
    for (const auto &[name, content] : expected) {
        names.insert("patch/" + name);
        EXPECT_TRUE(content == Read("/tmp/vela/patch/" + name)) << name;
    }
    if (!expected.empty()) {
        names.insert("patch");
    }
    std::set<std::string> found;
    const std::string look = sandbox_.HostPath("/tmp/vela");
    for (const auto &entry : std::filesystem::recursive_directory_iterator(look)) {
        found.insert(entry.path().string().substr(look.size() + 1));
    }
    EXPECT_EQ(names, found);
}

INSTANTIATE_TEST_SUITE_P(
    PostAction, RecoveryPatchAsideTest,
    ::testing::Values(
        PATCH_ASIDE_CASE{"FailsOverARecoveryPatch", true, true, Left::Old},
        PATCH_ASIDE_CASE{"FailsWhereThereWasNone", false, true, Left::Old},
        PATCH_ASIDE_CASE{"FinishesOverARecoveryPatch", true, false, Left::New},
        PATCH_ASIDE_CASE{"DualHeadWithRoomForTheNewPatchOnly", true, false, Left::New, Model::DualHead, Room::NewOnly,
                         true, {"remove /tmpRoot/.vela/patch.old first to make room for the new recovery patch.*"}},
        PATCH_ASIDE_CASE{"WithRoomForTheNewPatchOnly", true, false, Left::New, Model::Plain, Room::NewOnly},
        PATCH_ASIDE_CASE{"WithRoomForNeitherKeepsTheOldPatch", true, false, Left::Old, Model::Plain, Room::Neither,
                         true, {"not enough space\\.", "fail to back up image to /tmpRoot/.vela/patch"}},
        // The recovery patch of before the run cannot come back, and the
        // package's is not left beside the system of before the update.
        PATCH_ASIDE_CASE{"FailsAfterTheOldPatchMadeRoom", true, true, Left::None, Model::Plain, Room::NewOnly, true,
                         {"the recovery patch of before the update was removed to make room and cannot be put "
                                 "back: /tmpRoot/.vela holds none"},
                         {".*as before the update"}},
        PATCH_ASIDE_CASE{"CopyThatFailsKeepsTheOldPatch", true, false, Left::Old, Model::Plain, Room::Plenty, false,
                         {"fail to back up image to /tmpRoot/.vela/patch"}}),
    [](const auto &info) { return std::string(info.param.szName); });

// Sets or clears FS_IMMUTABLE_FL on szPath, as chattr does: nothing is
// created in, removed from or renamed out of such a directory, nor is the
// directory itself removed, even by root.
bool SetImmutable(const char *szPath, bool fImmutable)
{
    const int fd = open(szPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    bool fDone = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (fDone) {
        flags = fImmutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        fDone = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (fd >= 0) {
        close(fd);
    }
    return fDone;
}

// The files at dir below ".vela", as VelaTree shows them.
std::map<std::string, std::string> TreeOf(const std::string &dir, const Files &files)
{
    std::map<std::string, std::string> tree = {{dir + "/", ""}};
    for (const auto &[name, content] : files) {
        tree[dir + "/" + name] = content;
    }
    return tree;
}

// Where the test's hook leaves word that it made the patch directory
// immutable.
constexpr const char kMadeImmutable[] = "/made.immutable";
// "/dev/mtd1", the flash partition of the kernel.
constexpr int kKernelDevice = 1;

struct FLASH_PATCH_CASE {
    const char *szName;
    // The runs of the package after the first, the directory freed: for
    // each, whether every write of the kernel's flash partition fails.
    std::vector<bool> nextRunsWriteFail;
};

void PrintTo(const FLASH_PATCH_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

// A model on which a failed copy of the recovery patch is only logged,
// with a package that writes the flash: the mark of the recovery patch set
// aside then ends with the flash's backup. Not in the ARM suite, whose
// emulator passes no flash request on.
class FlashRecoveryPatchTest : public WholeRunTest, public ::testing::WithParamInterface<FLASH_PATCH_CASE> {
protected:
    // Below the system partition's ".vela", as the running system's root
    // shows it: each file by its path there, with its content, and each
    // directory with "/".
    std::map<std::string, std::string> VelaTree()
    {
        const std::string vela = sandbox_.HostPath(std::string(kSystemRoot) + "/.vela");
        std::map<std::string, std::string> tree;
        std::error_code ec;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(vela, ec)) {
            const std::string name = entry.path().string().substr(vela.size() + 1);
            tree[entry.is_directory() ? name + "/" : name] = entry.is_directory() ? "" : test::ReadFile(entry.path());
        }
        return tree;
    }

    // The recovery patch of before the first run is whole below ".vela":
    // in its place alone, or aside beside the half-made one with a mark
    // that keeps it the way back on its own, whatever became of the
    // flash's backup.
    void ExpectOldPatchKept(const Files &oldPatch)
    {
        const std::map<std::string, std::string> left = VelaTree();
        if (left == TreeOf("patch", oldPatch)) {
            return;
        }
        std::map<std::string, std::string> aside = TreeOf("patch.old", oldPatch);
        aside["patch/"] = "";
        aside["patch.aside"] = left.contains("patch.aside") ? left.at("patch.aside") : "<missing>";
        EXPECT_EQ(aside, left) << "the recovery patch of before is not kept whole";
        const RunResult mark = RunInAppliance([] {
            UPDT_BACKUP_MARK read;
            const std::string dir = std::string(kSystemRoot) + "/.vela";
            if (UPDTReadBackupMark(dir.c_str(), "patch.aside", &read, UPDT_MARK_FILE::Own) != UPDT_MARK_STATE::Valid) {
                return 1;
            }
            const UPDT_MARK_ENTRY *pEntry = read.Find("patch.old");
            printf("%s, %s, %s", read.commit == UPDT_MARK_COMMIT::Self ? "commit self" : "ends with another mark",
                   UPDTIsPending(read) ? "pending" : "not pending",
                   pEntry != nullptr && pEntry->kind == UPDT_MARK_ENTRY::Kind::Tree ? "tree" : "no tree");
            return 0;
        });
        EXPECT_EQ(0, mark.exitStatus) << "the mark of the patch aside is not valid";
        EXPECT_EQ("commit self, pending, tree", mark.out);
    }
};

// The copy fails, and so does the put-back at once of the recovery patch
// set aside, over a half-made patch that cannot be removed (its directory
// made immutable as the first file is copied into it). The run ends 0 with
// the recovery patch of before kept whole, which the end of the run, once
// the flash's backup is gone, must not take for a finished chain's and
// drop. The next run of the package, the directory freed, ends with the
// package's patch and nothing aside; one that fails at a flash write
// before it keeps the patch of before whole.
TEST_P(FlashRecoveryPatchTest, AnAsideThatCannotGoBackAtOnceIsKept)
{
    const FLASH_PATCH_CASE &c = GetParam();
    const Files oldPatch = {{"zImage", "kernel of the recovery patch in place\n"}, {"vendor", "its vendor\n"}};
    NorFlash flash(SeededSixPartitionLayout(0x4000, {4, 8, 8, 1, 1, 1}, 2, 40));
    sandbox_.AddSetupHook(ServeFlashHook(flash));
    LayOutWholeRun(Archive(), kVolumeSize, true, Model::Plain, true);
    ASSERT_EQ(0, RunInAppliance([&oldPatch] { return LayOutOldPatch(kSystemRoot, oldPatch, 0, -1) ? 0 : 1; })
                     .exitStatus);
    const std::vector<std::string> packageList = Lines(Read("/upd@te/checksum.vela"));
    RunOptions options;
    options.fNoSleep = true;
    options.onProgram = [](int, const std::string &commandLine) {
        if (commandLine.starts_with("/bin/cp -f -- ") && commandLine.ends_with(std::string(" ") + kPatchDest) &&
            SetImmutable(kPatchDest, true)) {
            WriteText(kMadeImmutable, "immutable\n");
        }
    };

    const RunResult first = RunUpdater({}, options);

    ASSERT_TRUE(Exists(kMadeImmutable)) << "the hook never made the patch directory immutable";
    EXPECT_EQ(0, first.exitStatus) << first.err;
    EXPECT_THAT(first.SyslogMessages(),
                Contains(MatchesRegex(kLog + std::string("fail to back up image to ") + kPatchDest)));
    EXPECT_THAT(first.SyslogMessages(),
                Contains(MatchesRegex(kLog + std::string("fail to remove ") + kPatchDest + " \\[.*\\]")))
        << "the half-made patch was removed";
    ExpectOldPatchKept(oldPatch);

    ASSERT_EQ(0, RunInAppliance([] {
                     return SetImmutable((std::string(kSystemRoot) + "/.vela/patch").c_str(), false) ? 0 : 1;
                 }).exitStatus);
    options.onProgram = nullptr;
    for (const bool fWriteFails : c.nextRunsWriteFail) {
        flash.ClearFaults();
        flash.ResetLog();
        for (uint32_t call = 1; fWriteFails && call <= uint32_t(kWriteAttempts); ++call) {
            flash.AddFault({.device = kKernelDevice, .op = FlashOp::Write, .call = call, .kind = FaultKind::Errno});
        }

        const RunResult next = RunUpdater({}, options);

        if (fWriteFails) {
            EXPECT_EQ(20, next.exitStatus) << next.err;
            ExpectOldPatchKept(oldPatch);
            continue;
        }
        EXPECT_EQ(0, next.exitStatus) << next.err;
        std::map<std::string, std::string> found = VelaTree();
        const std::vector<std::string> lines = Lines(found["patch/checksum.vela"]);
        found.erase("patch/checksum.vela");
        EXPECT_EQ(TreeOf("patch", WholeRunPatchFiles(true)), found) << "not the package's patch alone";
        EXPECT_EQ(WholeRunPatchFiles(true).size(), lines.size()) << "a line for each file";
        for (const std::string &line : lines) {
            EXPECT_THAT(packageList, Contains(line));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PostAction, FlashRecoveryPatchTest,
    ::testing::Values(FLASH_PATCH_CASE{"NextRunFinishes", {false}},
                      FLASH_PATCH_CASE{"NextRunFailsAtAFlashWriteThenOneFinishes", {true, false}}),
    [](const auto &info) { return std::string(info.param.szName); });

struct PATCH_FAILURE_CASE {
    const char *szName;
    Model model;
    bool fSystemDisk;
    Files patchFiles;  // what the package carries beside the archive and its list
    bool fListLine;    // the list holds a line for every patch file
    int exitStatus;
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    const char *szPlanted = nullptr;  // another user's loop keeps a file of theirs at this name
    void (*before)() = nullptr;       // in the appliance, before the run
};

// A "not dual-head" marker that another user forged: a second name of a
// file of root's in "/tmp" (its old progress record) whose first name a
// run has replaced since, which leaves it root's own with one name.
void ForgeNoMarker()
{
    WriteText("/tmp/update.progress.old", "R:0:      ");
    if (link("/tmp/update.progress.old", "/tmp/.not.dualhead") != 0) {
        perror("/tmp/.not.dualhead");
    }
    unlink("/tmp/update.progress.old");
}

void PrintTo(const PATCH_FAILURE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const PATCH_FAILURE_CASE kPatchFailureCases[] = {
    {"DualHeadPatchFileWithoutChecksumLine", Model::DualHead, true, kPatchFiles, false, 61,
     {"failed to get checksum, file\\(rd.bin\\), Error\\[1\\]", "fail to back up image to /tmpRoot/.vela/patch",
      "Failed to backup image"},
     {}},
    {"DualHeadWithoutPatchFiles", Model::DualHead, true, {}, true, 61,
     {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.vela/patch",
      "Failed to backup image"},
     {}},
    {"DualHeadWithoutSystemPartition", Model::DualHead, false, kPatchFiles, true, 61,
     {"fail to mount root partition at /tmpRoot", "Failed to backup image"}, {}},
    {"OtherModelLogsAndGoesOn", Model::Plain, true, kPatchFiles, false, 0,
     {"failed to get checksum, file\\(rd.bin\\), Error\\[1\\]", "fail to back up image to /tmpRoot/.vela/patch"},
     {"Failed to backup image"}},
    {"KestrelboxMakesNoRecoveryPatch", Model::Kestrelbox, false, kPatchFiles, true, 0, {},
     {"fail to mount root partition.*", "Failed to backup image"}},
    // The lines are collected in a file of the run's own, whatever stands
    // at the name the collection once had.
    {"DualHeadBesideAUserAtTheCollectionsOldName", Model::DualHead, true, kPatchFiles, true, 0,
     {"successfully backup image for System Migration in path \\(/tmpRoot/.vela/patch\\)\\."},
     {"Failed to backup image"}, "/tmp/checksum.vela.recover"},
    {"DualHeadWithAForgedNoMarker", Model::DualHead, true, kPatchFiles, false, 61,
     {"failed to get checksum, file\\(rd.bin\\), Error\\[1\\]", "Failed to backup image"}, {}, nullptr,
     ForgeNoMarker},
};

class RecoveryPatchFailureTest : public PostActionTest, public ::testing::WithParamInterface<PATCH_FAILURE_CASE> {};

TEST_P(RecoveryPatchFailureTest, FailsTheRunOnlyOnDualHeadModels)
{
    const PATCH_FAILURE_CASE &c = GetParam();
    Files package = FullPackage(c.patchFiles);
    if (!c.fListLine) {
        Files listed = c.patchFiles;
        listed.erase(std::remove_if(listed.begin(), listed.end(), [](const auto &f) { return f.first == "rd.bin"; }),
                     listed.end());
        package[c.patchFiles.size()].second = PackageList(listed);
    }
    LayOut(c.model, package, c.fSystemDisk);
    if (c.szPlanted != nullptr) {
        sandbox_.AddSetupHook(PlantingLoop(c.szPlanted));
    }
    RUN run;
    run.before = c.before;

    RunResult r = RunPostAction(run);

    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    for (const std::string &text : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(kLog + text))) << text;
    }
    for (const std::string &text : c.notLogged) {
        EXPECT_THAT(r.SyslogMessages(), Not(Contains(MatchesRegex(kLog + text)))) << text;
    }
    if (c.exitStatus == 0) {
        EXPECT_THAT(Records(r), ElementsAre("C:0", "C:70", "C:100"));
        EXPECT_EQ(Archive(), Read("/volume1/VelaUpgrade.tar.gz"));
        EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
    } else {
        EXPECT_THAT(Records(r), ElementsAre("C:0")) << "the rollback follows at once";
        EXPECT_EQ(Archive(), Read("/package/hda1.tgz"));
        EXPECT_THAT(Entries(kVolume), Not(Contains(HasSubstr("VelaUpgrade"))));
    }
    if (c.szPlanted != nullptr) {
        EXPECT_TRUE(PlantedFileStands(sandbox_, c.szPlanted)) << "the user's file was taken";
    }
    if (c.fSystemDisk) {
        const std::string inspected = InspectSystemPartition();
        EXPECT_THAT(inspected, Not(HasSubstr("left mounted")));
        if (c.model == Model::DualHead && c.exitStatus == 0) {
            EXPECT_EQ("verify=0", inspected) << "the run ended without its recovery patch";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, RecoveryPatchFailureTest, ::testing::ValuesIn(kPatchFailureCases),
                         [](const auto &info) { return std::string(info.param.szName); });

enum class Placed { Moved, Extracted };

struct PLACEMENT_CASE {
    const char *szName;
    int fExtract;
    PATCH_VERSION_INFO info;
    std::optional<int64_t> fitDeltaKiB;
    Placed placed;
    std::string logged;
};

void PrintTo(const PLACEMENT_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const PLACEMENT_CASE kPlacementCases[] = {
    {"ExtractFlagOnAVolumeWithoutRoom", 1, Sizes(int64_t(1) << 40), std::nullopt, Placed::Extracted,
     "Decompress hda1.tgz to VelaUpgrade.tar"},
    {"NoSizesMoves", 0, Sizes(0, 0, 0, 0), std::nullopt, Placed::Moved, "Bad parameters 0"},
    {"NegativeSizesMove", 0, Sizes(-5, 1, 1, 1), std::nullopt, Placed::Moved, "Bad parameters -2"},
    {"RoomForTheSizesPlusTenMiBExtracts", 0, {}, 0, Placed::Extracted, "Decompress hda1.tgz to VelaUpgrade.tar"},
    {"OneKiBShortMoves", 0, {}, 1, Placed::Moved, "Require [0-9]+ KB > free space [0-9]+ KB"},
    {"SizesThatOverflowMove", 0, Sizes(INT64_MAX, INT64_MAX, 1, 1), std::nullopt, Placed::Moved,
     "Require 9223372036854786047 KB > free space [0-9]+ KB"},
};

class PlacementTest : public PostActionTest, public ::testing::WithParamInterface<PLACEMENT_CASE> {};

TEST_P(PlacementTest, MovesOrExtractsAndWritesTheOneLineOfThePlacedArchive)
{
    const PLACEMENT_CASE &c = GetParam();
    LayOut(Model::Kestrelbox, FullPackage(), false);
    RUN run;
    run.info = c.info;
    run.flags.fExtract = c.fExtract;
    run.fitDeltaKiB = c.fitDeltaKiB;
    run.before = [] {
        // A list of an earlier run, with a line of a file gone since.
        WriteText("/volume1/checksum.vela", BuildChecksumList({{"old", "x"}, {"older", "y"}}));
    };

    RunResult r = RunPostAction(run);

    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(kLog + c.logged)));
    std::vector<std::string> records = Records(r);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ("C:0", records.front());
    EXPECT_THAT(std::vector<std::string>(records.end() - 2, records.end()), ElementsAre("C:70", "C:100"));
    if (c.placed == Placed::Extracted) {
        EXPECT_TRUE(Read("/volume1/VelaUpgrade.tar") == kSystemImage) << "the archive decompressed";
        EXPECT_FALSE(Exists("/volume1/VelaUpgrade.tar.gz"));
        EXPECT_EQ(Archive(), Read("/package/hda1.tgz")) << "the package keeps an extracted archive";
        ExpectVolumeListFor("VelaUpgrade.tar");
    } else {
        EXPECT_EQ(Archive(), Read("/volume1/VelaUpgrade.tar.gz"));
        EXPECT_FALSE(Exists("/volume1/VelaUpgrade.tar"));
        EXPECT_FALSE(Exists("/package/hda1.tgz"));
        EXPECT_EQ(3u, records.size()) << "a move publishes no percentage";
        ExpectVolumeListFor("VelaUpgrade.tar.gz");
    }
    EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
    EXPECT_EQ("index db\n", Read("/volume1/VelaUpgradeIndexdb.txz"));
    EXPECT_EQ("hd pack\n", Read("/volume1/VelaUpgradeVelahdpackImg.txz"));
    EXPECT_THAT(Entries(kPackageDir), Not(Contains("packages")));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PlacementTest, ::testing::ValuesIn(kPlacementCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(PostActionTest, APackageWithoutArchiveStillMovesTheSideArchives)
{
    Files package = FullPackage();
    package.erase(std::remove_if(package.begin(), package.end(), [](const auto &f) { return f.first == "hda1.tgz"; }),
                  package.end());
    LayOut(Model::Kestrelbox, package, false);
    RUN run;
    run.info = Sizes(100);

    RunResult r = RunPostAction(run);

    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAre("C:0", "C:70", "C:100"));
    EXPECT_EQ((std::set<std::string>{"VelaUpgradeIndexdb.txz", "VelaUpgradePackages", "VelaUpgradeVelahdpackImg.txz"}),
              Entries(kVolume));
}

struct POWER_CUT_AFTER_CASE {
    const char *szName;
    int fExtract;
};

void PrintTo(const POWER_CUT_AFTER_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

class PowerCutAfterTest : public PostActionTest, public ::testing::WithParamInterface<POWER_CUT_AFTER_CASE> {};

// A package unpacked on the volume's disk itself: each item is moved there
// by a rename, one step, or the archive extracted there, and a post-action
// that ended well has made every rename, and the extracted archive, durable
// before its line vouches for it. Cut off right after it, as by a power
// cut, the volume holds every item whole, the package none of those it
// moved, and the volume's list verifies.
TEST_P(PowerCutAfterTest, EverythingPlacedStaysPlacedThroughAPowerCut)
{
    static constexpr char kOnVolume[] = "/volume1/@upd@te";
    const POWER_CUT_AFTER_CASE &c = GetParam();
    LayOut(Model::Kestrelbox, FullPackage(), false, kVolumeSize, true, VolumeKind::Ext4);
    RUN run;
    run.info = Sizes(0, 0, 0, 0);
    run.flags.fExtract = c.fExtract;
    run.before = [] {
        std::error_code ec;
        std::filesystem::copy(kPackageDir, kOnVolume, std::filesystem::copy_options::recursive, ec);
        sync();
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", kOnVolume);
        if (ec || chdir(kOnVolume) != 0) {
            _exit(99);
        }
    };

    RunResult r = RunPostAction(run);
    ASSERT_EQ(0, r.exitStatus) << r.err;
    ASSERT_TRUE(storage_.CutPower(sandbox_)) << storage_.error();

    if (c.fExtract) {
        EXPECT_TRUE(Read("/volume1/VelaUpgrade.tar") == kSystemImage)
            << "the extracted archive holds " << Read("/volume1/VelaUpgrade.tar").size() << " bytes";
        EXPECT_EQ(Archive(), Read(std::string(kOnVolume) + "/hda1.tgz")) << "the package keeps what it extracts";
        ExpectVolumeListFor("VelaUpgrade.tar");
    } else {
        EXPECT_EQ(Archive(), Read("/volume1/VelaUpgrade.tar.gz"));
        EXPECT_THAT(Entries(kOnVolume), Not(Contains("hda1.tgz")));
        ExpectVolumeListFor("VelaUpgrade.tar.gz");
    }
    EXPECT_EQ("add-on package\n", Read("/volume1/VelaUpgradePackages/pkg.spk"));
    EXPECT_EQ("index db\n", Read("/volume1/VelaUpgradeIndexdb.txz"));
    EXPECT_EQ("hd pack\n", Read("/volume1/VelaUpgradeVelahdpackImg.txz"));
    for (const char *szName : {"packages", "indexdb.txz", "velahdpack_img.txz"}) {
        EXPECT_THAT(Entries(kOnVolume), Not(Contains(szName))) << szName;
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PowerCutAfterTest,
                         ::testing::Values(POWER_CUT_AFTER_CASE{"ItemsMovedOnTheVolumeItself", 0},
                                           POWER_CUT_AFTER_CASE{"ArchiveExtractedOnTheVolume", 1}),
                         [](const auto &info) { return std::string(info.param.szName); });

struct SKIP_CASE {
    const char *szName;
    int fGroup;
    int fSmallUpdate;
};

class SkipTest : public PostActionTest, public ::testing::WithParamInterface<SKIP_CASE> {};

TEST_P(SkipTest, GroupAndSmallUpdatesPlaceNothing)
{
    // A dual-head model without a system partition: a recovery patch that
    // was tried would fail the run.
    LayOut(Model::DualHead, FullPackage(), false);
    RUN run;
    run.info = Sizes(1);
    run.fGroup = GetParam().fGroup;
    run.flags.fSmallUpdate = GetParam().fSmallUpdate;
    run.flags.fExtract = 1;

    RunResult r = RunPostAction(run);

    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), ElementsAre("C:0", "C:100"));
    EXPECT_THAT(Entries(kVolume), Not(Contains(HasSubstr("Vela"))));
    EXPECT_FALSE(Exists("/volume1/checksum.vela"));
    EXPECT_EQ(Archive(), Read("/package/hda1.tgz"));
    EXPECT_THAT(Entries(kPackageDir), IsSupersetOf({"packages", "indexdb.txz", "velahdpack_img.txz"}));
}

INSTANTIATE_TEST_SUITE_P(PostAction, SkipTest,
                         ::testing::Values(SKIP_CASE{"Group", 1, 0}, SKIP_CASE{"Small", 0, 1},
                                           SKIP_CASE{"GroupAndSmall", 1, 1}),
                         [](const auto &info) { return std::string(info.param.szName); });

struct PLACEMENT_FAILURE_CASE {
    const char *szName;
    std::string (*archive)();  // the package's hda1.tgz
    int fExtract;
    uint64_t cbVolume;
    const char *szCksum;  // "/usr/bin/cksum": nullptr the appliance's own, "" none, else this script
    std::vector<std::string> logged;
    // The move failed after the list got the line of the archive it was to
    // place; otherwise the earlier run's list stays.
    bool fLineBeforeMove = false;
};

void PrintTo(const PLACEMENT_FAILURE_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const PLACEMENT_FAILURE_CASE kPlacementFailureCases[] = {
    {"ArchiveLargerThanTheVolume", LargeRandomArchive, 0, 2 * kMiB, nullptr,
     {"UPDTExecute\\(/bin/mv -f -- /package/hda1.tgz /volume1/VelaUpgrade.tar.gz\\) fail."}, true},
    {"ArchiveThatIsNoXzStream", NoXzStream, 1, kVolumeSize, nullptr,
     {"UPDTExecute\\(/usr/bin/xz -cd /package/hda1.tgz > /volume1/VelaUpgrade.tar\\) fail."}},
    {"ExtractionThatFillsTheVolume", LargeExtractedArchive, 1, 2 * kMiB, nullptr,
     {"UPDTExecute\\(/usr/bin/xz -cd /package/hda1.tgz > /volume1/VelaUpgrade.tar\\) fail."}},
    // A list without the archive's CRC would only fail the later check.
    {"CksumThatFails", PackageArchive, 0, kVolumeSize, "",
     {"cksum of hda1.tgz failed, status=[0-9]+",
      "Failed to write checksum of /volume1/VelaUpgrade.tar.gz under /volume1"}},
    // Nor a list whose line holds a warning for the CRC.
    {"CksumThatPrintsAWarning", PackageArchive, 0, kVolumeSize, "#!/bin/sh\necho 'cksum: warning: clock skew'\n",
     {"cksum of hda1.tgz printed no checksum line of it",
      "Failed to write checksum of /volume1/VelaUpgrade.tar.gz under /volume1"}},
};

class PlacementFailureTest : public PostActionTest, public ::testing::WithParamInterface<PLACEMENT_FAILURE_CASE> {};

TEST_P(PlacementFailureTest, EndsWith26AndLeavesNothingPlaced)
{
    const PLACEMENT_FAILURE_CASE &c = GetParam();
    Files package = FullPackage();
    for (auto &[name, content] : package) {
        if (name == "hda1.tgz") {
            content = c.archive();
        }
    }
    LayOut(Model::Kestrelbox, package, false, c.cbVolume, c.szCksum == nullptr);
    if (c.szCksum != nullptr && *c.szCksum != '\0') {
        sandbox_.AddFile("/usr/bin/cksum", c.szCksum, 0755);
    }
    RUN run;
    run.info = Sizes(0, 0, 0, 0);
    run.flags.fExtract = c.fExtract;
    const std::string oldList = "an earlier run's list\n";
    run.before = [oldList] {
        // Files of an earlier run that the failure removes, and its list,
        // which stays.
        std::filesystem::create_directories("/volume1/VelaUpgradePackages");
        WriteText("/volume1/VelaUpgradePackages/old.spk", "old\n");
        WriteText("/volume1/VelaUpgradeIndexdb.txz", "old\n");
        WriteText("/volume1/checksum.vela", oldList);
    };

    RunResult r = RunPostAction(run);

    EXPECT_EQ(26, r.exitStatus) << r.err;
    for (const std::string &text : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(kLog + text))) << text;
    }
    EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(std::string(kLog) + "Fail to move/extract hda1 and packages!!")));
    EXPECT_THAT(Records(r), Not(Contains("C:70")));
    EXPECT_THAT(Records(r), Not(Contains("C:100")));
    EXPECT_EQ((std::set<std::string>{"checksum.vela"}), Entries(kVolume));
    if (c.fLineBeforeMove) {
        std::vector<std::string> lines = Lines(Read("/volume1/checksum.vela"));
        ASSERT_EQ(1u, lines.size());
        CHECKSUM_LINE fields;
        ASSERT_EQ(0, VELAChecksumLineParse(lines[0].c_str(), &fields));
        EXPECT_STREQ("VelaUpgrade.tar.gz", fields.szName);
    } else {
        EXPECT_EQ(oldList, Read("/volume1/checksum.vela"));
    }
    EXPECT_THAT(Entries(kPackageDir), IsSupersetOf({"packages", "indexdb.txz", "velahdpack_img.txz"}));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PlacementFailureTest, ::testing::ValuesIn(kPlacementFailureCases),
                         [](const auto &info) { return std::string(info.param.szName); });

TEST_F(PostActionTest, LinksPlantedOnTheVolumeAreReplacedNotWrittenThrough)
{
    LayOut(Model::Kestrelbox, FullPackage(), false);
    RUN run;
    run.flags.fExtract = 1;
    run.before = [] {
        WriteText("/victim-tar", "victim\n");
        WriteText("/victim-list", "victim\n");
        Symlink("/victim-tar", "/volume1/VelaUpgrade.tar");
        Symlink("/victim-list", "/volume1/checksum.vela");
    };

    RunResult r = RunPostAction(run);

    ASSERT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("victim\n", Read("/victim-tar"));
    EXPECT_EQ("victim\n", Read("/victim-list"));
    struct stat st;
    ASSERT_EQ(0, lstat(sandbox_.HostPath("/volume1/VelaUpgrade.tar").c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(Read("/volume1/VelaUpgrade.tar") == kSystemImage);
    ExpectVolumeListFor("VelaUpgrade.tar");
}

struct XZ_CASE {
    const char *szName;
    std::string script;  // the stand-in "/usr/bin/xz"
    int exitStatus;
    std::vector<std::string> records;  // that must appear
    std::vector<std::string> logged;
};

void PrintTo(const XZ_CASE &c, std::ostream *os)
{
    *os << c.szName;
}

const XZ_CASE kXzCases[] = {
    // 1 MiB of 2048 KiB: 50 % of the way, 35 of the phase.
    {"ProgressOnceASecond",
     "#!/bin/sh\necho \"$@\" > /tmp/xz.args\nhead -c 1048576 /dev/zero\nsleep 1.3\n", 0, {"C:0", "C:35", "C:70"},
     {}},
    {"DecompressorFails", "#!/bin/sh\nhead -c 1000 /dev/zero\nexit 1\n", 26, {"C:0"},
     {"UPDTExecute\\(/usr/bin/xz -cd /package/hda1.tgz > /volume1/VelaUpgrade.tar\\) fail."}},
    // 1844 of 2048 KiB is 90%; the phase shows 70% of that, truncated.
    {"NinetyPercentShowsAsSixtyTwo", "#!/bin/sh\nhead -c 1888256 /dev/zero\nsleep 1.3\nexit 1\n", 26, {"C:0", "C:62"},
     {"UPDTExecute\\(/usr/bin/xz -cd /package/hda1.tgz > /volume1/VelaUpgrade.tar\\) fail."}},
    {"DecompressorKilled", "#!/bin/sh\nhead -c 1000 /dev/zero\nkill -KILL $$\n", 26, {"C:0"},
     {"UPDTExecute\\(/usr/bin/xz -cd /package/hda1.tgz > /volume1/VelaUpgrade.tar\\) fail."}},
};

class ExtractionTest : public PostActionTest, public ::testing::WithParamInterface<XZ_CASE> {};

TEST_P(ExtractionTest, TheChildsEndDecidesAndProgressFollowsTheTarget)
{
    const XZ_CASE &c = GetParam();
    sandbox_.AddFile("/usr/bin/xz", c.script, 0755);
    LayOut(Model::Kestrelbox, FullPackage(), false);
    RUN run;
    run.info = Sizes(2048);
    run.flags.fExtract = 1;

    RunResult r = RunPostAction(run);

    EXPECT_EQ(c.exitStatus, r.exitStatus) << r.err;
    EXPECT_THAT(Records(r), IsSupersetOf(c.records));
    for (const std::string &text : c.logged) {
        EXPECT_THAT(r.SyslogMessages(), Contains(MatchesRegex(kLog + text))) << text;
    }
    if (c.exitStatus == 0) {
        EXPECT_EQ("-cd -- /package/hda1.tgz\n", Read("/tmp/xz.args"));
        EXPECT_EQ(std::string(kMiB, '\0'), Read("/volume1/VelaUpgrade.tar")) << "its output is the target";
    } else {
        EXPECT_FALSE(Exists("/volume1/VelaUpgrade.tar")) << "a partial archive is removed";
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, ExtractionTest, ::testing::ValuesIn(kXzCases),
                         [](const auto &info) { return std::string(info.param.szName); });

}  // namespace
}  // namespace vela::appliance
