// The first-line parser of the partition listing on arbitrary lines, cut
// as the query reads them (at most 255 characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disk/sfdisk_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    char szLine[256];
    size_t cch = cb < sizeof(szLine) - 1 ? cb : sizeof(szLine) - 1;
    memcpy(szLine, pData, cch);
    szLine[cch] = '\0';
    constexpr SFDISK_PARTITION kUntouched{1, 2, 3};
    SFDISK_PARTITION partition = kUntouched;
    if (!ParseSfdiskLine(szLine, &partition) &&
        (partition.startSector != 1 || partition.cSectors != 2 || partition.type != 3)) {
        abort();  // a refused line must leave the result alone
    }
    return 0;
}
