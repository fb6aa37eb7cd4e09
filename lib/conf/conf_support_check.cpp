#include <strings.h>

#include "conf/vela_conf.h"
#include "core/vlibc_file.h"

namespace {
// Room for "yes" and one more letter: a longer value fails the read.
constexpr int kValueSize = 5;
}

int VELAConfSupportCheck(const char *szKey)
{
    if (szKey == nullptr) {
        return 0;
    }
    char szValue[kValueSize] = {};
    if (VLIBCFileGetKeyValue(SZF_VELAINFO_CONF, szKey, szValue, sizeof(szValue), 0) < 0) {
        return 0;
    }
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
