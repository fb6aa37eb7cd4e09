// The run's work files in "/tmp", where anyone may put a name before the
// run does and put it there again the moment it goes: each is made
// exclusively, as this process's own, under a fresh, unpredictable name
// that begins with the file's fixed name, so that nothing planted at any
// name stands in its way or takes its place; the sticky directory keeps it
// ours until it goes. Programs the run starts (cp, cksum) are given that
// name, never a fixed one.
#pragma once

#include <sys/types.h>

#include "core/scoped.h"
#include "updater/common/exec_util.h"

class UPDTWorkFile {
public:
    // Makes "<szName>.XXXXXX" with mode (not narrowed by the umask), open
    // for writing; valid() false, with errno, when it cannot be made or the
    // name does not fit.
    UPDTWorkFile(const char *szName, mode_t mode);
    // Removes the file, however the step that used it ended.
    ~UPDTWorkFile();
    UPDTWorkFile(const UPDTWorkFile &) = delete;
    UPDTWorkFile &operator=(const UPDTWorkFile &) = delete;

    // Closes the file and renames it onto szTarget, replacing whatever
    // stands there without following it; from then on it is szTarget's and
    // nothing removes it. False, with errno, when the close or the rename
    // fails (the work file still goes then).
    bool PutInPlace(const char *szTarget);

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const char *path() const { return szPath_; }

private:
    UPDTPath szPath_ = "";
    vela::UniqueFd fd_;
};
