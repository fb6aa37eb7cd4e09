// The mount-table readers on arbitrary tables: every mount point the
// enumeration finds is then asked for, duplicates included, with a statfs
// whose answer (type magic, failure) follows from the path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/scoped.h"
#include "fs/mount_table.h"

namespace {

// Indexed by the path's hash modulo its eight entries, so a given mount point always gets the same
// type, zero included.
constexpr uint32_t kMagics[] = {0xEF53, 0x01021994, 0x9123683E, 0x65735546, 0x6969, 0x9FA0, 0x4D44, 0};

// Stands in for statfs with answers that depend only on the path: a hash divisible by 5 fails
// without touching pStat. For example, hash 12 is not, so it gets kMagics[12 % 8], the fifth
// entry.
int FakeStatfs(const char *szPath, struct statfs *pStat)
{
    size_t hash = std::hash<std::string>{}(szPath);
    if (hash % 5 == 0) {
        return -1;
    }
    *pStat = {};
    pStat->f_type = static_cast<decltype(pStat->f_type)>(kMagics[hash % (sizeof(kMagics) / sizeof(kMagics[0]))]);
    pStat->f_bsize = static_cast<decltype(pStat->f_bsize)>(hash & 0xFFFFFFFF);
    pStat->f_blocks = hash >> 7;
    pStat->f_bavail = hash >> 9;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t cb)
{
    std::string table(reinterpret_cast<const char *>(pData), cb);
    vela::UniqueList list(512);
    if (!list) {
        return 0;
    }
    FS_PATH_ENUM_FILTER filter{"/volume", cb > 0 ? static_cast<int32_t>(pData[0] & 3) : 0};
    // The extra byte, the string's terminating zero, keeps the buffer size above zero even for
    // empty input.
    FILE *pTable = fmemopen(table.data(), table.size() + 1, "r");
    if (pTable == nullptr) {
        return 0;
    }
    // An odd input length turns the filter on, its mode taken from the first byte's low two bits.
    FSPathEnumCollect(pTable, (cb & 1) != 0 ? &filter : nullptr, list.address());
    STR_LIST *pList = list.get();
    // The second reader must see the table from its start again.
    rewind(pTable);

    size_t cSlots = pList->count > 0 ? static_cast<size_t>(pList->count) : 1;
    // At least one slot, and all start null, so a path with no record stays null for the count
    // below.
    FS_INFO **rgpInfo = static_cast<FS_INFO **>(calloc(cSlots, sizeof(FS_INFO *)));
    int cRecords = FSInfoCollect(pTable, pList, rgpInfo, FakeStatfs);
    fclose(pTable);
    int cPresent = 0;
    for (int i = 0; i < pList->count; ++i) {
        if (rgpInfo[i] != nullptr) {
            ++cPresent;
            if (strnlen(rgpInfo[i]->szMountPath, 256) == 256 || strnlen(rgpInfo[i]->szDevice, 256) == 256) {
                abort();
            }
        }
        FSInfoFree(rgpInfo[i]);
    }
    free(rgpInfo);
    if (cRecords != cPresent) {
        abort();  // the count is the records actually present
    }
    return 0;
}
