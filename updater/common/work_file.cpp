#include "updater/common/work_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

UPDTWorkFile::UPDTWorkFile(const char *szName, mode_t mode)
{
    if (!UPDTFormatPath(szPath_, "%s.XXXXXX", szName)) {
        szPath_[0] = '\0';
        errno = ENAMETOOLONG;
        return;
    }
    fd_.reset(mkostemp(szPath_, O_CLOEXEC));
    if (!fd_.valid()) {
        szPath_[0] = '\0';
        return;
    }
    if (fchmod(fd_.get(), mode) != 0) {
        const int error = errno;
        (void)unlink(szPath_);
        szPath_[0] = '\0';
        fd_.reset();
        errno = error;
    }
}

UPDTWorkFile::~UPDTWorkFile()
{
    if (szPath_[0] != '\0') {
        (void)unlink(szPath_);
    }
}
