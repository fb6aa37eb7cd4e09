#include "updater/post/checksum_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/scoped.h"
#include "core/vlibc_proc.h"
#include "system/vela_system.h"
#include "updater/common/package_file.h"

namespace {

bool WriteAll(int fd, const char *pData, size_t cb)
{
    return VLIBCProcWrite(fd, pData, cb) == static_cast<ssize_t>(cb);
}

}  // namespace

int UPDTAppendChecksumLines(const char *szList, const char *szName, int fdOut)
{
    if (szList == nullptr || szName == nullptr) {
        return -1;
    }
    // The list is the package's own: a regular file, never a FIFO that
    // would hold the run or a link to a list elsewhere.
    UPDT_PACKAGE_FILE state = UPDT_PACKAGE_FILE::Absent;
    vela::UniqueFd fd = UPDTOpenPackageFile(szList, &state);
    vela::UniqueFile pList(fd.valid() ? fdopen(fd.get(), "r") : nullptr);
    if (!pList) {
        return -1;
    }
    fd.release();
    // getline may move the buffer, so it is freed by its last address.
    struct LineBuffer {
        char *p = nullptr;
        size_t cb = 0;
        ~LineBuffer() { free(p); }
    } line;
    int cLines = 0;
    ssize_t cch;
    while ((cch = getline(&line.p, &line.cb, pList.get())) > 0) {
        CHECKSUM_LINE fields;
        if (VELAChecksumLineParse(line.p, &fields) != 0 || strcmp(fields.szName, szName) != 0) {
            continue;
        }
        // A last line without its newline must not run into the next one.
        bool fNewline = line.p[cch - 1] == '\n';
        if (!WriteAll(fdOut, line.p, static_cast<size_t>(cch)) || (!fNewline && !WriteAll(fdOut, "\n", 1))) {
            return -1;
        }
        ++cLines;
    }
    return ferror(pList.get()) ? -1 : cLines;
}
