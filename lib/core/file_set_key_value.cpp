#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/key_value_line.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_file.h"

namespace {
constexpr const char kSourceName[] = "file_set_key_value";
constexpr const char kDefaultFormat[] = "%s=%s\n";
constexpr const char kLineBreaks[] = "\r\n";
constexpr size_t kTempNameSize = 4096;
constexpr mode_t kCreateMode = 0666;  // narrowed by the process's umask

// A file made here, removed again unless it was handed over.
class OwnedFile {
public:
    explicit OwnedFile(const char *szPath) : szPath_(szPath) {}
    ~OwnedFile()
    {
        if (szPath_ != nullptr) {
            unlink(szPath_);
        }
    }
    OwnedFile(const OwnedFile &) = delete;
    OwnedFile &operator=(const OwnedFile &) = delete;
    void Keep() { szPath_ = nullptr; }

private:
    const char *szPath_;
};

// Flushes, syncs and closes a stream. Its owner goes away either way.
bool FinishStream(vela::UniqueFile *pFile)
{
    bool fOk = fflush(pFile->get()) == 0 && fsync(fileno(pFile->get())) == 0;
    return fclose(pFile->release()) == 0 && fOk;
}

// Only a file that does not exist yet is created: one that merely cannot
// be read is left alone (O_EXCL), as it would be emptied otherwise.
int CreateWithPair(const char *szPath, const char *szKey, const char *szValue,
                   const char *szFormat)
{
    vela::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kCreateMode));
    if (!fd.valid()) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    OwnedFile created(szPath);
    vela::UniqueFile pFile(fdopen(fd.get(), "w"));
    if (pFile == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    if (fprintf(pFile.get(), szFormat, szKey, szValue) < 0 || !FinishStream(&pFile)) {
        VLIBC_SET_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    created.Keep();
    return 1;
}

}  // namespace

namespace vela::keyvalue {
namespace {

bool WriteAll(FILE *pFile, const char *pData, size_t cb)
{
    return fwrite(pData, 1, cb, pFile) == cb;
}

// The key as the matched line writes it: its text before the first "=",
// blanks and quotes kept. Without "=" that would be the whole line with
// its end, and with a leading "=" nothing: the key would be lost, so the
// caller's key stands in. szCut is the line as VLIBCFileLineKeyMatch left
// it, with that first "=" turned into its terminator.
const char *KeyAsWritten(const char *szLine, const char *szCut, const char *szKey)
{
    const char *pEq = strchr(szLine, '=');
    return pEq == nullptr || pEq == szLine ? szKey : szCut;
}

struct CopyResult {
    bool fOk;
    bool fMatched;
    bool fEndsInLf;  // the old file is empty or its last line ends with LF
};

// Copies the old file, putting the new pair in place of the first line of
// the key and leaving out its later lines.
CopyResult CopyReplacing(FILE *pOld, FILE *pNew, const char *szKey, const char *szValue,
                         const char *szFormat)
{
    CopyResult result = {true, false, true};
    LineReader reader(pOld);
    while (char *szLine = reader.Next()) {
        result.fEndsInLf = reader.Length() > 0 && szLine[reader.Length() - 1] == '\n';
        char *szCut = reader.Copy();
        if (szCut == nullptr) {
            return {false, false, false};
        }
        bool fWritten;
        if (!VLIBCFileLineKeyMatch(szCut, szKey)) {
            // Written as read, zero bytes and all.
            fWritten = WriteAll(pNew, szLine, reader.Length());
        } else if (!result.fMatched) {
            result.fMatched = true;
            fWritten = fprintf(pNew, szFormat, KeyAsWritten(szLine, szCut, szKey), szValue) >= 0;
        } else {
            fWritten = true;
        }
        if (!fWritten) {
            return {false, false, false};
        }
    }
    result.fOk = !reader.ReadFailed();
    return result;
}

bool AppendPair(FILE *pNew, const CopyResult &copy, const char *szKey, const char *szValue,
                const char *szFormat)
{
    if (!copy.fEndsInLf && fputc('\n', pNew) == EOF) {
        return false;
    }
    return fprintf(pNew, szFormat, szKey, szValue) >= 0;
}

}  // namespace

bool IsOneLinePair(const char *szKey, const char *szValue)
{
    // A line break would end the pair early and start a line of the
    // caller's text: a key of its own in the file.
    return szKey != nullptr && szValue != nullptr && strpbrk(szKey, kLineBreaks) == nullptr &&
           strpbrk(szValue, kLineBreaks) == nullptr;
}

bool CopyWithPair(FILE *pOld, FILE *pNew, const char *szKey, const char *szValue, const char *szFormat)
{
    if (szFormat == nullptr) {
        szFormat = kDefaultFormat;
    }
    CopyResult copy = {true, false, true};
    if (pOld != nullptr) {
        copy = CopyReplacing(pOld, pNew, szKey, szValue, szFormat);
    }
    return copy.fOk && (copy.fMatched || AppendPair(pNew, copy, szKey, szValue, szFormat));
}

}  // namespace vela::keyvalue

namespace {

// Flush, sync, the old owner and mode (owner first: a change of owner
// clears the setuid and setgid bits), close.
bool FinishReplacement(vela::UniqueFile *pNew, const struct stat &stOld)
{
    int fd = fileno(pNew->get());
    bool fOk = fflush(pNew->get()) == 0 && fsync(fd) == 0 &&
               fchown(fd, stOld.st_uid, stOld.st_gid) == 0 && fchmod(fd, stOld.st_mode & 07777) == 0;
    return fclose(pNew->release()) == 0 && fOk;
}

int ReplaceWithPair(FILE *pOld, const struct stat &stOld, const char *szPath, const char *szKey,
                    const char *szValue, const char *szFormat)
{
    char szTemp[kTempNameSize];
    int cch = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (cch < 0 || static_cast<size_t>(cch) >= sizeof(szTemp)) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    vela::UniqueFd fd(mkostemp(szTemp, O_CLOEXEC));
    if (!fd.valid()) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    OwnedFile temp(szTemp);
    vela::UniqueFile pNew(fdopen(fd.get(), "w"));
    if (pNew == nullptr) {
        VLIBC_SET_ERROR(ERR_OPEN_FAILED);
        return -1;
    }
    fd.release();
    if (!vela::keyvalue::CopyWithPair(pOld, pNew.get(), szKey, szValue, szFormat) ||
        !FinishReplacement(&pNew, stOld)) {
        VLIBC_SET_ERROR(ERR_WRITE_FAILED);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        VLIBC_SET_ERROR(ERR_RENAME_FAILED);
        return -1;
    }
    temp.Keep();
    return 1;
}

}  // namespace

int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue,
                         const char *szFormat)
{
    if (szPath == nullptr || !vela::keyvalue::IsOneLinePair(szKey, szValue)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szFormat == nullptr) {
        szFormat = kDefaultFormat;
    }
    // The old file is read only when it is a regular file: a FIFO or a
    // device answers at once, as a directory does.
    struct stat stOld;
    int code = 0;
    vela::UniqueFile pOld = vela::keyvalue::OpenRegular(szPath, &stOld, &code);
    if (pOld == nullptr) {
        if (errno == ENOENT) {
            return CreateWithPair(szPath, szKey, szValue, szFormat);
        }
        VLIBC_SET_ERROR(code);
        return -1;
    }
    return ReplaceWithPair(pOld.get(), stOld, szPath, szKey, szValue, szFormat);
}
