// Layout of a STR_LIST block, shared by the list's own operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/vlibc_list.h"

namespace vela::list {

inline constexpr int32_t kMinBlockSize = 512;
inline constexpr int32_t kHeaderSize = sizeof(STR_LIST);
inline constexpr int32_t kSlotSize = sizeof(char *);

inline char **Slots(STR_LIST *pList)
{
    return reinterpret_cast<char **>(pList + 1);
}

inline char *BlockEnd(STR_LIST *pList)
{
    return reinterpret_cast<char *>(pList) + pList->cbTotal;
}

// An empty list in a block of cbTotal bytes, keeping the sort mode.
inline void InitHeader(STR_LIST *pList, int32_t cbTotal, int32_t sortMode)
{
    pList->cbTotal = cbTotal;
    pList->count = 0;
    pList->cbFree = cbTotal - kHeaderSize;
    pList->sortMode = sortMode;
    pList->pStrTop = BlockEnd(pList);
    pList->pEmpty = BlockEnd(pList) - 1;
    *pList->pEmpty = '\0';
}

// Copies szText with its terminator below the string top.
inline char *PushText(STR_LIST *pList, const char *szText, size_t cbText)
{
    pList->pStrTop -= cbText;
    memcpy(pList->pStrTop, szText, cbText);
    return pList->pStrTop;
}

}  // namespace vela::list
