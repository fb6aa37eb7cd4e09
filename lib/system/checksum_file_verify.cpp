#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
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

    bool Create()
    {
        if (unlink(SZF_CKSUM_TMP) != 0 && errno != ENOENT) {
            return false;
        }
        fd_.reset(open(SZF_CKSUM_TMP, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kWorkFileMode));
        created_ = fd_.valid();
        return created_;
    }
    bool Write(std::string_view text) const
    {
        return VLIBCProcWrite(fd_.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void Close() { fd_.reset(); }

private:
    vela::UniqueFd fd_;
    bool created_ = false;
};

int WriteCksumOutput(const std::string &path, const WorkFile &work)
{
    vela::UniquePipe output(VLIBCProcPopen(SZ_CKSUM_PROGRAM, "r", "-o", "3", path.c_str(), nullptr));
    if (!output) {
        return ERR_GENERIC_FAILURE;
    }
    std::array<char, kCbLine> line{};
    while (VLIBCProcFgets(line.data(), static_cast<int>(line.size()), output.get()) != nullptr) {
        if (!work.Write(line.data())) {
            return ERR_WRITE_FAILED;
        }
    }
    return output.Close() == 0 ? 0 : ERR_GENERIC_FAILURE;
}

int WriteReference(const std::string &path, const struct stat &st, WorkFile &work)
{
    if (!work.Create()) {
        return ERR_GENERIC_FAILURE;
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        return work.Write("0 0\n") ? 0 : ERR_GENERIC_FAILURE;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string text = "0 " + std::to_string(static_cast<int64_t>(st.st_size)) + '\n';
        return work.Write(text) ? 0 : ERR_GENERIC_FAILURE;
    }
    return WriteCksumOutput(path, work);
}

int VerifyFileLine(const char *szDir, std::string_view text, ListSums &sums)
{
    CHECKSUM_LINE fields{};
    if (!vela::checksum::SplitLine(text, fields)) {
        return ERR_CHECKSUM_MISMATCH;
    }
    std::string path = JoinPath(szDir, fields.szName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return ERR_STAT_FAILED;
    }
    WorkFile work;
    int err = WriteReference(path, st, work);
    if (err != 0) {
        return err;
    }
    work.Close();

    int64_t stored = ParseNumber(fields.szPosition);
    sums.positions += stored;
    // A stored value is never drawn anew here: a negative one is out of range.
    vela::checksum::Sample sample{};
    err = vela::checksum::SampleEntry(path.c_str(), stored, false, sample);
    if (err != 0) {
        return err;
    }
    if (ParseNumber(fields.szSum) != sample.sum || ParseNumber(fields.szSize) != sample.size) {
        return ERR_CHECKSUM_MISMATCH;
    }
    sums.sums += sample.sum;
    err = VELAChecksumTmpMatch(fields.szCrc, fields.szSize);
    if (err != 0) {
        return err;
    }
    sums.sizes += sample.size;
    return 0;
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
// link's target, and never a FIFO that would hold the reader.
vela::UniqueFile OpenList(const char *szDir)
{
    vela::UniqueFd fd(open(JoinPath(szDir, SZ_CHECKSUM_FILE).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return vela::UniqueFile();
    }
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return vela::UniqueFile();
    }
    vela::UniqueFile list(fdopen(fd.get(), "r"));
    if (list) {
        fd.release();
    }
    return list;
}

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
        int err = VerifyFileLine(szDir, text, sums);
        if (err != 0) {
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

int VELAChecksumFileVerifyName(const char *szDir, const char *szName, int *pfListed)
{
    if (szDir == nullptr || szDir[0] == '\0' || szName == nullptr || pfListed == nullptr) {
        return ERR_EMPTY_PATH;
    }
    *pfListed = 0;
    vela::UniqueFile list = OpenList(szDir);
    if (!list) {
        return ERR_OPEN_FAILED;
    }
    // The list is read as its verification reads it: a line that would fail
    // it, above all a "#" line that is no trailer, must not hide the lines
    // below it. Lines of other names count with their listed values, which
    // their verification would have sampled.
    ListSums listed;
    bool fFileLine = false;
    std::array<char, kCbLine> line{};
    while (fgets(line.data(), static_cast<int>(line.size()), list.get()) != nullptr) {
        std::string_view text = LineText(line.data());
        if (text.empty()) {
            return ERR_CHECKSUM_MISMATCH;
        }
        if (text.front() == '#') {
            return JudgeTrailer(text, listed, fFileLine);
        }
        CHECKSUM_LINE fields{};
        if (!vela::checksum::SplitLine(text, fields)) {
            return ERR_CHECKSUM_MISMATCH;
        }
        fFileLine = true;
        listed.sizes += ParseNumber(fields.szSize);
        listed.positions += ParseNumber(fields.szPosition);
        listed.sums += ParseNumber(fields.szSum);
        if (std::string_view(fields.szName) != szName) {
            continue;
        }
        *pfListed = 1;
        ListSums verified;
        if (int err = VerifyFileLine(szDir, text, verified); err != 0) {
            return err;
        }
    }
    return ferror(list.get()) ? ERR_READ_FAILED : 0;
}
