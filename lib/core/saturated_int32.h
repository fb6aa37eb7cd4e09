// Numbers read from text as the appliance's own programs read them.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vela {

// strtol of a system library with 32-bit long, on every build: leading
// blanks and a sign are taken, the number ends at the first other
// character, out-of-range values saturate (INT32_MAX, INT32_MIN) instead
// of wrapping, and text without digits gives 0.
inline int32_t SaturatedInt32(const char *szText)
{
    const long long value = strtoll(szText, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

}  // namespace vela
