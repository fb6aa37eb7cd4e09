// Pieces of the hardware control functions that carry their own rules.
#pragma once

#include <cstddef>
#include <string_view>

#include "external/vela_external.h"

// The offset of local time to UTC, in seconds west of UTC, with the
// daylight-saving shift of the current moment taken off.
int ExternalUtcOffsetNow();
// One entry moved from local time to UTC by utcOffset (seconds west).
AUTO_POWER_ON_ENTRY ExternalEntryToUtc(AUTO_POWER_ON_ENTRY local, int utcOffset);

// The request for the device: at most 127 bytes of szData, as strncpy
// copies them.
HW_EVENT_REQUEST ExternalEventRequest(int code, int length, const char *szData);

// What the serial line carries for one event code.
struct UART_COMMAND {
    std::string_view bytes;
    unsigned pauseMs;  // before sending
};
UART_COMMAND ExternalUartCommand(int code);
