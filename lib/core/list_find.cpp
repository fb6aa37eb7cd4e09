/*
 * Binary search over a sorted list's slots, plus the public lookup that picks binary or linear
 * search by the list's sort mode.
 */
#include <cstring>

#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"
#include "core/vlibc_unicode.h"

namespace {
constexpr const char kSourceName[] = "list_find";
constexpr int kCompareFailed = -2;
}

int VLIBCListBSearch(STR_LIST *pList, int high, int low, const char *szText, int fNoCase)
{
    // An empty range (count 0) reports ~0, meaning insert at position 0.
    if (high == -1) {
        return ~0;
    }
    char **rgszSlot = vela::list::Slots(pList);
    while (low <= high) {
        int middle = low + (high - low) / 2;
        int cmp = fNoCase ? VLIBCUnicodeUtf8StrCaseCmp(szText, rgszSlot[middle])
                          : strcmp(szText, rgszSlot[middle]);
        // A failed case-insensitive compare stops the search at the current low bound.
        if (fNoCase && cmp == kCompareFailed) {
            return ~low;
        }
        if (cmp < 0) {
            high = middle - 1;
        } else if (cmp > 0) {
            low = middle + 1;
        } else {
            return middle;
        }
    }
    // Not found: the insertion point is returned complemented, so low 3 gives -4 and ~(-4)
    // recovers 3.
    return ~low;
}

int VLIBCListFind(STR_LIST *pList, const char *szText)
{
    // Lists sorted without case are refused here.
    if (pList == nullptr || szText == nullptr || pList->sortMode == LIST_SORT_NOCASE) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->sortMode == LIST_SORT_CASE) {
        int found = VLIBCListBSearch(pList, pList->count - 1, 0, szText, 0);
        return found >= 0 ? found : -1;
    }
    char **rgszSlot = vela::list::Slots(pList);
    for (int32_t i = 0; i < pList->count; ++i) {
        // The linear scan skips gap placeholders.
        if (rgszSlot[i] != pList->pEmpty && strcmp(rgszSlot[i], szText) == 0) {
            return i;
        }
    }
    return -1;
}
