// The system archive "hda1.tgz" placed on the volume, moved or extracted,
// with its line in the volume's "checksum.vela", and the side archives.
#pragma once

#include <cstdint>

#include "updater/checks/version.h"

// Places "hda1.tgz" on the volume, moved or (fExtract, or room for the
// package's extracted sizes) extracted, writes its line in the volume's
// "checksum.vela" and moves "packages" and the side archives. 0, or -1
// when the archive was not placed (the placed files are removed then).
int UPDTPlaceSystemArchive(const PATCH_VERSION_INFO *pInfo, int fExtract);

// Decompresses szSource into szTarget (created anew) in a child, publishing
// progress against extractSize KiB once a second. 0, or -1.
int UPDTExtractSystemArchive(const char *szSource, const char *szTarget, int64_t extractSize);

// Replaces "checksum.vela" in szArchive's directory by the one line of
// szArchive. 0, or -1 (the old list stays).
int UPDTWriteArchiveChecksum(const char *szArchive);
