#include <unistd.h>

#include "core/vlibc_error.h"
#include "core/vlibc_file.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_root_object_get";
constexpr int kPathSize = 4095;

using vela::servicecfg::UniqueJson;

// The file's value, or a new empty object when it is missing or does not
// parse: a later layer may be absent, and a base file that does not parse
// is refused by the validation.
UniqueJson LoadOrEmpty(const char *szPath, bool fExists)
{
    UniqueJson obj(fExists ? json_object_from_file(szPath) : nullptr);
    if (!obj) {
        obj.reset(json_object_new_object());
    }
    return obj;
}
}  // namespace

json_object *VELAServiceCfgRootObjectGetByType(const char *szServ, SERVICE_CFG_TYPE type)
{
    if (szServ == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szServ");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char szPath[kPathSize];
    if (VELAServiceCfgConfigPathGet(type, szServ, szPath, sizeof(szPath)) != 0) {
        SERVICECFG_LOG("Fail to get config for service [%s]", szServ);
        return nullptr;
    }
    const bool fBase = type == SERVICE_CFG_TYPE_BASE;
    const bool fExists = VLIBCFileExist(szPath) == 1;
    if (fBase && !fExists) {
        SERVICECFG_LOG("service config for service [%s] is not exist", szServ);
        return nullptr;
    }
    UniqueJson root = LoadOrEmpty(szPath, fExists);
    if (!root) {
        SERVICECFG_LOG("Failed to create json object for service [%s]", szServ);
        return nullptr;
    }
    const bool fObject = json_object_is_type(root.get(), json_type_object);
    if (!fBase) {
        if (!fObject) {
            // Only a file that parsed to something else gets here; it can
            // never become a layer again, so it goes.
            SERVICECFG_LOG("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szServ,
                           static_cast<int>(type), szPath);
            unlink(szPath);
            return nullptr;
        }
        return root.release();
    }
    if (!fObject) {
        SERVICECFG_LOG("Incorrect object format on service [%s]", szServ);
        return nullptr;
    }
    if (VELAServiceCfgValidate(szPath) != 0) {
        SERVICECFG_LOG("Failed to validate service file [%s]", szPath);
        return nullptr;
    }
    return root.release();
}

json_object *VELAServiceCfgRootObjectGet(const char *szServ)
{
    if (szServ == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szServ");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    UniqueJson base(VELAServiceCfgRootObjectGetByType(szServ, SERVICE_CFG_TYPE_BASE));
    if (!base) {
        return nullptr;
    }
    // A later layer that cannot be loaded is simply not merged.
    for (SERVICE_CFG_TYPE type : {SERVICE_CFG_TYPE_OVERRIDE, SERVICE_CFG_TYPE_RUN}) {
        UniqueJson layer(VELAServiceCfgRootObjectGetByType(szServ, type));
        VELAServiceCfgObjectMerge(layer.get(), base.get());
    }
    return base.release();
}

void VELAServiceCfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    if (!json_object_is_type(pSrc, json_type_object) || !json_object_is_type(pDst, json_type_object) ||
        pSrc == pDst) {
        return;
    }
    json_object_object_foreach(pSrc, szKey, pValue)
    {
        // The reference is taken before the old member goes, in case both
        // objects share the value.
        json_object *pShared = json_object_get(pValue);
        json_object_object_del(pDst, szKey);
        if (json_object_object_add(pDst, szKey, pShared) != 0) {
            json_object_put(pShared);
        }
    }
}
