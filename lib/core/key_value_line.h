// Reading key=value files line by line, without a limit on line length.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>

namespace vela::keyvalue {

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

}  // namespace vela::keyvalue
