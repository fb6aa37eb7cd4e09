// Shared by the sources of the service configuration: logging in the
// store's form, an owner for json-c values, and member look-ups.
#pragma once

#include <json-c/json.h>
#include <memory>
#include <syslog.h>

#include "servicecfg/vela_servicecfg.h"

// Every source keeps its name in kSourceName.
#define SERVICECFG_LOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kSourceName, __LINE__, ##__VA_ARGS__)
// A refused argument, named by the text of the failed check.
#define SERVICECFG_LOG_INVALID(check) \
    syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", kSourceName, __LINE__, (check), 0)

namespace vela::servicecfg {

struct JsonPut {
    void operator()(json_object *pObj) const { json_object_put(pObj); }
};
// Holds one reference of a json-c value.
using UniqueJson = std::unique_ptr<json_object, JsonPut>;

// The member szKey of pObj, or NULL when pObj is no object, the member is
// missing or its value is JSON null: json_object_object_get_ex reports a
// null member as found, with a NULL value.
inline json_object *MemberOrNull(json_object *pObj, const char *szKey)
{
    json_object *pMember = nullptr;
    if (!json_object_is_type(pObj, json_type_object) || !json_object_object_get_ex(pObj, szKey, &pMember)) {
        return nullptr;
    }
    return pMember;
}

// The row of the list-key table with exactly this bit, or NULL.
inline const SERVICE_CFG_INFO_KEY *FindInfoKey(int32_t keyBit)
{
    for (const SERVICE_CFG_INFO_KEY *pRow = VELAServiceCfgInfoKeyTable(); pRow->szMember != nullptr; ++pRow) {
        if (pRow->keyBit == keyBit) {
            return pRow;
        }
    }
    return nullptr;
}

}  // namespace vela::servicecfg
