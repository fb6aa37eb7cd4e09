// Reading the run's own work files (backup copies, marks): opened only as
// regular files, never through a link, never waiting on a FIFO someone put
// in their place; read to the end of what is asked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/scoped.h"

// Opens szPath read-only when it is a regular file (O_NOFOLLOW, O_NONBLOCK,
// then fstat into *pSt); invalid otherwise, with errno telling why (EINVAL
// for a file of another type).
vela::UniqueFd UPDTOpenRegular(const char *szPath, struct stat *pSt);

// Reads until cb bytes or the end of the file, retrying interrupted reads;
// the count read, or -1 on an error.
ssize_t UPDTReadFull(int fd, void *pBuffer, size_t cb);

// The whole text of the small file open as fd: "" when it cannot be read,
// is empty or holds more than cbMax bytes.
std::string UPDTReadText(int fd, size_t cbMax);
