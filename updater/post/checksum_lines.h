// Lines of "checksum.vela": those of a package's list picked for the files
// the updater places, by the exact file-name field (a text search would also
// pick the lines of files whose names merely contain the name), and the one
// line of the system archive that becomes the volume's list.
#pragma once

// Appends to fdOut every line of the list of szDir whose file name is
// exactly szName, read as the check of a package file reads the list
// (VELAChecksumFileVerifyName): the same pieces, up to the same trailer, so
// that the lines placed with a file are the lines its check read. The
// number of lines appended, or -1 when the list fails that reading (then
// nothing is appended) or fdOut cannot be written.
int UPDTAppendChecksumLines(const char *szDir, const char *szName, int fdOut);
// The number of lines that UPDTAppendChecksumLines would append, or -1.
int UPDTCountChecksumLines(const char *szDir, const char *szName);

// Measures szMeasured and replaces "checksum.vela" in szPlaced's directory
// by its one line, naming szPlaced's base name, so that an archive about to
// be moved gets its line first. False when it was not written (the old
// list stays).
bool UPDTWriteArchiveLine(const char *szMeasured, const char *szPlaced);

// Replaces "checksum.vela" in szArchive's directory by the one line of
// szArchive. 0, or -1 (the old list stays).
int UPDTWriteArchiveChecksum(const char *szArchive);
