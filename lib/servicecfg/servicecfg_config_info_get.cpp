/*
 * Maps each list key bit to the place where its string list lives in a service's JSON
 * configuration, and reads that list. kInfoKeys gives, for each key, the member name, an optional
 * parent object and the layer that writes it. VELAServiceCfgConfigInfoGet finds the row, loads the
 * service's root object, and steps into the parent when one is named. It then passes the container
 * to VELAServiceCfgListGetFromArray, which appends to the caller's list.
 */
#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_config_info_get";

using vela::servicecfg::FindInfoKey;
using vela::servicecfg::MemberOrNull;
using vela::servicecfg::UniqueJson;

// The run-time layer takes "custom", which the system changes while it
// runs; every other list is a lasting choice of the override layer.
constexpr SERVICE_CFG_INFO_KEY kInfoKeys[] = {
    {SERVICE_CFG_KEY_VOLUME, "volume", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SHARE, "share", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CUSTOM, "custom", nullptr, SERVICE_CFG_TYPE_RUN},
    {SERVICE_CFG_KEY_UPSTART, "upstart", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SYSV, "sysv", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUIRED_SERVICE, "required_velaservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CONFLICT_SERVICE, "conflict_velaservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_FIREWALL_SECTION, "firewall_section_map", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, SERVICE_CFG_TYPE_BASE},
};
// The final row, with key 0 and no names, marks the end of the table.
static_assert(sizeof(kInfoKeys) / sizeof(kInfoKeys[0]) == 10, "9 list keys and the end row");
}  // namespace

// Exposes the table itself, end row included, to callers outside this file.
const SERVICE_CFG_INFO_KEY *VELAServiceCfgInfoKeyTable()
{
    return kInfoKeys;
}

int VELAServiceCfgConfigInfoGet(const char *szServ, int32_t keyBit, STR_LIST **ppList)
{
    const SERVICE_CFG_INFO_KEY *pRow = FindInfoKey(keyBit);
    // An unknown key bit counts as a bad parameter, like a NULL argument.
    if (szServ == nullptr || ppList == nullptr || *ppList == nullptr || pRow == nullptr) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueJson root(VELAServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    // E.g. SERVICE_CFG_KEY_VOLUME reads root.required_resource.volume, while
    // SERVICE_CFG_KEY_CUSTOM reads root.custom directly.
    json_object *pContainer = pRow->szParent == nullptr ? root.get() : MemberOrNull(root.get(), pRow->szParent);
    // A missing parent means the list is empty: nothing is appended and the call succeeds.
    if (pContainer == nullptr) {
        return 0;
    }
    // A parent of any other JSON type is a format error rather than an empty list.
    if (!json_object_is_type(pContainer, json_type_object)) {
        VLIBC_SET_ERROR(ERR_JSON_FORMAT);
        return -1;
    }
    // Any negative result of the array reader becomes -1 and any other becomes 0.
    return VELAServiceCfgListGetFromArray(pContainer, pRow->szMember, ppList) < 0 ? -1 : 0;
}
