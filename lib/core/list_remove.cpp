/*
 * Removes an item by index, head or tail, returning its text pointer and closing the gap in the
 * slot array.
 */
#include <cstring>

#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_remove";
}

char *VLIBCListRemove(STR_LIST *pList, int index)
{
    if (pList == nullptr || pList->count <= 0 || index < 0 || index >= pList->count) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char **rgszSlot = vela::list::Slots(pList);
    char *szText = rgszSlot[index];
    // Only the slot's bytes go back to the free count; the text's bytes stay in use below the
    // string top.
    pList->count -= 1;
    pList->cbFree += vela::list::kSlotSize;
    // The text stays where it is; only the pointers behind it move.
    memmove(&rgszSlot[index], &rgszSlot[index + 1],
            static_cast<size_t>(pList->count - index) * sizeof(char *));
    // The pointer stays inside the block, so it is readable only until the block is expanded,
    // freed or reset.
    return szText;
}

char *VLIBCListRemoveHead(STR_LIST *pList)
{
    if (pList == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return VLIBCListRemove(pList, 0);
}

char *VLIBCListRemoveTail(STR_LIST *pList)
{
    if (pList == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    // On an empty list, index -1 is rejected by VLIBCListRemove.
    return VLIBCListRemove(pList, pList->count - 1);
}
