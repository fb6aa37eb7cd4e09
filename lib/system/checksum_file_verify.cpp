#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_proc.h"
#include "system/checksum_internal.h"

namespace {

using vela::checksum::LineText;
using vela::checksum::ParseNumber;

constexpr size_t kCbLine = 512;

// Sums over the file lines of a list, kept in 64 bits: positions of files
// above 1 GiB already pass 2^31.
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

// What an entry is compared with: the fixed text of a device, a FIFO or a
// link, or the first line that the checksum program printed for anything
// else. It is kept here, never in a file: a work file of a fixed name in
// the shared /tmp would be another process's to replace or remove while
// this one reads it.
struct Reference {
    std::string line;  // the first line, without its newline
    bool fPrinted = false;
    bool fFromCksum = false;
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

Verdict ReadCksumOutput(const std::string &path, Reference &reference)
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
    reference.fFromCksum = true;
    // Read to its end, so that the program is never stopped by a closed
    // pipe; a line longer than the buffer arrives in pieces.
    std::array<char, kCbLine> line{};
    for (bool fFirst = true; VLIBCProcFgets(line.data(), static_cast<int>(line.size()), output.get()) != nullptr;
         fFirst = false) {
        if (fFirst) {
            reference.line = LineText(line.data());
        }
        reference.fPrinted = reference.fPrinted || line[0] != '\0';
    }
    const int status = output.Close();
    if (status != 0) {
        return Fail(ERR_GENERIC_FAILURE, CHECKSUM_FAULT_CHECK, CksumEnd(status));
    }
    return {};
}

Verdict ReadReference(const std::string &path, const struct stat &st, Reference &reference)
{
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        reference = {"0 0", true, false};
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        reference = {"0 " + std::to_string(static_cast<int64_t>(st.st_size)), true, false};
        return {};
    }
    return ReadCksumOutput(path, reference);
}

// A line that is no checksum line of the entry (a warning, another file's
// size) tells nothing of the entry: the check could not be done.
Verdict MatchReference(const Reference &reference, const CHECKSUM_LINE &fields, int64_t cbEntry)
{
    if (reference.fFromCksum) {
        std::string_view crc;
        uint64_t cbPrinted = 0;
        if (!reference.fPrinted) {
            return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_CHECK, kCksum + " printed nothing");
        }
        if (!vela::checksum::ParseCksumLine(reference.line, crc, cbPrinted)) {
            return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_CHECK, kCksum + " printed no checksum line of it");
        }
        if (cbPrinted != static_cast<uint64_t>(cbEntry)) {
            return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_CHECK,
                        kCksum + " printed the size " + std::to_string(cbPrinted) + ", not its size " +
                            std::to_string(cbEntry));
        }
    }
    if (!vela::checksum::ReferenceMatches(reference.line, fields.szCrc, fields.szSize)) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_FILE, "its checksum differs from its line");
    }
    return {};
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

// Verifies the entry of szDir that a file line names, or szFile when given.
Verdict VerifyFileLine(const char *szDir, const CHECKSUM_LINE &fields, const char *szFile = nullptr)
{
    std::string path = JoinPath(szDir, szFile != nullptr ? szFile : fields.szName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? Fail(ERR_STAT_FAILED, CHECKSUM_FAULT_FILE, "it is missing")
                               : Fail(ERR_STAT_FAILED, CHECKSUM_FAULT_CHECK, Because("cannot examine it", errno));
    }
    Reference reference;
    if (Verdict verdict = ReadReference(path, st, reference); verdict.err != 0) {
        return verdict;
    }

    // A stored value is never drawn anew here: a negative one is out of range.
    vela::checksum::Sample sample{};
    int sysErrno = 0;
    if (int err = vela::checksum::SampleEntry(path.c_str(), ParseNumber(fields.szPosition), false, sample, &sysErrno);
        err != 0) {
        return SampleFailure(err, sysErrno);
    }
    if (ParseNumber(fields.szSum) != sample.sum) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_FILE, "its sampled bytes differ from its line");
    }
    if (ParseNumber(fields.szSize) != sample.size) {
        return Fail(ERR_CHECKSUM_MISMATCH, CHECKSUM_FAULT_FILE, "its size differs from its line");
    }
    return MatchReference(reference, fields, static_cast<int64_t>(st.st_size));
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

// A list read as its verification reads it, by the verification and by
// whatever takes lines out of it, so that all of them see the same lines:
// in pieces of kCbLine bytes, each judged as a line (a line longer than the
// buffer is several), up to a valid trailer for the lines above it. Every
// file line counts in the trailer with its listed values, which its
// verification would have sampled. An empty piece, a "#" piece that is no
// valid trailer, a piece that misses a field, a list without any file line
// and one that cannot be read end the reading as the list's fault.
class ListReader {
public:
    explicit ListReader(FILE *pList) : pList_(pList) {}
    ListReader(const ListReader &) = delete;
    ListReader &operator=(const ListReader &) = delete;

    // Reads the next file line; false once the list has ended, at its
    // trailer or its end, or failed (Error()).
    bool Next()
    {
        if (fEnded_) {
            return false;
        }
        if (fgets(piece_.data(), static_cast<int>(piece_.size()), pList_) == nullptr) {
            if (ferror(pList_)) {
                return End(ERR_READ_FAILED, 0, Because("it cannot be read", errno));
            }
            return fFileLine_ ? End(0, 0, "") : End(ERR_CHECKSUM_MISMATCH, 0, "it holds no file line");
        }
        ++nLine_;
        const std::string_view text = Text();
        if (text.empty()) {
            return End(ERR_CHECKSUM_MISMATCH, nLine_, "is empty");
        }
        if (text.front() == '#') {
            fTrailer_ = IsTrailer(text);
            return fTrailer_ ? End(0, 0, "")
                             : End(ERR_CHECKSUM_MISMATCH, nLine_, "is no valid trailer for the lines above it");
        }
        fields_ = CHECKSUM_LINE{};
        if (!vela::checksum::SplitLine(text, fields_)) {
            return End(ERR_CHECKSUM_MISMATCH, nLine_, "misses a field");
        }
        fFileLine_ = true;
        listed_.sizes += ParseNumber(fields_.szSize);
        listed_.positions += ParseNumber(fields_.szPosition);
        listed_.sums += ParseNumber(fields_.szSum);
        return true;
    }

    // The file line read: its text as read, without its newline, and its
    // fields.
    std::string_view Text() const { return LineText(piece_.data()); }
    const CHECKSUM_LINE &Fields() const { return fields_; }
    int LineNumber() const { return nLine_; }
    // Once Next() is false: 0 when the list ended well, else what failed,
    // at which line (0: the whole list) and why.
    int Error() const { return err_; }
    int ErrorLine() const { return nErrorLine_; }
    const std::string &Reason() const { return reason_; }
    bool TrailerRead() const { return fTrailer_; }

private:
    bool IsTrailer(std::string_view text) const
    {
        vela::checksum::Trailer trailer{};
        return vela::checksum::ParseTrailer(text, trailer) && SameSum(trailer.sizes, listed_.sizes) &&
               SameSum(trailer.positions, listed_.positions) && SameSum(trailer.sums, listed_.sums) && fFileLine_;
    }

    bool End(int err, int nLine, std::string reason)
    {
        fEnded_ = true;
        err_ = err;
        nErrorLine_ = nLine;
        reason_ = std::move(reason);
        return false;
    }

    FILE *pList_;
    std::array<char, kCbLine> piece_{};
    CHECKSUM_LINE fields_{};
    ListSums listed_;
    int nLine_ = 0;
    bool fFileLine_ = false;
    bool fTrailer_ = false;
    bool fEnded_ = false;
    int err_ = 0;
    int nErrorLine_ = 0;
    std::string reason_;
};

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

// A line of the names checked, kept until the whole list has been read.
struct VouchingLine {
    int nLine;
    CHECKSUM_LINE fields;
};

// The lines of lineNames vouching for szFile. Unless fAgree, each is
// verified as it is read. With fAgree the list is read to its end first:
// lines that differ from each other on the CRC or the size cannot all be
// right, whichever the file matches, so the list is at fault; the file is
// verified against each only after.
int VerifyNames(const char *szDir, std::span<const char *const> lineNames, const char *szFile, bool fAgree,
                NameResult &result)
{
    if (szDir == nullptr || szDir[0] == '\0' || szFile == nullptr) {
        return result.End(Fail(ERR_EMPTY_PATH, CHECKSUM_FAULT_CHECK, "no directory or name to check"));
    }
    std::string reason;
    vela::UniqueFile list = OpenList(szDir, &reason);
    if (!list) {
        return result.EndList(ERR_OPEN_FAILED, 0, reason);
    }
    // The whole list is read as its verification reads it: a line that
    // would fail it, above all a "#" line that is no trailer, must not hide
    // the lines below it.
    ListReader reader(list.get());
    std::vector<VouchingLine> vouching;
    while (reader.Next()) {
        const CHECKSUM_LINE &fields = reader.Fields();
        if (std::find(lineNames.begin(), lineNames.end(), std::string_view(fields.szName)) == lineNames.end()) {
            continue;
        }
        result.Listed();
        if (!fAgree) {
            if (const Verdict verdict = VerifyFileLine(szDir, fields, szFile); verdict.err != 0) {
                return result.End(verdict);
            }
            continue;
        }
        if (!vouching.empty() && (strcmp(fields.szCrc, vouching.front().fields.szCrc) != 0 ||
                                  strcmp(fields.szSize, vouching.front().fields.szSize) != 0)) {
            return result.EndList(ERR_CHECKSUM_MISMATCH, reader.LineNumber(),
                                  "differs from line " + std::to_string(vouching.front().nLine) +
                                      " on the CRC or the size of " + szFile);
        }
        vouching.push_back({reader.LineNumber(), fields});
    }
    if (reader.Error() != 0) {
        return result.EndList(reader.Error(), reader.ErrorLine(), reader.Reason());
    }
    for (const VouchingLine &vouch : vouching) {
        if (const Verdict verdict = VerifyFileLine(szDir, vouch.fields, szFile); verdict.err != 0) {
            return result.End(verdict);
        }
    }
    return 0;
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
    // Each line is verified before the next is read: the first that fails
    // ends the verification.
    ListReader reader(list.get());
    while (reader.Next()) {
        if (const int err = VerifyFileLine(szDir, reader.Fields()).err; err != 0) {
            return err;
        }
    }
    if (reader.Error() != 0) {
        return reader.Error();
    }
    return (reader.TrailerRead() || fStrict == 0) ? 0 : ERR_CHECKSUM_MISMATCH;
}

int VELAChecksumFileVerify(const char *szDir)
{
    return VELAChecksumFileVerifyEx(szDir, 0);
}

int VELAChecksumFileVerifyName(const char *szDir, const char *szName, CHECKSUM_NAME_RESULT *pResult)
{
    return VELAChecksumFileVerifyNameAs(szDir, szName, szName, pResult);
}

int VELAChecksumFileVerifyNameAs(const char *szDir, const char *szLineName, const char *szFile,
                                 CHECKSUM_NAME_RESULT *pResult)
{
    if (pResult == nullptr) {
        return ERR_EMPTY_PATH;
    }
    NameResult result(*pResult);
    if (szLineName == nullptr) {
        return result.End(Fail(ERR_EMPTY_PATH, CHECKSUM_FAULT_CHECK, "no directory or name to check"));
    }
    return VerifyNames(szDir, {&szLineName, 1}, szFile, false, result);
}

int VELAChecksumFileVerifyNamesAs(const char *szDir, const char *const *rgszLineNames, int cNames,
                                  const char *szFile, CHECKSUM_NAME_RESULT *pResult)
{
    if (pResult == nullptr) {
        return ERR_EMPTY_PATH;
    }
    NameResult result(*pResult);
    if (rgszLineNames == nullptr || cNames <= 0 ||
        std::any_of(rgszLineNames, rgszLineNames + cNames, [](const char *sz) { return sz == nullptr; })) {
        return result.End(Fail(ERR_EMPTY_PATH, CHECKSUM_FAULT_CHECK, "no directory or name to check"));
    }
    return VerifyNames(szDir, {rgszLineNames, size_t(cNames)}, szFile, true, result);
}

int VELAChecksumFileLinesCopy(const char *szDir, const char *szName, int fdOut, int32_t *pcLines)
{
    if (szDir == nullptr || szDir[0] == '\0' || szName == nullptr || pcLines == nullptr) {
        return ERR_EMPTY_PATH;
    }
    vela::UniqueFile list = OpenList(szDir);
    if (!list) {
        return ERR_OPEN_FAILED;
    }
    ListReader reader(list.get());
    std::string lines;
    int32_t cLines = 0;
    while (reader.Next()) {
        if (strcmp(reader.Fields().szName, szName) != 0) {
            continue;
        }
        // A piece that filled the buffer is part of a longer line: without a
        // newline of its own, the copy read again is cut exactly there too.
        lines += reader.Text();
        if (reader.Text().size() < kCbLine - 1) {
            lines += '\n';
        }
        ++cLines;
    }
    if (reader.Error() != 0) {
        return reader.Error();
    }
    if (fdOut >= 0 && !lines.empty() &&
        VLIBCProcWrite(fdOut, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
        return ERR_WRITE_FAILED;
    }
    *pcLines = cLines;
    return 0;
}
