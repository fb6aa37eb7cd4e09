// Files of the update package, which comes from a download: each is taken
// only as what it claims to be, a regular file (or, for "packages", a
// directory) standing in the package itself. A link is never followed, a
// FIFO or device never opened for reading, so nothing can make the run
// read, flash or move a file from elsewhere, or wait forever.
#pragma once

#include <cstddef>
#include <string>

#include "core/scoped.h"
#include "system/vela_system.h"

enum class UPDT_PACKAGE_FILE {
    Absent,   // nothing at the name (a dangling link is not "nothing")
    Regular,  // a regular file
    Refused,  // anything else; logged
};

// Opens szPath of the package for reading, without following a link and
// without blocking, and keeps it only when it is a regular file. The
// descriptor reads as usual (blocking); invalid unless Regular. *pState
// tells which.
vela::UniqueFd UPDTOpenPackageFile(const char *szPath, UPDT_PACKAGE_FILE *pState);
// As UPDTOpenPackageFile, for szName in the directory the caller opened as
// dirFd, so that no link on the way leads out of the package; szPath names
// the file in the log.
vela::UniqueFd UPDTOpenPackageFileAt(int dirFd, const char *szName, const char *szPath, UPDT_PACKAGE_FILE *pState);

// The whole text of the small file szName that the updater keeps in szDir,
// a directory of the package (opened without following a link at its
// name), taken as UPDTOpenPackageFileAt takes it, whoever the package's
// file system shows as its owner; "" when there is none, none is taken or
// it holds more than cbMax bytes. *pState tells which.
std::string UPDTReadPackageText(const char *szDir, const char *szName, size_t cbMax, UPDT_PACKAGE_FILE *pState);

// The same judgement without keeping the file open, for a path handed to a
// child program.
UPDT_PACKAGE_FILE UPDTCheckPackageFile(const char *szPath);

// As UPDTCheckPackageFile, for a directory of the package.
UPDT_PACKAGE_FILE UPDTCheckPackageDir(const char *szPath);

// Tells why the package's "checksum.vela" refused szName, in syslog (with
// the reason), the update log and the message file: the file is damaged
// when its own line fails on its content, the list when anything else of
// it fails; a file that could not be checked here (the checksum program or
// its work file failed) is not called damaged. The refusal ends the run
// before its first change.
void UPDTTellPackageFileRefused(const char *szName, const CHECKSUM_NAME_RESULT &result);
