#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_list_get_from_array";

using vela::servicecfg::MemberOrNull;
}  // namespace

int VELAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, STR_LIST **ppList)
{
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    json_object *pArray = MemberOrNull(pObj, szKey);
    if (!json_object_is_type(pArray, json_type_array)) {
        return 0;
    }
    const size_t count = json_object_array_length(pArray);
    for (size_t i = 0; i < count; ++i) {
        json_object *pItem = json_object_array_get_idx(pArray, i);
        if (!json_object_is_type(pItem, json_type_string)) {
            continue;
        }
        const char *szItem = json_object_get_string(pItem);
        if (VLIBCListFind(*ppList, szItem) >= 0) {
            continue;
        }
        // A list read short would be written back short by a caller that
        // edits it, losing the items that did not fit.
        if (VLIBCListAppend(ppList, szItem) < 0) {
            return -1;
        }
    }
    return (*ppList)->count;
}
