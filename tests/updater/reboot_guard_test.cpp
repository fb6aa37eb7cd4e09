// The reboot guard's time of the next power-on and the names it answers to;
// the guard's work on the appliance is in the end-to-end scenarios.
#include <gtest/gtest.h>

#include "updater/reboot/reboot_guard.h"

namespace {

TEST(UPDTNextPowerOnTime, LeadsByItsMinutesAndOneMoreAfterHalfAMinute)
{
    struct Case {
        int second, minute, hour, lead;
        int nextMinute, nextHour;
    } cases[] = {
        {45, 59, 23, 2, 2, 0},   // normal system just before midnight
        {10, 58, 10, 1, 59, 10}, // installer
        {29, 58, 10, 1, 59, 10},
        {30, 58, 10, 1, 0, 11},
        {0, 57, 22, 2, 59, 22},
        {59, 58, 22, 2, 1, 23},
        {0, 0, 0, 2, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hour << ":" << c.minute << ":" << c.second << " +" << c.lead);
        REBOOT_POWER_ON_TIME next = UPDTNextPowerOnTime(c.second, c.minute, c.hour, c.lead);
        EXPECT_EQ(c.nextMinute, next.minute);
        EXPECT_EQ(c.nextHour, next.hour);
    }
}

TEST(UPDTRebootEntry, OnlyTheNameRebootTakesThePowerOffPath)
{
    EXPECT_EQ(-1, UPDTRebootEntry(nullptr));
    for (const char *szPath : {"updater", "/upd@te/updater", "reboot.bak", "/sbin/reboot/", "xreboot", ""}) {
        SCOPED_TRACE(szPath);
        EXPECT_EQ(1, UPDTRebootEntry(szPath));
    }
}

}  // namespace
