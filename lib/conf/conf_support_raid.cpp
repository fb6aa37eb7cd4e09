/*
 * Answers, once per process, whether the "supportraid" setting is yes in any letter case.
 */
#include "conf/conf_cached_answer.h"
#include "conf/vela_conf.h"

namespace {
CONF_CACHED_ANSWER gSupportRaid;
}

int VELAConfSupportRaid()
{
    return ConfCachedAnswer(gSupportRaid, [] { return VELAConfSupportCheck("supportraid"); });
}
