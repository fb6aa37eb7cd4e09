// Lines of a package's "checksum.vela" picked for the files the updater
// places, by the exact file-name field: a text search would also pick the
// lines of files whose names merely contain the name.
#pragma once

// Appends to fdOut every line of the list szList whose file name is
// exactly szName; the number of lines appended, or -1 when the list cannot
// be read or fdOut cannot be written.
int UPDTAppendChecksumLines(const char *szList, const char *szName, int fdOut);
