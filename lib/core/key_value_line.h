// Reading key=value files line by line, without a limit on line length,
// and writing one with a pair set.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"

namespace vela::keyvalue {

// Opens a key=value file for reading, links followed: without waiting on a
// FIFO or a device, and kept only when it is a regular file. On failure
// nullptr, *pCode the last-error code (ERR_STAT_FAILED when only its status
// could not be read, else ERR_OPEN_FAILED) and errno ENOENT when nothing
// stands at the name.
inline UniqueFile OpenRegular(const char *szPath, struct stat *pSt, int *pCode)
{
    *pCode = ERR_OPEN_FAILED;
    UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        return nullptr;
    }
    if (fstat(fd.get(), pSt) != 0) {
        *pCode = ERR_STAT_FAILED;
        return nullptr;
    }
    if (!S_ISREG(pSt->st_mode)) {
        errno = EINVAL;
        return nullptr;
    }
    UniqueFile pFile(fdopen(fd.get(), "r"));
    if (pFile != nullptr) {
        fd.release();
    }
    return pFile;
}

// Only the very first character makes a comment.
inline bool IsComment(const char *szLine)
{
    return szLine[0] == '#' || szLine[0] == ';';
}

// Hands out the lines of a stream, each with its LF when it has one, and a
// scratch copy of the current line for the matchers that cut it in place.
class LineReader {
public:
    explicit LineReader(FILE *pFile) : pFile_(pFile) {}
    ~LineReader()
    {
        free(szLine_);
        free(szCopy_);
    }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    // The next line, or NULL at the end of the stream or on a read error.
    char *Next()
    {
        cchLine_ = getline(&szLine_, &cbLine_, pFile_);
        return cchLine_ < 0 ? nullptr : szLine_;
    }
    size_t Length() const { return cchLine_ < 0 ? 0 : static_cast<size_t>(cchLine_); }
    bool ReadFailed() const { return ferror(pFile_) != 0; }

    // A copy of the current line (up to its first zero byte), NULL when no
    // memory is left.
    char *Copy()
    {
        size_t cb = strlen(szLine_) + 1;
        if (cb > cbCopy_) {
            auto *szBigger = static_cast<char *>(realloc(szCopy_, cb));
            if (szBigger == nullptr) {
                return nullptr;
            }
            szCopy_ = szBigger;
            cbCopy_ = cb;
        }
        memcpy(szCopy_, szLine_, cb);
        return szCopy_;
    }

private:
    FILE *pFile_;
    char *szLine_ = nullptr;
    size_t cbLine_ = 0;
    ssize_t cchLine_ = -1;
    char *szCopy_ = nullptr;
    size_t cbCopy_ = 0;
};

// Whether the pair can be written as one line: neither is NULL nor holds a
// line break.
bool IsOneLinePair(const char *szKey, const char *szValue);

// Writes the lines of pOld (none when NULL) to pNew with szKey and szValue
// in szFormat (NULL: "%s=%s\n") in place of the key's first line, its later
// lines left out, or appended when it has none: the text that
// VLIBCFileSetKeyValue puts in place. False when a read or write failed.
bool CopyWithPair(FILE *pOld, FILE *pNew, const char *szKey, const char *szValue, const char *szFormat);

}  // namespace vela::keyvalue
