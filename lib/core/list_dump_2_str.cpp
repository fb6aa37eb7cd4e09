/*
 * Joins the list's items into the caller's buffer with szSep between them and returns the joined
 * length without its terminator.
 */
#include <cstring>
#include <syslog.h>

#include "core/list_block.h"
#include "core/vlibc_error.h"
#include "core/vlibc_list.h"

namespace {
constexpr const char kSourceName[] = "list_dump_2_str";
}

int VLIBCListDump2Str(STR_LIST *pList, const char *szSep, char *szBuf, int cbBuf)
{
    if (pList == nullptr || szSep == nullptr || szBuf == nullptr || cbBuf <= 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        syslog(LOG_ERR, "%s:%d Parameter error", kSourceName, __LINE__);
        return -1;
    }
    // Zeroing the whole buffer first keeps the text terminated, even when a later item does not
    // fit.
    memset(szBuf, 0, static_cast<size_t>(cbBuf));
    char **rgszSlot = vela::list::Slots(pList);
    size_t cbSep = strlen(szSep);
    size_t cchTotal = 0;
    for (int32_t i = 0; i < pList->count; ++i) {
        size_t cchItem = strlen(rgszSlot[i]);
        size_t cchAdd = cchItem + (i > 0 ? cbSep : 0);
        // The joined text and its terminator must fit, so reaching the size
        // already fails; what was joined so far stays in the buffer.
        if (cchAdd >= static_cast<size_t>(cbBuf) - cchTotal) {
            VLIBC_SET_ERROR(ERR_NO_SPACE);
            return -1;
        }
        if (i > 0) {
            memcpy(szBuf + cchTotal, szSep, cbSep);
        }
        // The item goes after the separator, if any. For items "a" and "bc" with ", " and cbBuf 8,
        // the lengths 1 and 4 give a result of 5; with cbBuf 5, the second item's 4 reaches the 4
        // bytes left, so the call fails.
        memcpy(szBuf + cchTotal + (cchAdd - cchItem), rgszSlot[i], cchItem);
        cchTotal += cchAdd;
    }
    return static_cast<int>(cchTotal);
}
