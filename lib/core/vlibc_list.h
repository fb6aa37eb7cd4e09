// Packed string list: one heap block holding a header, the array of item
// pointers (growing upward) and the texts (packed downward from the end).
#pragma once

#include <cstdint>

enum : int32_t {
    LIST_SORT_NONE = 0,
    LIST_SORT_CASE = 1,
    LIST_SORT_NOCASE = 16,
};

// The header at the start of every block. The item pointers follow it
// directly; the words are pointer-sized where pointers are, so the same
// code serves the 32-bit appliance and a 64-bit host.
struct STR_LIST {
    int32_t cbTotal;   // size of the whole block in bytes
    int32_t count;     // items; callers read it directly to loop over a list
    int32_t cbFree;    // bytes between the last slot and the lowest text
    int32_t sortMode;  // LIST_SORT_*
    char *pStrTop;     // lowest byte used by the texts; the block's end when none
    char *pEmpty;      // the block's last byte, always zero: the shared empty item
};

static_assert(sizeof(STR_LIST) == 4 * sizeof(int32_t) + 2 * sizeof(char *),
              "the header has no padding");
static_assert(sizeof(STR_LIST) % alignof(char *) == 0,
              "the item pointers directly behind the header are aligned");

STR_LIST *VLIBCListAlloc(int cbSize);
void VLIBCListFree(STR_LIST *pList);
STR_LIST *VLIBCListReset(STR_LIST *pList);
char *VLIBCListGet(STR_LIST *pList, int index);
int VLIBCListFind(STR_LIST *pList, const char *szText);
// The operations that may grow the list replace *ppList with the new block.
int VLIBCListInsertAt(STR_LIST **ppList, int index, const char *szText);
int VLIBCListAppend(STR_LIST **ppList, const char *szText);
int VLIBCListPrepend(STR_LIST **ppList, const char *szText);
char *VLIBCListRemove(STR_LIST *pList, int index);
char *VLIBCListRemoveHead(STR_LIST *pList);
char *VLIBCListRemoveTail(STR_LIST *pList);
int VLIBCListDump2Str(STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf);
// The index of an item equal to szText between low and high, or the
// complement (~) of the index where it belongs.
int VLIBCListBSearch(STR_LIST *pList, int high, int low, const char *szText, int fNoCase);
// A block of twice the size with the same items; the old one is released.
// NULL on failure, the old list left as it was.
STR_LIST *VLIBCListExpand(STR_LIST *pList);
