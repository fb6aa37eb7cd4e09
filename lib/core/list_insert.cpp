#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/list_block.h"
#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_insert";

// Bytes that storing a text of cbText bytes (terminator included) at index
// takes from the free count: the text, and one slot, or one slot for every
// position up to index when it lies at or beyond the end. -1 when no block
// whose size fits its 32-bit header word could hold that much, so an index
// far beyond the count is refused instead of wrapping around.
int64_t RoomNeeded(const STR_LIST *pList, int index, size_t cbText)
{
    constexpr int64_t kMaxRoom =
        std::numeric_limits<int32_t>::max() - int64_t{vela::list::kHeaderSize};
    if (cbText > static_cast<uint64_t>(kMaxRoom)) {
        return -1;
    }
    int64_t slots = index < pList->count ? 1 : int64_t{index} - pList->count + 1;
    int64_t room = static_cast<int64_t>(cbText) + slots * vela::list::kSlotSize;
    return room > kMaxRoom ? -1 : room;
}

int SortedIndex(STR_LIST *pList, const char *szText)
{
    int found = VLIBCListBSearch(pList, pList->count - 1, 0, szText,
                                 pList->sortMode == LIST_SORT_NOCASE);
    return found >= 0 ? found : ~found;
}

void PlaceSlot(STR_LIST *pList, int index, char *szCopy)
{
    char **rgszSlot = vela::list::Slots(pList);
    if (index < pList->count) {
        memmove(&rgszSlot[index + 1], &rgszSlot[index],
                static_cast<size_t>(pList->count - index) * sizeof(char *));
        pList->count += 1;
    } else {
        for (int32_t i = pList->count; i < index; ++i) {
            rgszSlot[i] = pList->pEmpty;
        }
        pList->count = index + 1;
    }
    rgszSlot[index] = szCopy;
}

// The growth frees the old block: a text that lies in it, an item of the
// list itself, is copied out first so that it outlives the move.
bool InBlock(STR_LIST *pList, const char *szText)
{
    auto address = reinterpret_cast<uintptr_t>(szText);
    return address >= reinterpret_cast<uintptr_t>(pList) &&
           address < reinterpret_cast<uintptr_t>(vela::list::BlockEnd(pList));
}

bool RefuseNull(STR_LIST **ppList, const char *szText)
{
    if (ppList == nullptr || *ppList == nullptr || szText == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return true;
    }
    return false;
}

}  // namespace

int VLIBCListInsertAt(STR_LIST **ppList, int index, const char *szText)
{
    if (RefuseNull(ppList, szText)) {
        return -1;
    }
    if (index < 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    STR_LIST *pList = *ppList;
    if (pList->sortMode == LIST_SORT_CASE || pList->sortMode == LIST_SORT_NOCASE) {
        index = SortedIndex(pList, szText);
    }
    size_t cbText = strlen(szText) + 1;
    int64_t room = RoomNeeded(pList, index, cbText);
    if (room < 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    vela::UniqueMalloc<char> ownCopy;
    if (pList->cbFree < room && InBlock(pList, szText)) {
        ownCopy.reset(static_cast<char *>(malloc(cbText)));
        if (!ownCopy) {
            VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        szText = static_cast<const char *>(memcpy(ownCopy.get(), szText, cbText));
    }
    while (pList->cbFree < room) {
        STR_LIST *pNew = VLIBCListExpand(pList);
        if (pNew == nullptr) {
            VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
            return -1;
        }
        *ppList = pList = pNew;
    }
    PlaceSlot(pList, index, vela::list::PushText(pList, szText, cbText));
    pList->cbFree -= static_cast<int32_t>(room);
    return index;
}

int VLIBCListAppend(STR_LIST **ppList, const char *szText)
{
    if (RefuseNull(ppList, szText)) {
        return -1;
    }
    return VLIBCListInsertAt(ppList, (*ppList)->count, szText);
}

int VLIBCListPrepend(STR_LIST **ppList, const char *szText)
{
    if (RefuseNull(ppList, szText)) {
        return -1;
    }
    return VLIBCListInsertAt(ppList, 0, szText);
}
