/*
 * Allocates, frees and empties STR_LIST blocks. Each block is one malloc holding the header, the
 * slot array after it and the texts growing down from the block's end.
 */
#include <cstdlib>

#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_alloc";
}

STR_LIST *VLIBCListAlloc(int cbSize)
{
    // Any size below kMinBlockSize is raised to it, negative ones included: 100 gives 512, while
    // 2000 stays 2000.
    int32_t cbTotal = cbSize < vela::list::kMinBlockSize ? vela::list::kMinBlockSize : cbSize;
    auto *pList = static_cast<STR_LIST *>(malloc(static_cast<size_t>(cbTotal)));
    if (pList == nullptr) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    vela::list::InitHeader(pList, cbTotal, LIST_SORT_NONE);
    return pList;
}

void VLIBCListFree(STR_LIST *pList)
{
    free(pList);
}

STR_LIST *VLIBCListReset(STR_LIST *pList)
{
    if (pList != nullptr) {
        // The block size and sort mode stay, while the count and free room start over, so later
        // inserts write over the old texts.
        vela::list::InitHeader(pList, pList->cbTotal, pList->sortMode);
    }
    return pList;
}
