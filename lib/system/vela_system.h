// The checksum list "checksum.vela" of a directory that receives files from
// the updater, and the file list of a patch directory.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char SZ_CHECKSUM_FILE[] = "checksum.vela";
inline constexpr const char SZ_CKSUM_PROGRAM[] = "/usr/bin/cksum";
inline constexpr const char SZF_CKSUM_TMP[] = "/tmp/cksum.tmp";

// Longest field of a checksum line, in characters; a longer run of
// non-blanks is cut there and its rest begins the next field.
inline constexpr size_t CCH_CHECKSUM_NUMBER = 15;
inline constexpr size_t CCH_CHECKSUM_NAME = 255;

// One file line of a checksum list, split into its five fields.
struct CHECKSUM_LINE {
    char szCrc[CCH_CHECKSUM_NUMBER + 1];
    char szSize[CCH_CHECKSUM_NUMBER + 1];
    char szName[CCH_CHECKSUM_NAME + 1];
    char szPosition[CCH_CHECKSUM_NUMBER + 1];
    char szSum[CCH_CHECKSUM_NUMBER + 1];
};

// Splits a file line (its newline and anything after field 5 ignored).
// 0, ERR_BAD_PARAMETERS, or ERR_CHECKSUM_MISMATCH when a field is missing.
int VELAChecksumLineParse(const char *szLine, CHECKSUM_LINE *pLine);

// Samples up to four bytes of an entry. *pPosition holds the stored value
// (position plus size) on entry, or a negative value to draw a position; it
// receives the position used. Returns 0 or an error code; the outputs are
// written only on success.
int VELAChecksumSample(const char *szPath, int64_t *pPosition, int32_t *pSum, int64_t *pSize);

// Verifies szDir's "checksum.vela": leniently, or strictly (a trailer line
// required) when fStrict is non-zero. 0 or an error code.
int VELAChecksumFileVerify(const char *szDir);
int VELAChecksumFileVerifyEx(const char *szDir, int fStrict);

// What a verification of one name found: whether the list names the file
// and, when it does not verify, what is at fault.
enum CHECKSUM_FAULT : int32_t {
    CHECKSUM_FAULT_NONE = 0,
    // The file differs from its own line: size, sampled bytes or CRC (a
    // listed file that is missing counts too).
    CHECKSUM_FAULT_FILE = 1,
    // The list: it cannot be opened or read, holds an empty or malformed
    // line or a "#" line that is no valid trailer, or holds no file line.
    CHECKSUM_FAULT_LIST = 2,
    // The check could not be done here: "/usr/bin/cksum" cannot be
    // started, fails, or prints no checksum line of the file (nothing, a
    // warning, another size), or the file cannot be examined or read.
    CHECKSUM_FAULT_CHECK = 3,
};

inline constexpr size_t CB_CHECKSUM_REASON = 128;

struct CHECKSUM_NAME_RESULT {
    int32_t fListed;  // a line naming the file was read
    int32_t fault;    // a CHECKSUM_FAULT
    // Why, in a few words, for a diagnostic; empty when nothing failed.
    char szReason[CB_CHECKSUM_REASON];
};

// Verifies, as the list's verification does, every line of szDir's
// "checksum.vela" that names szName. The other lines are read as that
// verification reads them, up to a valid trailer, but their files are not
// examined: an empty or malformed line, or a "#" line that is no valid
// trailer for the lines above it, fails with ERR_CHECKSUM_MISMATCH, also
// below the lines of szName; so does a list without any file line.
// *pResult tells, on every return, whether a line naming szName was read
// and what failed. 0 or an error code.
int VELAChecksumFileVerifyName(const char *szDir, const char *szName, CHECKSUM_NAME_RESULT *pResult);
// The same, with the lines naming szLineName vouching for the file szFile
// of szDir: an image listed under the name it takes elsewhere.
int VELAChecksumFileVerifyNameAs(const char *szDir, const char *szLineName, const char *szFile,
                                 CHECKSUM_NAME_RESULT *pResult);
// The lines of every one of the cNames names of rgszLineNames vouching
// for szFile: an image under its own name and the name it takes where it
// is installed. The whole list is read first, as above; lines that
// disagree with each other on the CRC or the size are a fault of the list
// (ERR_CHECKSUM_MISMATCH), whatever the file holds; only then is the file
// verified against each of them. fListed: a line of any of the names.
int VELAChecksumFileVerifyNamesAs(const char *szDir, const char *const *rgszLineNames, int cNames,
                                  const char *szFile, CHECKSUM_NAME_RESULT *pResult);

// Appends to fdOut the file lines of szDir's "checksum.vela" whose file
// name is exactly szName, read as the verification reads them: in pieces
// of 512 bytes, each a line of its own, up to a valid trailer, which is not
// appended; the files are not examined. Each goes out as it was read, with
// a newline, but for a piece of a longer line, which goes without one:
// read again, the lines appended are the same lines. With fdOut negative
// they are only counted. The list fails as for VELAChecksumFileVerifyName
// (ERR_CHECKSUM_MISMATCH for an empty or malformed line, a "#" line that is
// no valid trailer, a list without any file line; ERR_OPEN_FAILED,
// ERR_READ_FAILED), and then nothing is appended. *pcLines receives the
// number of lines. 0 or an error code (ERR_WRITE_FAILED: fdOut could not
// take them all).
int VELAChecksumFileLinesCopy(const char *szDir, const char *szName, int fdOut, int32_t *pcLines);

// 0 when szLine, the first line that "/usr/bin/cksum" printed for a file
// of cbFile bytes, is a checksum line of it: its first two words decimal
// numbers as the program writes them (no sign, no leading zero but in 0
// itself), the second cbFile. ERR_CHECKSUM_MISMATCH otherwise (a warning,
// another file's size, a number spelt otherwise), ERR_BAD_PARAMETERS for
// no line.
int VELAChecksumProgramLineCheck(const char *szLine, int64_t cbFile);

// Compares the first two words of "/tmp/cksum.tmp" with szCrc and szSize,
// as text. 0 or an error code: ERR_OPEN_FAILED, at once, for anything but
// a regular file there; no match for a file of another user or with a
// second name.
int VELAChecksumTmpMatch(const char *szCrc, const char *szSize);

inline constexpr size_t CB_PATCH_FILE_NAME = 64;

// Lists the regular files of szDir, but for the files the updater places
// itself, into 64-byte slots of rgszPathInfo (cbPathInfo bytes in all).
// 0, -1 bad arguments, -5 directory not opened, -7 no room (a name that
// does not fit its slot also counts as no room).
int VELASystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[CB_PATCH_FILE_NAME], size_t cbPathInfo,
                           int32_t *pcFiles);
