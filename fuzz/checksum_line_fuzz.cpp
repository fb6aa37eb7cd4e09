// Feeds arbitrary text to the checksum list's line and trailer parsers and
// to the parser of the checksum program's line, in the pieces the verifier
// reads, and checks that fields stay within their limits, that a split
// line, joined again, splits the same way, and that a checksum program's
// line is taken only with its numbers written as the program writes them
// and matches its own words. The same text as a list: the lines of a name
// taken out of it, read again as a list, are the same lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "system/checksum_internal.h"
#include "system/vela_system.h"
#include "work_dir.h"

namespace {

constexpr size_t kCbLine = 512;

void Check(bool condition)
{
    if (!condition) {
        abort();
    }
}

void CheckPiece(const char *szPiece)
{
    CHECKSUM_LINE line{};
    if (VELAChecksumLineParse(szPiece, &line) == 0) {
        Check(strlen(line.szCrc) <= CCH_CHECKSUM_NUMBER && strlen(line.szSize) <= CCH_CHECKSUM_NUMBER &&
              strlen(line.szName) <= CCH_CHECKSUM_NAME && strlen(line.szPosition) <= CCH_CHECKSUM_NUMBER &&
              strlen(line.szSum) <= CCH_CHECKSUM_NUMBER);
        std::string joined = std::string(line.szCrc) + " " + line.szSize + " " + line.szName + " " +
                             line.szPosition + " " + line.szSum + "\n";
        CHECKSUM_LINE again{};
        Check(VELAChecksumLineParse(joined.c_str(), &again) == 0);
        Check(memcmp(&line, &again, sizeof line) == 0);
        vela::checksum::ParseNumber(line.szPosition);
        vela::checksum::ParseNumber(line.szSum);
    }
    vela::checksum::Trailer trailer{};
    vela::checksum::ParseTrailer(vela::checksum::LineText(szPiece), trailer);
    // The same piece as the first line that the checksum program printed.
    std::string_view crc;
    uint64_t size = 0;
    if (vela::checksum::ParseCksumLine(vela::checksum::LineText(szPiece), crc, size)) {
        Check(!crc.empty() && crc.find_first_not_of("0123456789") == std::string_view::npos);
        Check(size <= uint64_t(INT64_MAX));
        // Both numbers as the program writes them: the size's word is the
        // size written out again, the CRC has no leading zero.
        Check(crc.size() == 1 || crc.front() != '0');
        std::string_view rest = vela::checksum::LineText(szPiece);
        std::string_view word;
        Check(vela::checksum::NextField(rest, rest.size(), word) && vela::checksum::NextField(rest, rest.size(), word) &&
              word == std::to_string(size));
        const std::string words = std::string(crc) + " " + std::to_string(size);
        Check(vela::checksum::ReferenceMatches(words, std::string(crc).c_str(), std::to_string(size).c_str()) ==
              (crc.size() <= CCH_CHECKSUM_NUMBER && std::to_string(size).size() <= CCH_CHECKSUM_NUMBER));
    }
}

// The lines of szName taken out of the list of dir, through a file beside
// it; -1 when the list fails, which leaves the file empty.
int32_t CopyLines(const std::string &dir, const char *szName, std::string &lines)
{
    const std::string out = dir + "/copied";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0);
    int32_t cLines = -1;
    const int err = VELAChecksumFileLinesCopy(dir.c_str(), szName, fd, &cLines);
    close(fd);
    FILE *pCopied = fopen(out.c_str(), "r");
    Check(pCopied != nullptr);
    lines.clear();
    for (int c; (c = fgetc(pCopied)) != EOF;) {
        lines.push_back(char(c));
    }
    fclose(pCopied);
    Check(err == 0 || lines.empty());
    return err == 0 ? cLines : -1;
}

// The text as a list: the lines of szName taken out of it make a list of
// which the same lines are taken out again.
void CheckCopiedLines(const uint8_t *pData, size_t cb, const char *szName)
{
    const std::string dir = vela::fuzz::WorkDir("list") + "/list";
    const std::string list = dir + "/" + SZ_CHECKSUM_FILE;
    vela::fuzz::WriteAll(list, pData, cb);
    std::string lines;
    const int32_t cLines = CopyLines(dir, szName, lines);
    if (cLines <= 0) {
        return;
    }
    vela::fuzz::WriteAll(list, reinterpret_cast<const uint8_t *>(lines.data()), lines.size());
    std::string again;
    Check(CopyLines(dir, szName, again) == cLines && again == lines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    std::string text(reinterpret_cast<const char *>(pData), cb);
    // The lines of the name its first piece gives, when it gives one.
    CHECKSUM_LINE first{};
    if (VELAChecksumLineParse(text.substr(0, kCbLine - 1).c_str(), &first) == 0) {
        CheckCopiedLines(pData, cb, first.szName);
    }
    // The verifier reads at most 511 characters at a time, up to a newline.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = (end == std::string::npos) ? text.size() : end + 1;
        end = std::min(end, start + kCbLine - 1);
        std::string piece = text.substr(start, end - start);
        CheckPiece(piece.c_str());
        start = end;
    }
    return 0;
}
