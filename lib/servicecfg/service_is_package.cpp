/*
 * Reports whether a service's configuration sets is_package to exactly "yes". A NULL name, a
 * lookup that does not return 1, or any other value gives 0.
 */
#include <cstring>

#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "service_is_package";
constexpr int kValueSize = 32;
}  // namespace

int VELAServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szService");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return 0;
    }
    char szValue[kValueSize] = {};
    if (VELAServiceCfgStringValueGet(szService, "is_package", szValue, sizeof(szValue)) != 1) {
        return 0;
    }
    return strcmp(szValue, "yes") == 0 ? 1 : 0;
}
