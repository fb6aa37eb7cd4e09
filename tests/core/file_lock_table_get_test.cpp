/*
 * Tests of the per-thread lock table. VLIBCFileLockTableGet gives each thread its own array of
 * FILE_LOCK_ENTRY rows, each a lock file path with a bit, a stream and two state words, ended by
 * an empty row. The tests compare the rows with kExpectedRows and check that a table is made on
 * first use in a thread. They also check that its streams are closed by
 * VLIBCFileLockTableCloseAll, in the child after a fork, and when the thread ends. Tests that open
 * the real lock paths first put a tmpfs over /run inside a child process, so no files outside the
 * test are touched.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "core/vlibc.h"
#include "support/child_sandbox.h"
#include "support/temp_dir.h"

namespace {

using vela::test::RunInChild;

// Holds only the two fields a new table must carry unchanged; the stream and state words are
// checked separately.
struct ExpectedRow {
    const char *szPath;
    uint32_t bit;
};

// Other programs of the appliance address the lock files by these values.
constexpr ExpectedRow kExpectedRows[] = {
    {"/run/velasdk/lock/lock_velainfo", 0x800},
    {"/run/velasdk/lock/lock_pw", 0x10},
    {"/run/velasdk/lock/lock_gr", 0x20},
    {"/run/velasdk/lock/lock_rc", 0x80},
    {"/run/velasdk/lock/lock_host", 0x100},
    {"/run/velasdk/lock/lock_smb", 0x40},
    {"/run/velasdk/lock/lock_exports", 0x200},
    {"/run/velasdk/lock/lock_nw", 0x400},
    {"/run/velasdk/lock/lock_apple", 0x1000},
    {"/run/velasdk/lock/lock_snmp", 0x2000},
    {"/run/velasdk/lock/lock_win", 0x4000},
    {"/run/velasdk/lock/lock_tapebkp", 0x8000},
    {"/run/velasdk/lock/lock_connect", 0x10000},
    {"/run/velasdk/lock/lock_usbidmap", 0x20000},
    {"/run/velasdk/lock/lock_duseruid", 0x40000},
    {"/run/velasdk/lock/lock_dusergid", 0x80000},
    {"/run/velasdk/lock/lock_fstab", 0x100000},
    {"/run/velasdk/lock/lock_hotswap", 0x200000},
    {"/run/velasdk/lock/lock_space", 0x400000},
    {"/run/velasdk/lock/lock_ttys1", 0x800000},
    {"/run/velasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/velasdk/lock/lock_velamount", 0x2000000},
    {"/run/velasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/velasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/velasdk/lock/lock_pkg", 0x10000000},
    {"/run/velasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/velasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/velasdk/lock/lock_sftp_currlog", 0x80000000},
};
// Adding or dropping a table row without updating this list stops the build, not just this test.
static_assert(std::size(kExpectedRows) == FILE_LOCK_TABLE_ROWS);

// F_GETFD fails on a descriptor number that no longer refers to an open file, so this tells
// whether a stream's old descriptor was really closed.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// In a child: the real lock directory on a private tmpfs, with every lock
// file of the thread's table opened there as another program would.
std::string OpenAllLockFiles(FILE_LOCK_ENTRY *pTable, std::vector<int> &fds)
{
    // Done first so that the tmpfs mounts below are made in private mounts and not over the host's
    // /run.
    if (std::string why = vela::test::EnterPrivateMounts(); !why.empty()) {
        return why;
    }
    if (std::string why = vela::test::MountTmpfs("/run"); !why.empty()) {
        return why;
    }
    // The lock directory is made on the fresh /run and then covered by a tmpfs of its own.
    if (mkdir("/run/velasdk", 0755) != 0 || mkdir("/run/velasdk/lock", 0755) != 0) {
        return vela::test::Errno("mkdir /run/velasdk/lock");
    }
    if (std::string why = vela::test::MountTmpfs("/run/velasdk/lock"); !why.empty()) {
        return why;
    }
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        // "a+" creates a missing file without truncating an existing one, so every row gets a
        // stream.
        pTable[i].pFile = fopen(pTable[i].szPath, "a+");
        if (pTable[i].pFile == nullptr) {
            return vela::test::Errno(pTable[i].szPath);
        }
        fds.push_back(fileno(pTable[i].pFile));
        // Nonzero markers, so the later checks can tell cleared state words (0) from untouched
        // ones.
        pTable[i].state1 = 7;
        pTable[i].state2 = 9;
    }
    return "";
}

// fState2Cleared says which closer ran: the fork handler zeroes both state words, while CloseAll
// zeroes only state1, so in that case state2 must still be nonzero.
std::string CheckAllClosed(const FILE_LOCK_ENTRY *pTable, const std::vector<int> &fds,
                           bool fState2Cleared)
{
    for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
        // A row counts as closed only if its pointer is null and its old descriptor is no longer
        // open; checking the descriptor as well catches a pointer that was cleared without an
        // fclose.
        if (pTable[i].pFile != nullptr || IsOpen(fds[i]) || pTable[i].state1 != 0 ||
            (pTable[i].state2 == 0) != fState2Cleared) {
            return std::string("row not closed and cleared: ") + pTable[i].szPath;
        }
    }
    return "";
}

TEST(FileLockTable, NewTableHasTheRowsInOrderThenTheTerminator)
{
    // A thread of its own, so that the table is new.
    std::thread([] {
        const FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        ASSERT_NE(nullptr, pTable);
        for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(kExpectedRows[i].szPath, pTable[i].szPath);
            EXPECT_EQ(kExpectedRows[i].bit, pTable[i].bit);
            EXPECT_EQ(nullptr, pTable[i].pFile);
            EXPECT_EQ(0, pTable[i].state1);
            EXPECT_EQ(0, pTable[i].state2);
        }
        // The array holds FILE_LOCK_TABLE_ROWS rows plus one terminator with an empty path, a zero
        // bit and a null stream.
        const FILE_LOCK_ENTRY &end = pTable[FILE_LOCK_TABLE_ROWS];
        EXPECT_STREQ("", end.szPath);
        EXPECT_EQ(0u, end.bit);
        EXPECT_EQ(nullptr, end.pFile);
    }).join();
}

TEST(FileLockTable, OneTablePerThread)
{
    // Within one thread, every call returns the same table; another thread gets a different one.
    FILE_LOCK_ENTRY *pMine = VLIBCFileLockTableGet();
    ASSERT_NE(nullptr, pMine);
    EXPECT_EQ(pMine, VLIBCFileLockTableGet());
    FILE_LOCK_ENTRY *pOther = nullptr;
    std::thread([&] { pOther = VLIBCFileLockTableGet(); }).join();
    EXPECT_NE(nullptr, pOther);
    EXPECT_NE(pMine, pOther);
}

TEST(FileLockTable, CloseAllInAThreadWithoutTableCreatesOne)
{
    int result = -2;
    FILE_LOCK_ENTRY *pTable = nullptr;
    std::thread([&] {
        // CloseAll in a thread that never asked for a table still returns 0, and afterwards Get
        // finds a table in place.
        result = VLIBCFileLockTableCloseAll();
        pTable = VLIBCFileLockTableGet();
    }).join();
    EXPECT_EQ(0, result);
    EXPECT_NE(nullptr, pTable);
}

TEST(FileLockTable, ForkedChildHasTheLockFilesClosed)
{
    VELA_EXPECT_CHILD_OK([] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        std::vector<int> fds;
        if (std::string why = OpenAllLockFiles(pTable, fds); !why.empty()) {
            return why;
        }
        // A plain fork: the handler registered at start-up does the work.
        std::string inChild = RunInChild([&] { return CheckAllClosed(pTable, fds, true); });
        if (!inChild.empty()) {
            return inChild;
        }
        // The handler acts only in the child: the parent's rows must keep their streams,
        // descriptors and the state1 marker of 7.
        for (int i = 0; i < FILE_LOCK_TABLE_ROWS; ++i) {
            if (pTable[i].pFile == nullptr || !IsOpen(fds[i]) || pTable[i].state1 != 7) {
                return std::string("parent lost its lock file ") + pTable[i].szPath;
            }
        }
        return std::string();
    });
}

TEST(FileLockTable, CloseAllClosesEveryFileAndReportsAFailedClose)
{
    VELA_EXPECT_CHILD_OK([] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        std::vector<int> fds;
        if (std::string why = OpenAllLockFiles(pTable, fds); !why.empty()) {
            return why;
        }
        if (VLIBCFileLockTableCloseAll() != 0) {
            return std::string("CloseAll of healthy files failed");
        }
        // Only the first state word is cleared here; the fork handler
        // clears both.
        if (std::string why = CheckAllClosed(pTable, fds, false); !why.empty()) {
            return why;
        }
        // A stream whose buffered bytes cannot be written fails to close.
        pTable[3].pFile = fopen("/dev/full", "w");
        fputs("pending", pTable[3].pFile);
        pTable[20].pFile = fopen("/dev/null", "r");
        int fd20 = fileno(pTable[20].pFile);
        if (VLIBCFileLockTableCloseAll() != -1) {
            return std::string("failed close not reported");
        }
        // Both pointers must be null, so even the stream that failed to close is cleared from its
        // row.
        if (pTable[3].pFile != nullptr || pTable[20].pFile != nullptr || IsOpen(fd20)) {
            return std::string("walk stopped at the failed close");
        }
        return std::string();
    });
}

TEST(FileLockTable, EndingThreadClosesItsFiles)
{
    vela::test::TempDir dir;
    std::string path = dir.path() + "/lock";
    int fd = -1;
    std::thread([&] {
        FILE_LOCK_ENTRY *pTable = VLIBCFileLockTableGet();
        ASSERT_NE(nullptr, pTable);
        // The stream is put straight into row 5 and nothing here closes it, so after the join only
        // the thread's end can have closed its descriptor.
        pTable[5].pFile = fopen(path.c_str(), "w");
        ASSERT_NE(nullptr, pTable[5].pFile);
        fd = fileno(pTable[5].pFile);
    }).join();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(IsOpen(fd));
}

TEST(FileLockTable, KeyThatCannotBeCreatedIsNeverUsed)
{
    VELA_EXPECT_CHILD_OK([] {
        vela::test::TempDir dir;
        if (std::string why = vela::test::EnterPrivateMounts(); !why.empty()) {
            return why;
        }
        vela::test::SyslogCapture log;
        if (std::string why = log.Start(dir.path()); !why.empty()) {
            return "skip: " + why;
        }
        pthread_key_t key;
        // Takes every free key, so the pthread_key_create inside VLIBCFileLockTableInit fails.
        while (pthread_key_create(&key, nullptr) == 0) {
        }
        errno = 0;
        VLIBCFileLockTableInit();
        // The log must carry the failure with the text of EAGAIN, the error pthread_key_create
        // gives when no key is left.
        if (std::string why = log.Expect(LOG_USER | LOG_ERR, "file_lock_table_get:%d Failed to create key "
                                                  "(Resource temporarily unavailable)");
            !why.empty()) {
            return why;
        }
        // A thread without a table: nothing may land in the slot of a key
        // that someone else may own.
        FILE_LOCK_ENTRY *pTable = reinterpret_cast<FILE_LOCK_ENTRY *>(1);
        int code = 0;
        std::thread([&] {
            pTable = VLIBCFileLockTableGet();
            code = VLIBCErrorGetCode();
            // The fork-child handler also runs in this thread, which has no table and no key, and
            // must come through without the key as well.
            VLIBCFileLockTableAtForkChild();
        }).join();
        if (pTable != nullptr || code != ERR_SYSTEM_CALL) {
            return std::string("table handed out without a key");
        }
        return std::string();
    });
}

}  // namespace
