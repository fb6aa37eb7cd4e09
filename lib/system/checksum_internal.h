// Pieces of the checksum list shared by its parser, sampler and verifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "system/vela_system.h"

namespace vela::checksum {

// Text of one line as read, up to (not including) its newline.
std::string_view LineText(const char *szLine);

// Takes the next field of at most cchMax characters from rest: leading
// blanks are skipped, the field ends at a blank or the end of the text, and
// a longer run is cut so that its rest begins the next field. false when
// nothing but blanks is left.
bool NextField(std::string_view &rest, size_t cchMax, std::string_view &field);

// A decimal number read as strtol reads one: an optional sign, then digits
// up to the first non-digit; no digits give 0. Fields hold at most 15
// characters, so 64 bits never overflow.
int64_t ParseNumber(std::string_view text);

bool SplitLine(std::string_view line, CHECKSUM_LINE &fields);

// The first two words of a reference line compared with crc and size, as
// text: a number written with a leading zero is another number.
bool ReferenceMatches(std::string_view line, const char *szCrc, const char *szSize);

// The CRC and the size that a line of "/usr/bin/cksum" begins with: true
// when its first two words are decimal numbers as the program writes them
// (no sign, no leading zero but in 0 itself; the size below 2^63).
bool ParseCksumLine(std::string_view line, std::string_view &crc, uint64_t &size);

// The closing line: "#", optional blanks, "Velacksum" and three sums.
struct Trailer {
    int64_t sizes;
    int64_t positions;
    int64_t sums;
};
bool ParseTrailer(std::string_view line, Trailer &trailer);

struct Sample {
    int64_t position;
    int32_t sum;
    int64_t size;
};

// Samples szPath for the stored value (position plus size). A negative
// stored value draws a fresh position when fDrawPosition is set; otherwise
// it is out of range like any other that lies below the size. On failure
// *pSysErrno (when given) receives the errno of the system call that
// failed, or 0 when the entry itself does not fit the stored value (out of
// range, or fewer bytes than asked at the position).
int SampleEntry(const char *szPath, int64_t stored, bool fDrawPosition, Sample &sample, int *pSysErrno = nullptr);

}  // namespace vela::checksum
