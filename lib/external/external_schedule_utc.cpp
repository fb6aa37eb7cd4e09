#include <ctime>

#include "external/external_internal.h"

namespace {

constexpr int kSecondsPerHour = 3600;
constexpr int kSecondsPerMinute = 60;
constexpr int kHoursPerDay = 24;
constexpr int kDaysPerWeek = 7;

// Indexed by day shift + bit: shift 0 moves a day back, 2 a day forward.
constexpr uint8_t kShiftedDay[] = {64, 1, 2, 4, 8, 16, 32, 64, 1};

// The seconds daylight saving puts on the clock now, 0 outside it.
time_t DaylightShiftNow(time_t now)
{
    struct tm local {};
    if (localtime_r(&now, &local) == nullptr || local.tm_isdst != 1) {
        return 0;
    }
    local.tm_isdst = 0;
    const time_t asStandard = mktime(&local);
    return asStandard == static_cast<time_t>(-1) ? 0 : asStandard - now;
}

}  // namespace

int ExternalUtcOffsetNow()
{
    // localtime_r need not read TZ again; the offset must follow it.
    tzset();
    const time_t now = time(nullptr);
    const time_t shift = DaylightShiftNow(now);
    return static_cast<int>(timezone - shift);
}

AUTO_POWER_ON_ENTRY ExternalEntryToUtc(AUTO_POWER_ON_ENTRY local, int utcOffset)
{
    const int hourPart = utcOffset / kSecondsPerHour;
    const int minutePart = utcOffset % kSecondsPerHour / kSecondsPerMinute;
    int minute = local.minute + minutePart;
    int hour = local.hour;
    if (minute < 0) {
        --hour;
    } else if (minute > 59) {
        ++hour;
    }
    const int h = hour + hourPart + kHoursPerDay;
    const int dayShift = h / kHoursPerDay;
    uint8_t weekdays = 0;
    for (int bit = 0; bit < kDaysPerWeek; ++bit) {
        if (local.weekdays & (1 << bit)) {
            weekdays |= kShiftedDay[dayShift + bit];
        }
    }
    AUTO_POWER_ON_ENTRY utc{};
    utc.minute = static_cast<uint8_t>((minute + 60) % 60);
    utc.hour = static_cast<uint8_t>(h % kHoursPerDay);
    utc.weekdays = weekdays;
    return utc;
}
