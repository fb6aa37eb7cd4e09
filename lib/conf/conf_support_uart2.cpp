/*
 * Answers, once per process, whether "supportuart2" is exactly "yes"; an absent key or a value
 * over 511 bytes reads as no.
 */
#include <cstring>

#include "conf/conf_cached_answer.h"
#include "conf/vela_conf.h"
#include "core/vlibc_file.h"

namespace {
CONF_CACHED_ANSWER gSupportUart2;
constexpr int kValueSize = 512;

int ReadSupportUart2()
{
    char szValue[kValueSize] = {};
    int result = VLIBCFileGetKeyValue(SZF_VELAINFO_CONF, "supportuart2", szValue, sizeof(szValue), 0);
    return result > 0 && strcmp(szValue, "yes") == 0 ? 1 : 0;
}
}  // namespace

int VELAConfSupportUart2()
{
    return ConfCachedAnswer(gSupportUart2, ReadSupportUart2);
}
