// The hardware control functions on the emulated appliance: the power-on
// schedule and events as the hardware control device receives them, and
// the bytes that reach the controller on the serial line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "appliance/appliance_fixture.h"
#include "appliance/bios_device.h"
#include "external/vela_external.h"

namespace vela::appliance {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

AUTO_POWER_ON_SCHEDULE ScheduleOf(const BiosRequest &request)
{
    AUTO_POWER_ON_SCHEDULE schedule{};
    EXPECT_EQ(sizeof(schedule), request.data.size());
    // The size mismatch is reported without stopping the test, and the copy takes the smaller of
    // the two sizes, so a short request fills only the front of the zeroed schedule.
    memcpy(&schedule, request.data.data(), std::min(sizeof(schedule), request.data.size()));
    return schedule;
}

HW_EVENT_REQUEST EventOf(const BiosRequest &request)
{
    HW_EVENT_REQUEST event{};
    // This also checks the request kind, so every call doubles as a check that the request is an
    // event.
    EXPECT_EQ(VELA_BIOS_SEND_EVENT, request.request);
    EXPECT_EQ(sizeof(event), request.data.size());
    memcpy(&event, request.data.data(), std::min(sizeof(event), request.data.size()));
    return event;
}

class HwControlTest : public ApplianceTest {
protected:
    // The device's own error text is printed if attaching fails.
    void AttachDevice() { ASSERT_TRUE(device_.Attach(sandbox_)) << device_.error(); }

    // Sets the schedule in the zone tz; the result as the exit status.
    RunResult SetSchedule(const char *szTz, const AUTO_POWER_ON_SCHEDULE &schedule)
    {
        // The lambda captures the schedule by value and runs inside the appliance. TZ is set there
        // before the call, so the local-to-UTC conversion uses the zone under test.
        return RunInAppliance([szTz, schedule] {
            setenv("TZ", szTz, 1);
            // An exit status carries only the low 8 bits, so a -1 return reaches the test as 255;
            // the failure tests compare against that number.
            return VELAExternalAutoPowerOnHwSet(&schedule) & 0xFF;
        });
    }

    // This records each request the appliance sends, in order, and can be told to refuse a request
    // kind.
    BiosDevice device_;
};

AUTO_POWER_ON_SCHEDULE OneEntry(uint8_t hour, uint8_t minute, uint8_t weekdays)
{
    AUTO_POWER_ON_SCHEDULE schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    // Braced entries are in the order minute, hour, weekdays, which the case tables below also
    // follow.
    schedule.rgEntry[0] = {minute, hour, weekdays};
    return schedule;
}

// A zone one hour east of UTC with daylight saving all year.
constexpr const char kEastWithDst[] = "XST-1XDT-2,0/0,J365/25";

TEST_F(HwControlTest, EnabledScheduleReachesTheDeviceInUtcFollowedByItsEvent)
{
    AttachDevice();
    struct Case {
        const char *szTz;
        AUTO_POWER_ON_ENTRY local;
        AUTO_POWER_ON_ENTRY utc;
    } cases[] = {
        {"IST-5:30", {10, 1, 0x02}, {40, 19, 0x01}},
        {kEastWithDst, {30, 0, 0x01}, {30, 22, 0x40}},
        {"WST1", {50, 23, 0x40}, {50, 0, 0x01}},
    };
    // All three zones run against the same attached device, so each check counts only the requests
    // added since `before`. Each zone moves the time across midnight and shifts the weekday bit.
    // IST-5:30 turns 01:10 into 19:40, moving 0x02 down to 0x01. The DST zone subtracts two hours,
    // turning 00:30 into 22:30 and wrapping 0x01 up to 0x40. WST1 adds one hour, turning 23:50
    // into 00:50 and wrapping 0x40 to 0x01.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szTz);
        const size_t before = device_.Requests().size();
        RunResult r = SetSchedule(c.szTz, OneEntry(c.local.hour, c.local.minute, c.local.weekdays));
        EXPECT_EQ(0, r.exitStatus) << r.err;
        std::vector<BiosRequest> requests = device_.Requests();
        // Each successful set adds exactly two requests: the converted schedule, then the power-on
        // event with no data.
        ASSERT_THAT(requests, SizeIs(before + 2));
        EXPECT_EQ(VELA_BIOS_SET_AUTO_POWER_ON, requests[before].request);
        AUTO_POWER_ON_SCHEDULE sent = ScheduleOf(requests[before]);
        EXPECT_EQ(1, sent.count);
        EXPECT_EQ(1, sent.enabled);
        EXPECT_EQ(c.utc.minute, sent.rgEntry[0].minute);
        EXPECT_EQ(c.utc.hour, sent.rgEntry[0].hour);
        EXPECT_EQ(c.utc.weekdays, sent.rgEntry[0].weekdays);
        HW_EVENT_REQUEST event = EventOf(requests[before + 1]);
        EXPECT_EQ(HW_EVENT_POWER_ON_ENABLED, event.code);
        EXPECT_EQ(0, event.length);
    }
}

TEST_F(HwControlTest, DisabledScheduleReachesTheDeviceUnconverted)
{
    AttachDevice();
    // The second entry at 23:59 on all seven weekday bits would cross midnight if it were
    // converted. Comparing the whole struct byte for byte shows that a disabled schedule is passed
    // through with no time zone applied.
    AUTO_POWER_ON_SCHEDULE schedule = OneEntry(1, 10, 0x02);
    schedule.count = 2;
    schedule.enabled = 0;
    schedule.rgEntry[1] = {59, 23, 0x7F};
    RunResult r = SetSchedule("IST-5:30", schedule);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    std::vector<BiosRequest> requests = device_.Requests();
    ASSERT_THAT(requests, SizeIs(2));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&schedule), sizeof(schedule)), requests[0].data);
    EXPECT_EQ(HW_EVENT_POWER_ON_DISABLED, EventOf(requests[1]).code);
}

TEST_F(HwControlTest, EnabledScheduleWithoutEntriesReachesTheDeviceEmpty)
{
    AttachDevice();
    // OneEntry filled entry 0 with 01:10 on 0x02, but with count 0 the device must receive a
    // zeroed schedule with only `enabled` set. Stale entries beyond the count therefore do not
    // reach it.
    AUTO_POWER_ON_SCHEDULE schedule = OneEntry(1, 10, 0x02);
    schedule.count = 0;
    RunResult r = SetSchedule("IST-5:30", schedule);
    EXPECT_EQ(0, r.exitStatus) << r.err;
    std::vector<BiosRequest> requests = device_.Requests();
    ASSERT_THAT(requests, SizeIs(2));
    AUTO_POWER_ON_SCHEDULE expected{};
    expected.enabled = 1;
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&expected), sizeof(expected)), requests[0].data);
    EXPECT_EQ(HW_EVENT_POWER_ON_ENABLED, EventOf(requests[1]).code);
}

TEST_F(HwControlTest, RefusedScheduleFailsAndSendsNoEvent)
{
    // The refusal is configured before the device is attached. The single recorded request shows
    // that no event follows a failed schedule.
    device_.Refuse(VELA_BIOS_SET_AUTO_POWER_ON, EINVAL);
    AttachDevice();
    RunResult r = SetSchedule("UTC0", OneEntry(1, 10, 0x02));
    EXPECT_EQ(255, r.exitStatus);
    std::vector<BiosRequest> requests = device_.Requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(VELA_BIOS_SET_AUTO_POWER_ON, requests[0].request);
}

TEST_F(HwControlTest, ScheduleAndEventFailWithoutTheDevice)
{
    // No device is attached here. The lambda returns 0 only if both the schedule call and the
    // event call return -1.
    RunResult r = RunInAppliance([] {
        AUTO_POWER_ON_SCHEDULE schedule = OneEntry(1, 10, 0x02);
        return VELAExternalAutoPowerOnHwSet(&schedule) == -1 && VELAExternalEventSet(0x5100, 0, nullptr) == -1 ? 0
                                                                                                             : 1;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
}

TEST_F(HwControlTest, EventCarriesItsDataCutTo127Bytes)
{
    AttachDevice();
    const std::string longData(200, 'x');
    RunResult r = RunInAppliance([&longData] {
        // The three calls carry a 200-byte payload, a length of 3 for "ab" (its two letters and
        // terminator), and a negative length.
        if (VELAExternalEventSet(0x5100, 200, longData.c_str()) != 0 || VELAExternalEventSet(0x4002, 3, "ab") != 0 ||
            VELAExternalEventSet(0x4003, -1, "ignored") != 0) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    std::vector<BiosRequest> requests = device_.Requests();
    ASSERT_THAT(requests, SizeIs(2));  // the negative length sends nothing
    HW_EVENT_REQUEST cut = EventOf(requests[0]);
    EXPECT_EQ(0x5100, cut.code);
    // The length field keeps the caller's 200, while the 128-byte data field holds the first 127
    // bytes and a trailing NUL.
    EXPECT_EQ(200, cut.length);
    EXPECT_EQ(std::string(127, 'x') + '\0', std::string(cut.data, sizeof(cut.data)));
    HW_EVENT_REQUEST shortData = EventOf(requests[1]);
    EXPECT_EQ(3, shortData.length);
    // Length 3 copies 'a', 'b' and the string's NUL, and the rest of the field stays zero.
    EXPECT_EQ(std::string("ab") + std::string(126, '\0'), std::string(shortData.data, sizeof(shortData.data)));
}

TEST_F(HwControlTest, RefusedEventFails)
{
    // The refused event is still recorded as one request, and the -1 return shows up as exit
    // status 255.
    device_.Refuse(VELA_BIOS_SEND_EVENT, EIO);
    AttachDevice();
    RunResult r = RunInAppliance([] { return VELAExternalEventSet(0x5100, 0, nullptr) & 0xFF; });
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(device_.Requests(), SizeIs(1));
}

// A model with the second serial line: a pseudo-terminal stands in for
// "/dev/ttyS1"; the test reads what reaches the controller's end.
class SerialLineTest : public HwControlTest {
protected:
    void SetUp() override
    {
        HwControlTest::SetUp();
        // If the base set-up skipped the test, nothing else is configured.
        if (IsSkipped()) {
            return;
        }
        // This setting makes events go to the second serial line instead of the device.
        sandbox_.SetEtcDefault("velainfo.conf", "supportuart2=\"yes\"\n");
        AttachDevice();
    }
    void TearDown() override
    {
        if (controller_ >= 0) {
            close(controller_);
        }
        if (line_ >= 0) {
            close(line_);
        }
    }

    void AttachLine()
    {
        char szName[64] = {};
        // `controller_` is the pseudo-terminal's master end and `line_` its slave end. The slave's
        // name is bound into the sandbox at the second serial line's path.
        ASSERT_EQ(0, openpty(&controller_, &line_, szName, nullptr, nullptr)) << strerror(errno);
        // Non-blocking reads let Received stop with EAGAIN once the line is drained, instead of
        // waiting for more bytes.
        ASSERT_EQ(0, fcntl(controller_, F_SETFL, O_NONBLOCK));
        sandbox_.Bind(szName, SZ_DEV_UART2, false);
    }

    std::string Received()
    {
        std::string bytes;
        char buf[256];
        ssize_t n;
        // Reading stops on end of file or on any error, including "no data yet", so a command that
        // was never written gives an empty string.
        while ((n = read(controller_, buf, sizeof(buf))) > 0) {
            bytes.append(buf, static_cast<size_t>(n));
        }
        return bytes;
    }

    int controller_ = -1;
    int line_ = -1;
};

TEST_F(SerialLineTest, EventsBecomeTheirCommandsOnTheLine)
{
    AttachLine();
    struct Case {
        int code;
        std::string bytes;
    } cases[] = {
        {0x1234, std::string(1, '\0')}, {0x0805, "8"},  {0x1001, "8"},     {0x0907, ";"},
        {0x1100, ";"},                  {0x5101, "@"},  {0x5205, "LA1"},   {0x5207, "LA3"},
        {0x5700, "s"},                  {0x5701, "r"},  {0x5801, "t"},     {0x4002, "4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        const int code = c.code;
        RunResult r = RunInAppliance([code] { return VELAExternalEventSet(code, 4, "data") & 0xFF; });
        EXPECT_EQ(0, r.exitStatus) << r.err;
        EXPECT_EQ(c.bytes, Received());
    }
    // Events sent over the serial line produce no requests to the device.
    EXPECT_THAT(device_.Requests(), IsEmpty());

    // The appliance configured the line before writing: 9600 baud both ways, 8 data bits, and one
    // stop bit. The mask also has parity, two stop bits and hardware flow control cleared. It also
    // sets receiver on, modem lines ignored, and no local-mode processing.
    struct termios settings {};
    ASSERT_EQ(0, tcgetattr(line_, &settings));
    EXPECT_EQ(B9600, cfgetispeed(&settings));
    EXPECT_EQ(B9600, cfgetospeed(&settings));
    EXPECT_EQ(static_cast<tcflag_t>(CS8 | CREAD | CLOCAL),
              settings.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS | CREAD | CLOCAL));
    EXPECT_EQ(0u, settings.c_lflag);
}

TEST_F(SerialLineTest, PausedCommandIsSentOnlyAfterItsPause)
{
    AttachLine();
    RunResult r = RunInAppliance([] {
        const auto start = std::chrono::steady_clock::now();
        if (VELAExternalEventSet(0x5301, 0, nullptr) != 0) {
            return 1;
        }
        // Exit 2 means the command came back in under 1200 ms, so the pause before sending did not
        // happen.
        return std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(1200) ? 0 : 2;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("3", Received());
}

TEST_F(SerialLineTest, NegativeLengthSendsNothingAndLengthWithoutDataFails)
{
    AttachLine();
    RunResult r = RunInAppliance([] {
        // A negative length with data succeeds and writes nothing. A negative length without data
        // fails, and so does a positive length without data. None of these calls leaves bytes on
        // the line.
        return VELAExternalEventSet(0x5400, -1, "x") == 0 && VELAExternalEventSet(0x5400, -1, nullptr) == -1 &&
                       VELAExternalEventSet(0x5400, 2, nullptr) == -1
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, r.exitStatus) << r.err;
    EXPECT_EQ("", Received());
}

TEST_F(SerialLineTest, MissingLineIsLoggedAndFails)
{
    // Without AttachLine nothing exists at the line's path, so opening it fails with ENOENT. The
    // failure is logged once, and nothing falls back to the device.
    RunResult r = RunInAppliance([] { return VELAExternalEventSet(0x5400, 0, nullptr) & 0xFF; });
    EXPECT_EQ(255, r.exitStatus);
    EXPECT_THAT(r.SyslogMessages(), ElementsAre("open uart2 error, error=(2)No such file or directory"));
    EXPECT_THAT(device_.Requests(), IsEmpty());
}

TEST_F(SerialLineTest, RefusedWriteIsLoggedAndFails)
{
    // Binding /dev/full at the line's path lets the open succeed while every write fails.
    sandbox_.Bind("/dev/full", SZ_DEV_UART2, false);
    RunResult r = RunInAppliance([] { return VELAExternalEventSet(0x5400, 0, nullptr) & 0xFF; });
    EXPECT_EQ(255, r.exitStatus);
    // The retried write keeps errno as it was: the number is whatever the
    // line's set-up left, the words are fixed.
    EXPECT_THAT(r.SyslogMessages(), ElementsAre(::testing::MatchesRegex("write to uart2 error, error=\\([0-9]+\\)[A-Za-z ]+")));
}

}  // namespace
}  // namespace vela::appliance
