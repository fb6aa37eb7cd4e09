#include <sys/ioctl.h>

#include "core/scoped.h"
#include "core/vlibc_error.h"
#include "external/external_internal.h"
#include "external/vela_external.h"

namespace {

constexpr const char kSourceName[] = "external/external_auto_power_on_hw_set";
// The largest offset of any zone, with a daylight shift, stays below this;
// the day shift of a converted entry then stays within one day.
constexpr int kMaxUtcOffset = 16 * 3600;

bool EntryInRange(const AUTO_POWER_ON_ENTRY &entry)
{
    return entry.minute <= 59 && entry.hour <= 23;
}

// The record holds no more than its entries, and only real times of day
// convert to a day within one of their own.
bool ScheduleFits(const AUTO_POWER_ON_SCHEDULE &schedule)
{
    if (schedule.count < 0 || schedule.count > AUTO_POWER_ON_MAX_ENTRIES) {
        return false;
    }
    if (schedule.enabled == 0) {
        return true;
    }
    for (int i = 0; i < schedule.count; ++i) {
        if (!EntryInRange(schedule.rgEntry[i])) {
            return false;
        }
    }
    return true;
}

AUTO_POWER_ON_SCHEDULE ToUtc(const AUTO_POWER_ON_SCHEDULE &local, int utcOffset)
{
    AUTO_POWER_ON_SCHEDULE utc{};
    utc.count = local.count;
    utc.enabled = local.enabled;
    for (int i = 0; i < local.count; ++i) {
        utc.rgEntry[i] = ExternalEntryToUtc(local.rgEntry[i], utcOffset);
    }
    return utc;
}

}  // namespace

int VELAExternalAutoPowerOnHwSet(const AUTO_POWER_ON_SCHEDULE *pSchedule)
{
    if (pSchedule == nullptr || !ScheduleFits(*pSchedule)) {
        VLIBC_SET_ERROR(ERR_BAD_PARAMETERS);
        return -1;
    }
    int utcOffset = 0;
    if (pSchedule->enabled != 0) {
        utcOffset = ExternalUtcOffsetNow();
        if (utcOffset <= -kMaxUtcOffset || utcOffset >= kMaxUtcOffset) {
            VLIBC_SET_ERROR(ERR_OUT_OF_RANGE);
            return -1;
        }
    }
    vela::UniqueFd device(VELABiosOpen());
    if (!device.valid()) {
        return -1;
    }
    // The request is read-write: the device gets a copy, never the
    // caller's read-only record.
    AUTO_POWER_ON_SCHEDULE request = pSchedule->enabled != 0 ? ToUtc(*pSchedule, utcOffset) : *pSchedule;
    if (ioctl(device.get(), VELA_BIOS_SET_AUTO_POWER_ON, &request) != 0) {
        return -1;
    }
    VELAExternalEventSet(pSchedule->enabled != 0 ? HW_EVENT_POWER_ON_ENABLED : HW_EVENT_POWER_ON_DISABLED, 0,
                         nullptr);
    return 0;
}
