// Checks shared by the string-list tests. Sizes come from the types, so the
// same tests hold with 32-bit and 64-bit pointers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/scoped.h"
#include "core/vlibc.h"

namespace vela::test {

inline constexpr int kHeader = sizeof(STR_LIST);
inline constexpr int kSlot = sizeof(char *);

inline char **SlotsOf(STR_LIST *pList)
{
    return reinterpret_cast<char **>(pList + 1);
}

inline std::vector<std::string> Items(STR_LIST *pList)
{
    std::vector<std::string> items;
    for (int i = 0; i < pList->count; ++i) {
        items.emplace_back(VLIBCListGet(pList, i));
    }
    return items;
}

// The layout every operation must keep: the last byte is the shared empty
// text, every slot points into the text area or to that byte, and the free
// count is exactly the room between the slots and the lowest text.
inline void ExpectConsistent(STR_LIST *pList)
{
    char *pBlock = reinterpret_cast<char *>(pList);
    char *pEnd = pBlock + pList->cbTotal;
    EXPECT_EQ(pEnd - 1, pList->pEmpty);
    EXPECT_EQ('\0', *pList->pEmpty);
    char *pSlotsEnd = reinterpret_cast<char *>(SlotsOf(pList) + pList->count);
    EXPECT_EQ(pList->pStrTop - pSlotsEnd, pList->cbFree);
    for (int i = 0; i < pList->count; ++i) {
        char *szItem = SlotsOf(pList)[i];
        EXPECT_TRUE(szItem >= pList->pStrTop && szItem < pEnd) << "slot " << i;
    }
}

}  // namespace vela::test
