// Files in a directory anyone may write ("/tmp"): another user may put a
// name there before this program does, as a link, a FIFO, a file of their
// own or a second name of a file elsewhere. Such a file is trusted, and
// written in place, only when it is this program's user's own and has no
// other name, so that nothing outside the name can change or speak for it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

namespace vela {

// A regular file of the effective user with exactly one name.
inline bool IsOwnSoleFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
}

}  // namespace vela
