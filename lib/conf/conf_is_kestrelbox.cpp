/*
 * Answers, once per process, whether the "kestrelbox" setting is yes in any letter case.
 */
#include "conf/conf_cached_answer.h"
#include "conf/vela_conf.h"

namespace {
CONF_CACHED_ANSWER gKestrelbox;
}

int VELAConfIsKestrelbox()
{
    return ConfCachedAnswer(gKestrelbox, [] { return VELAConfSupportCheck("kestrelbox"); });
}
