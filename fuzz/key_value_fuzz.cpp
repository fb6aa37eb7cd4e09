// The key=value reader and the line matchers on arbitrary input. The first
// line of the input is the key (and the pattern), its first byte also the
// flags; the rest is the file. The file lives in memory (memfd), reached
// through its /proc/self/fd path as the reader wants a path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/vlibc.h"

namespace {

int MemFile()
{
    static int fd = memfd_create("key_value_fuzz", MFD_CLOEXEC);
    return fd;
}

bool SetFile(const char *pData, size_t cb)
{
    int fd = MemFile();
    return fd >= 0 && ftruncate(fd, 0) == 0 && pwrite(fd, pData, cb, 0) == static_cast<ssize_t>(cb);
}

void CheckRead(const char *szPath, const char *szKey, int flags)
{
    int cbNeeded = VLIBCFileGetKeyValue(szPath, szKey, nullptr, 0, flags);
    if (cbNeeded < 0) {
        return;
    }
    // The buffer is exact: any byte more than the result says is an overflow.
    std::string buf(static_cast<size_t>(cbNeeded > 0 ? cbNeeded : 1), '\x7f');
    int result = VLIBCFileGetKeyValue(szPath, szKey, buf.data(), static_cast<int>(buf.size()), flags);
    if (result != cbNeeded || (result > 0 && strlen(buf.c_str()) + 1 != static_cast<size_t>(result))) {
        __builtin_trap();
    }
    char small[4];
    result = VLIBCFileGetKeyValue(szPath, szKey, small, sizeof(small), flags);
    if (result > static_cast<int>(sizeof(small))) {
        __builtin_trap();
    }
}

void CheckMatchers(const std::string &line, const char *szPattern, int flags)
{
    std::string copy = line;
    VLIBCFileLineKeyMatch(copy.data(), szPattern);
    VLIBCFileLineMatch(line.c_str(), szPattern, flags);
    VLIBCFileLineMatch(line.c_str(), szPattern, flags | LINE_MATCH_NOCASE);
    copy = line;
    int cch = VLIBCStringTrimSpace(copy.data(), nullptr);
    if (cch < 0 || static_cast<size_t>(cch) > line.size()) {
        __builtin_trap();
    }
    copy = line;
    char *p = copy.data();
    while (char *szToken = VLIBCStrSep(&p, "=")) {
        if (*szToken == '\0') {
            __builtin_trap();
        }
    }
    int cbUpper = VLIBCUnicodeUtf8StrUpper(line.c_str(), nullptr, 0);
    if (cbUpper >= 0) {
        std::string upper(static_cast<size_t>(cbUpper) + 1, '\0');
        if (VLIBCUnicodeUtf8StrUpper(line.c_str(), upper.data(), cbUpper + 1) != cbUpper) {
            __builtin_trap();
        }
        VLIBCUnicodeUtf8StrCaseCmp(line.c_str(), szPattern);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    const char *pText = reinterpret_cast<const char *>(pData);
    const char *pEnd = static_cast<const char *>(memchr(pText, '\n', cb));
    if (pEnd == nullptr) {
        return 0;
    }
    std::string key(pText, static_cast<size_t>(pEnd - pText));
    key = key.c_str();  // as a C string: up to its first zero byte
    int flags = key.empty() ? 0 : static_cast<unsigned char>(key[0]) & 0x7f7;
    const char *pFile = pEnd + 1;
    size_t cbFile = cb - static_cast<size_t>(pFile - pText);
    if (!SetFile(pFile, cbFile)) {
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(MemFile());
    CheckRead(path.c_str(), key.c_str(), flags & KEY_VALUE_LAST_MATCH);

    std::string file(pFile, cbFile);
    size_t start = 0;
    while (start < file.size()) {
        size_t end = file.find('\n', start);
        end = end == std::string::npos ? file.size() : end + 1;
        CheckMatchers(file.substr(start, end - start).c_str(), key.c_str(), flags);
        start = end;
    }
    return 0;
}
