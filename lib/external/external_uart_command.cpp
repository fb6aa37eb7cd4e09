/*
 * Maps an event code to the bytes and the pause for the serial line. An exact match in the fixed
 * table is tried first, then a fallback on the code's class byte.
 */
#include "external/external_internal.h"

namespace {

using namespace std::string_view_literals;

struct UART_CODE {
    int code;
    UART_COMMAND command;
};

constexpr UART_CODE kUartCodes[] = {
    {0x4002, {"4"sv, 0}},    {0x4003, {"5"sv, 0}},    {0x5100, {"B"sv, 0}},    {0x5101, {"\x40"sv, 0}},
    {0x5102, {"A"sv, 0}},    {0x5200, {"8"sv, 0}},    {0x5201, {":"sv, 0}},    {0x5202, {";"sv, 0}},
    {0x5203, {"7"sv, 0}},    {0x5204, {"9"sv, 0}},    {0x5205, {"LA1"sv, 0}},  {0x5206, {"LA2"sv, 0}},
    {0x5207, {"LA3"sv, 0}},  {0x5301, {"3"sv, 1200}}, {0x5302, {"2"sv, 600}},  {0x5400, {"1"sv, 0}},
    {0x5500, {"q"sv, 0}},    {0x5600, {"p"sv, 0}},    {0x5700, {"s"sv, 0}},    {0x5701, {"r"sv, 0}},
    {0x5800, {"u"sv, 0}},    {0x5801, {"t"sv, 0}},
};

// Codes of no row above fall back on their class in bits 8 to 15.
UART_COMMAND ByClass(int code)
{
    // The class is bits 8 to 15. For example, 0x1105 has class 0x11 and sends ";".
    switch ((code >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {"8"sv, 0};
    case 0x09:
    case 0x11:
        return {";"sv, 0};
    default:
        // This view holds one zero byte, so a code of an unknown class still sends one byte.
        return {"\0"sv, 0};
    }
}

}  // namespace

UART_COMMAND ExternalUartCommand(int code)
{
    // A linear search: the first row with the code wins.
    for (const UART_CODE &row : kUartCodes) {
        if (row.code == code) {
            return row.command;
        }
    }
    return ByClass(code);
}
