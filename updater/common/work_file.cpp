/*
 * Creates a work file under a unique name with an exact mode and then either renames it onto its
 * target or unlinks it when destroyed; an empty szPath_ marks that nothing remains to remove.
 */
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
    // mkostemp replaces the XXXXXX in place and creates the file exclusively.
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
    // Callers report errno of the step that failed after this.
    const int error = errno;
    if (szPath_[0] != '\0') {
        (void)unlink(szPath_);
    }
    errno = error;
}

bool UPDTWorkFile::PutInPlace(const char *szTarget)
{
    // release() hands the descriptor to close, so it is closed once; on failure szPath_ stays set
    // and the destructor unlinks the work file.
    if (close(fd_.release()) != 0 || rename(szPath_, szTarget) != 0) {
        return false;
    }
    // Cleared so the destructor leaves alone the file now at szTarget.
    szPath_[0] = '\0';
    return true;
}
