/*
 * Reads one top-level string member from the merged view of a service's layers and copies it into
 * the caller's buffer, keeping a copied value, a missing one and one of the wrong type apart.
 */
#include <cstdio>

#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_string_value_get";

using vela::servicecfg::MemberOrNull;
using vela::servicecfg::UniqueJson;
}  // namespace

int VELAServiceCfgStringValueGet(const char *szServ, const char *szKey, char *szValue, int cbValue)
{
    if (szServ == nullptr || szKey == nullptr || szValue == nullptr || cbValue <= 0) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    UniqueJson root(VELAServiceCfgRootObjectGet(szServ));
    if (!root) {
        return -1;
    }
    json_object *pValue = MemberOrNull(root.get(), szKey);
    if (pValue == nullptr) {
        return 0;
    }
    if (!json_object_is_type(pValue, json_type_string)) {
        VLIBC_SET_ERROR(ERR_JSON_FORMAT);
        return -1;
    }
    // snprintf cuts a longer value to cbValue - 1 characters and always ends it, so cbValue 4 with
    // "enabled" leaves "ena" and still returns 1.
    snprintf(szValue, static_cast<size_t>(cbValue), "%s", json_object_get_string(pValue));
    return 1;
}
