/*
 * Writes, reads and checks the mark of a backup directory, and keeps the chain state of the
 * current run. A mark is text: a token line, a commit line, a "dir" line with the directory's
 * inode, then one line per entry with its kind, its inode and size where that kind has them, and
 * its name. MarkText builds this text from the disk as it stands, and UPDTWriteBackupMark stores
 * it through UPDTWriteWhole. UPDTReadBackupMark parses a stored mark, builds the text again from
 * the disk, and accepts the mark only when the two texts are equal. The chain token and the two
 * hold flags are process-wide state that UPDTIsPending consults.
 */
#include "updater/common/backup_mark.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/own_file.h"
#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "updater/common/exec_util.h"
#include "updater/common/file_read.h"
#include "updater/common/log.h"
#include "updater/common/package_file.h"

namespace {

constexpr const char kSourceName[] = "updater";
// Largest mark text read back; UPDTReadText turns a longer file into an empty string, which reads
// as Invalid.
constexpr size_t kCbMarkMax = 64 * 1024;
constexpr size_t kCchToken = 16;
constexpr const char kTempSuffix[] = ".new";
constexpr const char kProbeName[] = ".updater-probe";

// These arrays are indexed by UPDT_MARK_COMMIT and UPDT_MARK_ENTRY::Kind values, so their order
// must match those enums' order; ParseMark maps the words back to values by their index.
constexpr const char *kCommitNames[] = {"self", "flash", "boot"};
constexpr const char *kKindNames[] = {"file", "tree", "none", "gone"};

// Empty until UPDTChainToken draws one or UPDTSetChainToken sets one; UPDTIsPending compares marks
// against it as it stands.
std::string gChainToken;
bool gfChainHoldsFlash = false;
bool gfChainHoldsBoot = false;

std::string NewToken()
{
    uint8_t rgb[kCchToken / 2] = {};
    vela::UniqueFd random(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!random.valid() || UPDTReadFull(random.get(), rgb, sizeof(rgb)) != ssize_t(sizeof(rgb))) {
        // Tokens only tell chains apart on one appliance; the time and the
        // process will do when the kernel's source cannot be read.
        const uint64_t fallback = uint64_t(time(nullptr)) * 2654435761u ^ uint64_t(getpid()) << 32;
        // The fallback is eight bytes wide, the same as rgb, so all of rgb is filled.
        memcpy(rgb, &fallback, sizeof(rgb));
    }
    char szToken[kCchToken + 1];
    // Two hex digits per byte. Each snprintf also writes a terminating zero that the next call
    // overwrites, and the last zero lands in szToken's final byte.
    for (size_t i = 0; i < sizeof(rgb); ++i) {
        snprintf(szToken + 2 * i, 3, "%02x", rgb[i]);
    }
    return std::string(szToken, kCchToken);
}

bool ValidToken(std::string_view token)
{
    // Exactly 16 lowercase hex characters, the form NewToken produces.
    return token.size() == kCchToken && token.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A name of the backup's own directory: no separator, no line end.
bool ValidName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\n") == std::string_view::npos;
}

std::string JoinPath(const char *szDir, std::string_view name)
{
    return std::string(szDir) + "/" + std::string(name);
}

template <size_t N>
int IndexOf(const char *const (&rgszNames)[N], std::string_view name)
{
    for (size_t i = 0; i < N; ++i) {
        if (name == rgszNames[i]) {
            return int(i);
        }
    }
    return -1;
}

// "<kind> [<inode> [<size>]] <name>" for the entry as it stands now; false
// when it does not stand as its kind says.
bool DescribeEntry(const char *szDir, const UPDT_MARK_ENTRY &entry, std::string *pLine)
{
    const std::string path = JoinPath(szDir, entry.name);
    struct stat st;
    std::ostringstream line;
    // entry.kind indexes kKindNames directly, so the kind word comes straight from the enum value.
    line << kKindNames[int(entry.kind)] << ' ';
    switch (entry.kind) {
    case UPDT_MARK_ENTRY::Kind::File:
        // lstat, so a link standing at the name fails both the File and the Tree check instead of
        // being followed.
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return false;
        }
        // For example, a 4096-byte copy at inode 1234 named img gives "file 1234 4096 img".
        line << uint64_t(st.st_ino) << ' ' << uint64_t(st.st_size) << ' ';
        break;
    case UPDT_MARK_ENTRY::Kind::Tree:
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return false;
        }
        line << uint64_t(st.st_ino) << ' ';
        break;
    // None and Gone attest no file, so only the kind and the name are written and nothing is
    // checked on disk.
    case UPDT_MARK_ENTRY::Kind::None:
    case UPDT_MARK_ENTRY::Kind::Gone:
        break;
    }
    line << entry.name << '\n';
    *pLine = line.str();
    return true;
}

bool DescribeDir(const char *szDir, std::string *pLine)
{
    struct stat st;
    if (lstat(szDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    *pLine = "dir " + std::to_string(uint64_t(st.st_ino)) + "\n";
    return true;
}

// The whole text of the mark as the directory and its entries stand now.
bool MarkText(const char *szDir, const UPDT_BACKUP_MARK &mark, std::string *pText)
{
    if (!ValidToken(mark.token)) {
        return false;
    }
    // Entries follow in the mark's order, so a mark that was read back rebuilds to the same text
    // only if its entries keep that order.
    std::string text = "token " + mark.token + "\ncommit " + kCommitNames[int(mark.commit)] + "\n";
    std::string line;
    if (!DescribeDir(szDir, &line)) {
        return false;
    }
    text += line;
    for (const UPDT_MARK_ENTRY &entry : mark.entries) {
        // One bad name, or one entry no longer of its kind, fails the whole text, and so fails the
        // write or the check.
        if (!ValidName(entry.name) || !DescribeEntry(szDir, entry, &line)) {
            return false;
        }
        text += line;
    }
    *pText = text;
    return true;
}

// Reads back the token, the commit and the entries' kinds and names; the
// inodes and sizes are checked by comparing the whole text with one made
// afresh.
bool ParseMark(const std::string &text, UPDT_BACKUP_MARK *pMark)
{
    std::istringstream lines(text);
    std::string line;
    if (!std::getline(lines, line) || !line.starts_with("token ") || !ValidToken(line.substr(6))) {
        return false;
    }
    pMark->token = line.substr(6);
    int commit = -1;
    if (!std::getline(lines, line) || !line.starts_with("commit ") || (commit = IndexOf(kCommitNames, line.substr(7))) < 0) {
        return false;
    }
    pMark->commit = UPDT_MARK_COMMIT(commit);
    if (!std::getline(lines, line) || !line.starts_with("dir ")) {
        return false;
    }
    pMark->entries.clear();
    while (std::getline(lines, line)) {
        const size_t blank = line.find(' ');
        // A line with no blank, or with an unknown kind word, fails the parse.
        const int kind = blank == std::string::npos ? -1 : IndexOf(kKindNames, std::string_view(line).substr(0, blank));
        if (kind < 0) {
            return false;
        }
        // The name follows the numbers of its kind and may hold blanks.
        size_t at = blank + 1;
        // File lines carry an inode and a size, Tree lines an inode, None and Gone nothing. For
        // "file 12 34 a b", blank is 4, the two skips move at to 8 and then to 11, and the name is
        // "a b".
        for (int cNumbers = kind == 0 ? 2 : kind == 1 ? 1 : 0; cNumbers > 0; --cNumbers) {
            const size_t next = line.find(' ', at);
            if (next == std::string::npos) {
                return false;
            }
            at = next + 1;
        }
        // The numbers are not kept: UPDTReadBackupMark checks them by building the text again from
        // the disk.
        pMark->entries.push_back({UPDT_MARK_ENTRY::Kind(kind), line.substr(at)});
    }
    // getline also accepts a last line that has no line end, so this rejects a text cut off in the
    // middle of a line.
    return text.ends_with('\n');
}

}  // namespace

std::string UPDTReadMarkText(const std::string &path, bool *pfPresent)
{
    struct stat st;
    // errno from a failed open tells an absent name (ENOENT) apart from one that stands but is not
    // a readable regular file. The latter counts as present, so its empty text reads as Invalid
    // rather than Absent.
    const vela::UniqueFd fd = UPDTOpenRegular(path.c_str(), &st);
    *pfPresent = fd.valid() || errno != ENOENT;
    // This updater writes its marks as files of its own with one name; any
    // other (another user's, above all in "/tmp", where a group update on
    // an eMMC model keeps its volume) was not made by it.
    return fd.valid() && vela::IsOwnSoleFile(st) ? UPDTReadText(fd.get(), kCbMarkMax) : std::string();
}

namespace {

// All of text into fd; false with errno from the write that failed, which
// tells a file system without room (ENOSPC) from others.
bool WriteAll(int fd, std::string_view text)
{
    // Loops because write may take only part of the text. EINTR is retried, and a zero-byte write
    // is turned into EIO so the caller always has an errno.
    while (!text.empty()) {
        const ssize_t cb = write(fd, text.data(), text.size());
        if (cb < 0 && errno == EINTR) {
            continue;
        }
        if (cb <= 0) {
            errno = cb == 0 ? EIO : errno;
            return false;
        }
        text.remove_prefix(size_t(cb));
    }
    return true;
}

}  // namespace

bool UPDTWriteWhole(const char *szDir, std::string_view name, std::string_view text)
{
    const std::string path = JoinPath(szDir, name);
    const std::string temp = path + kTempSuffix;
    (void)unlink(temp.c_str());
    {
        // O_EXCL with O_NOFOLLOW creates a new file and never writes through a link or a file
        // already at the temporary name; that is why a stale one is unlinked just before.
        vela::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The data is fsynced before the rename, so the name never points at a file whose contents
        // the device has not acknowledged.
        if (!fd.valid() || !WriteAll(fd.get(), text) || fsync(fd.get()) != 0) {
            // errno is saved before the logging and the unlink, which may change it, and is
            // restored for the caller.
            const int error = errno;
            UPDT_LOG("fail to write [%s]: (%d) %s", temp.c_str(), error, strerror(error));
            (void)unlink(temp.c_str());
            errno = error;
            return false;
        }
    }
    // rename replaces any old mark in one step, and the directory sync makes the new name durable.
    // When rename fails, the temporary file is still there and is removed.
    if (rename(temp.c_str(), path.c_str()) != 0 || !UPDTSyncDir(szDir)) {
        const int error = errno;
        UPDT_LOG("fail to put [%s] in place: (%d) %s", path.c_str(), error, strerror(error));
        (void)unlink(temp.c_str());
        errno = error;
        return false;
    }
    return true;
}

const UPDT_MARK_ENTRY *UPDT_BACKUP_MARK::Find(std::string_view name) const
{
    for (const UPDT_MARK_ENTRY &entry : entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

UPDT_MARK_STATE UPDTReadBackupMark(const char *szDir, const char *szMarkName, UPDT_BACKUP_MARK *pMark,
                                   UPDT_MARK_FILE file)
{
    bool fPresent = false;
    std::string text;
    // Package marks are read the way the package's other files are read; Own marks are read only
    // as root's files with one name.
    if (file == UPDT_MARK_FILE::Package) {
        UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
        text = UPDTReadPackageText(szDir, szMarkName, kCbMarkMax, &state);
        fPresent = state != UPDT_PACKAGE_FILE::Absent;
    } else {
        text = UPDTReadMarkText(JoinPath(szDir, szMarkName), &fPresent);
    }
    // Only a name with nothing standing there is Absent; a file that stands but is unreadable,
    // empty or too large is Invalid.
    if (!fPresent) {
        return UPDT_MARK_STATE::Absent;
    }
    std::string now;
    // Building the text again from the disk and comparing catches any change: another directory
    // inode (a copied or moved backup), a changed inode or size of an entry, or a file no longer
    // of its kind. pMark may already be partly filled when this returns Invalid.
    if (text.empty() || !ParseMark(text, pMark) || !MarkText(szDir, *pMark, &now) || now != text) {
        return UPDT_MARK_STATE::Invalid;
    }
    return UPDT_MARK_STATE::Valid;
}

bool UPDTWriteBackupMark(const char *szDir, const char *szMarkName, const UPDT_BACKUP_MARK &mark)
{
    std::string text;
    // The text is built before writing, so a mark is never written for entries that do not stand
    // as their kinds say.
    if (!MarkText(szDir, mark, &text)) {
        UPDT_LOG("fail to describe the backup in %s", szDir);
        return false;
    }
    if (!UPDTWriteWhole(szDir, szMarkName, text)) {
        UPDT_LOG("fail to mark [%s] complete", szDir);
        return false;
    }
    return true;
}

bool UPDTRemoveBackupMark(const char *szDir, const char *szMarkName)
{
    const std::string path = JoinPath(szDir, szMarkName);
    // An absent mark counts as removed; only another unlink error fails.
    const bool fMarked = unlink(path.c_str()) == 0;
    if (!fMarked && errno != ENOENT) {
        UPDT_LOG("fail to remove %s [%d]", path.c_str(), -1);
        return false;
    }
    // A write of the mark cut off before its rename left this behind. It
    // never marks anything, so it goes after the mark and a failure to
    // remove it leaves nothing pending.
    const std::string temp = path + kTempSuffix;
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        UPDT_LOG("fail to remove %s [%d]", temp.c_str(), -1);
    }
    // The directory is synced only when a mark was actually unlinked, so removing a mark that was
    // never there touches nothing.
    if (fMarked && !UPDTSyncDir(szDir)) {
        UPDT_LOG("fail to sync %s: (%d) %s", szDir, errno, strerror(errno));
        return false;
    }
    return true;
}

const std::string &UPDTChainToken()
{
    // Drawn lazily at the first call, unless UPDTSetChainToken has set one before.
    if (gChainToken.empty()) {
        gChainToken = NewToken();
    }
    return gChainToken;
}

void UPDTSetChainToken(std::string_view token)
{
    gChainToken = token;
}

// Any which other than Flash sets the Boot flag, Self included.
void UPDTSetChainHolds(UPDT_MARK_COMMIT which, bool fHeld)
{
    (which == UPDT_MARK_COMMIT::Flash ? gfChainHoldsFlash : gfChainHoldsBoot) = fHeld;
}

bool UPDTChainHolds(UPDT_MARK_COMMIT which)
{
    // Self yields false: a mark that ends on its own has nothing that holds it.
    return which == UPDT_MARK_COMMIT::Flash ? gfChainHoldsFlash : which == UPDT_MARK_COMMIT::Boot && gfChainHoldsBoot;
}

UPDT_MARK_COMMIT UPDTChainCommit()
{
    // Flash takes precedence: when both marks are held, the chain ends with the flash's mark.
    return gfChainHoldsFlash  ? UPDT_MARK_COMMIT::Flash
           : gfChainHoldsBoot ? UPDT_MARK_COMMIT::Boot
                              : UPDT_MARK_COMMIT::Self;
}

bool UPDTIsPending(const UPDT_BACKUP_MARK &mark)
{
    // Reads gChainToken directly, not through UPDTChainToken, so while it is empty no Flash or
    // Boot mark matches, because a valid token is never empty.
    return mark.commit == UPDT_MARK_COMMIT::Self || (mark.token == gChainToken && UPDTChainHolds(mark.commit));
}

bool UPDTCanEndBackupIn(const char *szDir)
{
    // Any earlier probe is removed first because O_EXCL refuses a name that already exists.
    const std::string probe = JoinPath(szDir, kProbeName);
    (void)unlink(probe.c_str());
    bool fDone = false;
    {
        vela::UniqueFd fd(open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Create, write one byte and fsync inside the scope, so the descriptor is closed before
        // the probe is unlinked.
        fDone = fd.valid() && VLIBCProcWrite(fd.get(), "1", 1) == 1 && fsync(fd.get()) == 0;
    }
    const int error = errno;
    // unlink is always attempted, even after a failed write. The directory is synced only when
    // both the unlink and the write succeeded, so the probe's removal is made durable too.
    fDone = unlink(probe.c_str()) == 0 && fDone && UPDTSyncDir(szDir);
    if (!fDone) {
        UPDT_LOG("cannot write, sync and remove in %s: (%d) %s", szDir, error, strerror(error));
    }
    return fDone;
}

bool UPDTSyncDir(const char *szDir)
{
    // O_NOFOLLOW refuses a link in place of the directory; an fsync of the directory's own
    // descriptor makes its entries' names durable.
    vela::UniqueFd fd(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() && fsync(fd.get()) == 0;
}
