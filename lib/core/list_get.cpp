/*
 * Returns the pointer stored at an index, a gap placeholder included; an index outside 0 to
 * count-1 fails.
 */
#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_get";
}

char *VLIBCListGet(STR_LIST *pList, int index)
{
    if (pList == nullptr || index < 0 || index >= pList->count) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return vela::list::Slots(pList)[index];
}
