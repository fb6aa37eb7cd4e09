/*
 * Splits lines of a checksum list into bounded fields and reads the numbers, reference lines,
 * "/usr/bin/cksum" output and trailer that the other checksum code compares. Every reader goes
 * through NextField, which skips leading blanks and cuts a field at a width limit, so an overlong
 * run of non-blanks spills into the next field. LineText is applied first, so nothing after a
 * newline is seen. The two C entry points wrap this: one copies out all five fields, and the other
 * accepts a cksum line only when its size equals the file's.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/vlibc_error.h"
#include "system/checksum_internal.h"

namespace vela::checksum {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kTrailerWord = "Velacksum";

template <size_t N>
void CopyField(std::string_view field, char (&szOut)[N])
{
    static_assert(N > 0);
    size_t cch = std::min(field.size(), N - 1);
    memcpy(szOut, field.data(), cch);
    szOut[cch] = '\0';
}

template <size_t N>
bool TakeField(std::string_view &rest, char (&szOut)[N])
{
    std::string_view field;
    // With N - 1 as the limit the field always fits the buffer with its terminator: a 20-digit CRC
    // run gives szCrc 15 characters, and its last 5 become szSize.
    if (!NextField(rest, N - 1, field)) {
        return false;
    }
    CopyField(field, szOut);
    return true;
}

bool TakeNumber(std::string_view &rest, int64_t &value)
{
    std::string_view field;
    if (!NextField(rest, CCH_CHECKSUM_NUMBER, field)) {
        return false;
    }
    value = ParseNumber(field);
    return true;
}

}  // namespace

std::string_view LineText(const char *szLine)
{
    std::string_view line(szLine);
    return line.substr(0, line.find('\n'));
}

bool NextField(std::string_view &rest, size_t cchMax, std::string_view &field)
{
    size_t start = rest.find_first_not_of(kBlanks);
    // A zero limit fails instead of giving an empty field that consumes nothing.
    if (start == std::string_view::npos || cchMax == 0) {
        return false;
    }
    rest.remove_prefix(start);
    // With no blank left, find_first_of gives npos and the other two bounds decide: "abc def" with
    // a limit of 2 gives "ab" and leaves "c def".
    size_t cch = std::min({rest.find_first_of(kBlanks), rest.size(), cchMax});
    field = rest.substr(0, cch);
    rest.remove_prefix(cch);
    return true;
}

int64_t ParseNumber(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int64_t value = 0;
    // Only 15 characters after the sign count, so the value stays below 10^15; "12x3" gives 12,
    // and a lone "-" gives 0.
    for (char c : text.substr(0, CCH_CHECKSUM_NUMBER)) {
        if (c < '0' || c > '9') {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

bool SplitLine(std::string_view line, CHECKSUM_LINE &fields)
{
    return TakeField(line, fields.szCrc) && TakeField(line, fields.szSize) && TakeField(line, fields.szName) &&
           TakeField(line, fields.szPosition) && TakeField(line, fields.szSum);
}

bool ReferenceMatches(std::string_view line, const char *szCrc, const char *szSize)
{
    std::string_view crc;
    std::string_view size;
    // A word longer than 15 characters is split, so its tail is compared as the size.
    return NextField(line, CCH_CHECKSUM_NUMBER, crc) && crc == szCrc && NextField(line, CCH_CHECKSUM_NUMBER, size) &&
           size == szSize;
}

bool ParseCksumLine(std::string_view line, std::string_view &crc, uint64_t &size)
{
    // As the program writes numbers: digits only, no sign, and no leading
    // zero but in 0 itself. Another spelling of the same number would not
    // match a list's line as text, and would make a sound file look damaged.
    const auto isNumber = [](std::string_view word) {
        return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos &&
               (word.front() != '0' || word.size() == 1);
    };
    std::string_view sizeWord;
    // Using the whole line as the limit never cuts a word, so an overlong number is rejected whole
    // rather than split.
    if (!NextField(line, line.size(), crc) || !NextField(line, line.size(), sizeWord) || !isNumber(crc) ||
        !isNumber(sizeWord)) {
        return false;
    }
    const auto [pEnd, error] = std::from_chars(sizeWord.data(), sizeWord.data() + sizeWord.size(), size);
    // Sizes of 2^63 or more fail, and so does anything from_chars cannot hold in 64 bits.
    return error == std::errc() && pEnd == sizeWord.data() + sizeWord.size() && size <= uint64_t(INT64_MAX);
}

bool ParseTrailer(std::string_view line, Trailer &trailer)
{
    // No blank may come before "#"; blanks after it are skipped, so "#  Velacksum 1 2 3" parses.
    if (line.empty() || line.front() != '#') {
        return false;
    }
    line.remove_prefix(1);
    std::string_view word;
    if (!NextField(line, CCH_CHECKSUM_NUMBER, word) || word != kTrailerWord) {
        return false;
    }
    // The sums are read leniently: "12abc" counts as 12, and words after the third are ignored.
    return TakeNumber(line, trailer.sizes) && TakeNumber(line, trailer.positions) && TakeNumber(line, trailer.sums);
}

}  // namespace vela::checksum

int VELAChecksumLineParse(const char *szLine, CHECKSUM_LINE *pLine)
{
    if (szLine == nullptr || pLine == nullptr) {
        return ERR_BAD_PARAMETERS;
    }
    // The fields go into a zeroed local first, so *pLine is left untouched when a field is
    // missing.
    CHECKSUM_LINE fields{};
    if (!vela::checksum::SplitLine(vela::checksum::LineText(szLine), fields)) {
        return ERR_CHECKSUM_MISMATCH;
    }
    *pLine = fields;
    return 0;
}

int VELAChecksumProgramLineCheck(const char *szLine, int64_t cbFile)
{
    if (szLine == nullptr) {
        return ERR_BAD_PARAMETERS;
    }
    std::string_view crc;
    uint64_t cbPrinted = 0;
    // The CRC word is only checked for form here. A negative cbFile never matches, and the cast is
    // reached only when cbFile is not negative.
    return vela::checksum::ParseCksumLine(vela::checksum::LineText(szLine), crc, cbPrinted) && cbFile >= 0 &&
                   cbPrinted == static_cast<uint64_t>(cbFile)
               ? 0
               : ERR_CHECKSUM_MISMATCH;
}
