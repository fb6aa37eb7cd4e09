#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_config_info_set";

using vela::servicecfg::FindInfoKey;
using vela::servicecfg::MemberOrNull;
using vela::servicecfg::UniqueJson;

// The object that holds the row's list in this layer; a parent that is
// missing or no object is replaced by a new empty one. NULL when out of
// memory.
json_object *ListContainer(json_object *pRoot, const SERVICE_CFG_INFO_KEY &row)
{
    if (row.szParent == nullptr) {
        return pRoot;
    }
    json_object *pParent = MemberOrNull(pRoot, row.szParent);
    if (json_object_is_type(pParent, json_type_object)) {
        return pParent;
    }
    json_object_object_del(pRoot, row.szParent);
    UniqueJson parent(json_object_new_object());
    if (!parent || json_object_object_add(pRoot, row.szParent, parent.get()) != 0) {
        return nullptr;
    }
    return parent.release();
}

// A new array of the list's items, in order, duplicates included.
UniqueJson ArrayOfList(STR_LIST *pList)
{
    UniqueJson array(json_object_new_array());
    for (int i = 0; array && i < pList->count; ++i) {
        json_object *pItem = json_object_new_string(VLIBCListGet(pList, i));
        if (pItem == nullptr || json_object_array_add(array.get(), pItem) != 0) {
            json_object_put(pItem);
            array.reset();
        }
    }
    return array;
}

// Replaces the row's list in pRoot. False when out of memory, so that no
// shortened list is written.
bool ReplaceList(json_object *pRoot, const SERVICE_CFG_INFO_KEY &row, STR_LIST *pList)
{
    json_object *pContainer = ListContainer(pRoot, row);
    if (pContainer == nullptr) {
        return false;
    }
    json_object_object_del(pContainer, row.szMember);
    if (pList == nullptr || pList->count <= 0) {
        return true;
    }
    UniqueJson array = ArrayOfList(pList);
    if (!array || json_object_object_add(pContainer, row.szMember, array.get()) != 0) {
        return false;
    }
    array.release();
    return true;
}
}  // namespace

int VELAServiceCfgConfigInfoSet(const char *szServ, int32_t keyBit, STR_LIST *pList)
{
    const SERVICE_CFG_INFO_KEY *pRow = FindInfoKey(keyBit);
    if (szServ == nullptr || pRow == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueJson root(VELAServiceCfgRootObjectGetByType(szServ, pRow->layer));
    if (!root) {
        SERVICECFG_LOG("Failed to get json object for set service config info");
        return -1;
    }
    if (!ReplaceList(root.get(), *pRow, pList)) {
        VLIBC_SET_ERROR(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return VELAServiceCfgRootObjectSet(szServ, root.get(), pRow->layer);
}
