/*
 * Opens and reads the updater's small work files. UPDTOpenRegular gives a descriptor only for a
 * regular file reached without a link, UPDTReadFull fills a buffer up to a count or the end of the
 * file, and UPDTReadText builds on it to read a whole text within a limit.
 */
#include "updater/common/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

vela::UniqueFd UPDTOpenRegular(const char *szPath, struct stat *pSt)
{
    vela::UniqueFd fd(open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // fstat on the open descriptor checks what was actually opened, not what the name held before.
    if (fd.valid() && (fstat(fd.get(), pSt) != 0 || !S_ISREG(pSt->st_mode))) {
        errno = EINVAL;
        fd.reset();
    }
    return fd;
}

ssize_t UPDTReadFull(int fd, void *pBuffer, size_t cb)
{
    auto *pb = static_cast<uint8_t *>(pBuffer);
    size_t cbDone = 0;
    while (cbDone < cb) {
        const ssize_t got = read(fd, pb + cbDone, cb - cbDone);
        // EAGAIN is retried like EINTR, since descriptors here are opened with O_NONBLOCK.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        cbDone += size_t(got);
    }
    return ssize_t(cbDone);
}

std::string UPDTReadText(int fd, size_t cbMax)
{
    // One byte past the largest text tells one that is cut off.
    std::string text(cbMax + 1, '\0');
    const ssize_t cb = UPDTReadFull(fd, text.data(), text.size());
    // For example, a cbMax of 65536 asks for 65537 bytes, and getting all of them means the file
    // is larger, so the result is empty. An error (-1) or an empty file also gives an empty
    // result.
    text.resize(cb > 0 && size_t(cb) <= cbMax ? size_t(cb) : 0);
    return text;
}
