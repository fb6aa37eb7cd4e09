#include <cstdio>

#include "core/vlibc_error.h"
#include "servicecfg/servicecfg_internal.h"

namespace {
constexpr const char kSourceName[] = "servicecfg_config_path_get";

// File of each layer, by layer number, printed with the service name.
constexpr const char *kLayerFormats[] = {
    "/usr/vela/etc/velaservice.d/%s.cfg",
    "/usr/vela/etc/velaservice.override/%s.cfg",
    "/run/velaservice/service/%s.cfg",
};
constexpr int kLayerCount = sizeof(kLayerFormats) / sizeof(kLayerFormats[0]);
}  // namespace

int VELAServiceCfgConfigPathGet(SERVICE_CFG_TYPE type, const char *szServ, char *szPath, int cbPath)
{
    if (szServ == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szServ");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (szPath == nullptr) {
        SERVICECFG_LOG_INVALID("((void *)0) != szPath");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (cbPath <= 0) {
        SERVICECFG_LOG_INVALID("0 < cbPath");
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (type < 0 || type >= kLayerCount) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A cut path names another file: loading or writing it would touch the
    // wrong configuration, so a name that does not fit is refused.
    int cch = snprintf(szPath, static_cast<size_t>(cbPath), kLayerFormats[type], szServ);
    if (cch < 0 || cch >= cbPath) {
        VLIBC_SET_ERROR(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
