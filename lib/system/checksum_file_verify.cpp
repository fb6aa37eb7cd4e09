#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"
#include "system/checksum_internal.h"

namespace {

using vela::checksum::LineText;
using vela::checksum::ParseNumber;

constexpr size_t kCbLine = 512;
constexpr mode_t kWorkFileMode = 0600;

// Sums over the verified lines, kept in 64 bits: positions of files above
// 1 GiB already pass 2^31.
struct ListSums {
    int64_t sizes = 0;
    int64_t positions = 0;
    int64_t sums = 0;
};

std::string JoinPath(const char *szDir, const char *szName)
{
    return std::string(szDir) + '/' + szName;
}

// A trailer's sum may come from a writer that kept 32-bit sums and let them
// wrap; the low 32 bits of both agree either way.
bool SameSum(int64_t listed, int64_t counted)
{
    return static_cast<uint32_t>(listed) == static_cast<uint32_t>(counted);
}

// How a line failed: its code, what is at fault and why, in a few words.
struct Verdict {
    int err = 0;
    CHECKSUM_FAULT fault = CHECKSUM_FAULT_NONE;
    std::string reason;
};

Verdict Fail(int err, CHECKSUM_FAULT fault, std::string reason)
{
    return {err, fault, std::move(reason)};
}

std::string Because(const std::string &what, int error)
{
    return what + ": " + strerror(error);
}

const std::string kCksum = SZ_CKSUM_PROGRAM;
const std::string kWorkFileName = SZF_CKSUM_TMP;

// The work file holds the reference line of one entry. It is made anew for
// each entry (a name left in the shared /tmp, perhaps a link planted there,
// is removed, never written through) and removed again when done.
class WorkFile {
public:
    WorkFile() = default;
    WorkFile(const WorkFile &) = delete;
    WorkFile &operator=(const WorkFile &) = delete;
    ~WorkFile()
    {
        if (created_) {
            unlink(SZF_CKSUM_TMP);
        }
    }

    // False with errno telling why.
    bool Create()
    {
        if (unlink(SZF_CKSUM_TMP) != 0 && errno != ENOENT) {
            return false;
        }
        fd_.reset(open(SZF_CKSUM_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kWorkFileMode));
        created_ = fd_.valid();
        return created_;
    }
    // The whole text, or false with errno telling why (ENOSPC for a write
    // that took nothing).
    bool Write(std::string_view text) const
    {
        while (!text.empty()) {
            const ssize_t cb = write(fd_.get(), text.data(), text.size());
            if (cb < 0 && errno == EINTR) {
                continue;
            }
            if (cb <= 0) {
                if (cb == 0) {
                    errno = ENOSPC;
                }
                return false;
            }
            text.remove_prefix(static_cast<size_t>(cb));
        }
        return true;
    }
    void Close() { fd_.reset(); }

private:
    vela::UniqueFd fd_;
    bool created_ = false;
};

std::string CksumEnd(int status)
{
    if (status < 0) {
        return kCksum + " could not be waited for";
    }
    if (WIFSIGNALED(status)) {
        return kCksum + " was ended by signal " + std::to_string(WTERMSIG(status));
    }
    return kCksum + " ended with status " + std::to_string(WEXITSTATUS(status));
}

// *pfPrinted: the program printed something for the entry.
Verdict WriteCksumOutput(const std::string &path, const WorkFile &work, bool *pfPrinted)
{
    // A program that is not there would only show as the status of a child
    // that could not run it.
    if (access(SZ_CKSUM_PROGRAM, X_OK) != 0) {
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK, Because("cannot start " + kCksum, errno));
    }
    vela::UniquePipe output(VLIBCProcPopen(SZ_CKSUM_PROGRAM, "r", "-o", "3", path.c_str(), nullptr));
    if (!output) {
        char szCode[16];
        snprintf(szCode, sizeof(szCode), "0x%04X", VLIBCErrorGetCode());
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK,
                    "cannot start " + kCksum + " [" + szCode + "]");
    }
    std::array<char, kCbLine> line{};
    while (VLIBCProcFgets(line.data(), static_cast<int>(line.size()), output.get()) != nullptr) {
        if (line[0] == '\0') {
            continue;
        }
        *pfPrinted = true;
        if (!work.Write(line.data())) {
            return Fail(ERR_WRITE_FAILED, CHECKSUM_FAULT_CHECK, Because("cannot write " + kWorkFileName, errno));
        }
    }
    const int status = output.Close();
    if (status != 0) {
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK, CksumEnd(status));
    }
    return {};
}

Verdict WriteFixedText(const WorkFile &work, std::string_view text)
{
    if (!work.Write(text)) {
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK, Because("cannot write " + kWorkFileName, errno));
    }
    return {};
}

Verdict WriteReference(const std::string &path, const struct stat &st, WorkFile &work, bool *pfPrinted)
{
    if (!work.Create()) {
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK, Because("cannot create " + kWorkFileName, errno));
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        *pfPrinted = true;
        return WriteFixedText(work, "0 0\n");
    }
    if (S_ISLNK(st.st_mode)) {
        *pfPrinted = true;
        return WriteFixedText(work, "0 " + std::to_string(static_cast<int64_t>(st.st_size)) + '\n');
    }
    return WriteCksumOutput(path, work, pfPrinted);
}

// A sample that failed: the file's own doing when it does not fit its line,
// a fault of this system when a call on it failed.
Verdict SampleFailure(int err, int sysErrno)
{
    if (err == ERR_OUT_OF_RANGE) {
        return Fail(err, CHECKSUM_FAULT_FILE, "it is larger than its line allows");
    }
    if (err == ERR_READ_FAILED && sysErrno == 0) {
        return Fail(err, CHECKSUM_FAULT_FILE, "it ends before the sampled position of its line");
    }
    return Fail(err, CHECKSUM_FAULT_CHECK, Because("cannot sample it", sysErrno));
}

Verdict VerifyFileLine(const char *szDir, std::string_view text, ListSums &sums)
{
    CHECKSUM_LINE fields{};
    if (!vela::checksum::SplitLine(text, fields)) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_LIST, "a line misses a field");
    }
    std::string path = JoinPath(szDir, fields.szName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Fail(ERR_STAT_FAILED, CHECKSUM_FAULT_FILE, "it is missing")
                               : Fail(ERR_STAT_FAILED, CHECKSUM_FAULT_CHECK, Because("cannot examine it", errno));
    }
    WorkFile work;
    bool fPrinted = false;
    if (Verdict verdict = WriteReference(path, st, work, &fPrinted); verdict.err != 0) {
        return verdict;
    }
    work.Close();

    int64_t stored = ParseNumber(fields.szPosition);
    sums.positions += stored;
    // A stored value is never drawn anew here: a negative one is out of range.
    vela::checksum::Sample sample{};
    int sysErrno = 0;
    if (int err = vela::checksum::SampleEntry(path.c_str(), stored, false, sample, &sysErrno); err != 0) {
        return SampleFailure(err, sysErrno);
    }
    if (ParseNumber(fields.szSum) != sample.sum) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_FILE, "its sampled bytes differ from its line");
    }
    if (ParseNumber(fields.szSize) != sample.size) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_FILE, "its size differs from its line");
    }
    sums.sums += sample.sum;
    if (int err = VELAChecksumTmpMatch(fields.szCrc, fields.szSize); err != 0) {
        if (err == ERR_CHECKSUM_MISMATCH && fPrinted) {
            return Fail(err, CHECKSUM_FAULT_FILE, "its checksum differs from its line");
        }
        return Fail(err, CHECKSUM_FAULT_CHECK,
                    fPrinted ? "cannot read " + kWorkFileName : kCksum + " printed nothing");
    }
    sums.sizes += sample.size;
    return {};
}

int JudgeTrailer(std::string_view text, const ListSums &sums, bool fVerified)
{
    vela::checksum::Trailer trailer{};
    if (!vela::checksum::ParseTrailer(text, trailer) || !SameSum(trailer.sizes, sums.sizes) ||
        !SameSum(trailer.positions, sums.positions) || !SameSum(trailer.sums, sums.sums)) {
        return ERR_CHECKSUM_MISMATCH;
    }
    return fVerified ? 0 : ERR_CHECKSUM_MISMATCH;
}

// The list of szDir for reading: a regular file at its name, never a
// link's target, and never a FIFO that would hold the reader. Null with
// *pReason telling why.
vela::UniqueFile OpenList(const char *szDir, std::string *pReason = nullptr)
{
    std::string ignored;
    std::string &reason = pReason != nullptr ? *pReason : ignored;
    vela::UniqueFd fd(open(JoinPath(szDir, SZ_CHECKSUM_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        reason = Because("it cannot be opened", errno);
        return vela::UniqueFile();
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "it is no regular file";
        return vela::UniqueFile();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        reason = Because("it cannot be opened", errno);
        return vela::UniqueFile();
    }
    vela::UniqueFile list(fdopen(fd.get(), "r"));
    if (!list) {
        reason = Because("it cannot be opened", errno);
        return list;
    }
    fd.release();
    return list;
}

// Fills the result of a verification of one name as it ends.
class NameResult {
public:
    explicit NameResult(CHECKSUM_NAME_RESULT &result) : result_(result) { result_ = CHECKSUM_NAME_RESULT{}; }

    void Listed() { result_.fListed = 1; }
    int End(const Verdict &verdict)
    {
        result_.fault = verdict.fault;
        snprintf(result_.szReason, sizeof(result_.szReason), "%s", verdict.reason.c_str());
        return verdict.err;
    }
    // A failure of the list itself, at its nth line (0: the whole list).
    int EndList(int err, int nLine, const std::string &reason)
    {
        const std::string where = nLine > 0 ? "line " + std::to_string(nLine) + " " : std::string();
        return End(Fail(err, CHECKSUM_FAULT_LIST, where + reason));
    }

private:
    CHECKSUM_NAME_RESULT &result_;
};

}  // namespace

int VELAChecksumFileVerifyEx(const char *szDir, int fStrict)
{
    if (szDir == nullptr || szDir[0] == '\0') {
        return ERR_EMPTY_PATH;
    }
    vela::UniqueFile list = OpenList(szDir);
    if (!list) {
        return ERR_OPEN_FAILED;
    }
    ListSums sums;
    bool fVerified = false;
    // A line longer than the buffer arrives in pieces, each judged as a line.
    std::array<char, kCbLine> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), list.get()) != nullptr) {
        std::string_view text = LineText(line.data());
        if (text.empty()) {
            return ERR_CHECKSUM_MISMATCH;
        }
        if (text.front() == '#') {
            return JudgeTrailer(text, sums, fVerified);
        }
        if (int err = VerifyFileLine(szDir, text, sums).err; err != 0) {
            return err;
        }
        fVerified = true;
    }
    // A list that could not be read to its end is not a verified list.
    if (ferror(list.get())) {
        return ERR_READ_FAILED;
    }
    return (fVerified && fStrict == 0) ? 0 : ERR_CHECKSUM_MISMATCH;
}

int VELAChecksumFileVerify(const char *szDir)
{
    return VELAChecksumFileVerifyEx(szDir, 0);
}

int VELAChecksumFileVerifyName(const char *szDir, const char *szName, CHECKSUM_NAME_RESULT *pResult)
{
    if (szDir == nullptr || szDir[0] == '\0' || szName == nullptr || pResult == nullptr) {
        return ERR_EMPTY_PATH;
    }
    NameResult result(*pResult);
    std::string reason;
    vela::UniqueFile list = OpenList(szDir, &reason);
    if (!list) {
        return result.EndList(ERR_OPEN_FAILED, 0, reason);
    }
    // The list is read as its verification reads it: a line that would fail
    // it, above all a "#" line that is no trailer, must not hide the lines
    // below it. Lines of other names count with their listed values, which
    // their verification would have sampled.
    ListSums listed;
    bool fFileLine = false;
    int nLine = 0;
    std::array<char, kCbLine> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), list.get()) != nullptr) {
        ++nLine;
        std::string_view text = LineText(line.data());
        if (text.empty()) {
            return result.EndList(ERR_CHECKSUM_MISMATCH, nLine, "is empty");
        }
        if (text.front() == '#') {
            if (int err = JudgeTrailer(text, listed, fFileLine); err != 0) {
                return result.EndList(err, nLine, "is no valid trailer for the lines above it");
            }
            return 0;
        }
        CHECKSUM_LINE fields{};
        if (!vela::checksum::SplitLine(text, fields)) {
            return result.EndList(ERR_CHECKSUM_MISMATCH, nLine, "misses a field");
        }
        fFileLine = true;
        listed.sizes += ParseNumber(fields.szSize);
        listed.positions += ParseNumber(fields.szPosition);
        listed.sums += ParseNumber(fields.szSum);
        if (std::string_view(fields.szName) != szName) {
            continue;
        }
        result.Listed();
        ListSums verified;
        if (const Verdict verdict = VerifyFileLine(szDir, text, verified); verdict.err != 0) {
            return result.End(verdict);
        }
    }
    if (ferror(list.get())) {
        return result.EndList(ERR_READ_FAILED, 0, Because("it cannot be read", errno));
    }
    return 0;
}
