// The process-wide memory of one yes/no setting: filled by the first call,
// never cleared, so a later change of the settings file is not seen.
#pragma once

#include <cstdint>

struct CONF_CACHED_ANSWER {
    int32_t fLoaded;
    int32_t answer;
};

// The stored answer, or the one computeAnswer() gives on the first call.
// The flag is set before computing, so a failed read is remembered as no.
template <typename Compute>
int ConfCachedAnswer(CONF_CACHED_ANSWER &cache, Compute computeAnswer)
{
    if (cache.fLoaded == 0) {
        cache.fLoaded = 1;
        cache.answer = computeAnswer() != 0 ? 1 : 0;
    }
    return cache.answer;
}
