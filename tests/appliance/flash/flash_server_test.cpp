/*
 * Checks FlashServer end to end: each test builds a NorFlash with a six-partition layout of 64 KiB
 * blocks, mounts it through Served, drives the files with plain system calls, dd and the mtd-utils
 * programs, and after the server has stopped inspects the model directly. That last step works
 * because the model's state is a shared mapping, so changes made by the server child are visible
 * in the test process.
 */
#include "flash_server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mtd_abi.h"
#include "support/child_sandbox.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace vela::appliance {
namespace {

// One erase block of 64 KiB.
constexpr uint32_t kBlock = 0x10000;

FlashLayout TestLayout()
{
    // Blocks {2,8,8,1,1,1} put the devices at blocks 0, 2, 10, 18, 19 and 20, so mtd1 spans
    // absolute 2*kBlock to 10*kBlock and the directory starts at block 20; three spare blocks make
    // the array 24 blocks.
    return SixPartitionLayout(kBlock, {2, 8, 8, 1, 1, 1}, 3);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // Byte i is seed + 13*i + i/251 cut to 8 bits: seed 1 gives 1, 14, 27, ...; the i/251 term
        // shifts the sequence so it does not repeat every 256 bytes.
        bytes[i] = uint8_t(seed + i * 13 + i / 251);
    }
    return bytes;
}

void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

// Runs a program with its output on standard error; the exit status.
int RunProgram(std::vector<std::string> argv)
{
    // Flushing first keeps buffered output from being written twice, once by each process.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (std::string &arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        dup2(2, 1);
        // execv does no PATH search, so argv[0] must be a full path; 127 reports a failed exec.
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the program did not exit normally, for example when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FlashServerTest : public ::testing::Test {
protected:
    // Mounts the flash at a fresh directory for the body, in a private
    // mount namespace.
    template <typename Body>
    void Served(Body body)
    {
        test::RunInSandbox([&] {
            std::string error;
            // Started inside the sandbox, so the mount lives in its private namespace and vanishes
            // with it.
            FlashServer server = FlashServer::Start(flash_, dir_.path(), &error);
            ASSERT_TRUE(server.running()) << error;
            // The body gets a path prefix to which a device number is appended.
            body(dir_.path() + "/mtd");
            EXPECT_TRUE(server.Stop());
        });
    }

    NorFlash flash_{TestLayout()};
    test::TempDir dir_;   // the mount point
    test::TempDir work_;  // images and copies
};

TEST_F(FlashServerTest, ServesSixFilesSizedAsTheirWindows)
{
    Served([&](const std::string &mtd) {
        for (int i = 0; i < kFlashDevices; ++i) {
            struct stat st {};
            ASSERT_EQ(stat((mtd + std::to_string(i)).c_str(), &st), 0) << i;
            EXPECT_EQ(uint64_t(st.st_size), flash_.Window(i).size) << i;
        }
        // Only six devices exist, so the server answers mtd6 with ENOENT.
        EXPECT_EQ(access((mtd + "6").c_str(), F_OK), -1);
    });
}

TEST_F(FlashServerTest, RequestsReadsAndWritesReachTheModel)
{
    // mtd1 starts at absolute 2*kBlock, so this fills its first block.
    flash_.SetBytes(2 * kBlock, Pattern(kBlock, 1));
    Served([&](const std::string &mtd) {
        const int fd = open((mtd + "1").c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        MtdInfoUser info{};
        ASSERT_EQ(ioctl(fd, kMemGetInfo, &info), 0) << strerror(errno);
        // The info reports the window's size: eight blocks.
        EXPECT_EQ(info.size, 8 * kBlock);
        EXPECT_EQ(info.erasesize, kBlock);

        std::vector<uint8_t> got(100);
        ASSERT_EQ(pread(fd, got.data(), got.size(), 0), 100);
        EXPECT_EQ(got, Pattern(100, 1));

        // The erase is seen by the very next read: nothing is cached.
        EraseInfoUser erase{0, kBlock};
        // Erase offsets count from the device's start: this erases absolute 2*kBlock.
        ASSERT_EQ(ioctl(fd, kMemErase, &erase), 0) << strerror(errno);
        ASSERT_EQ(pread(fd, got.data(), got.size(), 0), 100);
        EXPECT_EQ(got, std::vector<uint8_t>(100, kErasedByte));

        EraseInfoUser unaligned{100, kBlock};
        // 100 is not on a block boundary, so the model refuses.
        EXPECT_EQ(ioctl(fd, kMemErase, &unaligned), -1);
        EXPECT_EQ(errno, EINVAL);
        uint32_t unknown = 0;
        // Its size field differs from the carried table request's, and this flash has no driver
        // layout anyway, so the model knows no such request.
        EXPECT_EQ(ioctl(fd, _IOR('M', 0x1A, uint32_t), &unknown), -1);
        EXPECT_EQ(errno, ENOTTY);

        const uint8_t data[] = {0x0F, 0xF0};
        // Two bytes at the window's last byte: the model clips the write to one.
        ASSERT_EQ(pwrite(fd, data, 2, 8 * kBlock - 1), 1) << "stops at the window's end";
        errno = 0;
        // At the window's end nothing fits, which the model answers like an MTD device.
        EXPECT_EQ(pwrite(fd, data, 2, 8 * kBlock), -1);
        EXPECT_EQ(errno, ENOSPC);
        close(fd);
    });
    // Absolute 10*kBlock-1 is mtd1's last byte, erased before, so programming 0x0F into it leaves
    // 0x0F; the next byte, the first of mtd2, is untouched.
    EXPECT_EQ(flash_.Bytes(10 * kBlock - 1, 2), (std::vector<uint8_t>{0x0F, kErasedByte}));
}

TEST_F(FlashServerTest, DriverRequestsMoveTheWindowAndRewriteTheDirectory)
{
    Served([&](const std::string &mtd) {
        const int fd = open((mtd + "2").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // Moves mtd2 to blocks 18 to 20 of the 24-block array; in bounds, so accepted.
        PartitionPlacement placement{18 * kBlock, 3 * kBlock};
        ASSERT_EQ(ioctl(fd, kPlacePartition, &placement), 0) << strerror(errno);
        MtdInfoUser info{};
        ASSERT_EQ(ioctl(fd, kMemGetInfo, &info), 0);
        EXPECT_EQ(info.size, 3 * kBlock);
        const uint8_t zero = 0;
        // This byte lands at absolute 18*kBlock, checked after the server stops.
        ASSERT_EQ(pwrite(fd, &zero, 1, 0), 1);
        close(fd);
        struct stat st {};
        ASSERT_EQ(stat((mtd + "2").c_str(), &st), 0);
        // The new size shows through stat because the server lets the kernel cache no attributes.
        EXPECT_EQ(st.st_size, 3 * kBlock);

        // mtd5's window is the only one holding the directory, which SetEntry requires.
        const int dir = open((mtd + "5").c_str(), O_RDWR);
        ASSERT_GE(dir, 0);
        FisEntryInfo entry{};
        std::strcpy(entry.name, "rd.gz");
        entry.flashBase = 18 * kBlock;
        entry.size = 3 * kBlock;
        entry.dataLength = 4321;
        ASSERT_EQ(ioctl(dir, kSetFisEntry, &entry), 0) << strerror(errno);
        close(dir);
    });
    EXPECT_EQ(flash_.Bytes(18 * kBlock, 1)[0], 0);
    // Record 2 is "rd.gz" as SixPartitionLayout named it; SetEntry rewrote its base, size and data
    // length.
    EXPECT_EQ(flash_.Directory()[2], (FisRecord{.name = "rd.gz", .flashBase = 18 * kBlock, .size = 3 * kBlock, .dataLength = 4321}));
}

TEST_F(FlashServerTest, OpenWithTruncationChangesNothingAndFaultsReachTheCaller)
{
    flash_.SetBytes(0, Pattern(2 * kBlock, 5));
    const FlashSnapshot before = flash_.Dump();
    // Only the first open of mtd3 fails, with EBUSY; mtd0 is unaffected.
    flash_.AddFault({.device = 3, .op = FlashOp::Open, .call = 1, .error = EBUSY});
    Served([&](const std::string &mtd) {
        // The truncation changes nothing in the model, so the size stays the window's.
        const int fd = open((mtd + "0").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
        struct stat st {};
        ASSERT_EQ(stat((mtd + "0").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 2 * kBlock);
        EXPECT_EQ(open((mtd + "3").c_str(), O_RDONLY), -1);
        EXPECT_EQ(errno, EBUSY);
    });
    // A snapshot holds array, windows, directory and driver table but not the log, so the logged
    // calls do not count as a difference.
    EXPECT_EQ(flash_.Dump(), before) << DescribeDifference(before, flash_.Dump());
}

// flash_erase is not among them: its libmtd insists on a character device
// and on /proc/mtd or /sys/class/mtd, which a FUSE file cannot offer.
TEST_F(FlashServerTest, DebianMtdUtilsWorkOnTheServedFiles)
{
    const std::vector<uint8_t> image = Pattern(3 * kBlock + 777, 42);
    const std::string imagePath = work_.path() + "/image";
    WriteFile(imagePath, image);
    // Zeros over mtd1 and mtd2 (blocks 2 to 17): writes only clear bits, so the image appears only
    // if flashcp erases first.
    flash_.SetBytes(2 * kBlock, std::vector<uint8_t>(16 * kBlock, 0));
    Served([&](const std::string &mtd) {
        EXPECT_EQ(RunProgram({"/usr/sbin/flashcp", imagePath, mtd + "1"}), 0);

        EXPECT_EQ(RunProgram({"/usr/sbin/flash_lock", mtd + "2"}), 0);
        // flash_lock locked all of mtd2, so flashcp's erase is refused.
        EXPECT_NE(RunProgram({"/usr/sbin/flashcp", imagePath, mtd + "2"}), 0) << "a locked device refuses";
        EXPECT_EQ(RunProgram({"/usr/sbin/flash_unlock", mtd + "2"}), 0);
        // Erases all eight blocks of mtd2.
        EXPECT_EQ(RunProgram({"/usr/sbin/mtd_debug", "erase", mtd + "2", "0", std::to_string(8 * kBlock)}), 0);
    });
    std::vector<uint8_t> expected = image;
    expected.resize(8 * kBlock, 0);
    // flashcp erases only the four blocks the image touches: its bytes, then erased bytes up to
    // 4*kBlock, then the zeros left from before.
    std::fill(expected.begin() + image.size(), expected.begin() + 4 * kBlock, kErasedByte);
    EXPECT_EQ(flash_.DeviceBytes(1), expected);
    EXPECT_EQ(flash_.DeviceBytes(2), std::vector<uint8_t>(8 * kBlock, kErasedByte));
    // Absolute 10*kBlock is mtd2's first block, which flash_unlock cleared.
    EXPECT_FALSE(flash_.IsLocked(10 * kBlock));
}

TEST_F(FlashServerTest, DdCopiesADeviceOutAndBack)
{
    flash_.SetBytes(0, Pattern(2 * kBlock, 7));
    const std::string copy = work_.path() + "/copy";
    Served([&](const std::string &mtd) {
        // dd reads 16 KiB at a time, several reads per erase block.
        ASSERT_EQ(RunProgram({"/bin/dd", "if=" + mtd + "0", "of=" + copy, "bs=16384", "status=none"}), 0);
        EXPECT_EQ(test::ReadBytes(copy), Pattern(2 * kBlock, 7));
        const int fd = open((mtd + "0").c_str(), O_RDWR);
        // The erase is needed: a write over the unchanged bytes could only clear bits.
        EraseInfoUser erase{0, 2 * kBlock};
        ASSERT_EQ(ioctl(fd, kMemErase, &erase), 0);
        close(fd);
        // 128 KiB is all of mtd0, so dd copies it back in one write.
        ASSERT_EQ(RunProgram({"/bin/dd", "if=" + copy, "of=" + mtd + "0", "bs=131072", "status=none"}), 0);
    });
    EXPECT_EQ(flash_.DeviceBytes(0), Pattern(2 * kBlock, 7));
}

TEST_F(FlashServerTest, MountFlashIntoLinksTheDevicesOfASandboxRoot)
{
    flash_.SetBytes(0, Pattern(64, 3));
    test::RunInSandbox([&] {
        // The mount point's directory doubles as the sandbox root.
        const std::string root = dir_.path();
        ASSERT_EQ(mkdir((root + "/dev").c_str(), 0755), 0);
        const pid_t server = MountFlashInto(root, flash_);
        ASSERT_GT(server, 0);
        char target[64] = {};
        ASSERT_GT(readlink((root + "/dev/mtd0").c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "/dev/.flash/mtd0");

        const pid_t pid = fork();
        if (pid == 0) {
            uint8_t got[64];
            // The child takes the sandbox root as its own so that the link's absolute target
            // resolves.
            const bool ok = chroot(root.c_str()) == 0 && chdir("/") == 0;
            const int fd = ok ? open("/dev/mtd0", O_RDONLY) : -1;
            // Exits 0 only when the first 64 bytes match the pattern set before mounting.
            _exit(fd >= 0 && read(fd, got, 64) == 64 && memcmp(got, Pattern(64, 3).data(), 64) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The server was released, so it is stopped by hand; Serve turns SIGTERM into exit status
        // 0.
        kill(server, SIGTERM);
        waitpid(server, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    });
}

TEST_F(FlashServerTest, AReleasedServerEndsWithTheProcessThatStartedIt)
{
    test::RunInSandbox([&] {
        // Orphans come back to this process, so the server can be waited for.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        const pid_t starter = fork();
        if (starter == 0) {
            // Started in a child that releases the server and exits at once; its death sends the
            // server SIGTERM.
            FlashServer server = FlashServer::Start(flash_, dir_.path());
            pid_t pid = server.Release();
            (void)!write(pipeFds[1], &pid, sizeof(pid));
            _exit(0);
        }
        pid_t server = -1;
        ASSERT_EQ(read(pipeFds[0], &server, sizeof(server)), ssize_t(sizeof(server)));
        ASSERT_GT(server, 0);
        int status = 0;
        waitpid(starter, &status, 0);
        // The orphaned server was reparented to this subreaper and ended by itself once the
        // starter exited.
        ASSERT_EQ(waitpid(server, &status, 0), server);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    });
}

}  // namespace
}  // namespace vela::appliance
