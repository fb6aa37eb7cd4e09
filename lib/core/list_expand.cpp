#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_expand";

// Repacks the live texts of pOld from pNew's end downward in item order;
// the bytes of removed items stay behind.
void CopyItems(STR_LIST *pOld, STR_LIST *pNew)
{
    char **rgszOld = vela::list::Slots(pOld);
    char **rgszNew = vela::list::Slots(pNew);
    for (int32_t i = 0; i < pOld->count; ++i) {
        pNew->cbFree -= vela::list::kSlotSize;
        if (rgszOld[i] == pOld->pEmpty) {
            rgszNew[i] = pNew->pEmpty;
            continue;
        }
        size_t cbText = strlen(rgszOld[i]) + 1;
        rgszNew[i] = vela::list::PushText(pNew, rgszOld[i], cbText);
        pNew->cbFree -= static_cast<int32_t>(cbText);
    }
    pNew->count = pOld->count;
}

}  // namespace

STR_LIST *VLIBCListExpand(STR_LIST *pList)
{
    // The block size is a 32-bit word: a doubling past its range cannot be
    // described, let alone allocated.
    if (pList->cbTotal > std::numeric_limits<int32_t>::max() / 2) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int32_t cbTotal = pList->cbTotal * 2;
    auto *pNew = static_cast<STR_LIST *>(malloc(static_cast<size_t>(cbTotal)));
    if (pNew == nullptr) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    vela::list::InitHeader(pNew, cbTotal, pList->sortMode);
    CopyItems(pList, pNew);
    free(pList);
    return pNew;
}
