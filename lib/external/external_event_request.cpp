/*
 * Builds the fixed-size request record for the hardware control device from an event code and the
 * caller's data.
 */
#include <algorithm>
#include <cstring>

#include "external/external_internal.h"

HW_EVENT_REQUEST ExternalEventRequest(int code, int length, const char *szData)
{
    HW_EVENT_REQUEST request{};
    request.code = code;
    request.length = length;
    if (szData != nullptr && length > 0) {
        // At most 127 bytes are copied, so data[127] stays the terminator; length is kept as
        // given, even when it is larger.
        const size_t cb = std::min<size_t>(static_cast<size_t>(length), HW_EVENT_DATA_SIZE - 1);
        strncpy(request.data, szData, cb);
    }
    request.data[HW_EVENT_DATA_SIZE - 1] = '\0';
    return request;
}
