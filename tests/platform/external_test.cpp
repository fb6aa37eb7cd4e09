// The pieces of the hardware control functions that need no device: the
// conversion of a power-on time to UTC, the event request, the serial
// commands, the serial line's settings and the argument checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/vlibc_error.h"
#include "external/external_internal.h"
#include "external/vela_external.h"

namespace {

// Seconds in an hour; the offsets below are in seconds and are negative east of UTC.
constexpr int kHour = 3600;

TEST(ExternalEntryToUtc, MovesTimeAndWeekdays)
{
    // Each entry holds minute, hour and weekday mask, and UTC is local time plus the offset. For
    // 5:30 east, 1:10 minus 5:30 is 19:40 of the day before, so each weekday bit moves down one
    // and bit 0 wraps to bit 6. Going forward past midnight shifts bits up and bit 6 wraps to bit
    // 0: 20:30 plus 9:45 is 6:15 the next day, and 0x03 becomes 0x06.
    struct Case {
        const char *szName;
        int utcOffset;
        AUTO_POWER_ON_ENTRY local;
        AUTO_POWER_ON_ENTRY utc;
    } cases[] = {
        {"UTC itself", 0, {10, 1, 0x55}, {10, 1, 0x55}},
        {"5:30 east crosses midnight back", -(5 * kHour + 1800), {10, 1, 0x02}, {40, 19, 0x01}},
        {"2 hours east, bit 0 to bit 6", -2 * kHour, {30, 0, 0x01}, {30, 22, 0x40}},
        {"1 hour west, bit 6 to bit 0", kHour, {50, 23, 0x40}, {50, 0, 0x01}},
        {"half an hour east borrows an hour", -1800, {10, 0, 0x01}, {40, 23, 0x40}},
        {"half an hour west carries an hour", 1800, {50, 23, 0x7F}, {20, 0, 0x7F}},
        {"every day stays every day", -9 * kHour, {0, 3, 0x7F}, {0, 18, 0x7F}},
        {"same day keeps the mask", 3 * kHour, {15, 12, 0x2A}, {15, 15, 0x2A}},
        {"west 9:45 carries into the next day", 9 * kHour + 2700, {30, 20, 0x03}, {15, 6, 0x06}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        AUTO_POWER_ON_ENTRY utc = ExternalEntryToUtc(c.local, c.utcOffset);
        EXPECT_EQ(c.utc.minute, utc.minute);
        EXPECT_EQ(c.utc.hour, utc.hour);
        EXPECT_EQ(c.utc.weekdays, utc.weekdays);
    }
}

// Sets TZ for one test and puts the old value back.
class ScopedTz {
public:
    explicit ScopedTz(const char *szTz)
    {
        // An unset TZ leaves old_ empty, so the destructor unsets TZ instead of setting it to an
        // empty string.
        if (const char *szOld = getenv("TZ")) {
            old_ = szOld;
        }
        setenv("TZ", szTz, 1);
    }
    ~ScopedTz()
    {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // tzset makes the restored zone take effect for the process's later local time
        // conversions.
        tzset();
    }

private:
    std::optional<std::string> old_;
};

TEST(ExternalUtcOffsetNow, FollowsTheZoneAndItsDaylightSaving)
{
    struct Case {
        const char *szTz;
        int offset;
    } cases[] = {
        {"UTC0", 0},
        {"IST-5:30", -(5 * kHour + 1800)},
        {"WST1", kHour},
        // Daylight saving all year: one hour east, two ahead in all.
        {"XST-1XDT-2,0/0,J365/25", -2 * kHour},
        {"YST5YDT4,0/0,J365/25", 4 * kHour},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szTz);
        ScopedTz tz(c.szTz);
        // The offset is what is added to local time to give UTC, and it counts daylight saving
        // when that is in effect. So POSIX "IST-5:30", 5:30 east, gives -19800, and "YST5YDT4"
        // gives 4 hours, not 5.
        EXPECT_EQ(c.offset, ExternalUtcOffsetNow());
    }
}

TEST(ExternalEventRequest, CopiesAtMost127BytesUpToTheFirstZero)
{
    struct Case {
        const char *szName;
        int length;
        const char *szData;
        std::string data;
    } cases[] = {
        {"no data", 0, nullptr, ""},
        {"length shorter than the text", 2, "abcdef", "ab"},
        {"stops at the zero byte", 10, "abc", "abc"},
        {"cut to 127 bytes", 300, nullptr, std::string(127, 'x')},
    };
    const std::string longText(200, 'x');
    // The 200-byte text is longer than the 127-byte cap, and length 300 is longer than both, so
    // only the cap limits the copy.
    cases[3].szData = longText.c_str();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szName);
        HW_EVENT_REQUEST request = ExternalEventRequest(0x5100, c.length, c.szData);
        EXPECT_EQ(0x5100, request.code);
        // length is kept as given, even 300; it is not clamped to what was copied.
        EXPECT_EQ(c.length, request.length);
        std::string expected = c.data;
        // Bytes after the copied text are zero up to HW_EVENT_DATA_SIZE; with no data, all of them
        // are.
        expected.resize(HW_EVENT_DATA_SIZE, '\0');
        EXPECT_EQ(expected, std::string(request.data, sizeof(request.data)));
    }
}

TEST(ExternalUartCommand, EveryCodeHasItsBytes)
{
    struct Case {
        int code;
        std::string bytes;
        unsigned pauseMs;
    } cases[] = {
        {0x4002, "4", 0},   {0x4003, "5", 0},    {0x5100, "B", 0},    {0x5101, "@", 0},   {0x5102, "A", 0},
        {0x5200, "8", 0},   {0x5201, ":", 0},    {0x5202, ";", 0},    {0x5203, "7", 0},   {0x5204, "9", 0},
        {0x5205, "LA1", 0}, {0x5206, "LA2", 0},  {0x5207, "LA3", 0},  {0x5301, "3", 1200}, {0x5302, "2", 600},
        {0x5400, "1", 0},   {0x5500, "q", 0},    {0x5600, "p", 0},    {0x5700, "s", 0},   {0x5701, "r", 0},
        {0x5800, "u", 0},   {0x5801, "t", 0},    {0x0805, "8", 0},    {0x1000, "8", 0},   {0x0900, ";", 0},
        {0x11FF, ";", 0},   {0x1234, std::string(1, '\0'), 0},        {0x5208, std::string(1, '\0'), 0},
        {0x10805, "8", 0},  {-1, std::string(1, '\0'), 0},
    };
    // Only 0x5301 and 0x5302 carry a pause, and 0x10805 gives the same bytes as 0x0805.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        UART_COMMAND command = ExternalUartCommand(c.code);
        EXPECT_EQ(c.bytes, std::string(command.bytes));
        EXPECT_EQ(c.pauseMs, command.pauseMs);
    }
}

TEST(VELAExternalAutoPowerOnHwSet, RefusesWhatTheRecordCannotHold)
{
    AUTO_POWER_ON_SCHEDULE tooMany{};
    tooMany.count = AUTO_POWER_ON_MAX_ENTRIES + 1;
    AUTO_POWER_ON_SCHEDULE negative{};
    negative.count = -1;
    AUTO_POWER_ON_SCHEDULE badHour{};
    badHour.count = 1;
    badHour.enabled = 1;
    badHour.rgEntry[0] = {0, 24, 0x01};
    AUTO_POWER_ON_SCHEDULE badMinute{};
    badMinute.count = 1;
    badMinute.enabled = 1;
    badMinute.rgEntry[0] = {60, 0, 0x01};
    // Null, a count over AUTO_POWER_ON_MAX_ENTRIES, a negative count, hour 24 and minute 60 are
    // each refused with -1 and ERR_BAD_PARAMETERS.
    const AUTO_POWER_ON_SCHEDULE *rgpSchedule[] = {nullptr, &tooMany, &negative, &badHour, &badMinute};
    for (const AUTO_POWER_ON_SCHEDULE *pSchedule : rgpSchedule) {
        // Clears the recorded error first, so a code left from an earlier case cannot satisfy the
        // checks.
        VLIBCErrorSet(0, "", 0);
        EXPECT_EQ(-1, VELAExternalAutoPowerOnHwSet(pSchedule));
        EXPECT_EQ(ERR_BAD_PARAMETERS, VLIBCErrorGetCode());
        EXPECT_STREQ("external/external_auto_power_on_hw_set", VLIBCErrorGetFile());
    }
}

TEST(VELAExternalEventSet, LengthWithoutDataFailsAndNegativeLengthSendsNothing)
{
    // Null data is refused for length 1 and also for -1; when data is present, -1 returns 0.
    EXPECT_EQ(-1, VELAExternalEventSet(0x5100, 1, nullptr));
    EXPECT_EQ(-1, VELAExternalEventSet(0x5100, -1, nullptr));
    EXPECT_EQ(0, VELAExternalEventSet(0x5100, -1, "x"));
}

TEST(VELAUartSetup, RefusesANegativeDescriptor)
{
    EXPECT_EQ(-1, VELAUartSetup(-1));
}

TEST(VELAUartSetup, Sets9600Baud8N1RawAndKeepsTheOtherFlags)
{
    int controller = -1;
    int line = -1;
    ASSERT_EQ(0, openpty(&controller, &line, nullptr, nullptr, nullptr));
    struct termios before {};
    ASSERT_EQ(0, tcgetattr(line, &before));
    // Two stop bits, parity, hardware flow control, canonical input, echo and signals are switched
    // on first, so the test can see the call clear them.
    before.c_cflag |= CSTOPB | PARENB | CRTSCTS;
    before.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(0, tcsetattr(line, TCSANOW, &before));
    // Read back because the terminal may not keep every requested bit, so before holds what the
    // line really had.
    ASSERT_EQ(0, tcgetattr(line, &before));

    EXPECT_EQ(0, VELAUartSetup(line));
    struct termios after {};
    ASSERT_EQ(0, tcgetattr(line, &after));
    EXPECT_EQ(B9600, cfgetispeed(&after));
    EXPECT_EQ(B9600, cfgetospeed(&after));
    // Of the masked control bits only CS8, CREAD and CLOCAL remain: eight data bits, no parity,
    // one stop bit and no hardware flow control.
    EXPECT_EQ(static_cast<tcflag_t>(CS8 | CREAD | CLOCAL),
              after.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL));
    // Raw mode: every local flag is cleared.
    EXPECT_EQ(0u, after.c_lflag);
    // Input flags, output flags and control characters are left exactly as they were.
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(0, memcmp(before.c_cc, after.c_cc, sizeof(after.c_cc)));
    close(line);
    close(controller);
}

// A descriptor that is no terminal still counts as set up.
TEST(VELAUartSetup, NoTerminalIsNoFailure)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(0, VELAUartSetup(fds[1]));
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
